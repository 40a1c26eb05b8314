// The launcher's questions on a real terminal: the staged launcher under Wine in a tmux pane,
// its screen read and its answers typed. The pairing menu of `web pair` and the first-run
// shortcut prompt of `app`, in English and in Chinese.

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/staged_services.h"
#include "platform/path_utils.h"
#include "platform/text.h"
#include "support/linux_peer.h"
#include "support/terminal_session.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using testing::TerminalSession;

// Joins two ways of running the launcher on the same data directory and scenario: launcher() from
// the base class prepares services in the test's job, and run() puts a launcher in a terminal
// where it finds those services.
class TerminalPrompts : public StagedServices {
 protected:
  void SetUp() override {
    // Checked before anything else is set up. A missing tmux skips the test, while a missing peer
    // or locale below fails it.
    if (!testing::tmux_installed()) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
    StagedServices::SetUp();
    std::string why;
    peer_ = testing::LinuxPeer::start(why);
    ASSERT_TRUE(peer_) << why;
    ASSERT_TRUE(testing::linux_locale_installed(*peer_, "zh_CN.utf8"))
        << "the zh_CN.UTF-8 locale is missing; scripts/setup.sh generates it";
  }

  // The staged launcher in a new terminal, with this test's data directory and stand-ins.
  std::optional<TerminalSession> run(const std::vector<std::wstring>& args, std::map<std::string, std::string> env) {
    // The map is a copy, so a caller can reuse its own for several runs. These four values replace
    // any that the caller gave under the same names.
    env["BRINKMOOR_DATA_DIR"] = text(data_);
    env["WEB_SERVER_SCENARIO"] = text(scenario_);
    env["BRINKMOOR_CONSOLE"] = "0";
    env["BRINKMOOR_DESKTOP_SHELL_PATH"] = text(testing::fixture_path(L"brinkmoor-shell"));
    std::string why;
    auto session = TerminalSession::start(*peer_, testing::staged_program(L"bin\\brinkmoor.exe"), args, env, why);
    // Adds a failure and returns nothing, so each caller asserts the session before using it.
    if (!session) ADD_FAILURE() << why;
    return session;
  }

  // The Web service run from a copy of the Web runtime elsewhere: its record names another
  // installation.
  std::optional<WebReadyOwner> start_web_of_another_runtime() {
    // The copy has the same content and version as the staged runtime and differs only in its
    // path, which is enough to count as another installation.
    const Path other_runtime = dir_ / L"other\\web-server.mjs";
    std::filesystem::create_directories(other_runtime.parent_path());
    std::filesystem::copy_file(web_runtime(), other_runtime);
    const auto started = launcher({L"web", L"--background", L"--web-runtime", other_runtime.native()});
    EXPECT_EQ(started.exit_code, 0u) << started.err;
    auto running = record();
    if (running) {
      EXPECT_EQ(running->runtime, text(other_runtime));
    }
    return running;
  }

  // After a switch the Web service runs this installation's runtime, the one before it has
  // ended, and one pairing run got the new login URL: that run's log entry.
  json::Value expect_switched_and_paired(const WebReadyOwner& before) {
    const auto after = record();
    EXPECT_TRUE(after);
    // ASSERT cannot be used in a function that returns a value, so the failure is noted above and
    // an empty object is returned.
    if (!after) return json::Value::object();
    // Compares path keys instead of the texts, as the same file may be spelled in more than one
    // way.
    EXPECT_EQ(path_comparison_key(Path(widen(after->runtime))), path_comparison_key(web_runtime()));
    // The start time is checked with the process id, so a new process that got the same id is not
    // mistaken for the old service.
    EXPECT_FALSE(runs(before.web_pid, before.web_started_at_micros));
    const auto pairs = logged("pair");
    // The log covers the whole test, so this holds only right after its first pairing.
    EXPECT_EQ(pairs.size(), 1u);
    if (pairs.empty()) return json::Value::object();
    EXPECT_EQ(pairs[0]["loginUrl"], after->loginUrl);
    return pairs[0];
  }

  std::optional<testing::LinuxPeer> peer_;
};

// Both versions read v0.49.1 because only the runtime's path differs.
constexpr std::string_view kOnlyWebDiffersChinese =
    "检测到运行中的后台 Web（v0.49.1）与当前安装（v0.49.1）不一致，但共享 Host 版本一致。";
constexpr std::string_view kOnlyWebDiffers =
    "The running background Web (v0.49.1) differs from this installation (v0.49.1), while Shared Host matches.";

// The order of the four blocks matters. The first two must leave the other runtime's service in
// place, the third replaces it, and the fourth pairs with the replacement.
TEST_F(TerminalPrompts, WebPairOffersToRestartAWebServiceOfAnotherRuntime) {
  const auto other = start_web_of_another_runtime();
  ASSERT_TRUE(other);

  {
    // Chinese through LANG; "3" cancels and leaves everything as it was.
    auto chinese = run({L"web", L"pair"}, {{"LANG", "zh_CN.UTF-8"}});
    ASSERT_TRUE(chinese);
    ASSERT_TRUE(chinese->wait_for_text("请选择 [1-3]（默认 1）: ")) << chinese->screen();
    const std::string menu = chinese->screen();
    EXPECT_NE(menu.find(kOnlyWebDiffersChinese), std::string::npos) << menu;
    EXPECT_NE(menu.find("  [1] 重启 Web 至当前版本并配对（默认）"), std::string::npos) << menu;
    ASSERT_TRUE(chinese->type_line("3"));
    EXPECT_EQ(chinese->wait_for_exit(), 0) << chinese->screen();
    // Compares the whole record, so a restart would show even if the runtime's path stayed the
    // same.
    EXPECT_EQ(record(), other);
    EXPECT_TRUE(logged("pair").empty());
  }
  {
    // --yes never asks, also on a terminal.
    auto yes = run({L"web", L"pair", L"--yes"}, {{"LANG", "C.UTF-8"}});
    ASSERT_TRUE(yes);
    EXPECT_EQ(yes->wait_for_exit(), 1) << yes->screen();
    EXPECT_NE(yes->screen().find("brinkmoor launcher: The running Web service uses a different version or installation."),
              std::string::npos)
        << yes->screen();
    // The question must be absent from the screen, not merely answered by the option.
    EXPECT_EQ(yes->screen().find("Choose [1-3]"), std::string::npos);
  }
  {
    // Enter restarts Web on this installation's runtime and pairs with the new login URL.
    auto english = run({L"web", L"pair"}, {{"LANG", "C.UTF-8"}});
    ASSERT_TRUE(english);
    ASSERT_TRUE(english->wait_for_text("Choose [1-3] (default 1): ")) << english->screen();
    EXPECT_NE(english->screen().find(kOnlyWebDiffers), std::string::npos) << english->screen();
    // An empty line picks the default, 1, which restarts Web.
    ASSERT_TRUE(english->type_line(""));
    EXPECT_EQ(english->wait_for_exit(), 0) << english->screen();
    const json::Value pair = expect_switched_and_paired(*other);
    const auto restarted = record();
    ASSERT_TRUE(restarted);
    // The file's name differs from run to run, so it is taken from the log entry and then expected
    // as the last argument.
    const std::string file = pair.value("loginUrlFile", "");
    EXPECT_EQ(pair["argv"], json::Value({text(web_runtime()), "--pair", "--login-url-file", file}));
    // The file that handed over the login URL must be gone once the launcher has ended.
    EXPECT_FALSE(std::filesystem::exists(widen(file)));
    // The pairing runtime had the terminal.
    EXPECT_NE(english->screen().find("paired with " + restarted->loginUrl + " (terminal input: true)"), std::string::npos)
        << english->screen();
  }
  {
    // Over SSH `web` offers the wizard; Enter runs it without pairing arguments.
    auto remote = run({L"web"}, {{"LANG", "C.UTF-8"}, {"SSH_CONNECTION", "10.0.0.2 50000 10.0.0.1 22"}});
    ASSERT_TRUE(remote);
    ASSERT_TRUE(remote->wait_for_text("Launch the remote pairing wizard now? [Y/n] ")) << remote->screen();
    EXPECT_NE(remote->screen().find("Use `brinkmoor web pair` to get a remote URL and access token."), std::string::npos);
    ASSERT_TRUE(remote->type_line(""));
    EXPECT_EQ(remote->wait_for_exit(), 0) << remote->screen();
    const auto pairs = logged("pair");
    // The log still holds the pairing of the block before, so this run's entry is the second.
    ASSERT_EQ(pairs.size(), 2u);
    // Four arguments are the runtime, --pair, --login-url-file and the file, the same as above, so
    // the wizard added none.
    EXPECT_EQ(pairs[1]["argv"].size(), 4u) << pairs[1]["argv"];
  }
}

TEST_F(TerminalPrompts, WebPairSwitchesBothServicesOnlyAfterASecondYes) {
  const auto web_before = start_web_of_another_runtime();
  ASSERT_TRUE(web_before);
  const Path host_record = data_ / L"shared-host-ready.json";
  auto host = json::parse_strict(testing::read_file(host_record));
  ASSERT_TRUE(host);
  (*host)["version"] = "0.48.0";
  // Only the record on disk is changed to 0.48.0; the Shared Host process keeps running. The
  // launcher then sees both services as different, and the old pid stays in `host` for the
  // comparison at the end.
  testing::write_file(host_record, json::dump_compact(*host));

  // "y" has to come first: it must leave both services untouched, or the second round would not
  // get the same menu. "YES" also shows that case does not matter.
  for (const char* confirmation : {"y", "YES"}) {
    SCOPED_TRACE(confirmation);
    auto session = run({L"web", L"pair"}, {{"LANG", "C.UTF-8"}});
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_for_text("Choose [1-3] (default 1): ")) << session->screen();
    EXPECT_NE(session->screen().find("Warning: Both the running Web (v0.49.1) and Shared Host differ from this "
                                     "installation (v0.49.1)."),
              std::string::npos)
        << session->screen();
    // In this menu 3 leads to a second question, whereas in the menu for a differing Web service
    // alone it cancels.
    ASSERT_TRUE(session->type_line("3"));
    ASSERT_TRUE(session->wait_for_text("Type 'yes' to continue, or press Enter to cancel: ")) << session->screen();
    ASSERT_TRUE(session->type_line(confirmation));
    EXPECT_EQ(session->wait_for_exit(), 0) << session->screen();
  }
  // "y" cancelled; "YES" restarted the Shared Host and the Web service on this installation.
  auto restarted_host = json::parse_strict(testing::read_file(host_record));
  ASSERT_TRUE(restarted_host);
  // A new process id shows a real restart, not just a rewritten version in the record.
  EXPECT_NE((*restarted_host)["pid"], (*host)["pid"]);
  EXPECT_EQ((*restarted_host)["version"], "0.49.1");
  (void)expect_switched_and_paired(*web_before);
}

// LC_ALL asks for Chinese and LANG does not, so the Chinese question also shows that LC_ALL takes
// precedence.
TEST_F(TerminalPrompts, AppAsksOnceForShortcutsInTheLocalesLanguage) {
  // The shortcut folders lie in the test's own directory, so the user's real desktop and start
  // menu are not touched.
  const Path desktop = dir_ / L"Desktop";
  const Path start_menu = dir_ / L"Programs";
  std::map<std::string, std::string> env{{"LC_ALL", "zh_CN.UTF-8"},
                                         {"LANG", "C"},
                                         {"BRINKMOOR_NPM_PACKAGE_ROOT", text(dir_ / L"npm-package")},
                                         {"BRINKMOOR_SHORTCUT_DESKTOP_DIR", text(desktop)},
                                         {"BRINKMOOR_SHORTCUT_START_MENU_DIR", text(start_menu)}};
  const Path prompt_record = data_ / L"shortcut-prompt-v1.json";
  constexpr std::string_view question = "是否在桌面和开始菜单创建 Brinkmoor 快捷方式？[Y/n] ";
  {
    auto first = run({L"app"}, env);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->wait_for_text(question)) << first->screen();
    // Enter would mean yes here, but an answer that is not understood counts as no.
    ASSERT_TRUE(first->type_line("ok"));
    EXPECT_EQ(first->wait_for_exit(), 0) << first->screen();
    EXPECT_NE(first->screen().find("已跳过。随时可运行 `brinkmoor shortcut install` 创建图标。"), std::string::npos)
        << first->screen();
    // The refusal is stored, and this record is what keeps the next run from asking.
    EXPECT_EQ(testing::read_file(prompt_record), R"({"version":1,"decision":"declined"})");
    EXPECT_FALSE(std::filesystem::exists(desktop / L"brinkmoor.lnk"));
  }
  {
    auto again = run({L"app"}, env);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->wait_for_exit(), 0) << again->screen();
    EXPECT_EQ(again->screen().find(question), std::string::npos) << again->screen();
  }
  // Without the stored refusal, only the CI variable can hold back the question in the last run.
  std::filesystem::remove(prompt_record);
  env["CI"] = "true";
  {
    auto ci = run({L"app"}, env);
    ASSERT_TRUE(ci);
    EXPECT_EQ(ci->wait_for_exit(), 0) << ci->screen();
    EXPECT_EQ(ci->screen().find(question), std::string::npos) << ci->screen();
    // A run under CI stores no decision, so it does not use up the one time the user is asked.
    EXPECT_FALSE(std::filesystem::exists(prompt_record));
  }
}

}  // namespace
}  // namespace brinkmoor::launcher
