#include "launcher/desktop_shell_control.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/environment.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/scoped_env.h"
#include "support/desktop_install.h"
#include "support/started_processes.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string shown(const Path& p) { return narrow(p.native()); }

// With `with_version` false the record lacks a key that readers require, while its pid and start
// time can still name a live process. The executable path is a fixed text and need not exist.
std::string record_text(uint32_t pid, uint64_t started_at_micros, bool with_version = true) {
  json::Value record = json::Value::object();
  record["pid"] = pid;
  record["started_at_micros"] = started_at_micros;
  record["executable"] = "C:\\shell\\brinkmoor-shell.exe";
  if (with_version) record["version"] = "0.49.1";
  return json::dump_compact(record);
}

// The shell stand-in with a scenario of the test's own, a data directory, and the processes
// the test starts; every shell that ran is ended at the end of the test.
class ShellControl : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(data_); }
  // The stop reaches only the process that the record names. A shell that published nothing, or
  // published another pid, is found through the run log instead. The stop's result is dropped
  // because a test may leave a folder in the record's place, which makes the call fail.
  void TearDown() override {
    (void)stop_desktop_shell(data_);
    for (const auto& run : runs()) {
      testing::end_recorded_process(run);
    }
  }

  // The stand-in's scenario for every shell started from here on, this process's environment
  // reaching the shell as the launcher's does.
  void scenario(std::string_view json_text) {
    // Each call overwrites the same file, so a shell started later follows the newest scenario.
    const Path file = dir_ / L"shell-scenario.json";
    testing::write_file(file, json_text);
    env_.set(L"SHELL_STANDIN_SCENARIO", file.native());
  }
  [[nodiscard]] Path record_path() const { return data_ / L"desktop-shell-ready.json"; }
  [[nodiscard]] std::string record() const { return testing::read_file(record_path()); }

  // The runs the stand-in logged, in order.
  [[nodiscard]] std::vector<json::Value> runs() const {
    return testing::read_json_lines(data_ / L"shell-standin-runs.jsonl");
  }
  bool wait_for_runs(size_t count, Clock::duration limit = 20s) const {
    // Also serves as a negative check: with a short limit, a false result means that no further
    // run was logged in that time.
    return poll_until(20ms, Clock::now() + limit, [&] { return runs().size() >= count; }) == PollOutcome::Done;
  }
  // The log and the record go together. An old log line would satisfy the next wait_for_runs(1) at
  // once, and runs()[0] would then describe an earlier shell.
  void forget_runs() const {
    std::filesystem::remove(data_ / L"shell-standin-runs.jsonl");
    std::filesystem::remove(record_path());
  }

  StartedProcess& start_sleeper() { return processes_.start(testing::fixture_path(L"sleeper")); }
  static bool running(const StartedProcess& p) {
    // A zero wait on the process handle times out exactly while the process has not ended. The
    // handle stays bound to that one process, so pid reuse cannot mislead this check.
    return ::WaitForSingleObject(p.process.get(), 0) == static_cast<DWORD>(WAIT_TIMEOUT);
  }

  // The order of these members matters: data_ is built from dir_, and destruction runs backwards,
  // so processes_ goes first and the temporary folder last.
  TempDir dir_;
  ScopedEnv env_;
  Path data_ = dir_ / L"data";
  Path shell_ = testing::fixture_path(L"brinkmoor-shell");
  testing::StartedProcesses processes_;
};

// --- The ready record ---

TEST_F(ShellControl, OnlyACompleteRecordOfALiveProcessNamesAShell) {
  const uint32_t own = ::GetCurrentProcessId();
  // The test's own process serves as the live one. Its real start time is needed, since a record
  // matches only if both pid and start time agree.
  const uint64_t started = capture_process_stamp(own).value().started_at_micros;
  StartedProcess& gone = start_sleeper();
  // The stamp has to be taken while the process still runs. The record built from it is then
  // correct in every field, and only the exit makes it name no shell.
  const uint64_t gone_started = capture_process_stamp(gone.pid).value().started_at_micros;
  ::TerminateProcess(gone.process.get(), 1);
  ::WaitForSingleObject(gone.process.get(), 10000);

  const std::string full = record_text(own, started);
  const auto live = read_shell_record(full);
  ASSERT_TRUE(live);
  // The record is accepted although this process does not run from that path, so the executable is
  // reported as written and not compared with the process.
  EXPECT_EQ(*live, (LiveShell{own, started, "C:\\shell\\brinkmoor-shell.exe"}));

  // Each refused case departs from the accepted record in some required point. The pid 4294967296
  // is 2^32, one more than a uint32_t holds, and must be refused rather than cut down to 0. The
  // first case drops the closing brace and appends two keys before a new one.
  const struct {
    const char* name;
    std::string text;
    bool live;
  } cases[] = {
      {"extra keys are ignored", full.substr(0, full.size() - 1) + ",\"port\":5,\"nonce\":\"x\"}", true},
      {"another start time", record_text(own, started + 1), false},
      {"a process that has exited", record_text(gone.pid, gone_started), false},
      {"no version", record_text(own, started, false), false},
      {"no executable", R"({"pid":)" + std::to_string(own) + R"(,"started_at_micros":)" + std::to_string(started) +
                            R"(,"version":"1"})", false},
      {"no pid", R"({"started_at_micros":1,"executable":"x","version":"1"})", false},
      {"pid out of range", R"({"pid":4294967296,"started_at_micros":1,"executable":"x","version":"1"})", false},
      {"start time as text",
       R"({"pid":)" + std::to_string(own) + R"(,"started_at_micros":")" + std::to_string(started) +
           R"(","executable":"x","version":"1"})", false},
      {"not JSON", "{\"pid\":", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_shell_record(c.text).has_value(), c.live);
  }
}

TEST_F(ShellControl, RunningFollowsTheRecord) {
  EXPECT_FALSE(desktop_shell_running(data_).value());
  const uint32_t own = ::GetCurrentProcessId();
  const uint64_t started = capture_process_stamp(own).value().started_at_micros;
  testing::write_file(record_path(), record_text(own, started));
  EXPECT_TRUE(desktop_shell_running(data_).value());
  // The pid is still alive here; ten microseconds of difference in the start time are enough to
  // make the answer false.
  testing::write_file(record_path(), record_text(own, started + 10));
  EXPECT_FALSE(desktop_shell_running(data_).value());
  // Text that does not parse counts as "not running" and is no error, unlike the folder below,
  // which cannot be read as a file at all.
  testing::write_file(record_path(), "not a record");
  EXPECT_FALSE(desktop_shell_running(data_).value());
  std::filesystem::remove(record_path());
  std::filesystem::create_directories(record_path());
  EXPECT_FALSE(desktop_shell_running(data_)) << "a folder in the record's place is an error";
}

// --- Starting the shell ---

TEST_F(ShellControl, StartsEachModeWithItsOwnArgumentAndTheTwoVariables) {
  scenario(R"({"publish":false,"run_ms":0})");
  const std::string launcher = shown(canonicalize(current_executable_path().value()).value());
  const struct {
    ShellStartMode mode;
    std::vector<std::string> args;
  } modes[] = {{ShellStartMode::None, {}}, {ShellStartMode::Onboarding, {"--onboarding"}}, {ShellStartMode::Tray, {"--tray"}}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.args.empty() ? "none" : m.args[0]);
    // Without this the second mode would find the first mode's run at index 0.
    forget_runs();
    ASSERT_TRUE(start_desktop_shell(shell_, data_, m.mode));
    ASSERT_TRUE(wait_for_runs(1));
    const json::Value run = runs()[0];
    EXPECT_EQ(run["args"].get<std::vector<std::string>>(), m.args);
    EXPECT_EQ(run["launcher"], launcher);
    EXPECT_TRUE(launcher.starts_with("\\\\?\\")) << launcher;
    EXPECT_EQ(run["data_dir"], shown(data_));
  }
}

TEST_F(ShellControl, TheTrayStartsOnlyWithoutALiveShell) {
  ASSERT_TRUE(ensure_desktop_shell_tray(shell_, data_));
  // The call returns without waiting for readiness, so the test waits for the logged run and then
  // for the record. The second call below can only hold back once that record is there; a read
  // that fails meanwhile counts as not running.
  ASSERT_TRUE(wait_for_runs(1));
  EXPECT_EQ(runs()[0]["args"], json::Value::array({"--tray"}));
  EXPECT_EQ(runs()[0]["data_dir"], shown(data_));
  ASSERT_EQ(poll_until(20ms, Clock::now() + 20s, [&] { return desktop_shell_running(data_).value_or(false); }),
            PollOutcome::Done);

  ASSERT_TRUE(ensure_desktop_shell_tray(shell_, data_));
  EXPECT_FALSE(wait_for_runs(2, 1s)) << "a second shell was started";

  // An unreadable record does not keep the tray from starting.
  ASSERT_TRUE(stop_desktop_shell(data_).value());
  std::filesystem::create_directories(record_path());
  ASSERT_TRUE(ensure_desktop_shell_tray(shell_, data_));
  EXPECT_TRUE(wait_for_runs(2));
}

TEST_F(ShellControl, AShellThatCannotStartIsAnError) {
  const Path broken = dir_ / L"brinkmoor-shell.exe";
  // The file exists under a program's name but holds plain text, so creating the process fails.
  // Both ways of starting must report that.
  testing::write_file(broken, "not a program");
  EXPECT_FALSE(start_desktop_shell(broken, data_, ShellStartMode::None));
  EXPECT_FALSE(start_desktop_shell_and_wait(broken, data_, 2s));
}

// --- Waiting for a fresh shell ---

TEST_F(ShellControl, TheWaitAcceptsOnlyTheRecordOfItsOwnChild) {
  // A live process that is not the child. A record naming it is valid in itself, so only a
  // comparison with the child's pid can turn it down.
  StartedProcess& other_shell = start_sleeper();
  // A child that answers ends the wait at once, so those cases wait as long as the launcher does;
  // the others end by a short limit.
  const auto answered = std::chrono::duration_cast<std::chrono::milliseconds>(kShellReadyLimit);
  // An ordinary exit code appears in decimal, a crash code in hexadecimal: 3221225477 is
  // 0xC0000005, the Windows access violation status.
  const struct {
    const char* name;
    std::string scenario;
    std::chrono::milliseconds limit;
    std::optional<std::string> error;  // none: ready
  } cases[] = {
      {"publishes after 300 ms", R"({"ready_delay_ms":300})", answered, std::nullopt},
      {"exits with 5", R"({"exit_code":5})", answered, "Desktop shell exited before it was ready with exit code: 5"},
      {"crashes", R"({"exit_code":3221225477})", answered,
       "Desktop shell exited before it was ready with exit code: 0xc0000005"},
      {"never publishes", R"({"publish":false})", 1500ms, "Desktop shell did not publish its ready record"},
      {"publishes another live shell", R"({"publish_pid":)" + std::to_string(other_shell.pid) + "}", 1500ms,
       "Desktop shell did not publish its ready record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Once the wait has returned, the child has logged its run or has been ended. One whose start
    // outlasts a short limit is ended before it has done anything; such a case is tried again
    // with a longer limit.
    const bool publishes_other = c.scenario.find("publish_pid") != std::string::npos;
    Result<void> ready;
    // A case limited to 1500 ms is tried with 1.5, 3, 6, 12 and at most 24 seconds, since the loop
    // ends after a try of 20 seconds or more. The cases that answer run once.
    for (auto limit = c.limit;; limit *= 2) {
      forget_runs();
      scenario(c.scenario);
      ready = start_desktop_shell_and_wait(shell_, data_, limit);
      // The other shell's record must also be in place; otherwise the time-out would only show
      // that nothing had been published yet.
      const bool did_its_part = !runs().empty() && (!publishes_other || read_shell_record(record()));
      if (did_its_part || c.limit == answered || limit >= 20s) break;
    }
    ASSERT_EQ(runs().size(), 1u);
    const json::Value run = runs()[0];
    const uint32_t child = run["pid"].get<uint32_t>();
    if (!c.error) {
      ASSERT_TRUE(ready) << ready.error().message();
      EXPECT_EQ(read_shell_record(record())->pid, child);
      // The shell has to be stopped while its record exists, because forget_runs in the next case
      // deletes the record and leaves the process running.
      EXPECT_TRUE(stop_desktop_shell(data_).value());
      continue;
    }
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().message(), *c.error);
    // Only the time-out terminates the child; it is gone either way.
    EXPECT_FALSE(match_process_stamp(child, run["started_at_micros"].get<uint64_t>()));
  }
  // The last case left a record naming this process. The time-out ended the wait's own child and
  // touched neither the named process nor the record.
  EXPECT_TRUE(running(other_shell));
  EXPECT_EQ(read_shell_record(record())->pid, other_shell.pid);
}

// `app --update-recovery` through the launcher, with a shell of the test's own.
TEST_F(ShellControl, UpdateRecoveryWaitsForTheShell) {
  // Runs the staged launcher as a separate process, with its data directory, local application
  // data and shell path all pointing at this test's files.
  const auto recover = [&] {
    return testing::run_staged_launcher({L"app", L"--update-recovery"}, [&](Environment& env) {
      env.set(L"LOCALAPPDATA", (dir_ / L"local").native());
      env.set(L"BRINKMOOR_DATA_DIR", data_.native());
      env.set(L"BRINKMOOR_DESKTOP_SHELL_PATH", shell_.native());
    });
  };
  // The delay of one second exposes a launcher that does not wait: it would return before the
  // record read below was published.
  scenario(R"({"ready_delay_ms":1000})");
  auto run = recover();
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(wait_for_runs(1));
  EXPECT_EQ(runs()[0]["args"], json::Value::array());
  const auto live = read_shell_record(record());
  ASSERT_TRUE(live) << "the shell outlives the launcher";
  EXPECT_EQ(live->pid, runs()[0]["pid"].get<uint32_t>());
  EXPECT_FALSE(std::filesystem::exists(data_ / L"diagnostics"));
  ASSERT_TRUE(stop_desktop_shell(data_).value());

  forget_runs();
  scenario(R"({"exit_code":5})");
  run = recover();
  // The launcher ends with its own failure code 1; the shell's code 5 appears only in the message.
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.err, "brinkmoor launcher: Desktop shell exited before it was ready with exit code: 5\n");
}

// --- Stopping the shell ---

TEST_F(ShellControl, StopEndsALiveShellAndRemovesItsRecord) {
  ASSERT_TRUE(start_desktop_shell_and_wait(shell_, data_, 20s));
  const auto live = read_shell_record(record());
  ASSERT_TRUE(live);
  // Finishing below kShellStopLimit shows that the stop returned once the shell was gone and did
  // not use up its whole limit.
  const auto begun = Clock::now();
  auto stopped = stop_desktop_shell(data_);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(*stopped);
  EXPECT_LT(Clock::now() - begun, kShellStopLimit);
  EXPECT_FALSE(match_process_stamp(live->pid, live->started_at_micros));
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

TEST_F(ShellControl, StopTerminatesNothingForAStaleRecordAndRemovesIt) {
  StartedProcess& bystander = start_sleeper();
  const uint64_t started = capture_process_stamp(bystander.pid).value().started_at_micros;
  // The first record is one microsecond off, the second has the true pid and start time but no
  // version. Neither may lead to the live bystander being terminated.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"pid reused by another process", record_text(bystander.pid, started + 1)},
      {"no version", record_text(bystander.pid, started, false)},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(record_path(), c.text);
    auto stopped = stop_desktop_shell(data_);
    ASSERT_TRUE(stopped) << stopped.error().message();
    // The call succeeds with false: nothing was stopped, yet the useless record is gone
    // afterwards.
    EXPECT_FALSE(*stopped);
    EXPECT_TRUE(running(bystander));
    EXPECT_FALSE(std::filesystem::exists(record_path()));
  }

  // Without a record there is nothing to stop and nothing is deleted.
  testing::write_file(data_ / L"desktop-shell-instance.json", "{}");
  EXPECT_FALSE(stop_desktop_shell(data_).value());
  EXPECT_TRUE(std::filesystem::exists(data_ / L"desktop-shell-instance.json"));
  EXPECT_TRUE(running(bystander));
}

}  // namespace
}  // namespace brinkmoor::launcher
