/*
 * Ends the processes that run from an installation's executables, so that an install can proceed.
 * Paths are resolved and reduced to comparison keys, and running processes are matched against
 * those keys. Each pass takes a new process snapshot, hands the matches to the Restart Manager,
 * terminates those it leaves behind and waits for every one to exit; passes repeat because a
 * process may be started again meanwhile. The Restart Manager is reached through a replaceable
 * object held in a process-wide pointer without a lock, so an override must not change during a
 * shutdown.
 */
#include "platform/windows_installer.h"

#include <windows.h>

#include <algorithm>
#include <optional>

#include "platform/process_identity.h"
#include "platform/text.h"

namespace brinkmoor {
namespace {

// Not owned: the object given to an Override must outlive it. Null lets current() choose by
// platform.
RestartManagerCalls* active_restart_manager = nullptr;

bool running_on_wine() {
  // Only Wine's ntdll exports this function. The answer cannot change while the process runs, so
  // it is kept.
  static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

std::string os_error_text(DWORD code) { return IoError::from_os(code).to_string(); }

bool is_not_found(const PlatformError& error) {
  // An error without a system source, such as a rejected argument, never counts as a missing path.
  return error.source() != nullptr && error.source()->kind() == IoErrorKind::NotFound;
}

// A zero timeout only polls. The handle needs SYNCHRONIZE access, or the wait fails and the
// process appears to be running.
bool has_exited(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

uint64_t file_time_value(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Whether `candidate` is `root` or lies below it; both are comparison keys.
bool key_is_inside(const std::string& candidate, const std::string& root) {
  if (!candidate.starts_with(root)) return false;
  if (candidate.size() == root.size() || root.ends_with('\\')) return true;
  return candidate[root.size()] == '\\';
}

std::string last_component(std::string_view key) {
  const size_t slash = key.find_last_of('\\');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// The file name of an image path as a lower-case comparison text.
std::string lower_file_name(const std::wstring& image) {
  const size_t slash = image.find_last_of(L"\\/");
  return narrow(to_lower(slash == std::wstring::npos ? image : image.substr(slash + 1)));
}

// Ends the Restart Manager session when the pass leaves, whatever the outcome.
class RestartSession {
 public:
  RestartSession(RestartManagerCalls& calls, DWORD handle) : calls_(calls), handle_(handle) {}
  ~RestartSession() { calls_.end_session(handle_); }
  RestartSession(const RestartSession&) = delete;
  RestartSession& operator=(const RestartSession&) = delete;
  [[nodiscard]] DWORD handle() const { return handle_; }

 private:
  RestartManagerCalls& calls_;
  DWORD handle_;
};

// NothingFound lets the caller stop; ShutDown means that processes were ended and that it has to
// look again.
enum class PassOutcome { NothingFound, ShutDown };

PlatformResult<PassOutcome> shutdown_pass(const std::vector<std::string>& keys) {
  auto found = find_installation_processes(keys);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return PassOutcome::NothingFound;

  std::vector<RM_UNIQUE_PROCESS> records;
  records.reserve(found->size());
  for (const InstallerTargetProcess& target : *found) {
    // Process ids are reused, so the creation time goes with each one to identify exactly the
    // process that was found.
    records.push_back(RM_UNIQUE_PROCESS{target.pid, target.creation_time});
  }

  RestartManagerCalls& rm = RestartManagerCalls::current();
  DWORD handle = 0;
  WCHAR session_key[CCH_RM_SESSION_KEY + 1] = {};
  if (const DWORD started = rm.start_session(&handle, session_key); started != ERROR_SUCCESS) {
    return std::unexpected(PlatformError::invalid("start installer shutdown: " + os_error_text(started)));
  }
  // Made only once the session has started, so each return from here on ends it. Being declared
  // after the process list, it is destroyed first, while the handles are still open.
  RestartSession session(rm, handle);

  if (const DWORD registered = rm.register_processes(session.handle(), records); registered != ERROR_SUCCESS) {
    return std::unexpected(PlatformError::invalid("register installer processes: " + os_error_text(registered)));
  }

  const DWORD shutdown = rm.shutdown(session.handle(), RmForceShutdown);
  // These two results mean that some processes did not stop, which the loop at the end handles by
  // terminating them. Any other failure is fatal only if a target is still running.
  const bool some_left = shutdown == kRmFailNoActionReboot || shutdown == kRmFailShutdown;
  if (shutdown != ERROR_SUCCESS && !some_left) {
    std::string still_running;
    for (const InstallerTargetProcess& target : *found) {
      if (has_exited(target.process.get())) continue;
      if (!still_running.empty()) still_running += ", ";
      still_running += std::to_string(target.pid);
    }
    if (!still_running.empty()) {
      return std::unexpected(PlatformError::invalid("RmShutdown for installer target PIDs " + still_running + ": " +
                                                    os_error_text(shutdown)));
    }
  }

  for (const InstallerTargetProcess& target : *found) {
    if (some_left && !has_exited(target.process.get())) {
      // The start time is in units of 100 ns, and dividing by 10 turns it into microseconds.
      auto terminated = terminate_if_same_process(target.pid, file_time_value(target.creation_time) / 10, 1);
      // The process may have ended by itself in between, in which case the failed termination does
      // not matter.
      if (!terminated && !has_exited(target.process.get())) {
        return std::unexpected(PlatformError::io(terminated.error()));
      }
    }
    // Waits even after a reported success. The handle still refers to the process that was found,
    // and the limit applies to each process, not to the whole pass.
    if (::WaitForSingleObject(target.process.get(), kInstallerTargetExitWaitMs) != WAIT_OBJECT_0) {
      return std::unexpected(
          PlatformError::invalid("installer target PID " + std::to_string(target.pid) + " did not exit"));
    }
  }
  return PassOutcome::ShutDown;
}

}  // namespace

Path installed_executable_path(const Path& install_root, std::wstring_view relative) {
  std::wstring native(relative);
  std::replace(native.begin(), native.end(), L'/', L'\\');
  return install_root / native;
}

PlatformResult<void> prepare_install(const Path& install_root) {
  if (!is_absolute_windows_path(install_root.native())) {
    return std::unexpected(PlatformError::invalid("installation directory must be absolute"));
  }
  std::vector<Path> executables;
  auto root = canonicalize(install_root);
  if (!root) {
    if (!is_not_found(root.error())) return std::unexpected(root.error());
    // The list is still empty, so a first installation into a missing directory succeeds without
    // looking at any process.
    return shut_down_installation_processes(executables);
  }
  if (!is_existing_directory(*root)) {
    return std::unexpected(PlatformError::invalid("installation path is not a directory"));
  }
  const std::string root_key = path_comparison_key(*root);
  for (const std::wstring_view relative : kInstalledExecutables) {
    const Path joined = installed_executable_path(*root, relative);
    auto resolved = canonicalize(joined);
    if (!resolved) {
      // An executable that is not installed cannot be running from here, so it is passed over.
      if (is_not_found(resolved.error())) continue;
      return std::unexpected(resolved.error());
    }
    // The resolved path is tested, not the joined one, so an entry that leads out of the
    // installation is refused and the program it leads to is not shut down.
    if (!key_is_inside(path_comparison_key(*resolved), root_key) || !is_existing_file(*resolved)) {
      return std::unexpected(PlatformError::invalid("installer executable is not a file inside the installation: " +
                                                    narrow(joined.native())));
    }
    executables.push_back(std::move(*resolved));
  }
  return shut_down_installation_processes(executables);
}

PlatformResult<void> shut_down_installation_processes(const std::vector<Path>& executables) {
  std::vector<std::string> keys;
  for (const Path& executable : executables) {
    if (!is_absolute_windows_path(executable.native())) {
      return std::unexpected(PlatformError::invalid("installer executable paths must be absolute"));
    }
    auto resolved = canonicalize(executable);
    // Unlike in prepare_install, a missing executable is an error here, because the caller named
    // it.
    if (!resolved) return std::unexpected(resolved.error());
    keys.push_back(path_comparison_key(*resolved));
  }
  if (keys.empty()) return {};

  for (int pass = 0; pass < kInstallerShutdownPasses; ++pass) {
    auto outcome = shutdown_pass(keys);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == PassOutcome::NothingFound) return {};
  }
  // The last pass may have ended everything it found, so one more look decides between success and
  // processes that keep coming back.
  auto remaining = find_installation_processes(keys);
  if (!remaining) return std::unexpected(remaining.error());
  if (!remaining->empty()) {
    return std::unexpected(PlatformError::invalid("brinkmoor processes kept restarting during installation"));
  }
  return {};
}

// File names are compared first because that is cheap; only processes with a matching name have
// their path resolved and compared in full. Those that cannot be opened or asked for their image
// are skipped.
PlatformResult<std::vector<InstallerTargetProcess>> find_installation_processes(const std::vector<std::string>& keys) {
  auto rows = snapshot_processes();
  if (!rows) return std::unexpected(PlatformError::io(rows.error()));

  std::vector<std::string> names;
  for (const std::string& key : keys) names.push_back(last_component(key));

  ProcessSystemCalls& sys = ProcessSystemCalls::current();
  std::vector<InstallerTargetProcess> found;
  for (const ProcessEntry& row : *rows) {
    UniqueHandle process(sys.open_process(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, row.pid));
    if (!process) continue;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) continue;
    image.resize(std::min<size_t>(size, image.size()));

    if (std::find(names.begin(), names.end(), lower_file_name(image)) == names.end()) continue;
    auto canonical = canonicalize(Path(image));
    // If the image path cannot be resolved, it is compared as the system reported it.
    const std::string key = path_comparison_key(canonical ? *canonical : Path(image));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;

    // The caller itself would be among the processes to end, so the search fails before anything
    // is shut down.
    if (row.pid == ::GetCurrentProcessId()) {
      return std::unexpected(PlatformError::invalid("the installer shutdown helper must run outside the installation"));
    }
    FILETIME creation{};
    if (!sys.get_creation_time(process.get(), &creation)) {
      // Saved before the exit check, whose own system call could overwrite it. A process that
      // ended meanwhile is no error.
      const DWORD error = ::GetLastError();
      if (has_exited(process.get())) continue;
      return std::unexpected(PlatformError::invalid("GetProcessTimes for installer target PID " +
                                                    std::to_string(row.pid) + ": " + os_error_text(error)));
    }
    // The open handle goes along with the record; while it is held, the system does not give the
    // id to another process.
    found.push_back(InstallerTargetProcess{std::move(process), row.pid, creation});
  }
  return found;
}

// --- The Restart Manager layer ---

DWORD RestartManagerCalls::start_session(DWORD* session, WCHAR* session_key) {
  return ::RmStartSession(session, 0, session_key);
}

DWORD RestartManagerCalls::register_processes(DWORD session, std::span<RM_UNIQUE_PROCESS> processes) {
  return ::RmRegisterResources(session, 0, nullptr, static_cast<UINT>(processes.size()), processes.data(), 0, nullptr);
}

DWORD RestartManagerCalls::shutdown(DWORD session, ULONG action_flags) {
  return ::RmShutdown(session, action_flags, nullptr);
}

DWORD RestartManagerCalls::end_session(DWORD session) { return ::RmEndSession(session); }

RestartManagerCalls& RestartManagerCalls::current() {
  // Checked on every call, so an override takes effect at the next call of current(), while a
  // reference fetched earlier still points to the previous object.
  if (active_restart_manager != nullptr) return *active_restart_manager;
  static RestartManagerCalls system;
  static StandInRestartManager stand_in;
  if (running_on_wine()) return stand_in;
  return system;
}

RestartManagerCalls::Override::Override(RestartManagerCalls& calls) : previous_(active_restart_manager) {
  active_restart_manager = &calls;
}
RestartManagerCalls::Override::~Override() { active_restart_manager = previous_; }

DWORD StandInRestartManager::start_session(DWORD* session, WCHAR* session_key) {
  // One session at a time, with zero standing for none; a second start is refused until
  // end_session has run.
  if (open_session_ != 0) return kRmMaxSessionsReached;
  open_session_ = next_session_++;
  registered_.clear();
  *session = open_session_;
  const std::wstring key = std::to_wstring(open_session_);
  // The key is the session number in decimal, so session 7 gets the key 7. That is at most ten
  // digits plus the terminator, which the caller's buffer must hold.
  std::copy(key.begin(), key.end(), session_key);
  session_key[key.size()] = L'\0';
  return ERROR_SUCCESS;
}

DWORD StandInRestartManager::register_processes(DWORD session, std::span<RM_UNIQUE_PROCESS> processes) {
  // Zero is refused separately because it would equal open_session_ when no session is open.
  if (session == 0 || session != open_session_) return ERROR_INVALID_HANDLE;
  registered_.insert(registered_.end(), processes.begin(), processes.end());
  return ERROR_SUCCESS;
}

DWORD StandInRestartManager::shutdown(DWORD session, ULONG action_flags) {
  if (session == 0 || session != open_session_) return ERROR_INVALID_HANDLE;
  // Without the force flag nothing is ended, and the result is the one that reports remaining
  // processes.
  if ((action_flags & RmForceShutdown) == 0) return kRmFailShutdown;
  DWORD result = ERROR_SUCCESS;
  for (const RM_UNIQUE_PROCESS& process : registered_) {
    auto ended = terminate_if_same_process(process.dwProcessId, file_time_value(process.ProcessStartTime) / 10, 1);
    // A failure is noted but the loop goes on, so every registered process is tried before the
    // result is returned.
    if (!ended) result = kRmFailShutdown;
  }
  return result;
}

DWORD StandInRestartManager::end_session(DWORD session) {
  if (session == 0 || session != open_session_) return ERROR_INVALID_HANDLE;
  open_session_ = 0;
  registered_.clear();
  return ERROR_SUCCESS;
}

}  // namespace brinkmoor
