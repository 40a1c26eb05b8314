#pragma once

// Shutting an installation's running executables down before anything replaces its files:
// through the Restart Manager, then by verified termination of whatever it leaves running.
// Linked by the updater only.

#include <windows.h>
#include <restartmanager.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/path_utils.h"

namespace brinkmoor {

// The product's executables, relative to an installation folder.
inline constexpr std::array<std::wstring_view, 8> kInstalledExecutables = {
    L"bin/brinkmoor.exe",
    L"bin/brinkmoor-start.exe",
    L"runtime/node.exe",
    L"libexec/brinkmoor-shim.exe",
    L"libexec/brinkmoor-shell.exe",
    L"libexec/brinkmoor-node-repl.exe",
    L"libexec/brinkmoor-screenshot.exe",
    L"libexec/brinkmoor-updater.exe",
};

inline constexpr int kInstallerShutdownPasses = 3;
inline constexpr DWORD kRmFailNoActionReboot = 350;  // ERROR_FAIL_NOACTION_REBOOT
inline constexpr DWORD kRmFailShutdown = 351;        // ERROR_FAIL_SHUTDOWN
inline constexpr DWORD kRmMaxSessionsReached = 353;  // ERROR_MAX_SESSIONS_REACHED
inline constexpr DWORD kInstallerTargetExitWaitMs = 5000;

// An entry of kInstalledExecutables joined onto an installation folder.
Path installed_executable_path(const Path& install_root, std::wstring_view relative);

// One running process of an installation executable, held open (SYNCHRONIZE and limited
// query) from the snapshot to the end of the pass that shuts it down.
struct InstallerTargetProcess {
  UniqueHandle process;
  uint32_t pid = 0;
  FILETIME creation_time{};
};

// Validates an installation folder and shuts down every running process of its executables.
// A folder that does not exist has nothing to shut down.
PlatformResult<void> prepare_install(const Path& install_root);

// Shuts down the processes whose image is one of `executables` (absolute paths).
PlatformResult<void> shut_down_installation_processes(const std::vector<Path>& executables);

// The running processes whose canonical image path has one of the comparison keys.
PlatformResult<std::vector<InstallerTargetProcess>> find_installation_processes(const std::vector<std::string>& keys);

// The Restart Manager calls, in the form rstrtmgr gives them: a Windows error code, 0 for
// success. Wine's Restart Manager is a stub that ends nothing, so there a stand-in plays
// Windows: it ends each registered process whose start time still matches.
class RestartManagerCalls {
 public:
  virtual ~RestartManagerCalls() = default;
  // `session_key` holds CCH_RM_SESSION_KEY + 1 wide characters.
  virtual DWORD start_session(DWORD* session, WCHAR* session_key);
  virtual DWORD register_processes(DWORD session, std::span<RM_UNIQUE_PROCESS> processes);
  virtual DWORD shutdown(DWORD session, ULONG action_flags);
  virtual DWORD end_session(DWORD session);

  // The calls in use: the system's, the Wine stand-in under Wine, or a test's for a scope.
  static RestartManagerCalls& current();

  class Override {
   public:
    explicit Override(RestartManagerCalls& calls);
    ~Override();
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

   private:
    RestartManagerCalls* previous_;
  };
};

// What Windows' Restart Manager does for registered processes that take no notice of the
// request: RmForceShutdown ends each one whose creation time is the registered one.
class StandInRestartManager : public RestartManagerCalls {
 public:
  DWORD start_session(DWORD* session, WCHAR* session_key) override;
  DWORD register_processes(DWORD session, std::span<RM_UNIQUE_PROCESS> processes) override;
  DWORD shutdown(DWORD session, ULONG action_flags) override;
  DWORD end_session(DWORD session) override;

 private:
  DWORD next_session_ = 1;
  DWORD open_session_ = 0;
  std::vector<RM_UNIQUE_PROCESS> registered_;
};

}  // namespace brinkmoor
