/*
 * Asks the user whether to restart a running desktop program, and shows plain message boxes. Each
 * window call goes through presenter(), which picks the installed replacement or else the system
 * implementation. The prompt chooses its language from the user's locale, tries a task dialog and
 * falls back to a Yes/No box, mapping both kinds of answer to the same three choices.
 */
#include "platform/windows_task_dialog.h"

#include <atomic>

#include "platform/text.h"

namespace brinkmoor {
namespace {

constexpr wchar_t kCaption[] = L"brinkmoor";

// The initialisers are positional and all of one type, so a swapped pair would still compile; keep
// the order of UnmanagedDesktopTexts. The last text explains Yes and No because a message box
// cannot carry custom button labels.
const UnmanagedDesktopTexts kEnglish{
    L"brinkmoor",
    L"Vexal is already running",
    L"The current Vexal was not started by brinkmoor. To use brinkmoor, Vexal must be restarted.",
    L"Exit and restart automatically (Recommended)",
    L"I've quit Vexal, try again",
    L"The current Vexal was not started by brinkmoor. To use brinkmoor, Vexal must be restarted.\n\n"
    L"Yes: exit and restart automatically.\nNo: try again after you quit Vexal.",
};

const UnmanagedDesktopTexts kSimplifiedChinese{
    L"brinkmoor",
    L"Vexal 已在运行",
    L"当前 Vexal 不是由 brinkmoor 启动的。要使用 brinkmoor，需要重新启动 Vexal。",
    L"自动退出并重新启动（推荐）",
    L"我已退出，重试",
    L"当前 Vexal 不是由 brinkmoor 启动的。要使用 brinkmoor，需要重新启动 Vexal。\n\n"
    L"是：自动退出并重新启动。\n否：退出后重试。",
};

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// TaskDialogIndirect exists only in version 6 of the common controls, which a program gets
// through its manifest; looked up at run time so that a program without one still loads and
// falls back to the message box.
TaskDialogIndirectFn find_task_dialog_indirect() {
  // A library loaded here is never freed, which keeps the returned function pointer valid.
  HMODULE comctl = ::GetModuleHandleW(L"comctl32.dll");
  if (comctl == nullptr) comctl = ::LoadLibraryW(L"comctl32.dll");
  if (comctl == nullptr) return nullptr;
  return reinterpret_cast<TaskDialogIndirectFn>(
      reinterpret_cast<void*>(::GetProcAddress(comctl, "TaskDialogIndirect")));
}

class SystemDialogPresenter final : public DialogPresenter {
 public:
  std::optional<int> task_dialog(const TASKDIALOGCONFIG& config) override {
    const TaskDialogIndirectFn show = find_task_dialog_indirect();
    // No value means that no dialog was shown, whether the function is missing or its call failed.
    // A dialog the user closes still reports a button, so it does not lead to a second question.
    if (show == nullptr) return std::nullopt;
    int button = 0;
    if (FAILED(show(&config, &button, nullptr, nullptr))) return std::nullopt;
    return button;
  }

  int message_box(const std::wstring& text, const std::wstring& caption, UINT style) override {
    return ::MessageBoxW(nullptr, text.c_str(), caption.c_str(), style);
  }

  std::optional<std::wstring> user_locale_name() override {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    const int n = ::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
    if (n <= 0) return std::nullopt;
    // The count includes the terminating NUL: "en-US" returns 6 and gives a string of 5
    // characters.
    return std::wstring(name, static_cast<size_t>(n - 1));
  }
};

SystemDialogPresenter system_presenter;
// Null selects system_presenter. The pointer does not own its target, so a replacement must
// outlive its installation.
std::atomic<DialogPresenter*> installed_presenter{nullptr};

DialogPresenter& presenter() {
  DialogPresenter* installed = installed_presenter.load();
  return installed ? *installed : system_presenter;
}

}  // namespace

DialogPresenter& system_dialog_presenter() { return system_presenter; }

ScopedDialogPresenter::ScopedDialogPresenter(DialogPresenter& replacement)
    : ScopedOverride(installed_presenter, replacement) {}

// "zh-CN" and "zh-Hans-HK" match, while "zh-TW" and "zh-Hant" do not and get English.
bool is_simplified_chinese_locale(std::wstring_view locale_name) {
  const std::string name = ascii_lower(narrow(locale_name));
  if (name == "zh-cn" || name == "zh-sg") return true;
  return name.size() >= 7 && name.starts_with("zh-hans");
}

const UnmanagedDesktopTexts& unmanaged_desktop_texts(bool simplified_chinese) {
  return simplified_chinese ? kSimplifiedChinese : kEnglish;
}

UnmanagedDesktopChoice prompt_unmanaged_desktop_restart() {
  // Fetched once, so the locale, the task dialog and the fallback all come from the same
  // presenter.
  DialogPresenter& dialogs = presenter();
  const auto locale = dialogs.user_locale_name();
  const UnmanagedDesktopTexts& texts =
      unmanaged_desktop_texts(locale && !locale->empty() && is_simplified_chinese_locale(*locale));

  // The views point into literals, so they are NUL-terminated.
  const TASKDIALOG_BUTTON buttons[] = {
      {kRestartAutomaticallyButton, texts.restart_button.data()},
      {kTryAgainButton, texts.try_again_button.data()},
  };
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  // Cancellation lets Escape or the close box dismiss a dialog that has no Cancel button; the
  // resulting button id reaches the default case below as Cancelled.
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_SIZE_TO_CONTENT;
  config.pszWindowTitle = texts.title.data();
  config.pszMainIcon = TD_INFORMATION_ICON;
  config.pszMainInstruction = texts.main_instruction.data();
  config.pszContent = texts.content.data();
  config.cButtons = static_cast<UINT>(std::size(buttons));
  config.pButtons = buttons;
  // Enter alone picks "try again", so restarting the running program takes a deliberate choice
  // even though that button is listed first.
  config.nDefaultButton = kTryAgainButton;

  if (const auto button = dialogs.task_dialog(config)) {
    switch (*button) {
      case kRestartAutomaticallyButton: return UnmanagedDesktopChoice::RestartAutomatically;
      case kTryAgainButton: return UnmanagedDesktopChoice::TryAgain;
      default: return UnmanagedDesktopChoice::Cancelled;
    }
  }
  // Reached only when the task dialog gave no answer. A result of 0, meaning that this box was not
  // shown either, also ends as Cancelled.
  switch (dialogs.message_box(std::wstring(texts.fallback_text), kCaption, MB_YESNO | MB_ICONINFORMATION)) {
    case IDYES: return UnmanagedDesktopChoice::RestartAutomatically;
    case IDNO: return UnmanagedDesktopChoice::TryAgain;
    default: return UnmanagedDesktopChoice::Cancelled;
  }
}

int show_message_box(std::string_view text, UINT style) {
  return presenter().message_box(widen(text), kCaption, style);
}

// MB_ICONERROR alone leaves the button style at its zero value, MB_OK, so the box has a single OK
// button.
int show_error_box(std::string_view text) { return show_message_box(text, MB_ICONERROR); }

}  // namespace brinkmoor
