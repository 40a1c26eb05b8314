#include "updater/service_restart.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <future>

#include "platform/text.h"
#include "platform/wait.h"
#include "service_fixture.h"
#include "support/loopback_ports.h"
#include "support/test_support.h"
#include "updater/shell_relaunch.h"

namespace brinkmoor::updater {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// Gives the full path of a log in the operation folder as narrow text, the form in which error
// messages end after `log: `.
std::string log_suffix(const testing::ServiceTree& s, const wchar_t* name) {
  return narrow((s.op().folder() / name).native());
}

TEST(ServiceRestart, WebTargetStartsTheLauncherAndWaitsForLiveRecordsOfThisInstallation) {
  testing::ServiceTree s;
  s.script(R"({"commands":{"web":{"publish":"web","version":"0.49.2","stdout":"ensuring the web service\n"}}})");
  auto restarted = restart_services(s.request(), "0.49.2");
  ASSERT_TRUE(restarted) << restarted.error().message();

  const auto runs = s.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The recorded arguments leave out the program, so the list begins with the command. The data
  // folder is passed twice: here as `--data`, and again in the run's `data_dir`.
  const std::vector<std::string> argv = {"web", "--background", "--update-recovery", "--data",
                                         narrow(s.data().native())};
  EXPECT_EQ(runs[0]["argv"].get<std::vector<std::string>>(), argv);
  EXPECT_EQ(runs[0]["data_dir"], narrow(s.data().native()));
  // The launcher must find its input already at its end; otherwise a read from it could block a
  // background start.
  EXPECT_EQ(runs[0]["stdin_eof"], true);
  // The launcher prints once it has started the Web service, whose records may come first.
  const Path log = s.op().folder() / L"restart-service.log";
  // Compares the whole log, so a half-written line just leads to another look until the ten
  // seconds are over.
  const auto logged = [&](const std::string& text) {
    return poll_until(10ms, Clock::now() + 10s, [&] { return read_file(log) == text; }) == PollOutcome::Done;
  };
  EXPECT_TRUE(logged("ensuring the web service\n")) << read_file(log);

  // Another restart appends to the same log.
  s.end_published();
  // Without an expected version the restart still has to succeed. The text must then stand in the
  // log twice, which a log truncated on opening would not show.
  ASSERT_TRUE(restart_services(s.request(), std::nullopt));
  EXPECT_TRUE(logged("ensuring the web service\nensuring the web service\n")) << read_file(log);
}

// Puts the record of a live process from a second installation into this one's data folder. The
// refusal has to come before the launcher runs, hence the empty run list after it.
TEST(ServiceRestart, RefusesServicesOfAnotherInstallationAndStartsNothing) {
  testing::ServiceTree s;
  testing::InstallTree other;
  const uint32_t host = other.start(L"bin/brinkmoor.exe");
  ASSERT_NE(host, 0u);
  // The stamp supplies the real start time, so the record describes a process that does run. What
  // makes it foreign is its executable and runtime paths.
  auto stamp = capture_process_stamp(host);
  ASSERT_TRUE(stamp);
  // Varies nothing but the version, so the two halves of the test differ in that one field.
  const auto record = [&](std::string_view version) {
    json::Value r = json::Value::object();
    r["pid"] = host;
    r["started_at_micros"] = stamp->started_at_micros;
    r["executable"] = narrow(other.executable(L"bin/brinkmoor.exe").native());
    r["runtime"] = narrow((other.root() / L"app" / L"host-runtime.mjs").native());
    r["version"] = std::string(version);
    return json::dump_compact(r);
  };
  write_file(s.data() / L"shared-host-ready.json", record("0.49.1"));
  auto refused = restart_services(s.request(), "0.49.2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "another installation owns the running services; recovery was not started");
  EXPECT_TRUE(s.runs().empty());

  // An owner with an empty version does not count, whatever its runtime; neither does a record
  // whose process started at another time.
  write_file(s.data() / L"shared-host-ready.json", record(""));
  // With the empty version the ownership refusal no longer applies: the launcher is started and
  // the wait runs out, as the record still names a foreign owner. The override keeps that wait at
  // 300 ms.
  RestartDeadlineOverride quick(300ms);
  auto passed = restart_services(s.request(), "0.49.2");
  ASSERT_FALSE(passed);
  EXPECT_TRUE(passed.error().message().starts_with("brinkmoor services did not become ready after restart (Shared "
                                                   "Host owner or version did not match)"))
      << passed.error().message();
  // The launcher the restart started goes on after the short deadline; under load it may start
  // only after it.
  EXPECT_EQ(poll_until(25ms, Clock::now() + 10s, [&] { return !s.runs().empty(); }), PollOutcome::Done);
  // Exactly one run shows that the refused restart did not start a launcher late.
  EXPECT_EQ(s.runs().size(), 1u);
}

// A restart whose stand-ins do their part and whose answer comes by the deadline `limit` at the
// latest. Shortly before the deadline their part must be done for the answer to be the
// restart's own: the records written when they publish, else the launcher run and ended. When a
// stalled start kept them from it, the case runs again under a deadline that no stalled start
// reaches. Returns once they are done.
Result<void> restart_by_deadline(testing::ServiceTree& s, std::chrono::milliseconds limit, bool publishes) {
  Result<void> answer;
  for (const std::chrono::milliseconds deadline : {limit, std::chrono::milliseconds(15s)}) {
    // Clears what an earlier round or case left. An old record could otherwise pass for a new one,
    // and since restarts append to the log, old output would mix with this round's.
    s.end_published();
    std::filesystem::remove(s.data() / L"shared-host-ready.json");
    std::filesystem::remove(s.data() / L"web-service-ready.json");
    write_file(s.op().folder() / L"restart-service.log", "");
    // Runs of earlier cases stay in the list, so a new run is recognised by growth, not by the
    // list being non-empty.
    const size_t runs_before = s.runs().size();
    const auto published = [&] {
      return !read_file(s.data() / L"shared-host-ready.json").empty() &&
             !read_file(s.data() / L"web-service-ready.json").empty();
    };
    const auto ran = [&] { return s.runs().size() > runs_before; };
    const auto done = [&] { return publishes ? published() : ran(); };
    const auto done_and_ended = [&] {
      // While the restart runs it holds the launcher, so its id names no other process.
      return publishes ? published() : ran() && !is_process_running(s.runs().back()["pid"].get<uint32_t>());
    };
    // Set before the restart's thread begins and kept until the round ends, which is after
    // `restart.get()`, so the whole restart falls within it.
    RestartDeadlineOverride quick(deadline);
    // The limit must be longer than 500 ms, or this moment has passed before the restart begins.
    const auto asked = Clock::now() + deadline - 500ms;
    // Runs on its own thread so that this one can inspect records and runs while the restart is
    // still waiting.
    auto restart = std::async(std::launch::async, [&] { return restart_services(s.request(), "0.49.2"); });
    const bool in_time = restart.wait_until(asked) == std::future_status::ready || done_and_ended();
    answer = restart.get();
    // Waits even when the answer is already known. A launcher that started late would otherwise
    // write its run or records into the next round or case.
    EXPECT_EQ(poll_until(25ms, Clock::now() + 20s, done), PollOutcome::Done)
        << "the stand-ins did not do their part";
    if (in_time) break;
  }
  return answer;
}

TEST(ServiceRestart, FailuresNameTheReasonAndTheLog) {
  testing::ServiceTree s;
  const std::string log = log_suffix(s, L"restart-service.log");
  // The messages show the order of the checks: with nothing published the reason names the Host
  // record, and the Web record is blamed once the Host's has passed. A launcher that exits with an
  // error is reported by its exit code instead of by a missing record.
  const struct {
    const char* name;
    std::string scenario;
    bool publishes;
    std::string error;
  } cases[] = {
      {"Web and Host versions differ", R"({"commands":{"web":{"publish":"web","web_version":"0.49.9"}}})", true,
       "brinkmoor services did not become ready after restart (Web owner, child or version did not match); log: " +
           log},
      {"another version", R"({"commands":{"web":{"publish":"web","version":"0.49.1"}}})", true,
       "brinkmoor services did not become ready after restart (Shared Host owner or version did not match); log: " +
           log},
      {"nothing published", R"({"commands":{"web":{}}})", false,
       "brinkmoor services did not become ready after restart (Shared Host ready record missing); log: " + log},
      {"exit code 3", R"({"commands":{"web":{"exit_code":3,"stderr":"cannot start\n"}}})", false,
       "brinkmoor restart exited with exit code: 3; cannot start; log: " + log},
  };
  // The cases share one tree; restart_by_deadline clears the records between them, and each
  // scenario replaces the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.script(c.scenario);
    auto failed = restart_by_deadline(s, 3s, c.publishes);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error);
  }
}

TEST(ServiceRestart, RecordsThatAreNotBoundedRegularFilesFailBeforeAnythingStarts) {
  testing::ServiceTree s;
  const Path host = s.data() / L"shared-host-ready.json";
  // One byte more than 16 KiB: 16 * 1024 + 1 = 16385.
  write_file(host, std::string(16385, ' '));
  auto large = restart_services(s.request(), "0.49.2");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "service descriptor is not a bounded regular file: " + narrow(host.native()));
  std::filesystem::remove(host);
  // A folder now has the record's name: it exists but is no regular file, and must fail the
  // restart instead of counting as a missing record.
  std::filesystem::create_directories(host);
  EXPECT_FALSE(restart_services(s.request(), "0.49.2"));
  // With the folder gone, the remaining failure can come from the descriptor alone.
  std::filesystem::remove(host);
  // An unknown key makes the descriptor invalid, and the message has to name that key.
  write_file(s.descriptor(), R"({"schema_version":1,"launcher_pid":1,"control_port":1,"nonce":"x","extra":1})");
  auto extra = restart_services(s.request(), "0.49.2");
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().message().find("extra"), std::string::npos) << extra.error().message();
  EXPECT_TRUE(s.runs().empty());
}

TEST(ServiceRestart, DesktopWithoutDataDirectoryRunsTheStarterAndWaitsForANewLauncher) {
  testing::ServiceTree s;
  // Without a data directory there are no service records to wait for, so a new launcher's
  // descriptor is the sign of success.
  s.request().data_directory.reset();
  s.request().restart_target = RestartTarget::Desktop;
  // The starter is run without arguments, so there is no command name to look up and the scenario
  // uses `default`.
  s.script(R"({"default":{"publish":"desktop","descriptor_path":)" + testing::json_path(s.descriptor()) + "}}");
  auto restarted = restart_services(s.request(), "0.49.2");
  ASSERT_TRUE(restarted) << restarted.error().message();
  const auto runs = s.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0]["argv"].empty());
  // The recorded arguments do not tell which program ran, so the command itself is asked.
  EXPECT_EQ(restart_command(s.request()).program, s.tree().executable(L"bin/brinkmoor-start.exe"));
}

TEST(ServiceRestart, PathsAndProbes) {
  testing::ServiceTree s;
  const Path launcher = s.launcher();
  std::wstring other_case = launcher.native();
  // Turns `C:\a` into `C:/A`: the same file for Windows, though the strings differ in separators
  // and case.
  for (wchar_t& c : other_case) c = c == L'\\' ? L'/' : static_cast<wchar_t>(::towupper(c));
  EXPECT_TRUE(paths_match(launcher, Path(other_case)));
  EXPECT_FALSE(paths_match(launcher, s.tree().executable(L"bin/brinkmoor-start.exe")));
  uint16_t port = 0;
  // The socket has to stay open for the whole test, as the probes connect to its port.
  const UniqueSocket listener = testing::listen_on_loopback(port);
  ASSERT_TRUE(listener);
  const std::string live = "127.0.0.1:" + std::to_string(port);
  for (const std::string& address : {"http://" + live, "http://" + live + "//", "http://localhost:" + std::to_string(port)}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(probe_web_address(address));
  }
  const std::string closed = "127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  // Only the http URL form: a bare host and port is not a Web address.
  const std::vector<std::string> refused = {"https://" + live, "ws://" + live, "http://", "",     live,
                                            "HTTP://" + live,  "http://" + closed, "127.0.0.1", "http://[::1]"};
  for (const std::string& address : refused) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(probe_web_address(address));
  }
}

TEST(ShellRelaunch, TheShellFromBeforeTheInstallIsNeverANewShell) {
  testing::ServiceTree s;
  const StartedProcess shell = s.start_shell("0.49.2");
  ASSERT_NE(shell.pid, 0u);
  auto before = read_shell_owner(s.request());
  // Two layers: reading may fail, and a successful read may still find no shell.
  ASSERT_TRUE(before && *before);
  EXPECT_EQ((*before)->pid, shell.pid);
  // Windows reuses process ids, so the start time is needed to tell the old shell from a later
  // process with the same id.
  const PreviousShell previous{(*before)->pid, (*before)->started_at_micros};
  // This `app` publishes no shell, so the old one stays the sole candidate.
  s.script(R"({"commands":{"app":{}}})");

  {
    // The inner block ends the two-second override before the recovery below.
    RelaunchDeadlineOverride quick(2s);
    // The old shell already has the expected version, so its identity is the one ground for
    // rejecting it.
    auto stale = relaunch_desktop_shell(s.request(), "0.49.2", previous, false);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(),
              "Desktop Shell did not publish a new ready record for the expected installation and version; log: " +
                  log_suffix(s, L"desktop-shell-restart.log"));
  }
  // A stalled start may bring the `app` after the deadline.
  ASSERT_EQ(poll_until(25ms, Clock::now() + 20s, [&] { return !s.runs().empty(); }), PollOutcome::Done);
  EXPECT_EQ(s.runs().back()["argv"], json::Value::array({"app", "--update-recovery"}));

  // In recovery, an `app` that only brings the running shell forward is enough once it exited.
  auto recovered = relaunch_desktop_shell(s.request(), "0.49.2", previous, true);
  ASSERT_TRUE(recovered) << recovered.error().message();
  // With the last argument true, `app` is run without `--update-recovery`; with false, above, the
  // flag was there.
  EXPECT_EQ(s.runs().back()["argv"], json::Value::array({"app"}));
}

TEST(ShellRelaunch, AcceptsANewShellOfTheExpectedVersionAndStopsAtAFailedApp) {
  testing::ServiceTree s;
  const StartedProcess old_shell = s.start_shell("0.49.1");
  auto before = read_shell_owner(s.request());
  // The owner is read while the old shell still runs, because its id and start time are needed
  // after it has been ended.
  ASSERT_TRUE(before && *before);
  ::TerminateProcess(old_shell.process.get(), 1);
  ::WaitForSingleObject(old_shell.process.get(), 10000);
  s.script(R"({"commands":{"app":{"publish":"shell","version":"0.49.2"}}})");
  auto relaunched =
      relaunch_desktop_shell(s.request(), "0.49.2", PreviousShell{(*before)->pid, (*before)->started_at_micros}, false);
  ASSERT_TRUE(relaunched) << relaunched.error().message();

  s.script(R"({"commands":{"app":{"exit_code":1}}})");
  // Version 0.49.3 is published by no shell here, so the 0.49.2 shell from the step before cannot
  // satisfy the wait and the exit code decides.
  auto failed = relaunch_desktop_shell(s.request(), "0.49.3", std::nullopt, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Desktop Shell restart exited with exit code: 1; log: " + log_suffix(s, L"desktop-shell-restart.log"));

  // A shell of another installation root is no shell of this one.
  testing::ServiceTree other;
  // Both requests now share one data folder, which leaves the installation root to tell their
  // shells apart.
  other.request().data_directory = s.data();
  EXPECT_FALSE(*read_shell_owner(other.request()));
}

}  // namespace
}  // namespace brinkmoor::updater
