#include "updater/apply.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/crypto.h"
#include "platform/independent_processes.h"
#include "platform/process_identity.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "product_version.h"
#include "service_fixture.h"
#include "support/desktop_install.h"
#include "support/test_support.h"
#include "support/scoped_env.h"
#include "updater/service_restart.h"

namespace brinkmoor::updater {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

struct ApplyRun {
  uint32_t pid = 0;
  uint32_t exit_code = 999;
  std::vector<std::string> phases;  // each phase once, in the order seen, from `prepared`
  std::string log;                  // updater.log
  Clock::duration took{};
  bool launcher_ended_while_waited_for = false;  // the status still showed the wait
};

// Notes the phase that the status file holds when it is not the last one noted.
void note_phase(const Path& status, std::vector<std::string>& phases) {
  auto value = json::parse_strict(read_file(status));
  if (!value || !value->contains("phase")) return;
  const std::string phase = (*value)["phase"];
  if (phases.empty() || phases.back() != phase) phases.push_back(phase);
}

// What an update leaves beside the installation at `root`: the names of its backups.
std::vector<std::wstring> backups_beside(const Path& root) {
  std::vector<std::wstring> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root.parent_path(), ec)) {
    if (entry.path().filename().native().starts_with(L".brinkmoor-")) names.push_back(entry.path().filename());
  }
  return names;
}

// The updater `pid` left no independent-process record.
void expect_no_independent_record(uint32_t pid) {
  auto records = independent_processes_directory();
  ASSERT_TRUE(records);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*records, ec)) {
    EXPECT_FALSE(entry.path().filename().native().starts_with(std::to_wstring(pid) + L"-"));
  }
}

// A Windows installer update of the fixture's installation to 0.49.2, the updater started as
// the launcher starts it and the status watched while it runs.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::CopyFileW(testing::fixture_path(L"installer_standin").c_str(), installer_.c_str(), FALSE));
    env_.set(L"INSTALLER_STANDIN_SCENARIO", installer_scenario_.native());
    write_file(installer_scenario_, R"({"version":"0.49.2"})");
    auto digest = sha256_file(installer_);
    ASSERT_TRUE(digest);
    request_ = testing::windows_request(s_.launcher(), installer_, hex_lower(*digest), s_.tree().root(),
                                        s_.op().status());
    request_["runtime_descriptor_path"] = narrow(s_.descriptor().native());
    request_["restart_target"] = "web";
    request_["data_directory"] = narrow(s_.data().native());
  }

  // Starts the launcher stand-in as the launcher being replaced (its `wait` command); apply()
  // ends it.
  uint32_t start_launcher() {
    PreparedCommand command(s_.launcher());
    command.arg(L"wait");
    command.std_in = command.std_out = command.std_err = Stdio::null();
    command.creation_flags = DETACHED_PROCESS;
    auto started = start_process(command);
    if (!started) return 0;
    launcher_ = std::move(*started);
    return launcher_.pid;
  }

  // Runs the update to its end, or, with `interrupt`, ends the updater the first time that
  // returns true (asked with the phases seen so far). The launcher that the update waits for
  // exits, as after its hand-off, a while after the status shows the wait.
  ApplyRun apply(uint32_t wait_pid, const std::function<bool(const std::vector<std::string>&)>& interrupt = {}) {
    request_["wait_pid"] = wait_pid;
    write_file(s_.op().request(), json::dump_compact(request_));
    ApplyRun run;
    const Path log = s_.op().folder() / L"updater.log";
    UniqueHandle out(::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    PreparedCommand command(testing::staged_program(L"libexec\\brinkmoor-updater.exe"));
    command.arg(L"apply").arg(L"--request").arg(s_.op().request().native());
    command.std_in = Stdio::null();
    command.std_out = command.std_err = Stdio::from_handle(out.get());
    const auto start = Clock::now();
    auto started = start_process(command);
    if (!started) return run;
    out.reset();
    run.pid = started->pid;
    const bool launcher_waited_for =
        launcher_.process && launcher_.pid == wait_pid && !request_.contains("service_managed");
    std::optional<Clock::time_point> waiting_since;
    const auto seen = [&] { note_phase(s_.op().status(), run.phases); };
    poll_until(5ms, Clock::now() + 100s, [&] {
      seen();
      if (interrupt && interrupt(run.phases)) ::TerminateProcess(started->process.get(), 9);
      if (launcher_waited_for && !run.launcher_ended_while_waited_for && !run.phases.empty() &&
          run.phases.back() == "waiting-for-exit") {
        if (!waiting_since) waiting_since = Clock::now();
        if (Clock::now() - *waiting_since >= 300ms && Clock::now() - start >= launcher_stays_) {
          ::TerminateProcess(launcher_.process.get(), 0);
          run.launcher_ended_while_waited_for = true;
        }
      }
      return ::WaitForSingleObject(started->process.get(), 0) == WAIT_OBJECT_0;
    });
    seen();
    run.took = Clock::now() - start;
    run.exit_code = wait_exit_code(started->process.get()).value_or(999);
    run.log = read_file(log);
    if (launcher_.process) {
      ::TerminateProcess(launcher_.process.get(), 0);
      ::WaitForSingleObject(launcher_.process.get(), 10000);
      launcher_ = StartedProcess{};
    }
    return run;
  }

  [[nodiscard]] std::string status_error() const {
    auto status = json::parse_strict(read_file(s_.op().status()));
    return status && status->contains("error") ? (*status)["error"].get<std::string>() : "";
  }
  [[nodiscard]] std::string updater_log() const { return narrow((s_.op().folder() / L"updater.log").native()); }
  [[nodiscard]] bool stopped() const {
    for (const auto& run : s_.runs()) {
      if (!run["argv"].empty() && run["argv"][0] == "stop-for-update") return true;
    }
    return false;
  }
  [[nodiscard]] std::vector<std::wstring> backups() { return backups_beside(s_.tree().root()); }

  // Waits until no installer stand-in runs; an updater that was ended leaves its installer running.
  [[nodiscard]] bool installer_ended() const {
    const auto installer_runs = [&] {
      auto rows = snapshot_processes();
      return !rows || std::ranges::any_of(*rows, [&](const auto& row) {
        auto identity = capture_process_identity(row.pid);
        return identity && same_path_key(identity->executable, installer_);
      });
    };
    return poll_until(50ms, Clock::now() + 20s, [&] { return !installer_runs(); }) == PollOutcome::Done;
  }

  testing::ServiceTree s_;
  Path installer_ = s_.scratch() / L"brinkmoor-setup.exe";
  Path installer_scenario_ = s_.scratch() / L"installer-scenario.json";
  ScopedEnv env_;
  json::Value request_;
  StartedProcess launcher_;
  // The launcher goes once the status has shown the wait for it for 300 ms and the updater has
  // run at least this long.
  std::chrono::milliseconds launcher_stays_ = 0ms;
};

TEST_F(ApplyTest, AWindowsUpdateRunsEveryPhaseInOrderAndLeavesNothingBehind) {
  s_.script(R"({"commands":{"wait":{"sleep_ms":60000},"stop-for-update":{},"web":{"publish":"web","version":"0.49.2"}}})");
  launcher_stays_ = 1500ms;
  const uint32_t launcher = start_launcher();
  ASSERT_NE(launcher, 0u);
  const ApplyRun run = apply(launcher);
  EXPECT_EQ(run.exit_code, 0u) << run.log;
  EXPECT_EQ(run.phases, (std::vector<std::string>{"prepared", "waiting-for-exit", "installing", "restarting", "succeeded"}))
      << run.log;
  EXPECT_TRUE(run.launcher_ended_while_waited_for);
  EXPECT_GE(run.took, 1500ms);
  EXPECT_EQ(read_file(s_.tree().record_path()), testing::distribution_record("0.49.2"));
  EXPECT_TRUE(run.log.find("brinkmoor updater: starting update to 0.49.2 (windows-installer, service_managed=false, "
                           "restart_target=Web, restart_desktop_shell=false)\n") != std::string::npos)
      << run.log;
  EXPECT_TRUE(run.log.ends_with("brinkmoor updater: update succeeded\n")) << run.log;
  EXPECT_TRUE(stopped());
  EXPECT_TRUE(backups().empty());
}

TEST_F(ApplyTest, AFailedInstallerIsRolledBackAndTheServicesRecovered) {
  write_file(installer_scenario_, R"({"version":"0.49.2","exit_code":1})");
  s_.script(R"({"commands":{"wait":{"sleep_ms":60000},"stop-for-update":{},"web":{"publish":"web","version":"0.49.1"}}})");
  const ApplyRun run = apply(start_launcher());
  EXPECT_EQ(run.exit_code, 1u);
  const std::string text = "Windows installer failed with exit code: 1; rolled back to 0.49.1; service recovery "
                           "succeeded; updater log: " + updater_log();
  EXPECT_EQ(status_error(), text);
  EXPECT_TRUE(run.log.ends_with("brinkmoor updater: " + text + "\n")) << run.log;
  EXPECT_EQ(run.phases.back(), "failed");
  EXPECT_EQ(read_file(s_.tree().record_path()), testing::distribution_record("0.49.1"));
  EXPECT_TRUE(backups().empty());
}

TEST_F(ApplyTest, AnUpdaterEndedAtAnyPhaseLeavesAnInstallationTheNextUpdateCompletes) {
  struct Case {
    const char* phase;  // the updater is ended once the status shows it
    bool installer_half_way = false;
  } cases[] = {{"prepared"}, {"waiting-for-exit"}, {"installing", true}, {"restarting"}};
  s_.script(R"({"commands":{"wait":{"sleep_ms":60000},"stop-for-update":{},"web":{"publish":"web","version":"0.49.2"}}})");
  const Path log = s_.op().folder() / L"updater.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    std::filesystem::remove(log);
    write_file(s_.tree().record_path(), testing::distribution_record("0.49.1"));
    write_file(s_.op().status(), testing::UpdateOperation::kPreparedStatus);
    write_file(installer_scenario_, c.installer_half_way ? R"({"version":"0.49.2","stall_ms":1500,"exit_code":1})"
                                                          : R"({"version":"0.49.2"})");
    const std::string record = testing::distribution_record("0.49.2");
    const std::string half = record.substr(0, record.size() / 2);
    const ApplyRun ended = apply(start_launcher(), [&](const std::vector<std::string>& phases) {
      if (phases.empty() || phases.back() != c.phase) return false;
      return !c.installer_half_way || read_file(s_.tree().record_path()) == half;
    });
    EXPECT_EQ(ended.exit_code, 9u) << ended.log;
    if (c.installer_half_way) {
      // The installer ends by itself; the broken installation's backup is still there.
      ASSERT_TRUE(installer_ended());
      EXPECT_EQ(read_file(s_.tree().record_path()), half);
      EXPECT_EQ(backups().size(), 1u);
    }

    write_file(s_.op().status(), testing::UpdateOperation::kPreparedStatus);
    write_file(installer_scenario_, R"({"version":"0.49.2"})");
    std::filesystem::remove(log);
    const ApplyRun next = apply(start_launcher());
    EXPECT_EQ(next.exit_code, 0u) << next.log;
    EXPECT_EQ(next.phases.back(), "succeeded") << next.log;
    EXPECT_EQ(read_file(s_.tree().record_path()), record);
    EXPECT_EQ(next.log.find("restoring 0.49.1 from the backup an interrupted update left at ") != std::string::npos,
              c.installer_half_way)
        << next.log;
    EXPECT_TRUE(backups().empty());
  }
}

TEST_F(ApplyTest, AnotherInstallationsInterruptedBackupBesideIsNeitherRestoredHereNorRemoved) {
  // B sits beside the fixture's installation A in the same folder; a file in each says whose it is.
  const Path a = s_.tree().root();
  const Path b = a.parent_path() / L"Brinkmoor B";
  testing::make_install_tree(b, "0.49.1");
  testing::use_launcher_standins(b);
  write_file(a / L"app" / L"which.txt", "A");
  write_file(b / L"app" / L"which.txt", "B");
  const auto record_of = [](const Path& root) { return read_file(root / L"app" / L"brinkmoor-distribution.json"); };
  s_.script(R"({"commands":{"wait":{"sleep_ms":60000},"stop-for-update":{},"web":{"publish":"web","version":"0.49.2"}}})");
  const auto update = [&](const Path& root, const std::string& installer,
                          const std::function<bool(const std::vector<std::string>&)>& interrupt = {}) {
    request_["installation"]["install_root"] = narrow(root.native());
    write_file(installer_scenario_, installer);
    write_file(s_.op().status(), testing::UpdateOperation::kPreparedStatus);
    std::filesystem::remove(s_.op().folder() / L"updater.log");
    return apply(start_launcher(), interrupt);
  };

  // B's update is ended while its installer is half-way: B's backup is the only good copy of B.
  const std::string record = testing::distribution_record("0.49.2");
  const std::string half = record.substr(0, record.size() / 2);
  const ApplyRun ended = update(b, R"({"version":"0.49.2","stall_ms":1500,"exit_code":1})", [&](const auto& phases) {
    return !phases.empty() && phases.back() == "installing" && record_of(b) == half;
  });
  EXPECT_EQ(ended.exit_code, 9u) << ended.log;
  ASSERT_TRUE(installer_ended());
  const std::vector<std::wstring> b_backup = backups();
  ASSERT_EQ(b_backup.size(), 1u);
  const Path b_backup_path = a.parent_path() / b_backup.front();
  ASSERT_EQ(record_of(b), half);

  // A, its own record broken, is not mended from B's backup: its update fails, A keeps its
  // files and B's backup stays.
  write_file(a / L"app" / L"brinkmoor-distribution.json", half);
  const ApplyRun broken = update(a, R"({"version":"0.49.2"})");
  EXPECT_EQ(broken.exit_code, 1u) << broken.log;
  EXPECT_EQ(broken.phases, (std::vector<std::string>{"prepared", "failed"})) << broken.log;
  EXPECT_EQ(broken.log.find("restoring"), std::string::npos) << broken.log;
  EXPECT_EQ(record_of(a), half);
  EXPECT_EQ(read_file(a / L"app" / L"which.txt"), "A");
  EXPECT_EQ(backups(), b_backup);
  EXPECT_EQ(read_file(b_backup_path / L"app" / L"which.txt"), "B");

  // A mended updates and cleans up after itself: B's backup still stays.
  write_file(a / L"app" / L"brinkmoor-distribution.json", testing::distribution_record("0.49.1"));
  const ApplyRun mended = update(a, R"({"version":"0.49.2"})");
  EXPECT_EQ(mended.exit_code, 0u) << mended.log;
  EXPECT_EQ(record_of(a), record);
  EXPECT_EQ(backups(), b_backup);
  s_.end_published();

  // B's next update restores B from its backup and completes; nothing is left beside either.
  const ApplyRun next = update(b, R"({"version":"0.49.2"})");
  EXPECT_EQ(next.exit_code, 0u) << next.log;
  EXPECT_EQ(next.phases.back(), "succeeded") << next.log;
  EXPECT_NE(next.log.find("restoring 0.49.1 from the backup an interrupted update left at "), std::string::npos)
      << next.log;
  EXPECT_NE(next.log.find(narrow(b_backup.front()) + "\n"), std::string::npos) << next.log;
  EXPECT_EQ(record_of(b), record);
  EXPECT_EQ(read_file(b / L"app" / L"which.txt"), "B");
  EXPECT_EQ(read_file(a / L"app" / L"which.txt"), "A");
  EXPECT_FALSE(std::filesystem::exists(b / L"brinkmoor-backup-v1.json"));
  EXPECT_TRUE(backups().empty());
}

TEST_F(ApplyTest, RefusesAWaitPidOfAnotherProgramWithoutStopping) {
  const uint32_t sleeper = s_.tree().start(L"runtime/node.exe");
  ASSERT_NE(sleeper, 0u);
  const ApplyRun run = apply(sleeper);
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(status_error(), "refusing update because PID " + std::to_string(sleeper) +
                                " is not the expected Launcher; updater log: " + updater_log());
  EXPECT_FALSE(stopped());
  EXPECT_EQ(run.phases, (std::vector<std::string>{"prepared", "failed"}));
}

TEST_F(ApplyTest, AServiceManagedUpdateWhoseLockIsNeverHandedOverStopsNothing) {
  s_.script(R"({"commands":{"wait":{"sleep_ms":20000}}})");
  request_["service_managed"] = true;
  const uint32_t launcher = start_launcher();
  const ApplyRun run = apply(launcher);
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_GE(run.took, 9s);
  EXPECT_LT(run.took, 30s);
  EXPECT_TRUE(status_error().ends_with("; updater log: " + updater_log())) << status_error();
  EXPECT_EQ(run.phases, (std::vector<std::string>{"prepared", "waiting-for-exit", "failed"}));
  EXPECT_FALSE(stopped());
  expect_no_independent_record(run.pid);
}


// --- Handed over by the real launcher ---

// A live service or shell record: its pid, when the process it names still runs.
std::optional<uint32_t> live_pid(const Path& record) {
  auto value = json::parse_strict(read_file(record));
  if (!value || !value->is_object() || !value->contains("pid") || !value->contains("started_at_micros")) {
    return std::nullopt;
  }
  const uint32_t pid = (*value)["pid"];
  if (!match_process_stamp(pid, (*value)["started_at_micros"].get<uint64_t>())) return std::nullopt;
  return pid;
}

std::string record_version(const Path& record) {
  auto value = json::parse_strict(read_file(record));
  return value && value->contains("version") ? (*value)["version"].get<std::string>() : "";
}

// An installation that is a copy of the staged programs (the desktop shell played by its
// stand-in), running its own Shared Host, Web service and desktop shell in a data directory of
// its own. A prepared update names the Shared Host supervisor as the launcher it waits for, so
// that the supervisor amends the request and hands it to the staged updater, as it does for a
// service-managed update.
class HandedOverApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Path stage = testing::staged_program(L"bin\\brinkmoor.exe").parent_path().parent_path();
    std::error_code ec;
    std::filesystem::copy(stage, root_, std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::filesystem::copy_file(testing::fixture_path(L"brinkmoor-shell"), root_ / L"libexec" / L"brinkmoor-shell.exe",
                               std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const Path& folder : {data_, profile_, local_, operation_}) std::filesystem::create_directories(folder);
    ASSERT_TRUE(::CopyFileW(testing::fixture_path(L"installer_standin").c_str(), installer_.c_str(), FALSE));
    auto digest = sha256_file(installer_);
    ASSERT_TRUE(digest);
    installer_sha256_ = hex_lower(*digest);
    env_.set(L"INSTALLER_STANDIN_SCENARIO", installer_scenario_.native());
    env_.set(L"BRINKMOOR_DATA_DIR", data_.native());
    env_.set(L"USERPROFILE", profile_.native());
    env_.set(L"LOCALAPPDATA", local_.native());
    env_.set(L"BRINKMOOR_CONSOLE", L"0");
    for (const wchar_t* name : {L"BRINKMOOR_NPM_NODE_PATH", L"BRINKMOOR_WEB_SERVICE", L"BRINKMOOR_INSTALL_ROOT",
                                L"WEB_SERVER_SCENARIO", L"SHELL_STANDIN_SCENARIO"}) {
      env_.unset(name);
    }
  }

  void TearDown() override {
    if (updater_pid_ != 0) {
      poll_until(50ms, Clock::now() + 30s, [&] { return !is_process_running(updater_pid_); });
    }
    (void)launcher({L"stop"});
    // Whatever of this installation still runs (what `stop` left, a launch and all it started)
    // runs from this test's folder.
    (void)testing::end_processes_running_from(dir_.path());
  }

  [[nodiscard]] testing::ProgramRun launcher(const std::vector<std::wstring>& args) const {
    PreparedCommand command(root_ / L"bin" / L"brinkmoor.exe");
    for (const auto& arg : args) command.arg(arg);
    return testing::run_program(std::move(command));
  }

  // The services (and with `shell` the desktop shell) of the installation at `installed`, then
  // an update to `version` that the Shared Host supervisor hands over; returns once the updater
  // has ended.
  ApplyRun update(std::string_view installed, std::string_view version, bool shell) {
    ApplyRun run;
    write_file(root_ / L"app" / L"brinkmoor-distribution.json", testing::distribution_record(installed));
    const testing::ProgramRun web = launcher({L"web", L"--background"});
    EXPECT_EQ(web.exit_code, 0u) << web.err;
    if (shell) {
      // Started and awaited as the updater has the launcher start it.
      const testing::ProgramRun app = launcher({L"app", L"--update-recovery"});
      EXPECT_EQ(app.exit_code, 0u) << app.err;
    }
    before_ = {live_pid(host_record()), live_pid(web_record()), live_pid(shell_record())};
    if (!before_.host || !before_.web || before_.shell.has_value() != shell) {
      ADD_FAILURE() << "the services or the shell did not start";
      return run;
    }

    // The Host record names the Host runtime; the launcher it waits for is its supervisor.
    auto host = capture_process_stamp(*before_.host);
    if (!host) {
      ADD_FAILURE() << "the Shared Host runtime does not run";
      return run;
    }
    supervisor_ = host->parent_pid;
    old_host_ = *host;
    old_supervisor_ = capture_process_stamp(supervisor_).value_or(ProcessStamp{});
    json::Value request = request_for(version, supervisor_);
    request["service_managed"] = true;
    prepare(request);
    return follow();
  }

  // A Windows installer update of the installation to `version` that waits for `wait_pid` and
  // brings the Vexal Desktop back.
  [[nodiscard]] json::Value request_for(std::string_view version, uint32_t wait_pid) const {
    json::Value request =
        testing::windows_request(root_ / L"bin" / L"brinkmoor.exe", installer_, installer_sha256_, root_, status_);
    request["version"] = std::string(version);
    request["wait_pid"] = wait_pid;
    request["data_directory"] = narrow(data_.native());
    request["restart_target"] = "desktop";
    request["runtime_descriptor_path"] = narrow(descriptor_path().native());
    return request;
  }

  // The prepared update as the outside preparer leaves it: its status, its request, the staged
  // updater as the updater copy and the lock that the launcher hands over.
  void prepare(const json::Value& request) const {
    write_file(status_, "{\"schemaVersion\":1,\"version\":\"" + request["version"].get<std::string>() +
                            "\",\"installation\":\"windows-installer\",\"phase\":\"prepared\",\"updatedAt\":1}\n");
    write_file(operation_ / L"request-v1.json", json::dump_compact(request) + "\n");
    EXPECT_TRUE(::CopyFileW(testing::staged_program(L"libexec\\brinkmoor-updater.exe").c_str(),
                            (operation_ / L"brinkmoor-updater.exe").c_str(), FALSE));
    const std::string prepared_lock = "{\"ownerPid\":4242,\"statusPath\":" + testing::json_path(status_) + "}\n";
    EXPECT_TRUE(write_file_atomic(lock_, prepared_lock));
  }

  // Every phase the status goes through until the updater the lock names has ended.
  ApplyRun follow() {
    ApplyRun run;
    const auto start = Clock::now();
    const auto seen = [&] { note_phase(status_, run.phases); };
    const auto outcome = poll_until(5ms, Clock::now() + 90s, [&] {
      seen();
      if (updater_pid_ == 0) {
        auto lock = json::parse_strict(read_file(lock_));
        if (lock && lock->contains("ownerPid") && (*lock)["ownerPid"] != 4242) updater_pid_ = (*lock)["ownerPid"];
      }
      const bool ended = !run.phases.empty() && (run.phases.back() == "succeeded" || run.phases.back() == "failed");
      return ended && updater_pid_ != 0 && !is_process_running(updater_pid_);
    });
    seen();
    EXPECT_EQ(outcome, PollOutcome::Done) << "the update did not end: " << read_file(status_) << read_file(lock_)
                                          << read_file(operation_ / L"updater.log");
    run.pid = updater_pid_;
    run.took = Clock::now() - start;
    run.log = read_file(operation_ / L"updater.log");
    return run;
  }

  [[nodiscard]] json::Value status() const { return json::parse_strict(read_file(status_)).value_or(json::Value()); }
  [[nodiscard]] json::Value request() const {
    return json::parse_strict(read_file(operation_ / L"request-v1.json")).value_or(json::Value());
  }
  [[nodiscard]] Path host_record() const { return data_ / L"shared-host-ready.json"; }
  [[nodiscard]] Path web_record() const { return data_ / L"web-service-ready.json"; }
  [[nodiscard]] Path shell_record() const { return data_ / L"desktop-shell-ready.json"; }
  [[nodiscard]] Path descriptor_path() const { return local_ / L"brinkmoor" / L"desktop-runtime-v1.json"; }

  // The services and the shell (when one ran) run again, as new processes of the version.
  void expect_restarted(std::string_view version) const {
    ASSERT_TRUE(before_.host && before_.web);
    const auto host = live_pid(host_record());
    const auto web = live_pid(web_record());
    ASSERT_TRUE(host && web) << "the services do not run again";
    EXPECT_NE(*host, *before_.host);
    EXPECT_NE(*web, *before_.web);
    // By id and start time: under load the ids of the ended processes are soon in use again.
    EXPECT_FALSE(match_process_stamp(old_host_.pid, old_host_.started_at_micros));
    EXPECT_FALSE(match_process_stamp(old_supervisor_.pid, old_supervisor_.started_at_micros));
    EXPECT_EQ(record_version(host_record()), version);
    EXPECT_EQ(record_version(web_record()), version);
    const auto shell = live_pid(shell_record());
    EXPECT_EQ(shell.has_value(), before_.shell.has_value());
    if (shell && before_.shell) {
      EXPECT_NE(*shell, *before_.shell);
      EXPECT_EQ(record_version(shell_record()), version);
    }
  }

  // Nothing of the update is left beside the installation, and the updater's independent-process
  // record is gone (the service supervisors keep theirs).
  void expect_nothing_left(uint32_t updater) const {
    for (const std::wstring& name : backups_beside(root_)) ADD_FAILURE() << "left beside the installation: " << narrow(name);
    expect_no_independent_record(updater);
  }

  struct Running {
    std::optional<uint32_t> host, web, shell;
  };

  testing::TempDir dir_;
  Path root_ = dir_ / L"Brinkmoor";
  Path data_ = dir_ / L"data";
  Path profile_ = dir_ / L"profile";
  Path local_ = dir_ / L"local";
  Path updates_ = local_ / L"brinkmoor" / L"updates";
  Path operation_ = updates_ / L"update-1";
  Path status_ = operation_ / L"status-v1.json";
  Path lock_ = updates_ / L"active-update-v1.lock";
  Path installer_ = dir_ / L"brinkmoor-setup.exe";
  Path installer_scenario_ = dir_ / L"installer-scenario.json";
  std::string installer_sha256_;
  ScopedEnv env_;
  Running before_;
  uint32_t supervisor_ = 0;
  // The Shared Host runtime and its supervisor that ran before the update.
  ProcessStamp old_host_;
  ProcessStamp old_supervisor_;
  uint32_t updater_pid_ = 0;
};

TEST_F(HandedOverApplyTest, TheSupervisorHandsOverAndEveryPhaseIsRecordedUpToSuccess) {
  // This build is the release the update installs; the installation says it holds the one before.
  write_file(installer_scenario_, "{\"version\":\"" + std::string(product_version) + "\"}");
  const ApplyRun run = update("0.49.0", product_version, true);
  EXPECT_EQ(run.phases, (std::vector<std::string>{"prepared", "waiting-for-exit", "installing", "restarting", "succeeded"}))
      << run.log;
  EXPECT_FALSE(status().contains("error")) << run.log;

  // The supervisor amended the request: no Vexal Desktop runs, a desktop shell does.
  EXPECT_EQ(request()["restart_target"], "web");
  EXPECT_EQ(request()["restart_desktop_shell"], true);
  EXPECT_TRUE(run.log.find("brinkmoor updater: starting update to " + std::string(product_version) +
                           " (windows-installer, service_managed=true, restart_target=Web, "
                           "restart_desktop_shell=true)\n") != std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("brinkmoor updater: relaunching desktop shell\n"), std::string::npos) << run.log;
  EXPECT_TRUE(run.log.ends_with("brinkmoor updater: update succeeded\n")) << run.log;

  EXPECT_EQ(read_file(root_ / L"app" / L"brinkmoor-distribution.json"), testing::distribution_record(product_version));
  expect_restarted(product_version);
  expect_nothing_left(run.pid);
}

TEST_F(HandedOverApplyTest, AFailedInstallerIsRolledBackAndTheServicesComeBack) {
  write_file(installer_scenario_, R"({"version":"0.49.2","exit_code":1})");
  const ApplyRun run = update(product_version, "0.49.2", false);
  const std::string text = "Windows installer failed with exit code: 1; rolled back to " +
                           std::string(product_version) + "; service recovery succeeded; updater log: " +
                           narrow((operation_ / L"updater.log").native());
  EXPECT_EQ(status()["phase"], "failed");
  EXPECT_EQ(status()["error"], text);
  EXPECT_TRUE(run.log.ends_with("brinkmoor updater: " + text + "\n")) << run.log;
  EXPECT_EQ(run.phases, (std::vector<std::string>{"prepared", "waiting-for-exit", "installing", "failed"})) << run.log;
  EXPECT_EQ(request()["restart_target"], "web");
  EXPECT_FALSE(request().contains("restart_desktop_shell"));

  EXPECT_EQ(read_file(root_ / L"app" / L"brinkmoor-distribution.json"), testing::distribution_record(product_version));
  expect_restarted(product_version);
  expect_nothing_left(run.pid);
}

// The same installation launched with `brinkmoor launch` on the Vexal Desktop stand-in. A
// prepared update that waits for that launcher is handed to the staged updater by the launcher
// itself, which then ends its launch; the updater relaunches with `launch --update-recovery`.
class LaunchHandedOverApplyTest : public HandedOverApplyTest {
 protected:
  void SetUp() override {
    HandedOverApplyTest::SetUp();
    testing::make_desktop_folder(desktop_);
    testing::make_desktop_stand_in(desktop_, "run-ms=120000\n");
    for (const wchar_t* name : {L"SSH_CONNECTION", L"SSH_TTY", L"BRINKMOOR_STARTUP_TRACE",
                                L"BRINKMOOR_DESKTOP_SHELL_PATH", L"VEXAL_ELECTRON_USER_DATA_PATH"}) {
      env_.unset(name);
    }
    // Found by discovery, so that the relaunch finds it as well.
    env_.set(L"BRINKMOOR_INSTALL_ROOT", desktop_.native());
    // The official CLI at the end of the Host chain keeps running while the desktop app does.
    env_.set(L"VEXAL_STANDIN_SLEEP_MS", L"600000");
  }

  void TearDown() override {
    if (first_.process) ::TerminateProcess(first_.process.get(), 1);
    HandedOverApplyTest::TearDown();
  }

  // `brinkmoor launch` of the installation, its output in files; true once it printed ready.
  bool start_launch() {
    const auto open = [](const Path& path) {
      return UniqueHandle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    UniqueHandle out = open(launch_out_);
    UniqueHandle err = open(launch_err_);
    PreparedCommand command(root_ / L"bin" / L"brinkmoor.exe");
    command.arg(L"launch");
    command.std_in = Stdio::null();
    command.std_out = Stdio::from_handle(out.get());
    command.std_err = Stdio::from_handle(err.get());
    command.creation_flags = DETACHED_PROCESS;
    auto started = start_process(command);
    if (!started) {
      ADD_FAILURE() << started.error().to_string();
      return false;
    }
    first_ = std::move(*started);
    poll_until(50ms, Clock::now() + 90s, [&] {
      return read_file(launch_out_).find("ready\n") != std::string::npos || !is_process_running(first_.pid);
    });
    return read_file(launch_out_) == "ready\n";
  }

  // The launcher that the runtime descriptor names, while it runs.
  [[nodiscard]] std::optional<ProcessIdentity> relaunched() const {
    auto descriptor = read_bounded_descriptor<DesktopDescriptor>(descriptor_path());
    if (!descriptor || !*descriptor) return std::nullopt;
    auto identity = capture_process_identity((*descriptor)->launcher_pid);
    return identity ? std::optional(*identity) : std::nullopt;
  }

  // The Vexal Desktop stand-ins that run now.
  [[nodiscard]] std::vector<uint32_t> desktop_pids() const {
    std::vector<uint32_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(desktop_, ec)) {
      const std::wstring name = entry.path().filename().native();
      if (!name.starts_with(L"parlune-") || !name.ends_with(L".json")) continue;
      auto record = json::parse_strict(read_file(entry.path()));
      if (!record || !record->contains("pid")) continue;
      const uint32_t pid = (*record)["pid"];
      auto identity = capture_process_identity(pid);
      if (identity && identity->executable.filename() == L"Parlune.exe") pids.push_back(pid);
    }
    return pids;
  }

  Path desktop_ = dir_ / L"desktop";
  Path launch_out_ = dir_ / L"launch.out";
  Path launch_err_ = dir_ / L"launch.err";
  StartedProcess first_;
};

TEST_F(LaunchHandedOverApplyTest, TheLauncherHandsOverEndsItsLaunchAndTheUpdateRelaunchesIt) {
  write_file(installer_scenario_, "{\"version\":\"" + std::string(product_version) + "\"}");
  write_file(root_ / L"app" / L"brinkmoor-distribution.json", testing::distribution_record("0.49.0"));
  ASSERT_TRUE(start_launch()) << read_file(launch_out_) << read_file(launch_err_);
  const std::vector<uint32_t> desktops = desktop_pids();
  ASSERT_EQ(desktops.size(), 1u);
  // The launch brings the Shared Host and the Web service up in the background.
  poll_until(50ms, Clock::now() + 40s, [&] { return live_pid(host_record()) && live_pid(web_record()); });
  // The tray the launch starts is stopped for the update and, as the request does not ask for
  // the desktop shell, not brought back.
  before_ = {live_pid(host_record()), live_pid(web_record()), std::nullopt};
  ASSERT_TRUE(before_.host && before_.web) << "the launch did not bring the services up";
  // The launcher the update waits for, which must be gone when the services come back.
  supervisor_ = first_.pid;

  prepare(request_for(product_version, first_.pid));
  const ApplyRun run = follow();

  // The launcher ended its launch once the updater waited for it.
  ASSERT_EQ(::WaitForSingleObject(first_.process.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(wait_exit_code(first_.process.get()).value_or(999), 0u) << read_file(launch_err_);
  EXPECT_EQ(read_file(launch_err_).find("pending update"), std::string::npos) << read_file(launch_err_);

  EXPECT_EQ(run.phases, (std::vector<std::string>{"prepared", "waiting-for-exit", "installing", "restarting", "succeeded"}))
      << run.log;
  EXPECT_FALSE(status().contains("error")) << run.log;
  // Handed over by the launcher, the request stays as the preparer wrote it.
  EXPECT_EQ(request()["restart_target"], "desktop");
  EXPECT_TRUE(run.log.find("brinkmoor updater: starting update to " + std::string(product_version) +
                           " (windows-installer, service_managed=false, restart_target=Desktop, "
                           "restart_desktop_shell=false)\n") != std::string::npos)
      << run.log;
  EXPECT_TRUE(run.log.ends_with("brinkmoor updater: update succeeded\n")) << run.log;
  EXPECT_EQ(read_file(root_ / L"app" / L"brinkmoor-distribution.json"), testing::distribution_record(product_version));

  // The relaunched launch runs: a new launcher of the installation and a new desktop app.
  const auto launch = relaunched();
  ASSERT_TRUE(launch) << "no launch runs after the update";
  EXPECT_NE(launch->pid, first_.pid);
  EXPECT_TRUE(paths_match(launch->executable, root_ / L"bin" / L"brinkmoor.exe"));
  const std::vector<uint32_t> now = desktop_pids();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now.front(), desktops.front());
  expect_restarted(product_version);
  expect_nothing_left(run.pid);
}

}  // namespace
}  // namespace brinkmoor::updater
