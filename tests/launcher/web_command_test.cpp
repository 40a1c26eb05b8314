// `web` and `web pair` end to end with the staged launcher, the Web server stand-in (which also
// plays the pairing runtime), the desktop shell stand-in as the tray and the recording browser.
// Their menus on a real terminal are in terminal_prompts_test.cpp.

#include "launcher/web_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "launcher/staged_services.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/recording_browser.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRunningLine = "Web is running in the background; use `brinkmoor stop` to stop it\n";

class WebCommand : public StagedServices {
 protected:
  void SetUp() override {
    StagedServices::SetUp();
    testing::use_recording_browser();
  }

  // The two common variables are set first and `more` runs last, so a test can add to them or
  // replace them. The default is an empty std::function, which would throw if called, hence the
  // check.
  testing::ProgramRun web(const std::vector<std::wstring>& args, const std::function<void(Environment&)>& more = {}) {
    return launcher(args, [&](Environment& env) {
      env.set(L"RECORDING_BROWSER_LOG", browser_log_.native());
      env.set(L"BRINKMOOR_DESKTOP_SHELL_PATH", testing::fixture_path(L"brinkmoor-shell").native());
      if (more) more(env);
    });
  }

  // Counts logged shell runs whose arguments are exactly `--tray`. A run without `args` falls back
  // to a null value, which equals no array and is left out.
  [[nodiscard]] size_t tray_starts() const {
    const json::Value tray = json::Value::array({"--tray"});
    const auto runs = testing::read_json_lines(data_ / L"shell-standin-runs.jsonl");
    return static_cast<size_t>(
        std::ranges::count_if(runs, [&](const json::Value& run) { return run.value("args", json::Value()) == tray; }));
  }

  Path browser_log_ = dir_ / L"browser.log";
};

TEST_F(WebCommand, OpensTheLoginUrlLocallyAndOnlyPrintsItOverSsh) {
  const testing::ProgramRun opened = web({L"web", L"--connect-devices"});
  ASSERT_EQ(opened.exit_code, 0u) << opened.err;
  // The login URL is not known beforehand, so the expected texts are built from the record of the
  // running service.
  const auto running = record();
  ASSERT_TRUE(running);
  EXPECT_EQ(opened.out, "brinkmoor web: " + running->loginUrl + "\n" + std::string(kRunningLine));
  // The fragment goes to the browser only; the printed line above carries the plain URL.
  EXPECT_EQ(testing::wait_for_recording(browser_log_), running->loginUrl + "#connect-devices\n");
  // The tray's log line may come after the launcher has exited, so the count is polled for up to
  // 20 seconds.
  ASSERT_EQ(poll_until(50ms, Clock::now() + 20s, [&] { return tray_starts() == 1; }), PollOutcome::Done);

  // Over SSH the flag does nothing: the hints are printed, nothing is opened, no tray starts,
  // and with standard input not a terminal nothing is asked.
  std::filesystem::remove(browser_log_);
  const testing::ProgramRun remote = web({L"web", L"--connect-devices"}, [](Environment& env) {
    env.set(L"SSH_CONNECTION", L"10.0.0.2 50000 10.0.0.1 22");
  });
  ASSERT_EQ(remote.exit_code, 0u) << remote.err;
  EXPECT_EQ(remote.out, "brinkmoor web: " + running->loginUrl + "\n" + std::string(kRunningLine) +
                            "Use `brinkmoor web pair` to get a remote URL and access token.\n");
  // An unchanged record shows that the second launch reused the running service.
  EXPECT_EQ(record(), running);
  // The log was removed before this launch, so anything found in it now would come from this
  // launch.
  EXPECT_FALSE(testing::wait_for_recording(browser_log_, 2s));
  // The shell log keeps growing through the test: the one start is the local launch's.
  EXPECT_EQ(tray_starts(), 1u);
}

TEST_F(WebCommand, ALoginUrlThatIsNotALoopbackRootIsNeverOpened) {
  const Path page = dir_ / L"page.html";
  testing::write_file(page, "<p>not the Web UI</p>");
  struct Case {
    std::string login_url;
    std::string reason;
  };
  // Each case fails a different rule: the file path has no HTTP scheme, while the second URL has
  // scheme and port but a host that is not loopback.
  const Case cases[] = {
      {narrow(page.native()), "native URL must use HTTP or HTTPS"},
      {"http://example.com:80/?token=t", "native URL must target a loopback authority with an explicit port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login_url);
    // The URL is dumped as JSON because a Windows path holds backslashes, which must be escaped
    // inside the scenario.
    web_scenario(R"({"runs":[{"loginUrl":)" + json::dump_compact(json::Value(c.login_url)) + "}]}");
    const testing::ProgramRun refused = web({L"web"});
    EXPECT_EQ(refused.exit_code, 1u);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "brinkmoor launcher: refusing to open the Web login URL: " + c.reason + "\n");
    EXPECT_FALSE(testing::wait_for_recording(browser_log_, 2s));
    // The refused launch leaves its service up. Stopping it lets the next case start one with its
    // own scenario.
    ASSERT_EQ(launcher({L"stop"}).exit_code, 0u);
  }
}

TEST_F(WebCommand, PairHandsTheLoginUrlOverInACredentialFileThatIsThenDeleted) {
  const testing::ProgramRun paired = web({L"web", L"pair", L"--lan", L"--lang", L"ZH"},
                                         [](Environment& env) { env.set(L"BRINKMOOR_UI_LOCALE", L"zh_CN"); });
  ASSERT_EQ(paired.exit_code, 0u) << paired.err;
  const auto running = record();
  ASSERT_TRUE(running);
  EXPECT_EQ(paired.out, "paired with " + running->loginUrl + " (terminal input: false)\n");
  auto pairs = logged("pair");
  ASSERT_EQ(pairs.size(), 1u);
  // The file is gone by now, so its path and content are taken from what the pairing runtime
  // logged.
  const std::string file = pairs[0]["loginUrlFile"];
  EXPECT_EQ(Path(widen(file)).parent_path(), data_ / L"service-launches");
  EXPECT_TRUE(Path(widen(file)).filename().native().starts_with(L"pair-login-"));
  EXPECT_FALSE(std::filesystem::exists(widen(file)));
  EXPECT_EQ(pairs[0]["loginUrl"], running->loginUrl);
  EXPECT_EQ(pairs[0]["execArgv"], json::Value({"--disable-warning=UNDICI-EHPA", "--use-system-ca"}));
  // The arguments carry the path of the file and not the login URL, and `ZH` arrives in lower case
  // as `zh`.
  EXPECT_EQ(pairs[0]["argv"], json::Value({text(web_runtime()), "--pair", "--login-url-file", file, "--lan", "--lang", "zh"}));
  // The launcher's private variables stay behind; its locale goes along.
  EXPECT_EQ(pairs[0]["env"].value("BRINKMOOR_UI_LOCALE", ""), "zh_CN");
  EXPECT_FALSE(pairs[0]["env"].contains("BRINKMOOR_DATA_DIR"));

  web_scenario(R"({"pairExitCode":1})");
  const testing::ProgramRun failed = web({L"web", L"pair"});
  EXPECT_EQ(failed.exit_code, 1u);
  EXPECT_EQ(failed.err, "brinkmoor launcher: Web pairing failed\n");
  pairs = logged("pair");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(widen(pairs[1]["loginUrlFile"].get<std::string>())));
  // Looks at the whole folder, so a leftover under any name fails the test, also after a failed
  // pairing.
  EXPECT_TRUE(std::filesystem::is_empty(data_ / L"service-launches"));
}

TEST_F(WebCommand, PairRefusesAnotherInstallationsWebWithoutAsking) {
  ASSERT_EQ(web({L"web", L"--background"}).exit_code, 0u);
  const auto running = record();
  ASSERT_TRUE(running);
  // Only the runtime path is changed. Process id and start time still match a live service, so the
  // refusal comes from the path and not from a stale record.
  WebReadyOwner other = *running;
  other.runtime = text(dir_ / L"elsewhere\\web-server.mjs");
  testing::write_file(data_ / L"web-service-ready.json", serialize_web_ready_record(other));

  // `--yes` does not count as consent to switch installations, and the plain form is refused with
  // the same text.
  for (const std::vector<std::wstring>& args : {std::vector<std::wstring>{L"web", L"pair", L"--yes"},
                                                std::vector<std::wstring>{L"web", L"pair"}}) {
    SCOPED_TRACE(args.size());
    const testing::ProgramRun refused = web(args);
    EXPECT_EQ(refused.exit_code, 1u);
    EXPECT_EQ(refused.err,
              "brinkmoor launcher: The running Web service uses a different version or installation. When it is safe "
              "to switch services, run `brinkmoor web --background` from this installation, then retry pairing.\n");
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_TRUE(logged("pair").empty());
  // The start time is checked with the process id because Windows reuses ids; the other
  // installation's service must survive both refusals.
  EXPECT_TRUE(runs(running->web_pid, running->web_started_at_micros));
}

TEST_F(WebCommand, AppOverSshFallsBackToTheWebCommand) {
  // `SSH_TTY` alone is enough to count as an SSH session; the earlier test sets `SSH_CONNECTION`
  // instead.
  const testing::ProgramRun app = web({L"app"}, [](Environment& env) { env.set(L"SSH_TTY", L"/dev/pts/1"); });
  ASSERT_EQ(app.exit_code, 0u) << app.err;
  const auto running = record();
  ASSERT_TRUE(running);
  EXPECT_EQ(app.out, "brinkmoor web: " + running->loginUrl + "\n" + std::string(kRunningLine) +
                         "Use `brinkmoor web pair` to get a remote URL and access token.\n");
  EXPECT_FALSE(testing::wait_for_recording(browser_log_, 1s));
  EXPECT_EQ(tray_starts(), 0u);
}

}  // namespace
}  // namespace brinkmoor::launcher
