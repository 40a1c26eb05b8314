// The pairing wizard's rules in process: the menus and their answers, the wizard question, the
// language choice and the credential file.

#include "launcher/web_pairing.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "platform/text.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

// A terminal that answers from a list (none: the end of input) and keeps what was written.
struct ScriptedTerminal {
  // An empty string stands for Enter and nullopt for the end of input; the code under test treats
  // the two differently.
  std::deque<std::optional<std::string>> answers;
  std::string written;

  // Both lambdas hold `this`, so the terminal must outlive the streams and stay where it is while
  // they are in use.
  PromptStreams streams() {
    return PromptStreams{
        [this](std::string_view text) -> Result<void> {
          // Writes are joined, so a test compares the whole dialogue as one string however many
          // writes it took.
          written += text;
          return {};
        },
        [this]() -> Result<std::optional<std::string>> {
          // A question beyond the scripted answers gets the end of input as a successful read, not
          // as an error.
          if (answers.empty()) return std::optional<std::string>();
          // Copied before the pop, which destroys the element that `front` refers to.
          auto answer = answers.front();
          answers.pop_front();
          return answer;
        },
    };
  }
};

// Compared with the tail of the output, which works because nothing is written after this
// question.
constexpr std::string_view kConfirm =
    "Confirm again: restarting Shared Host will interrupt all running tasks. Type 'yes' to continue, or press Enter "
    "to cancel: ";

TEST(ChooseVersionSwitch, MapsEachAnswerOfBothMenus) {
  using enum VersionSwitchChoice;
  struct Case {
    bool host_differs;
    // Needs at least one entry, since the trace message below reads the first.
    std::vector<std::optional<std::string>> answers;
    VersionSwitchChoice choice;
    bool confirmed = false;  // the second question was asked
  };
  // The same key means different things in the two menus: Enter or `1` restarts Web when only Web
  // differs, but cancels when the host differs too. There `3` leads to the second question, which
  // accepts just `yes`. Spaces and case are ignored, so ` YES ` passes, while `y`, `yess`, Enter
  // and the end of input cancel.
  const Case cases[] = {
      {false, {""}, RestartWeb},
      {false, {" 1 "}, RestartWeb},
      {false, {"2"}, ContinueRunning},
      {false, {"3"}, Cancel},
      {false, {"x"}, Cancel},
      {false, {std::nullopt}, Cancel},
      {true, {""}, Cancel},
      {true, {"1"}, Cancel},
      {true, {"2"}, ContinueRunning},
      {true, {"3", " YES "}, RestartWebAndHost, true},
      {true, {"3", "y"}, Cancel, true},
      {true, {"3", ""}, Cancel, true},
      {true, {"3", "yess"}, Cancel, true},
      {true, {"3", std::nullopt}, Cancel, true},
      {true, {std::nullopt}, Cancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.host_differs << " " << (c.answers[0] ? *c.answers[0] : "<end>"));
    // The answers are copied because reading removes them and the case is const.
    ScriptedTerminal terminal{{c.answers.begin(), c.answers.end()}, {}};
    auto choice = choose_version_switch(terminal.streams(), false, "0.48.0", c.host_differs);
    ASSERT_TRUE(choice) << choice.error().message();
    EXPECT_EQ(*choice, c.choice);
    // Checks both directions: the second question must appear where expected and must be absent
    // everywhere else.
    EXPECT_EQ(terminal.written.ends_with(kConfirm), c.confirmed) << terminal.written;
  }
}

TEST(ChooseVersionSwitch, PrintsTheMenuOfEachCaseInEitherLanguage) {
  struct Case {
    bool host_differs;
    bool chinese;
    std::string menu;
  };
  // The test passes in 0.48.0 only. The 0.49.1 in these texts comes from the launcher itself, so
  // they have to follow its version.
  const Case cases[] = {
      {false, false,
       "\nThe running background Web (v0.48.0) differs from this installation (v0.49.1), while Shared Host matches.\n"
       "Restarting Web to the current version will NOT interrupt running Host tasks.\n"
       "  [1] Restart Web to current version and pair (default)\n"
       "  [2] Continue pairing with the currently running Web\n"
       "  [3] Cancel\n"
       "Choose [1-3] (default 1): "},
      {true, false,
       "\nWarning: Both the running Web (v0.48.0) and Shared Host differ from this installation (v0.49.1).\n"
       "Switching to this version restarts Shared Host and WILL INTERRUPT currently running tasks.\n"
       "  [1] Cancel (default)\n"
       "  [2] Continue pairing with the currently running Web\n"
       "  [3] Restart Web and Shared Host to current version (interrupts running tasks)\n"
       "Choose [1-3] (default 1): " +
           std::string(kConfirm)},
      {false, true,
       "\n检测到运行中的后台 Web（v0.48.0）与当前安装（v0.49.1）不一致，但共享 Host 版本一致。\n"
       "仅重启 Web 至当前版本不会中断 Host 正在运行的任务。\n"
       "  [1] 重启 Web 至当前版本并配对（默认）\n"
       "  [2] 使用当前运行中的 Web 继续配对\n"
       "  [3] 取消\n"
       "请选择 [1-3]（默认 1）: "},
      {true, true,
       "\n警告：运行中的后台 Web（v0.48.0）和共享 Host 均与当前安装（v0.49.1）不一致。\n"
       "切换到当前版本需要重启共享 Host，将会中断当前正在运行的任务！\n"
       "  [1] 取消（默认）\n"
       "  [2] 使用当前运行中的 Web 继续配对\n"
       "  [3] 重启 Web 与共享 Host 至当前版本（将中断正在运行的任务）\n"
       "请选择 [1-3]（默认 1）: "
       "二次确认：重启共享 Host 将中断所有正在运行的任务。输入 yes 确认切换，直接回车取消: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.host_differs << c.chinese);
    // One script fits both menus. Where only Web differs, `3` cancels and `no` stays unread; where
    // the host differs, `3` brings up the second question and `no` declines it.
    ScriptedTerminal terminal{{"3", "no"}, {}};
    ASSERT_TRUE(choose_version_switch(terminal.streams(), c.chinese, "0.48.0", c.host_differs));
    EXPECT_EQ(terminal.written, c.menu);
  }
}

TEST(ChooseVersionSwitch, ARunningVersionHoldingBracesIsShownAsItIs) {
  ScriptedTerminal terminal{{"3"}, {}};
  // Braces are placeholders to std::format, so the running version has to go in as an argument and
  // never as part of the format string.
  ASSERT_TRUE(choose_version_switch(terminal.streams(), false, "0.{}", false));
  EXPECT_NE(terminal.written.find("Web (v0.{}) differs from this installation (v0.49.1), while"), std::string::npos)
      << terminal.written;
}

TEST(ChooseVersionSwitch, AFailedReadOrWriteEndsIt) {
  // Writing succeeds here, so the menu gets out and the error can only come from the read.
  PromptStreams failing_read{[](std::string_view) -> Result<void> { return {}; },
                             []() -> Result<std::optional<std::string>> { return std::unexpected(Error("read failed")); }};
  EXPECT_EQ(choose_version_switch(failing_read, false, "1", false).error().message(), "read failed");
  // The read would give a valid `1`, so a write error that was ignored would show up as a choice
  // instead of an error.
  PromptStreams failing_write{[](std::string_view) -> Result<void> { return std::unexpected(Error("write failed")); },
                              []() -> Result<std::optional<std::string>> { return std::optional<std::string>("1"); }};
  EXPECT_EQ(choose_version_switch(failing_write, false, "1", false).error().message(), "write failed");
  EXPECT_EQ(ask_launch_pairing_wizard(failing_read, false).error().message(), "read failed");
}

TEST(AskLaunchPairingWizard, EnterAcceptsAndTheEndOfInputDeclines) {
  struct Case {
    std::optional<std::string> answer;
    bool yes;
  };
  // Spaces are trimmed first, so two spaces equal Enter and accept. Besides that only `y` and
  // `yes` in any case accept; `yep` is a no. The end of input declines, so a closed input does not
  // start the wizard.
  const Case cases[] = {{"", true}, {"  ", true}, {"Y", true}, {" yes ", true}, {"YES", true},
                        {"n", false}, {"yep", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.value_or("<end>"));
    ScriptedTerminal terminal{{c.answer}, {}};
    auto yes = ask_launch_pairing_wizard(terminal.streams(), false);
    ASSERT_TRUE(yes);
    EXPECT_EQ(*yes, c.yes);
    EXPECT_EQ(terminal.written, "Launch the remote pairing wizard now? [Y/n] ");
  }
  ScriptedTerminal chinese{{"n"}, {}};
  ASSERT_TRUE(ask_launch_pairing_wizard(chinese.streams(), true));
  EXPECT_EQ(chinese.written, "是否立即进入远程配对向导？[Y/n] ");
}

TEST(UiLocaleIsChinese, TheLangOptionElseTheFirstSetLocaleVariable) {
  struct Case {
    std::optional<std::string> lang;
    const wchar_t* ui_locale;  // nullptr: unset
    const wchar_t* lc_all;
    const wchar_t* lc_messages;
    const wchar_t* lang_variable;
    bool chinese;
  };
  // A given option decides alone: `zh-CN` is not `zh`, so the answer is no even with LC_ALL set to
  // zh_CN. Without it the variables are tried in the order of the fields. An empty LC_ALL is
  // passed over and LANG decides, but `C` is a value and ends the search. `zh` must stand alone or
  // be followed by a separator, as in `zh-TW` or `zh.GBK`; `zhx` fails.
  const Case cases[] = {
      {"ZH", nullptr, L"en_US", nullptr, nullptr, true},
      {"zh-CN", nullptr, L"zh_CN", nullptr, nullptr, false},
      {"en", L"zh", nullptr, nullptr, nullptr, false},
      {std::nullopt, nullptr, L"", nullptr, L"zh_CN.UTF-8", true},
      {std::nullopt, nullptr, L"C", nullptr, L"zh_CN.UTF-8", false},
      {std::nullopt, L" ZH ", L"en_US", nullptr, nullptr, true},
      {std::nullopt, nullptr, nullptr, L"zh-TW", nullptr, true},
      {std::nullopt, nullptr, nullptr, nullptr, L"zh.GBK", true},
      {std::nullopt, nullptr, nullptr, nullptr, L"zhx", false},
      {std::nullopt, nullptr, nullptr, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lang.value_or("<none>") << " " << (c.lc_all ? narrow(c.lc_all) : "<unset>"));
    ScopedEnv env;
    const std::pair<const wchar_t*, const wchar_t*> vars[] = {{L"BRINKMOOR_UI_LOCALE", c.ui_locale},
                                                              {L"LC_ALL", c.lc_all},
                                                              {L"LC_MESSAGES", c.lc_messages},
                                                              {L"LANG", c.lang_variable}};
    for (const auto& [name, value] : vars) {
      if (value) {
        env.set(name, value);
      } else {
        // Has to be removed explicitly, or a locale set on the machine that runs the tests could
        // decide the case.
        env.unset(name);
      }
    }
    EXPECT_EQ(ui_locale_is_chinese(c.lang), c.chinese);
  }
}

TEST(PairingArguments, LangAndTheNonInteractiveFlags) {
  using Args = std::vector<std::string>;
  // The first `--lang` wins when it is repeated.
  EXPECT_EQ(lang_argument(Args{"--lan", "--lang", "zh", "--lang", "en"}), "zh");
  // A trailing `--lang` with no value counts as not given.
  EXPECT_EQ(lang_argument(Args{"--json", "--lang"}), std::nullopt);
  EXPECT_EQ(lang_argument(Args{}), std::nullopt);
  for (const char* flag : {"--yes", "--non-interactive", "--json"}) {
    EXPECT_TRUE(pairing_is_non_interactive(Args{"--lan", flag})) << flag;
  }
  // Flags are matched whole, so `--yes-please` is not taken for `--yes`.
  EXPECT_FALSE(pairing_is_non_interactive(Args{"--lan", "--relay", "--yes-please"}));
}

TEST(PairingCredentialFile, IsCreatedNewUnderAFreshNameAndDeletedWithItsOwner) {
  // Declared first and so destroyed last: the credential files below delete themselves while this
  // object still exists.
  testing::TempDir dir;
  // The first number is the process id, as the check on a created file below confirms.
  EXPECT_EQ(pairing_credential_file_name(12, 345, 6), L"pair-login-12-345-6.url");

  // Lives outside the block so that the path can still be checked once the file object is gone.
  Path kept;
  {
    // The test does not make the `service-launches` folder beforehand; `create` has to provide it.
    auto file = PairingCredentialFile::create(dir.path(), "http://127.0.0.1:1/?token=t");
    ASSERT_TRUE(file) << file.error().message();
    kept = file->path();
    EXPECT_EQ(kept.parent_path(), dir / L"service-launches");
    EXPECT_TRUE(narrow(kept.filename().native()).starts_with("pair-login-" + std::to_string(::GetCurrentProcessId()) + "-"));
    EXPECT_EQ(testing::read_file(kept), "http://127.0.0.1:1/?token=t");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));

  // Names that are taken are skipped, never overwritten; sixteen taken names give up.
  const Path folder = dir / L"service-launches";
  for (int i = 0; i < kPairingNameAttempts; ++i) testing::write_file(folder / (L"taken-" + std::to_wstring(i)), "old");
  int asked = 0;
  // Returns taken-0, taken-1 and so on while counting the calls, so the count shows that each
  // attempt asks for one new name.
  const auto taken_then_free = [&](uint64_t) -> Result<std::wstring> { return L"taken-" + std::to_wstring(asked++); };
  auto none = PairingCredentialFile::create_named(folder, "url", taken_then_free);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Failed to create a unique pairing credential file");
  EXPECT_EQ(asked, kPairingNameAttempts);
  // The old content proves that an existing file is neither truncated nor deleted when its name is
  // refused.
  for (int i = 0; i < kPairingNameAttempts; ++i) EXPECT_EQ(testing::read_file(folder / (L"taken-" + std::to_wstring(i))), "old");

  // Starts at 15, so the first attempt gets the existing taken-15 and raises the count to 16; the
  // second attempt then gets `free`.
  asked = kPairingNameAttempts - 1;
  const auto last_free = [&](uint64_t) -> Result<std::wstring> {
    return asked < kPairingNameAttempts ? L"taken-" + std::to_wstring(asked++) : std::wstring(L"free");
  };
  auto found = PairingCredentialFile::create_named(folder, "url", last_free);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->path(), folder / L"free");

  // Any other failure ends the attempts at once.
  auto missing = PairingCredentialFile::create_named(dir / L"no-such-folder", "url", last_free);
  ASSERT_FALSE(missing);
  // `create_named` does not make the folder. The name offered is `free`, so the failure is the
  // missing folder and must not be reported as running out of names.
  EXPECT_NE(missing.error().message(), "Failed to create a unique pairing credential file");
}

}  // namespace
}  // namespace brinkmoor::launcher
