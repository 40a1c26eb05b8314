/*
 * Checks the prompt shown when Vexal is running but was not started by brinkmoor, and the plain
 * message and error boxes. Most tests install a recorder through ScopedDialogPresenter, so dialog
 * requests are noted and answered from preset values without opening a window. These tests declare
 * the recorder before the scope, so it is destroyed after it. The SystemDialogs tests install no
 * presenter; they show real windows on the test thread and answer them from a second one.
 */
#include "platform/windows_task_dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/text.h"

namespace brinkmoor {
namespace {

// Answers the dialogs as a test says and remembers what was asked.
class ScriptedDialogs final : public DialogPresenter {
 public:
  // An empty optional stands for a locale name that could not be obtained, which is a different
  // case from an empty name.
  std::optional<std::wstring> locale = L"en-US";
  std::optional<int> task_dialog_answer = kTryAgainButton;  // none: the dialog cannot be shown
  int message_box_answer = IDOK;

  // Holds copies of the texts, because the config only points at strings that need not outlive the
  // call. Parts the prompt should not use are kept as a count or a flag, enough to show that they
  // are absent.
  struct TaskDialogSeen {
    DWORD flags = 0;
    HWND owner = nullptr;
    HINSTANCE instance = nullptr;
    TASKDIALOG_COMMON_BUTTON_FLAGS common_buttons = 0;
    std::wstring title, instruction, content;
    // Kept as the raw pointer value: it may be a resource number instead of the address of a
    // string, so it must not be copied as text.
    PCWSTR icon = nullptr;
    std::vector<std::pair<int, std::wstring>> buttons;
    int default_button = 0;
    UINT radio_buttons = 0;
    bool callback = false;
    bool footer = false;
    bool verification = false;
    bool expanded = false;
  };
  struct MessageBoxSeen {
    std::wstring text, caption;
    UINT style = 0;
  };
  // Grows by one entry for each call, so its size tells how often a dialog was asked for, and an
  // empty list proves that this route was not taken.
  std::vector<TaskDialogSeen> task_dialogs;
  std::vector<MessageBoxSeen> message_boxes;

  std::optional<int> task_dialog(const TASKDIALOGCONFIG& config) override {
    TaskDialogSeen seen;
    seen.flags = config.dwFlags;
    seen.owner = config.hwndParent;
    seen.instance = config.hInstance;
    seen.common_buttons = config.dwCommonButtons;
    // These text fields may be null in a TASKDIALOGCONFIG, and building a std::wstring from a null
    // pointer is undefined, so null is recorded as an empty string.
    seen.title = config.pszWindowTitle ? config.pszWindowTitle : L"";
    seen.instruction = config.pszMainInstruction ? config.pszMainInstruction : L"";
    seen.content = config.pszContent ? config.pszContent : L"";
    seen.icon = config.pszMainIcon;
    // cButtons bounds the array; when it is zero, pButtons is never touched.
    for (UINT i = 0; i < config.cButtons; ++i) {
      seen.buttons.emplace_back(config.pButtons[i].nButtonID, config.pButtons[i].pszButtonText);
    }
    seen.default_button = config.nDefaultButton;
    seen.radio_buttons = config.cRadioButtons;
    seen.callback = config.pfCallback != nullptr;
    seen.footer = config.pszFooter != nullptr;
    seen.verification = config.pszVerificationText != nullptr;
    seen.expanded = config.pszExpandedInformation != nullptr;
    task_dialogs.push_back(std::move(seen));
    return task_dialog_answer;
  }

  int message_box(const std::wstring& text, const std::wstring& caption, UINT style) override {
    message_boxes.push_back({text, caption, style});
    return message_box_answer;
  }

  std::optional<std::wstring> user_locale_name() override { return locale; }
};

TEST(UnmanagedDesktopLocale, ChoosesSimplifiedChineseOnlyForItsLocales) {
  // zh-cn and zh-sg must match as a whole, so zh-cn-x fails, while zh-hans is a plain prefix, so
  // even zh-Hansx passes. Case is ignored. Bare zh and zh-han, which is one letter short of the
  // prefix, stay English.
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"zh-cn", true},       {L"ZH-CN", true},       {L"zh-sg", true},       {L"zh-SG", true},
      {L"zh-Hans", true},     {L"zh-Hans-HK", true},  {L"ZH-HANS-MO", true},  {L"zh-HK", false},
      {L"zh-TW", false},      {L"zh-Hant-TW", false}, {L"zh", false},         {L"zh-han", false},
      {L"zh-cn-x", false},    {L"en-US", false},      {L"", false},           {L"zh-Hansx", true},
  };
  for (const auto& [name, chinese] : cases) {
    SCOPED_TRACE(::testing::Message() << "locale " << narrow(name));
    EXPECT_EQ(is_simplified_chinese_locale(name), chinese);
  }
}

TEST(UnmanagedDesktopPrompt, ShowsTheTaskDialogAsConfigured) {
  ScriptedDialogs dialogs;
  ScopedDialogPresenter scope(dialogs);
  // The recorder answers with kTryAgainButton unless told otherwise, hence TryAgain.
  EXPECT_EQ(prompt_unmanaged_desktop_restart(), UnmanagedDesktopChoice::TryAgain);

  ASSERT_EQ(dialogs.task_dialogs.size(), 1u);
  // The message box is only the fallback, so a task dialog that was shown must not be followed by
  // one.
  EXPECT_TRUE(dialogs.message_boxes.empty());
  const auto& seen = dialogs.task_dialogs[0];
  EXPECT_EQ(seen.flags, 0x01000008u);
  EXPECT_EQ(seen.owner, nullptr);
  EXPECT_EQ(seen.instance, nullptr);
  EXPECT_EQ(seen.common_buttons, 0);
  EXPECT_EQ(seen.title, L"brinkmoor");
  EXPECT_EQ(seen.instruction, L"Vexal is already running");
  EXPECT_EQ(seen.content,
            L"The current Vexal was not started by brinkmoor. To use brinkmoor, Vexal must be restarted.");
  // The pointer carries a small number, not the address of a text, so it is compared as an integer
  // and never dereferenced.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(seen.icon), 0xFFFDu);
  // The ids are written out instead of taken from the constants, so a change to a constant's value
  // shows up here.
  const std::vector<std::pair<int, std::wstring>> buttons = {
      {1001, L"Exit and restart automatically (Recommended)"}, {1002, L"I've quit Vexal, try again"}};
  EXPECT_EQ(seen.buttons, buttons);
  EXPECT_EQ(seen.default_button, 1002);
  EXPECT_EQ(seen.radio_buttons, 0u);
  EXPECT_FALSE(seen.callback || seen.footer || seen.verification || seen.expanded);
}

TEST(UnmanagedDesktopPrompt, UsesTheChineseTextsForAChineseUserLocale) {
  ScriptedDialogs dialogs;
  dialogs.locale = L"zh-CN";
  ScopedDialogPresenter scope(dialogs);
  // The choice is ignored, since this test looks only at the texts.
  prompt_unmanaged_desktop_restart();
  ASSERT_EQ(dialogs.task_dialogs.size(), 1u);
  const auto& seen = dialogs.task_dialogs[0];
  EXPECT_EQ(seen.title, L"brinkmoor");
  EXPECT_EQ(seen.instruction, L"Vexal 已在运行");
  EXPECT_EQ(seen.content, L"当前 Vexal 不是由 brinkmoor 启动的。要使用 brinkmoor，需要重新启动 Vexal。");
  const std::vector<std::pair<int, std::wstring>> buttons = {{1001, L"自动退出并重新启动（推荐）"},
                                                             {1002, L"我已退出，重试"}};
  EXPECT_EQ(seen.buttons, buttons);
}

TEST(UnmanagedDesktopPrompt, FallsBackToEnglishWithoutALocaleName) {
  // Both a missing name and an empty one must lead to English. The recorder is made anew in each
  // round, so one dialog per round is expected.
  for (const std::optional<std::wstring>& locale : {std::optional<std::wstring>(), std::optional<std::wstring>(L"")}) {
    ScriptedDialogs dialogs;
    dialogs.locale = locale;
    ScopedDialogPresenter scope(dialogs);
    prompt_unmanaged_desktop_restart();
    ASSERT_EQ(dialogs.task_dialogs.size(), 1u);
    EXPECT_EQ(dialogs.task_dialogs[0].instruction, L"Vexal is already running");
  }
}

TEST(UnmanagedDesktopPrompt, MapsTheDialogResultToAChoice) {
  // Only the two custom buttons carry a choice of their own. The other results tried here, IDOK
  // and 0 included, count as cancelled, so an unexpected answer never restarts anything.
  const std::pair<int, UnmanagedDesktopChoice> cases[] = {
      {1001, UnmanagedDesktopChoice::RestartAutomatically},
      {1002, UnmanagedDesktopChoice::TryAgain},
      {IDCANCEL, UnmanagedDesktopChoice::Cancelled},
      {IDOK, UnmanagedDesktopChoice::Cancelled},
      {0, UnmanagedDesktopChoice::Cancelled},
  };
  for (const auto& [button, choice] : cases) {
    SCOPED_TRACE(::testing::Message() << "button " << button);
    ScriptedDialogs dialogs;
    dialogs.task_dialog_answer = button;
    ScopedDialogPresenter scope(dialogs);
    EXPECT_EQ(prompt_unmanaged_desktop_restart(), choice);
    // A result of 0 is still an answer from a dialog that was shown; it must not open the fallback
    // box. Only an empty optional does that.
    EXPECT_TRUE(dialogs.message_boxes.empty());
  }
}

TEST(UnmanagedDesktopPrompt, AsksInAYesNoBoxWhenTheTaskDialogFails) {
  // Yes stands for button 1001 and No for 1002. As with the task dialog, the remaining answers
  // mean cancelled.
  const std::pair<int, UnmanagedDesktopChoice> cases[] = {
      {IDYES, UnmanagedDesktopChoice::RestartAutomatically},
      {IDNO, UnmanagedDesktopChoice::TryAgain},
      {IDCANCEL, UnmanagedDesktopChoice::Cancelled},
      {0, UnmanagedDesktopChoice::Cancelled},
  };
  for (const auto& [answer, choice] : cases) {
    SCOPED_TRACE(::testing::Message() << "answer " << answer);
    ScriptedDialogs dialogs;
    // An empty answer makes the prompt take the fallback route.
    dialogs.task_dialog_answer = std::nullopt;
    dialogs.message_box_answer = answer;
    ScopedDialogPresenter scope(dialogs);
    EXPECT_EQ(prompt_unmanaged_desktop_restart(), choice);
    ASSERT_EQ(dialogs.message_boxes.size(), 1u);
    const auto& box = dialogs.message_boxes[0];
    EXPECT_EQ(box.caption, L"brinkmoor");
    EXPECT_EQ(box.style, 0x44u);
    // A Yes/No box cannot carry labels of its own, so the text has to spell out what each button
    // does.
    EXPECT_EQ(box.text,
              L"The current Vexal was not started by brinkmoor. To use brinkmoor, Vexal must be restarted.\n\n"
              L"Yes: exit and restart automatically.\nNo: try again after you quit Vexal.");
  }
}

TEST(UnmanagedDesktopPrompt, TheChineseFallbackTextComesWithTheChineseLocale) {
  ScriptedDialogs dialogs;
  // Recognised through the zh-Hans prefix; the language choice must hold for the fallback text as
  // well as for the task dialog.
  dialogs.locale = L"zh-Hans-SG";
  dialogs.task_dialog_answer = std::nullopt;
  dialogs.message_box_answer = IDNO;
  ScopedDialogPresenter scope(dialogs);
  EXPECT_EQ(prompt_unmanaged_desktop_restart(), UnmanagedDesktopChoice::TryAgain);
  ASSERT_EQ(dialogs.message_boxes.size(), 1u);
  EXPECT_EQ(dialogs.message_boxes[0].text,
            L"当前 Vexal 不是由 brinkmoor 启动的。要使用 brinkmoor，需要重新启动 Vexal。\n\n"
            L"是：自动退出并重新启动。\n否：退出后重试。");
}

TEST(MessageBoxes, ShowTheTextUnderTheProductCaption) {
  ScriptedDialogs dialogs;
  // An OK/Cancel box cannot produce IDRETRY itself, so getting it back shows that the presenter's
  // answer is passed on unchanged.
  dialogs.message_box_answer = IDRETRY;
  ScopedDialogPresenter scope(dialogs);
  EXPECT_EQ(show_message_box("plain", MB_OKCANCEL), IDRETRY);
  // Ä and 中 take more than one byte in UTF-8, so this also checks that the narrow text is
  // converted to wide characters without loss.
  EXPECT_EQ(show_error_box("brinkmoor launcher: Pfad C:\\Ä\\中 fehlt"), IDRETRY);
  ASSERT_EQ(dialogs.message_boxes.size(), 2u);
  EXPECT_EQ(dialogs.message_boxes[0].style, static_cast<UINT>(MB_OKCANCEL));
  EXPECT_EQ(dialogs.message_boxes[0].text, L"plain");
  EXPECT_EQ(dialogs.message_boxes[1].caption, L"brinkmoor");
  EXPECT_EQ(dialogs.message_boxes[1].style, 0x10u);
  EXPECT_EQ(dialogs.message_boxes[1].text, L"brinkmoor launcher: Pfad C:\\Ä\\中 fehlt");
}

// The real windows, answered from a second thread the way a user would. Only windows of this
// process count: other test processes show their own dialogs at the same time.
HWND find_own_window(const wchar_t* title) {
  struct Search {
    const wchar_t* title;
    HWND found;
  } search{title, nullptr};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        // Points at the Search on the caller's stack. That is valid because EnumWindows makes its
        // callbacks before it returns.
        auto& s = *reinterpret_cast<Search*>(param);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        // Holds 63 characters and the terminator; a longer title is cut and would not match. The
        // zeroed buffer reads as an empty title if the call fails.
        wchar_t text[64] = {};
        ::GetWindowTextW(window, text, 64);
        // The title must match exactly, and the window must be visible, so a dialog that is
        // created but not yet shown is passed over until a later search.
        if (pid == ::GetCurrentProcessId() && std::wstring_view(text) == s.title && ::IsWindowVisible(window)) {
          s.found = window;
          // Ends the enumeration at the first match.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  // Null when nothing matched, which the caller takes as "not shown yet".
  return search.found;
}

// Runs `show`, which shows a dialog of this process titled `title`, and answers that dialog with
// `answer` until `show` returns. A dialog still being set up can drop an answer (the control it
// went to is replaced), so the answer is given again every 500 ms.
template <class Show>
auto answer_while_shown(const wchar_t* title, const std::function<void(HWND)>& answer, Show show) {
  // Shared by both threads: set here after the dialog closes, polled by the answering thread.
  std::atomic<bool> done{false};
  std::thread answering([&] {
    while (!done) {
      // The answer callback runs on the second thread, so what it shares with the test must be
      // safe across threads.
      if (HWND window = find_own_window(title)) answer(window);
      // 25 sleeps of 20 ms make up the 500 ms pause. The short slices let the thread notice within
      // about 20 ms that the dialog has closed.
      for (int i = 0; i < 25 && !done; ++i) ::Sleep(20);
    }
  });
  // The dialog runs on the calling thread and blocks it until an answer gets through.
  auto result = show();
  // Must come before the join, which would otherwise wait for a loop that never ends.
  done = true;
  answering.join();
  return result;
}

TEST(SystemDialogs, TheMessageBoxReturnsThePressedButton) {
  // WM_COMMAND with BN_CLICKED is what a pressed button sends to its parent. Posting it returns at
  // once, so the answering thread does not wait for the dialog to handle it.
  const int result = answer_while_shown(
      L"brinkmoor", [](HWND box) { ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0); },
      [] { return show_message_box("Answer no", MB_YESNO); });
  EXPECT_EQ(result, IDNO);
}

TEST(SystemDialogs, TheRestartAnswerOfTheShownDialogRestarts) {
  // Written by the answering thread and read by the test once that thread has been joined.
  std::atomic<bool> task_dialog_shown = false;
  const UnmanagedDesktopChoice choice = answer_while_shown(
      L"brinkmoor",
      [&](HWND dialog) {
        // The task dialog carries the custom button 1001; without common controls 6 the Yes/No box
        // asks instead, and its Yes means the same.
        if (HWND button = ::GetDlgItem(dialog, kRestartAutomaticallyButton)) {
          task_dialog_shown = true;
          ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(kRestartAutomaticallyButton, BN_CLICKED),
                         reinterpret_cast<LPARAM>(button));
        } else {
          ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
        }
      },
      [] { return prompt_unmanaged_desktop_restart(); });
  EXPECT_EQ(choice, UnmanagedDesktopChoice::RestartAutomatically);
  // The test passes by either route, so the result records which one was really exercised.
  RecordProperty("task_dialog_shown", task_dialog_shown ? "yes" : "no");
}

TEST(SystemDialogs, EnterChoosesTryAgainInTheTaskDialog) {
  std::atomic<bool> task_dialog_shown = false;
  const UnmanagedDesktopChoice choice = answer_while_shown(
      L"brinkmoor",
      [&](HWND dialog) {
        // Only the task dialog has this button, so finding it tells the two kinds of dialog apart.
        if (::GetDlgItem(dialog, kTryAgainButton) != nullptr) task_dialog_shown = true;
        // Enter where the focus already is, as a user would press it.
        HWND focus = dialog;
        GUITHREADINFO gui{};
        // The size must be set before the call, or GetGUIThreadInfo fails.
        gui.cbSize = sizeof gui;
        // The dialog belongs to another thread, whose focus GetFocus would not report. Without a
        // focused control the keys go to the dialog itself.
        if (::GetGUIThreadInfo(::GetWindowThreadProcessId(dialog, nullptr), &gui) && gui.hwndFocus) {
          focus = gui.hwndFocus;
        }
        ::PostMessageW(focus, WM_KEYDOWN, VK_RETURN, 1);
        ::PostMessageW(focus, WM_KEYUP, VK_RETURN, 0xC0000001);
      },
      [] { return prompt_unmanaged_desktop_restart(); });
  // In the fallback box Enter presses that box's own default button, which says nothing about the
  // default of the task dialog.
  if (!task_dialog_shown) GTEST_SKIP() << "task dialogs are not available here";
  EXPECT_EQ(choice, UnmanagedDesktopChoice::TryAgain);
}

}  // namespace
}  // namespace brinkmoor
