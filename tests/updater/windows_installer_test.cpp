#include "platform/windows_installer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "fixtures/independent_png.h"
#include "support/test_support.h"
#include "update_fixture.h"

namespace brinkmoor {
namespace {

using namespace std::chrono_literals;
using testing::InstallTree;
using testing::TempDir;

// The two rights cover waiting and reading the exit code. While the handle is open the process
// object stays, so both still work after the process ends, and its PID cannot be reused. If the
// process cannot be opened the handle is null.
UniqueHandle open_for_wait(uint32_t pid) {
  return UniqueHandle(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
}

uint32_t exit_code_of(HANDLE process) {
  // Stays 0 if the query fails, which cannot be mistaken for the exit code 1 that the termination
  // test expects.
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  return code;
}

// A Restart Manager that answers with fixed codes and acts on nothing, recording what it saw.
class ScriptedRestartManager : public RestartManagerCalls {
 public:
  DWORD start_result = ERROR_SUCCESS;
  DWORD register_result = ERROR_SUCCESS;
  // By default the shutdown reports that some processes would not stop, which sends the code under
  // test on to end them itself.
  DWORD shutdown_result = kRmFailShutdown;
  int sessions_started = 0;
  int sessions_ended = 0;
  std::vector<uint32_t> registered;

  DWORD start_session(DWORD* session, WCHAR* key) override {
    // Counted before the result is returned, so a refused start counts as an attempt too.
    ++sessions_started;
    *session = 7;
    // Leaves an empty, terminated string in the caller's buffer, so the key can be read even
    // though no real session exists.
    key[0] = L'\0';
    return start_result;
  }
  DWORD register_processes(DWORD, std::span<RM_UNIQUE_PROCESS> processes) override {
    // PIDs are appended and never cleared, so a second round of registration would show up as
    // extra entries.
    for (const auto& p : processes) registered.push_back(p.dwProcessId);
    return register_result;
  }
  DWORD shutdown(DWORD, ULONG) override { return shutdown_result; }
  DWORD end_session(DWORD) override {
    ++sessions_ended;
    return ERROR_SUCCESS;
  }
};

TEST(PrepareInstall, ValidatesTheFolderBeforeTouchingAnyProcess) {
  TempDir dir;
  ScriptedRestartManager rm;
  // While this object lives, Restart Manager calls go to `rm`, so its session count shows whether
  // a shutdown was tried.
  RestartManagerCalls::Override scope(rm);

  // A folder that does not exist has nothing to stop, so preparing it succeeds.
  EXPECT_TRUE(prepare_install(dir / L"missing"));
  EXPECT_EQ(rm.sessions_started, 0);

  auto relative = prepare_install(Path(L"Brinkmoor"));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().to_string(), "installation directory must be absolute");

  auto file = prepare_install(testing::make_file(dir / L"file.txt"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().to_string(), "installation path is not a directory");

  // Just one of the known executables exists here; the absent ones must be skipped, not reported.
  testing::make_file(dir / L"only-launcher" / L"bin" / L"brinkmoor.exe");
  EXPECT_TRUE(prepare_install(dir / L"only-launcher"));

  // A folder that bears an executable's name exists but is no file, so it is refused, unlike an
  // entry that is absent.
  std::filesystem::create_directories(dir / L"folder-entry" / L"runtime" / L"node.exe");
  auto folder = prepare_install(dir / L"folder-entry");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().to_string().starts_with("installer executable is not a file inside the installation: "))
      << folder.error().to_string();
  EXPECT_TRUE(folder.error().to_string().ends_with("runtime\\node.exe"));
  EXPECT_EQ(rm.sessions_started, 0);
}

TEST(PrepareInstall, RefusesAnExecutableThatALinkLeadsOutOfTheInstallation) {
  TempDir dir;
  testing::make_file(dir / L"outside" / L"brinkmoor.exe");
  std::filesystem::create_directories(dir / L"install");
  // The path bin\brinkmoor.exe looks as if it were inside the installation but resolves to the
  // outside folder. The expected message shows the path under the installation root, not the place
  // the link leads to.
  const testing::UnixFolderLink link(dir / L"outside", dir / L"install" / L"bin", dir);
  ASSERT_TRUE(link.made());
  auto linked = prepare_install(dir / L"install");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(), "installer executable is not a file inside the installation: " +
                                            narrow(canonicalize(dir / L"install")->native()) + "\\bin\\brinkmoor.exe");
}

TEST(PrepareInstall, ShutsDownOnlyThisInstallationsExecutables) {
  InstallTree tree;
  // The second tree runs an executable of the same name from another root, so matching by file
  // name alone would stop it too.
  InstallTree other;
  const uint32_t launcher = tree.start(L"bin/brinkmoor.exe");
  const uint32_t node = tree.start(L"runtime/node.exe");
  const uint32_t foreign_node = other.start(L"runtime/node.exe");
  ASSERT_NE(launcher, 0u);
  UniqueHandle launcher_handle = open_for_wait(launcher);
  UniqueHandle node_handle = open_for_wait(node);
  UniqueHandle foreign_handle = open_for_wait(foreign_node);

  auto prepared = prepare_install(tree.root());
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  // A timeout of 0 only looks at the current state, so the process must already have ended when
  // prepare_install returns. For the foreign process, WAIT_TIMEOUT means it is still running.
  EXPECT_EQ(::WaitForSingleObject(launcher_handle.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(::WaitForSingleObject(node_handle.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(::WaitForSingleObject(foreign_handle.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(ShutDownInstallationProcesses, TerminatesWhatTheRestartManagerLeavesRunning) {
  InstallTree tree;
  const uint32_t pid = tree.start(L"libexec/brinkmoor-shell.exe");
  UniqueHandle handle = open_for_wait(pid);
  ScriptedRestartManager rm;  // 351 without acting
  RestartManagerCalls::Override scope(rm);

  auto done = shut_down_installation_processes({tree.executable(L"libexec/brinkmoor-shell.exe")});
  ASSERT_TRUE(done) << done.error().to_string();
  // One entry and one session show that a single round was enough: the process was terminated, and
  // the next look found nothing.
  EXPECT_EQ(rm.registered, std::vector<uint32_t>{pid});
  EXPECT_EQ(rm.sessions_started, 1);
  EXPECT_EQ(rm.sessions_ended, 1);
  EXPECT_EQ(::WaitForSingleObject(handle.get(), 0), WAIT_OBJECT_0);
  // Exit code 1 comes from the forced termination, since the scripted manager stops nothing.
  EXPECT_EQ(exit_code_of(handle.get()), 1u);
}

TEST(ShutDownInstallationProcesses, ReportsRestartManagerFailuresAndEndsTheSession) {
  // Built from the same error code at run time, so the expected text matches whatever wording the
  // system gives that code.
  const std::string denied = IoError::from_os(ERROR_ACCESS_DENIED).to_string();
  const struct {
    const char* name;
    DWORD start, reg, shutdown;
    std::string error;  // {pid} stands for the running process
  } cases[] = {
      {"start", ERROR_ACCESS_DENIED, 0, 0, "start installer shutdown: " + denied},
      {"register", 0, ERROR_ACCESS_DENIED, 0, "register installer processes: " + denied},
      {"shutdown", 0, 0, ERROR_ACCESS_DENIED, "RmShutdown for installer target PIDs {pid}: " + denied},
  };
  // One process serves all three cases and must outlive them: an unexpected Restart Manager error
  // must not lead to termination.
  InstallTree tree;
  const uint32_t pid = tree.start(L"bin/brinkmoor-start.exe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRestartManager rm;
    rm.start_result = c.start;
    rm.register_result = c.reg;
    rm.shutdown_result = c.shutdown;
    RestartManagerCalls::Override scope(rm);
    auto failed = shut_down_installation_processes({tree.executable(L"bin/brinkmoor-start.exe")});
    ASSERT_FALSE(failed);
    std::string expected = c.error;
    // Five is the length of `{pid}`; for PID 4120 the text becomes "RmShutdown for installer
    // target PIDs 4120: " and then the system error.
    if (const size_t at = expected.find("{pid}"); at != std::string::npos) expected.replace(at, 5, std::to_string(pid));
    EXPECT_EQ(failed.error().to_string(), expected);
    EXPECT_TRUE(failed.error().is(PlatformError::Kind::Invalid));
    // A session that never started must not be ended, while one that did must be ended once even
    // when a later call fails.
    EXPECT_EQ(rm.sessions_ended, c.start == 0 ? 1 : 0);
  }
  EXPECT_TRUE(is_process_running(pid));
}

TEST(ShutDownInstallationProcesses, RefusesRelativePathsAndSucceedsWithNothingToDo) {
  auto relative = shut_down_installation_processes({Path(L"bin\\brinkmoor.exe")});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().to_string(), "installer executable paths must be absolute");
  EXPECT_TRUE(shut_down_installation_processes({}));
  // The tree has the executable but nothing was started from it, so there is no process to stop
  // and the call succeeds.
  InstallTree idle;
  EXPECT_TRUE(shut_down_installation_processes({idle.executable(L"bin/brinkmoor.exe")}));
}

// Plays Windows' Restart Manager, then waits until the supervisor has started the launcher
// again, as a supervisor that restarts at once would have done by the next look.
class RestartManagerBeforeARespawn : public StandInRestartManager {
 public:
  explicit RestartManagerBeforeARespawn(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  DWORD register_processes(DWORD session, std::span<RM_UNIQUE_PROCESS> processes) override {
    // Copied because the span refers to the caller's storage, and shutdown needs the processes in
    // a later call.
    seen_.assign(processes.begin(), processes.end());
    return StandInRestartManager::register_processes(session, processes);
  }
  DWORD shutdown(DWORD session, ULONG flags) override {
    const DWORD result = StandInRestartManager::shutdown(session, flags);
    for (const RM_UNIQUE_PROCESS& process : seen_) {
      // Waits until the old processes are gone; otherwise the search below could find one of them
      // and take it for the restarted launcher. A process that can no longer be opened is skipped.
      if (UniqueHandle ended = open_for_wait(process.dwProcessId)) ::WaitForSingleObject(ended.get(), 5000);
    }
    (void)poll_until(10ms, Clock::now() + 10s, [&] {
      // A failed lookup counts as "not yet", the same as an empty one. Returning before the
      // restart would let the caller find nothing and report success.
      auto found = find_installation_processes(keys_);
      return found && !found->empty();
    });
    return result;
  }

 private:
  std::vector<std::string> keys_;
  std::vector<RM_UNIQUE_PROCESS> seen_;
};

TEST(ShutDownInstallationProcesses, GivesUpOnASupervisorThatKeepsRestartingTheLauncher) {
  InstallTree tree;
  const Path launcher = tree.executable(L"bin/brinkmoor.exe");
  TempDir scenario_dir;
  const Path scenario = scenario_dir / L"scenario.json";
  // The supervisor starts the launcher as its child with respawn on, so each time the launcher is
  // ended a new one appears.
  testing::write_file(scenario, "{\"default\":{\"sleep_ms\":60000,\"grandchild\":{\"program\":" +
                                    testing::json_path(launcher) +
                                    ",\"args\":[\"--sleep-ms\",\"60000\"],\"respawn\":true}}}");
  PreparedCommand supervisor(testing::fixture_path(L"launcher_standin"));
  supervisor.env.set(L"LAUNCHER_STANDIN_SCENARIO", scenario.native());
  supervisor.std_in = supervisor.std_out = supervisor.std_err = Stdio::null();
  auto running = start_process(supervisor);
  ASSERT_TRUE(running);
  const std::vector<std::string> keys = {path_comparison_key(*canonicalize(launcher))};
  // The launcher must be running before the shutdown begins, or the call would succeed with
  // nothing to do.
  ASSERT_EQ(poll_until(10ms, Clock::now() + 10s,
                       [&] {
                         auto found = find_installation_processes(keys);
                         return found && !found->empty();
                       }),
            PollOutcome::Done);

  RestartManagerBeforeARespawn rm(keys);
  RestartManagerCalls::Override scope(rm);
  auto result = shut_down_installation_processes({launcher});
  ::TerminateProcess(running->process.get(), 1);
  ::WaitForSingleObject(running->process.get(), 5000);
  // The supervisor has been ended by now, so a launcher ended here is not started again.
  if (auto left = find_installation_processes(keys)) {
    // Each is held by its handle there, and ended only with the creation time read through it.
    for (const InstallerTargetProcess& p : *left) {
      (void)terminate_stamped_process(started_at_micros_from_file_time(p.creation_time), p.pid);
    }
  }
  // Checked after the clean-up, because a failed assertion returns at once and would leave the
  // supervisor and its launcher running.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "brinkmoor processes kept restarting during installation");
}

TEST(FindInstallationProcesses, SeesTheRunningExecutableByItsComparisonKey) {
  InstallTree tree;
  const uint32_t pid = tree.start(L"libexec/brinkmoor-screenshot.exe");
  // Resolved first, so that the key is built from the real path of the file and not from the way
  // the test spells it.
  std::wstring written = canonicalize(tree.executable(L"libexec/brinkmoor-screenshot.exe"))->native();
  const std::vector<std::string> keys = {path_comparison_key(Path(written))};
  auto found = find_installation_processes(keys);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].pid, pid);
  // Joining both halves with OR gives zero only if the whole time is zero, so this shows that a
  // creation time was read.
  EXPECT_NE((*found)[0].creation_time.dwLowDateTime | (*found)[0].creation_time.dwHighDateTime, 0u);
}

}  // namespace
}  // namespace brinkmoor
