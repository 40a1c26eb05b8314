/*
 * Checks the launcher's Windows shortcut support at two levels. The first four tests call the
 * quoting, folder, prompt record and locale functions in process, mostly with tables of inputs and
 * expected results. The ShortcutCommandTest tests run the staged launcher as a separate program
 * and use environment variables to redirect its data directory and both shortcut folders into a
 * temporary directory. The link files and the prompt record on disk carry state from one launcher
 * run to the next, so the steps of the install, status and remove test depend on their order.
 */
#include "launcher/shortcut.h"

#include <gtest/gtest.h>

#include "launcher/shortcut_prompt.h"
#include "platform/environment.h"
#include "platform/text.h"
#include "support/linux_peer.h"
#include "support/test_support.h"
#include "support/scoped_env.h"
#include "support/saved_link.h"

namespace brinkmoor::launcher {
namespace {

using testing::TempDir;

// PowerShell ends a single-quoted literal at a typographic single quote as well as at the ASCII
// one, so U+2018, U+2019 and U+201B must be doubled too. Double quotes, `$` and the backtick have
// no special meaning inside such a literal and have to come through unchanged.
TEST(EscapePowershellSingleQuotes, DoublesEveryQuoteThatEndsALiteral) {
  struct Case {
    std::string text;
    // Holds the whole literal with its enclosing quotes. An input of two quotes therefore gives
    // six: each is doubled, which makes four, and the enclosing pair is added.
    std::string quoted;
  } cases[] = {
      {"", "''"},
      {"C:\\Program Files\\b", "'C:\\Program Files\\b'"},
      {"C:\\O'Neil\\b", "'C:\\O''Neil\\b'"},
      {"''", "''''''"},
      {"a\xE2\x80\x99" "b", "'a\xE2\x80\x99\xE2\x80\x99" "b'"},          // U+2019
      {"\xE2\x80\x98\xE2\x80\x9B", "'\xE2\x80\x98\xE2\x80\x98\xE2\x80\x9B\xE2\x80\x9B'"},  // U+2018, U+201B
      {"\xE2\x80\x9C\xE2\x80\x97", "'\xE2\x80\x9C\xE2\x80\x97'"},      // U+201C and U+2017 stay single
      {"$env:x `n", "'$env:x `n'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_powershell_single_quotes(c.text), c.quoted);
  }
}

// For C:\inst\bin\brinkmoor.exe the result is C:\inst, the folder above bin. When bin lies
// directly on the drive, that folder is the drive root.
TEST(ShortcutWorkingDirectory, IsTheInstallationRootOrTheLaunchersFolder) {
  EXPECT_EQ(shortcut_working_directory(Path(L"C:\\inst\\bin\\brinkmoor.exe")), Path(L"C:\\inst"));
  EXPECT_EQ(shortcut_working_directory(Path(L"C:\\bin\\brinkmoor.exe")), Path(L"C:\\"));
  EXPECT_EQ(shortcut_working_directory(Path(L"C:\\brinkmoor.exe")), Path(L"C:\\"));
  // A bare file name has an empty parent path, so the result must be "." and not an empty path.
  EXPECT_EQ(shortcut_working_directory(Path(L"brinkmoor.exe")), Path(L"."));
}

// Separates three outcomes: a decision, success without a decision, and an error. A missing file
// and version 2 both count as success without a decision, while 256 is an error although it is
// also not version 1. Member order and extra members don't matter, but the decision is
// case-sensitive, so "Installed" is refused.
TEST(PromptRecord, ReadsOnlyVersionOneAndRefusesOtherDecisions) {
  struct Case {
    const char* file;  // null: no file
    // Compared only when `error` is false; the error rows leave it empty.
    std::optional<PromptDecision> decision;
    bool error;
  } cases[] = {
      {nullptr, std::nullopt, false},
      {R"({"version":1,"decision":"installed"})", PromptDecision::Installed, false},
      {R"({"decision":"declined","version":1,"extra":true})", PromptDecision::Declined, false},
      {R"({"version":2,"decision":"declined"})", std::nullopt, false},
      {R"({"version":1,"decision":"Installed"})", std::nullopt, true},
      {R"({"version":256,"decision":"declined"})", std::nullopt, true},
      {R"({"version":1})", std::nullopt, true},
      {"not json", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    // A new directory for each row keeps an earlier row's record from being read; the row without
    // a file depends on this.
    TempDir dir;
    if (c.file) testing::write_file(dir / L"shortcut-prompt-v1.json", c.file);
    const auto read = read_prompt_record(dir.path());
    // Only the start of the message is fixed, because the rest depends on what was wrong with the
    // content.
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().message().starts_with("Invalid shortcut-prompt-v1.json: ")) << read.error().message();
    } else {
      ASSERT_TRUE(read) << read.error().message();
      // Compares the optional itself, so a row with nullopt passes only if the read succeeded and
      // found no decision.
      EXPECT_EQ(*read, c.decision);
    }
  }
  TempDir dir;
  // Neither `new` nor `data` exists yet, so write_prompt_record has to create both levels.
  const Path data = dir / L"new\\data";
  ASSERT_TRUE(write_prompt_record(data, PromptDecision::Installed));
  // The text is compared exactly, so the member order and the lack of a final newline are part of
  // what is checked.
  EXPECT_EQ(testing::read_file(data / L"shortcut-prompt-v1.json"), R"({"version":1,"decision":"installed"})");
}

// The variables are asked in the order BRINKMOOR_UI_LOCALE, LC_ALL, LANG, and the values empty, C
// and POSIX are passed over, even with blanks around them. With LC_ALL=C and LANG=zh_CN.UTF-8 the
// answer is Chinese, but with LC_ALL=en_US a Chinese LANG no longer counts.
TEST(ShortcutPromptLanguage, TheFirstMeaningfulLocaleVariableDecides) {
  struct Case {
    // In these three fields null removes the variable, while an empty string is set as it is.
    const wchar_t* ui;
    const wchar_t* lc_all;
    const wchar_t* lang;
    bool chinese;
  } cases[] = {
      {nullptr, L"zh_CN.UTF-8", L"C", true},
      {nullptr, L"C", L"zh_CN.UTF-8", true},
      {nullptr, L" POSIX ", L"zh_TW", true},
      {nullptr, L"en_US", L"zh_CN", false},
      {L"", L"", L"zh", true},
      {L"ZH-hans", L"en_US", nullptr, true},
      {nullptr, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(std::wstring(c.lc_all ? c.lc_all : L"-") + L"/" + (c.lang ? c.lang : L"-")));
    ScopedEnv env;
    // No row covers LC_MESSAGES, so a value inherited from the machine must not be able to decide
    // a case.
    env.unset(L"LC_MESSAGES");
    for (const auto& [name, value] : {std::pair{L"BRINKMOOR_UI_LOCALE", c.ui}, {L"LC_ALL", c.lc_all}, {L"LANG", c.lang}}) {
      if (value) env.set(name, value);
      else env.unset(name);
    }
    EXPECT_EQ(shortcut_prompt_is_chinese(), c.chinese);
  }
}

using testing::load_link;

// The staged launcher's `shortcut` command with both folders below a path that holds ' and ’,
// the PowerShell stand-in first on PATH.
class ShortcutCommandTest : public ::testing::Test {
 protected:
  // Builds the paths without creating any folder, so a successful install also shows that missing
  // shortcut folders are created. The quotes in `root_` send both link paths through the
  // PowerShell quoting.
  void SetUp() override {
    root_ = dir_ / L"O'Neil \u2019s";
    desktop_ = root_ / L"Desktop";
    start_menu_ = root_ / L"Start Menu" / L"Programs";
    data_ = dir_ / L"data";
  }

  // Runs `brinkmoor shortcut` with the given arguments and changes the environment only through
  // the callback. The inherited PATH stays behind the fixtures folder, so other programs can still
  // be found.
  testing::ProgramRun shortcut(std::vector<std::wstring> args, const std::wstring& powershell_scenario = L"") {
    args.insert(args.begin(), L"shortcut");
    return testing::run_staged_launcher(args, [&](Environment& env) {
      env.set(L"PATH", testing::test_binary_dir().native() + L"\\fixtures;" + env.get(L"PATH").value_or(L""));
      env.set(L"BRINKMOOR_DATA_DIR", data_.native());
      env.set(L"BRINKMOOR_SHORTCUT_DESKTOP_DIR", desktop_.native());
      env.set(L"BRINKMOOR_SHORTCUT_START_MENU_DIR", start_menu_.native());
      if (!powershell_scenario.empty()) env.set(L"POWERSHELL_STANDIN_SCENARIO", powershell_scenario);
    });
  }

  [[nodiscard]] Path desktop_link() const { return desktop_ / L"brinkmoor.lnk"; }
  [[nodiscard]] Path start_menu_link() const { return start_menu_ / L"brinkmoor.lnk"; }

  TempDir dir_;
  Path root_, desktop_, start_menu_, data_;
};

// Takes one data directory through install, status, remove, a second install and a remove with one
// link already gone. Each step reads what the one before it left on disk.
TEST_F(ShortcutCommandTest, InstallWritesBothLinksStatusReportsThemRemoveDeletesThem) {
  const auto installed = shortcut({L"install"});
  ASSERT_EQ(installed.exit_code, 0u) << installed.err;
  EXPECT_EQ(installed.out, narrow(desktop_link().native()) + "\n" + narrow(start_menu_link().native()) + "\n");

  // The links are expected to hold the canonical path of the staged program, so it is resolved
  // once here and reused for target, working directory and icon.
  const auto launcher = canonicalize(testing::staged_program(L"bin\\brinkmoor.exe")).value();
  for (const Path& file : {desktop_link(), start_menu_link()}) {
    SCOPED_TRACE(narrow(file.native()));
    const auto link = load_link(file);
    ASSERT_TRUE(link);
    EXPECT_EQ(path_comparison_key(link->path), path_comparison_key(launcher));
    EXPECT_EQ(link->arguments, L"--start-menu");
    // The first parent_path drops brinkmoor.exe and the second drops bin, which leaves the
    // installation root.
    EXPECT_EQ(path_comparison_key(link->working_directory), path_comparison_key(launcher.parent_path().parent_path()));
    EXPECT_EQ(path_comparison_key(link->icon), path_comparison_key(launcher));
    EXPECT_EQ(link->icon_index, 0);
    EXPECT_EQ(link->description, L"Brinkmoor");
  }

  // What a tool of the build machine reads from the link.
  std::string why;
  if (auto peer = testing::LinuxPeer::start(why)) {
    const auto info = peer->run({"/usr/bin/lnkinfo", testing::unix_path(desktop_link())});
    EXPECT_EQ(info.code, 0) << info.err;
    auto fields = testing::lnkinfo_fields(info.out);
    EXPECT_EQ(fields["Local path"], narrow(launcher.native())) << info.out;
    // This ending is written out by hand, so it doesn't depend on how `launcher` was computed
    // above.
    EXPECT_TRUE(fields["Local path"].ends_with("\\bin\\brinkmoor.exe"));
    EXPECT_EQ(fields["Command line arguments"], "--start-menu");
    EXPECT_EQ(fields["Icon location"], narrow(launcher.native()));
    EXPECT_EQ(fields["Icon index"], "0");
    EXPECT_EQ(fields["Description"], "Brinkmoor");
  } else {
    // Without the peer the test fails instead of being skipped, but ADD_FAILURE lets the status
    // and remove steps below still run.
    ADD_FAILURE() << why;
  }

  const auto status = shortcut({L"status", L"--json"});
  ASSERT_EQ(status.exit_code, 0u) << status.err;
  // The expected text goes through the JSON writer because the paths contain backslashes, which
  // JSON has to escape.
  json::Value expected = json::Value::object();
  expected["decision"] = "installed";
  expected["installed"] = true;
  expected["paths"] = {narrow(desktop_link().native()), narrow(start_menu_link().native())};
  expected["supported"] = true;
  EXPECT_EQ(status.out, json::dump_compact(expected) + "\n");
  EXPECT_EQ(shortcut({L"status"}).out, "installed (" + narrow(desktop_link().native()) + ", " +
                                           narrow(start_menu_link().native()) + ")\n");

  const auto both = shortcut({L"remove"});
  ASSERT_EQ(both.exit_code, 0u) << both.err;
  EXPECT_EQ(both.out, "removed " + narrow(desktop_link().native()) + "\nremoved " + narrow(start_menu_link().native()) + "\n");
  // Removing the links turns the stored decision from installed into declined; the record itself
  // stays.
  EXPECT_EQ(testing::read_file(data_ / L"shortcut-prompt-v1.json"), R"({"version":1,"decision":"declined"})");

  // Only the links that are there are removed.
  ASSERT_EQ(shortcut({L"install"}).exit_code, 0u);
  // Deletes the Desktop link without the launcher. The assertion also proves that the second
  // install had put it back.
  ASSERT_TRUE(std::filesystem::remove(desktop_link()));
  const auto removed = shortcut({L"remove"});
  ASSERT_EQ(removed.exit_code, 0u) << removed.err;
  EXPECT_EQ(removed.out, "removed " + narrow(start_menu_link().native()) + "\n");
  EXPECT_FALSE(std::filesystem::exists(start_menu_link()));
  EXPECT_EQ(testing::read_file(data_ / L"shortcut-prompt-v1.json"), R"({"version":1,"decision":"declined"})");
  // With no links left, `paths` is an empty array and not a missing member, and the decision is
  // still reported.
  EXPECT_EQ(shortcut({L"status", L"--json"}).out,
            R"({"decision":"declined","installed":false,"paths":[],"supported":true})" "\n");
  EXPECT_EQ(shortcut({L"remove"}).out, "no managed brinkmoor shortcut found\n");
  EXPECT_EQ(shortcut({L"status"}).out, "not-installed\n");
}

// The scenario makes PowerShell fail only for a path that contains "Programs", which is the Start
// Menu link. Its exit code 3221225477 is 0xc0000005 in hexadecimal, the form the message uses.
TEST_F(ShortcutCommandTest, APowerShellFailureNamesTheLinkAndTheExitCode) {
  const Path scenario = dir_ / L"powershell.json";
  testing::write_file(scenario, R"({"exit_code": 3221225477, "fail_path_contains": "Programs"})");
  const auto run = shortcut({L"install"}, scenario.native());
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.err, "brinkmoor launcher: could not create Windows shortcut at " + narrow(start_menu_link().native()) +
                         " (exit exit code: 0xc0000005)\n");
  // The Desktop link is written first and is not rolled back when the second link fails. No
  // decision is recorded, so a half-finished install never counts as installed.
  EXPECT_TRUE(std::filesystem::exists(desktop_link()));
  EXPECT_FALSE(std::filesystem::exists(data_ / L"shortcut-prompt-v1.json"));
}

TEST_F(ShortcutCommandTest, OtherFormsGetTheUsageAfterTheDataDirectoryCheck) {
  const std::string usage =
      "brinkmoor launcher: usage: brinkmoor shortcut install|remove|status [--json]\n"
      "  brinkmoor shortcut install|remove --windows-taskbar\n"
      "Windows automatically syncs the Parlune taskbar shortcut on Desktop launch.\n"
      "Use install to repair it or remove to delete it until the next launch.\n";
  for (const std::vector<std::wstring>& args : std::vector<std::vector<std::wstring>>{
           {}, {L"install", L"--json"}, {L"status", L"--windows-taskbar"}, {L"status", L"--json", L"x"}}) {
    // Calling front() on an empty vector is undefined, so the row without arguments gets its own
    // label.
    SCOPED_TRACE(args.empty() ? "no argument" : narrow(args.front()));
    const auto run = shortcut(args);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.err, usage);
  }
  std::filesystem::create_directories(data_);
  // Uses a decision that read_prompt_record refuses, to show that `status` passes the error on
  // under the launcher's prefix and exits with 1.
  testing::write_file(data_ / L"shortcut-prompt-v1.json", R"({"version":1,"decision":"Installed"})");
  const auto bad = shortcut({L"status"});
  EXPECT_EQ(bad.exit_code, 1u);
  EXPECT_TRUE(bad.err.starts_with("brinkmoor launcher: Invalid shortcut-prompt-v1.json: ")) << bad.err;
}

}  // namespace
}  // namespace brinkmoor::launcher
