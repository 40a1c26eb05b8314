#include "updater/apply.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/independent_processes.h"
#include "platform/text.h"
#include "service_fixture.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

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
};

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

  // Starts the launcher stand-in as the launcher being replaced (its `wait` command).
  uint32_t start_launcher() {
    PreparedCommand command(s_.launcher());
    command.arg(L"wait");
    command.std_in = command.std_out = command.std_err = Stdio::null();
    command.creation_flags = DETACHED_PROCESS;
    auto started = start_process(command);
    return started ? started->pid : 0;
  }

  ApplyRun apply(uint32_t wait_pid) {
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
    const auto seen = [&] {
      auto status = json::parse_strict(read_file(s_.op().status()));
      if (!status || !status->contains("phase")) return;
      const std::string phase = (*status)["phase"];
      if (run.phases.empty() || run.phases.back() != phase) run.phases.push_back(phase);
    };
    poll_until(5ms, Clock::now() + 100s, [&] {
      seen();
      return ::WaitForSingleObject(started->process.get(), 0) == WAIT_OBJECT_0;
    });
    seen();
    run.took = Clock::now() - start;
    run.exit_code = wait_exit_code(started->process.get()).value_or(999);
    run.log = read_file(log);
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
  [[nodiscard]] std::vector<std::wstring> backups() {
    std::vector<std::wstring> names;
    for (const auto& entry : std::filesystem::directory_iterator(s_.tree().root().parent_path())) {
      if (entry.path().filename().native().starts_with(L".brinkmoor-")) names.push_back(entry.path().filename());
    }
    return names;
  }

  testing::ServiceTree s_;
  Path installer_ = s_.scratch() / L"brinkmoor-setup.exe";
  Path installer_scenario_ = s_.scratch() / L"installer-scenario.json";
  ScopedEnv env_;
  json::Value request_;
};

TEST_F(ApplyTest, AWindowsUpdateRunsEveryPhaseInOrderAndLeavesNothingBehind) {
  s_.script(R"({"commands":{"wait":{"sleep_ms":2000},"stop-for-update":{},"web":{"publish":"web","version":"0.49.2"}}})");
  const uint32_t launcher = start_launcher();
  ASSERT_NE(launcher, 0u);
  const ApplyRun run = apply(launcher);
  EXPECT_EQ(run.exit_code, 0u) << run.log;
  EXPECT_EQ(run.phases, (std::vector<std::string>{"prepared", "waiting-for-exit", "installing", "restarting", "succeeded"}))
      << run.log;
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
  s_.script(R"({"commands":{"wait":{"sleep_ms":500},"stop-for-update":{},"web":{"publish":"web","version":"0.49.1"}}})");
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
  (void)terminate_process(launcher);
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_GE(run.took, 9s);
  EXPECT_LT(run.took, 30s);
  EXPECT_TRUE(status_error().ends_with("; updater log: " + updater_log())) << status_error();
  EXPECT_EQ(run.phases, (std::vector<std::string>{"prepared", "waiting-for-exit", "failed"}));
  EXPECT_FALSE(stopped());
  auto records = independent_processes_directory();
  ASSERT_TRUE(records);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*records, ec)) {
    EXPECT_FALSE(entry.path().filename().native().starts_with(std::to_wstring(run.pid) + L"-"));
  }
}

}  // namespace
}  // namespace brinkmoor::updater
