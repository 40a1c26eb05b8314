#include "updater/service_stop.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "update_fixture.h"

namespace brinkmoor::updater {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// An installation whose launcher is the scriptable stand-in, and an update of it.
class ServiceStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // FALSE lets the copy overwrite the sleeper that InstallTree has already put under this name.
    ASSERT_TRUE(::CopyFileW(testing::fixture_path(L"launcher_standin").c_str(),
                            tree_.executable(L"bin/brinkmoor.exe").c_str(), FALSE));
    // The launcher inherits the variable. It names a fixed path, so script() can change the
    // behaviour between runs without touching the environment.
    env_.set(L"LAUNCHER_STANDIN_SCENARIO", scenario_.native());
    request_.schema_version = 1;
    request_.version = "0.49.2";
    request_.status_path = op_.status();
    // Filled in by hand, without validation: no installer.exe is created, and stopping the
    // services must not need one.
    request_.installation = WindowsInstallation{dir_ / L"installer.exe", std::string(64, 'a'), tree_.root()};
  }

  // The scenario of the `stop-for-update` step (a JSON object's members).
  void script(const std::string& step) {
    // json_path escapes the backslashes of the log path, while `step` is inserted as it stands and
    // must already be valid JSON.
    write_file(scenario_, "{\"log\":" + testing::json_path(log_) + ",\"commands\":{\"stop-for-update\":{" + step + "}}}");
  }

  // Needs exactly one logged line, so a test that runs the launcher again removes the log first. A
  // line that does not parse gives a null value.
  [[nodiscard]] json::Value only_run() const {
    const std::string text = read_file(log_);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    return json::parse_strict(text.substr(0, text.find('\n'))).value_or(json::Value());
  }

  // Whether a capture file is left in a folder.
  static bool capture_left_in(const Path& folder) {
    // With the error code a folder that cannot be opened gives an empty range, so the answer is
    // false, as for an empty folder.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (entry.path().filename().native().starts_with(L".stop-for-update-")) return true;
    }
    return false;
  }

  // Must stay first: op_, scenario_ and log_ are built from it, and members are initialised in the
  // order of declaration.
  TempDir dir_;
  testing::InstallTree tree_;
  testing::UpdateOperation op_{dir_};
  Path scenario_ = dir_ / L"scenario.json";
  Path log_ = dir_ / L"runs.jsonl";
  ScopedEnv env_;
  UpdateRequest request_;
};

TEST_F(ServiceStopTest, RunsTheInstallationsLauncherWithItsNodeAndDataDirectory) {
  script("\"exit_code\":0");
  auto quiet = run_pre_update_shutdown(request_, 60s);
  ASSERT_TRUE(quiet) << quiet.error().message();
  // The result holds an optional, which is empty when the launcher printed nothing.
  EXPECT_FALSE(*quiet);
  json::Value run = only_run();
  const std::vector<std::string> plain = {"stop-for-update", "--node",
                                          narrow((tree_.root() / L"runtime" / L"node.exe").native())};
  EXPECT_EQ(run["argv"], json::Value(plain));
  EXPECT_TRUE(run["data_dir"].is_null());

  std::filesystem::remove(log_);
  request_.data_directory = dir_ / L"data";
  // On success the text on standard error is dropped, and standard output comes back with its line
  // ending untouched.
  script("\"stdout\":\"stopped web\\r\\n\",\"stderr\":\"noise\\n\"");
  auto stopped = run_pre_update_shutdown(request_, 60s);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(*stopped, std::optional<std::string>("stopped web\r\n"));
  run = only_run();
  std::vector<std::string> with_data = plain;
  with_data.push_back("--data");
  with_data.push_back(narrow(request_.data_directory->native()));
  EXPECT_EQ(run["argv"], json::Value(with_data));
  EXPECT_EQ(run["data_dir"], json::Value(narrow(request_.data_directory->native())));
  EXPECT_FALSE(capture_left_in(op_.folder()));
}

TEST_F(ServiceStopTest, ReadsBackAtMostSixtyFourKibibytes) {
  // Places a two-byte character across the limit: its first byte is the last one read, its second
  // is cut off. The lone byte becomes U+FFFD, three bytes, so the result is two bytes longer than
  // the limit.
  script("\"stdout\":\"" + std::string(kStopOutputMaxBytes - 1, 'x') + "\u00e9 and more\"");
  auto long_output = run_pre_update_shutdown(request_, 60s);
  ASSERT_TRUE(long_output && *long_output);
  EXPECT_EQ(**long_output, std::string(kStopOutputMaxBytes - 1, 'x') + "\xEF\xBF\xBD");
}

TEST_F(ServiceStopTest, ReportsAFailedStopWithItsRawOutput) {
  script("\"stderr\":\"boom\\r\\n\",\"exit_code\":3");
  auto failed = run_pre_update_shutdown(request_, 60s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "pre-update service shutdown failed (exit code: 3): boom\r\n");

  // 3221225477 is 0xc0000005. Such a large code is shown in hexadecimal, the small 3 above in
  // decimal. Standard output precedes standard error with no separator added.
  script("\"stdout\":\"out \",\"stderr\":\"err\",\"exit_code\":3221225477");
  auto crashed = run_pre_update_shutdown(request_, 60s);
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message(), "pre-update service shutdown failed (exit code: 0xc0000005): out err");
  EXPECT_FALSE(capture_left_in(op_.folder()));
}

TEST_F(ServiceStopTest, EndsAStopThatHangsWithEverythingItStarted) {
  // The stand-in marks when it has printed. A start that stalls past the short limit leaves no
  // mark; the case then runs again under a limit that no stalled start reaches.
  const Path printed = dir_ / L"printed";
  // Both sleeps last 60 s, longer than any limit used here, so a process gone soon after the
  // timeout was ended, not finished.
  script("\"stdout\":\"a\\n\\n  b  \\n\",\"stderr\":\"c\\n\",\"printed\":" + testing::json_path(printed) +
         ",\"sleep_ms\":60000,\"grandchild\":{\"program\":" + testing::json_path(testing::fixture_path(L"sleeper")) +
         ",\"args\":[\"--sleep-ms\",\"60000\"]}");
  // The status folder is gone, so the capture files go to the temporary folder.
  request_.status_path = dir_ / L"gone" / L"status-v1.json";
  const auto stop_within = [&](std::chrono::milliseconds limit) {
    // Leaves the log with the latest attempt alone, as only_run() requires.
    std::filesystem::remove(log_);
    const auto started = Clock::now();
    auto hung = run_pre_update_shutdown(request_, limit);
    EXPECT_FALSE(hung);
    EXPECT_GE(Clock::now() - started, limit);
    return hung;
  };
  auto hung = stop_within(1500ms);
  std::string shown = "1500ms";
  if (!std::filesystem::exists(printed)) {
    hung = stop_within(10s);
    shown = "10s";
  }
  ASSERT_FALSE(hung);
  // The blank line is dropped and `  b  ` is trimmed, so output printed before the timeout still
  // reaches the message.
  EXPECT_EQ(hung.error().message(), "pre-update service shutdown timed out after " + shown + ": a | b | c");
  const json::Value run = only_run();
  ASSERT_TRUE(run["grandchild_pid"].is_number());
  const auto grandchild = run["grandchild_pid"].get<uint32_t>();
  // The grandchild was started by the launcher, not by the shutdown, so ending the direct child
  // alone would leave it running.
  EXPECT_EQ(poll_until(10ms, Clock::now() + 5s, [&] { return !is_process_running(grandchild); }), PollOutcome::Done);
  wchar_t temp[MAX_PATH + 1];
  ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0u);
  EXPECT_FALSE(capture_left_in(Path(temp)));
}

TEST_F(ServiceStopTest, FailsWhenTheLauncherCannotStart) {
  std::filesystem::remove(tree_.executable(L"bin/brinkmoor.exe"));
  auto missing = run_pre_update_shutdown(request_, 60s);
  ASSERT_FALSE(missing);
  // The capture files must be gone even when no process was ever started.
  EXPECT_FALSE(capture_left_in(op_.folder()));
}

TEST(SummarizeStopOutput, JoinsTrimmedLinesAndCutsAtThreeHundredCharacters) {
  EXPECT_EQ(summarize_stop_output("a\r\n\n  b  \n", "c\n"), "a | b | c");
  EXPECT_EQ(summarize_stop_output("", " \n\t\n"), "");
  EXPECT_EQ(summarize_stop_output("", "only err"), "only err");
  // Length is counted in characters, not bytes: 299 + 2 = 301 characters in 303 bytes. The first
  // 300 are kept and `...` is added, while a text of exactly 300 stays whole.
  const std::string long_text = std::string(299, 'x') + "\xC3\xA9\xC3\xA9";  // 301 characters
  EXPECT_EQ(summarize_stop_output(long_text, ""), std::string(299, 'x') + "\xC3\xA9...");
  EXPECT_EQ(summarize_stop_output(std::string(300, 'y'), ""), std::string(300, 'y'));
}

TEST(FormatStopTimeout, WritesWholeSecondsOrMilliseconds) {
  EXPECT_EQ(format_stop_timeout(60s), "60s");
  EXPECT_EQ(format_stop_timeout(1500ms), "1500ms");
  // Parts below a millisecond are dropped first: 500us becomes 0ms, and 2s + 500us counts as whole
  // seconds. 2s + 1ms does not, so it is written as 2001ms.
  EXPECT_EQ(format_stop_timeout(500us), "0ms");
  EXPECT_EQ(format_stop_timeout(2s + 500us), "2s");
  EXPECT_EQ(format_stop_timeout(2s + 1ms), "2001ms");
}

}  // namespace
}  // namespace brinkmoor::updater
