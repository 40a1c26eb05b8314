#include "launcher/unmanaged_desktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/prepared_command.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "support/desktop_install.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

using testing::TempDir;

// Copies of the Vexal Desktop stand-in started outside any supervision.
class UnmanagedDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_desktop_folder(dir_ / L"install");
    testing::make_desktop_stand_in(dir_ / L"install", "run-ms=60000\nrun-cli=0\n");
    auto found = inspect_install_root(dir_ / L"install");
    ASSERT_TRUE(found) << found.error().to_string();
    installation_ = std::move(*found);
    started_.reserve(8);
  }
  void TearDown() override {
    for (StartedProcess& p : started_) ::TerminateProcess(p.process.get(), 1);
  }
  StartedProcess& start(const Path& program) {
    PreparedCommand command(program);
    command.std_in = command.std_out = command.std_err = Stdio::null();
    auto started = start_process(command);
    EXPECT_TRUE(started) << started.error().to_string();
    started_.push_back(started ? std::move(*started) : StartedProcess{});
    return started_.back();
  }
  void start_desktops(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      StartedProcess& p = start(installation_.desktop_executable);
      ASSERT_TRUE(testing::wait_for_desktop_record(dir_ / L"install", p.pid));
    }
  }
  // A copy of the stand-in outside the installation.
  StartedProcess& start_elsewhere() {
    std::filesystem::create_directories(dir_ / L"elsewhere");
    testing::make_desktop_stand_in(dir_ / L"elsewhere", "run-ms=60000\nrun-cli=0\n");
    StartedProcess& p = start(dir_ / L"elsewhere" / L"Parlune.exe");
    EXPECT_TRUE(testing::wait_for_desktop_record(dir_ / L"elsewhere", p.pid));
    return p;
  }
  [[nodiscard]] bool running(size_t i) const {
    return ::WaitForSingleObject(started_[i].process.get(), 0) == static_cast<DWORD>(WAIT_TIMEOUT);
  }

  TempDir dir_;
  DesktopInstallation installation_;
  std::vector<StartedProcess> started_;
};

TEST_F(UnmanagedDesktop, EndsEveryCopyOfTheInstallation) {
  start_desktops(3);
  ASSERT_EQ(find_desktop_processes(installation_).value().size(), 3u);
  const auto begun = std::chrono::steady_clock::now();
  auto restarted = restart_unmanaged_desktop(installation_);
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(running(i)) << i;
  // With nothing running it succeeds at once.
  EXPECT_TRUE(restart_unmanaged_desktop(installation_));
}

// Once a process's image has been read `reads` times (the listing's read is the first), gives
// every later open of its id to another process, as when it exited and its id was taken over;
// counts terminations.
class TakenOverId : public ProcessSystemCalls {
 public:
  TakenOverId(uint32_t victim, uint32_t impostor, int reads) : victim_(victim), impostor_(impostor), reads_(reads) {}
  HANDLE open_process(DWORD access, uint32_t pid) override {
    if (pid != victim_) return ProcessSystemCalls::open_process(access, pid);
    if (image_reads_ >= reads_) return ProcessSystemCalls::open_process(access, impostor_);
    if ((access & PROCESS_QUERY_LIMITED_INFORMATION) != 0) ++image_reads_;
    return ProcessSystemCalls::open_process(access, pid);
  }
  BOOL terminate(HANDLE process, UINT exit_code) override {
    ++terminations;
    return ProcessSystemCalls::terminate(process, exit_code);
  }
  int terminations = 0;

 private:
  uint32_t victim_, impostor_;
  int reads_;
  int image_reads_ = 0;
};

// A desktop app whose id another program takes over: before its identity check the restart stops
// without ending anything; after it, the restart ends what it checked and never that program.
TEST_F(UnmanagedDesktop, AnIdTakenOverIsNeverEndedInItsPlace) {
  start_desktops(2);
  const StartedProcess& impostor = start_elsewhere();
  const std::string refused =
      "refusing to terminate Vexal PID " + std::to_string(started_[1].pid) + " because its executable identity changed";
  for (const int reads : {1, 2}) {
    SCOPED_TRACE(reads == 1 ? "taken before the check" : "taken after the check");
    TakenOverId calls(started_[1].pid, impostor.pid, reads);
    ProcessSystemCalls::Override scope(calls);
    auto restarted = restart_unmanaged_desktop(installation_);
    EXPECT_TRUE(running(2)) << "the program that took the id was ended";
    if (reads == 1) {
      ASSERT_FALSE(restarted);
      EXPECT_EQ(restarted.error().to_string(), refused);
      EXPECT_EQ(calls.terminations, 0);
      EXPECT_TRUE(running(0) && running(1));
    } else {
      ASSERT_TRUE(restarted) << restarted.error().to_string();
      EXPECT_EQ(calls.terminations, 2);
      EXPECT_FALSE(running(0) || running(1));
    }
  }
}

// Refuses every termination while the process keeps running.
class RefusedTermination : public ProcessSystemCalls {
 public:
  BOOL terminate(HANDLE, UINT) override {
    ++attempts;
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  int attempts = 0;
};

TEST_F(UnmanagedDesktop, GivesUpOnASurvivorWithTheLastFailure) {
  start_desktops(1);
  RefusedTermination calls;
  ProcessSystemCalls::Override scope(calls);
  auto restarted = restart_unmanaged_desktop(installation_);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().to_string(), "could not terminate Vexal PID " + std::to_string(started_[0].pid) + ": " +
                                               IoError::from_os(ERROR_ACCESS_DENIED).to_string());
  // Attacked again on later passes.
  EXPECT_GE(calls.attempts, 2);
  EXPECT_TRUE(running(0));
}

}  // namespace
}  // namespace brinkmoor::launcher
