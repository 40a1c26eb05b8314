/*
 * Coordinates service processes between separate launcher runs through files in the data
 * directory. Lock files show who owns a lifecycle step or a supervisor role, a record names the
 * supervising process, and ready files carry the result of a start. A process is identified by pid
 * and start time together, because Windows reuses pids. A supervisor claims its lock first and
 * publishes its record afterwards, so readers trust the lock and treat the record as an optional
 * detail. The remaining code prepares a service child's environment and waits for a service to
 * exit, by force if needed.
 */
#include "launcher/service_lifecycle.h"

#include <windows.h>

#include <array>

#include "launcher/install_layout.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/json_record.h"
#include "platform/process_record.h"
#include "platform/process_identity.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;

// Bounds the read of a launch ready file: its text is a failure message at most a few pages long.
constexpr uint64_t kLaunchReadyFileLimit = 1u << 20;

// Compared with upper-cased names, so entries in this list and the next must be in upper case.
// These survive the removal of BRINKMOOR_ variables in every kind of installation.
constexpr std::array<std::wstring_view, 4> kAlwaysPassed = {
    L"BRINKMOOR_WEB_SERVICE", L"BRINKMOOR_TRACE_SESSION_LIST", L"BRINKMOOR_EXTERNAL_CLIENT_PORT",
    L"BRINKMOOR_TESSEL_CODE_ENTRYPOINT"};
// Kept only outside a development checkout, and only while the value is an absolute path.
constexpr std::array<std::wstring_view, 4> kNpmInstallation = {
    L"BRINKMOOR_NPM_NODE_PATH", L"BRINKMOOR_NPM_CLI_PATH", L"BRINKMOOR_NPM_PACKAGE_ROOT",
    L"BRINKMOOR_NPM_LAUNCHER_PATH"};

bool listed(std::wstring_view name, const std::array<std::wstring_view, 4>& names) {
  for (std::wstring_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// Windows ignores case in variable names, so `Brinkmoor_X` has to be recognised as `BRINKMOOR_X`.
// Only a to z change, which keeps the result independent of the locale.
std::wstring ascii_upper(std::wstring_view name) {
  std::wstring upper(name);
  for (wchar_t& c : upper) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return upper;
}

// No stamp means the process is gone; a different start time means the pid now belongs to another
// process. Both count as no longer running.
bool still_runs_as(const ServiceProcess& process, const std::optional<ProcessStamp>& live) {
  return live && live->started_at_micros == process.started_at_micros;
}

}  // namespace

// --- Lifecycle locks ---

Result<LifecycleLock> acquire_lifecycle_lock(const Path& data_directory, std::wstring_view name,
                                             std::chrono::milliseconds wait) {
  if (auto made = create_folders(data_directory); !made) return std::unexpected(Error(made.error()));
  auto file = open_lock_file(data_directory / name);
  if (!file) return std::unexpected(Error(file.error()));
  const auto start = Clock::now();
  // One attempt past the limit too: exactly 40 s still counts as within it.
  auto outcome = poll_until_or_error(25ms, start + wait, [&] { return try_lock_whole_file(file->get()); });
  if (!outcome) return std::unexpected(Error(outcome.error()));
  if (*outcome == PollOutcome::TimedOut) return std::unexpected(Error(std::string(kLifecycleBusyMessage)));
  // The lock lives as long as the file handle moved into the result, so the caller must keep the
  // returned object for the whole operation.
  return LifecycleLock(std::move(*file));
}

// --- Launch ready files ---

std::wstring launch_ready_file_name(LaunchedService service, uint32_t pid, uint64_t unix_nanos) {
  // Pid 4120 at 1700000000000000000 ns gives `web-4120-1700000000000000000.ready` for the Web
  // service, and the same name without `web-` otherwise.
  std::wstring name = service == LaunchedService::WebService ? L"web-" : L"";
  return name + std::to_wstring(pid) + L"-" + std::to_wstring(unix_nanos) + L".ready";
}

// Creates the folder but not the file: the caller gets a path whose file is still to be written.
Result<Path> new_launch_ready_file(const Path& data_directory, LaunchedService service) {
  const Path folder = data_directory / kServiceLaunchesFolder;
  if (auto made = create_folders(folder); !made) return std::unexpected(Error(made.error()));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Must come before the cast to unsigned, which would turn a negative time into a huge number.
  if (since_epoch.count() < 0) return std::unexpected(Error("system time is before the Unix epoch"));
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return folder / launch_ready_file_name(service, ::GetCurrentProcessId(), static_cast<uint64_t>(nanos));
}

// An unreadable file, or bytes that are not valid text, give the default outcome instead of a
// failure. The ready mark has to be the entire content; any other valid text becomes the failure
// message as it stands.
LaunchReadyOutcome read_launch_ready_file(const Path& path) {
  using State = LaunchReadyOutcome::State;
  auto bytes = read_bounded_file(path, {.max_bytes = kLaunchReadyFileLimit});
  if (!bytes) return {};
  if (*bytes == kLaunchReady) return {State::Ready, {}};
  if (!widen_strict(*bytes)) return {};
  return {State::Failed, std::move(*bytes)};
}

// --- Supervisor ownership ---

namespace {

struct SupervisorFiles {
  std::wstring_view lock;
  std::wstring_view record;
};

SupervisorFiles supervisor_files(LaunchedService service) {
  if (service == LaunchedService::WebService) return {kWebSupervisorLock, kWebSupervisorRecord};
  return {kHostSupervisorLock, kHostSupervisorRecord};
}

// A missing, unreadable or malformed record all give nothing, so callers cannot tell these cases
// apart and must manage without a name.
std::optional<ProcessRecord> read_supervisor_record(const Path& path) {
  auto bytes = read_bounded_file(path, {.max_bytes = kLaunchReadyFileLimit});
  if (!bytes) return std::nullopt;
  auto record = json::read<ProcessRecord>(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

// A claim that never published leaves the disk alone. Otherwise the record is read again and
// removed only if it still names the published pid and start time, so a record written for another
// process survives.
SupervisorClaim::~SupervisorClaim() {
  if (!named_) return;
  const auto record = read_supervisor_record(record_);
  if (record && record->pid == named_->pid && record->started_at_micros == named_->started_at_micros) {
    (void)remove_file_if_present(record_);
  }
}

Result<void> SupervisorClaim::publish(const ProcessIdentity& identity) {
  const ProcessRecord record{.pid = identity.pid,
                                .started_at_micros = identity.started_at_micros,
                                .executable = narrow(identity.executable.native())};
  if (auto written = write_file_atomic(record_, json::write_compact(record)); !written) {
    return std::unexpected(Error(written.error()));
  }
  // Set only after the write succeeded, because the destructor takes it as proof that there is a
  // record to clean up.
  named_ = ServiceProcess{identity.pid, identity.started_at_micros};
  return {};
}

// An empty optional means keep waiting; a value, whether answer or error, ends the wait.
std::optional<Result<SupervisorAnswer>> supervisor_answer(const LaunchReadyOutcome& outcome) {
  switch (outcome.state) {
    case LaunchReadyOutcome::State::NotYet: return std::nullopt;
    case LaunchReadyOutcome::State::Ready: return SupervisorAnswer::Serving;
    case LaunchReadyOutcome::State::Failed: break;
  }
  // This arrives as failure text but is a regular answer: another supervisor already has the role.
  if (outcome.failure == kSupervisedElsewhere) return SupervisorAnswer::SupervisedElsewhere;
  return Result<SupervisorAnswer>(std::unexpected(Error(outcome.failure)));
}

// Tries the lock once without waiting. An empty optional means another holder has it, while an
// error means the lock could not be tested. The returned claim has no record on disk until publish
// is called.
Result<std::optional<SupervisorClaim>> claim_supervision(const Path& data_directory, LaunchedService service) {
  const SupervisorFiles files = supervisor_files(service);
  auto file = open_lock_file(data_directory / files.lock);
  if (!file) return std::unexpected(Error(file.error()));
  auto locked = try_lock_whole_file(file->get());
  if (!locked) return std::unexpected(Error(locked.error()));
  if (!*locked) return std::nullopt;
  return SupervisorClaim(LockedFile(std::move(*file)), data_directory / files.record);
}

// Tests for a supervisor by trying to take its lock: success means that nobody holds the role.
Result<std::optional<LiveSupervisor>> find_live_supervisor(const Path& data_directory, LaunchedService service) {
  const SupervisorFiles files = supervisor_files(service);
  const Path lock_path = data_directory / files.lock;
  // Never taken: no supervisor has run here.
  if (::GetFileAttributesW(lock_path.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  auto file = open_lock_file(lock_path);
  if (!file) return std::unexpected(Error(file.error()));
  auto free = try_lock_whole_file(file->get());
  if (!free) return std::unexpected(Error(free.error()));
  if (*free) return std::nullopt;  // closing the handle gives the lock back
  LiveSupervisor live;
  // The held lock alone proves a supervisor. Its name stays empty when the record is absent or
  // unreadable, or when its pid and start time match no running process, as with one left by an
  // earlier holder.
  if (const auto record = read_supervisor_record(data_directory / files.record)) {
    if (match_process_stamp(record->pid, record->started_at_micros)) {
      live.named = ServiceProcess{record->pid, record->started_at_micros};
    }
  }
  return live;
}

// --- Service child environment ---

void strip_launcher_private_env(PreparedCommand& command) {
  strip_launcher_private_env(command, running_from_development_checkout());
}

void strip_launcher_private_env(PreparedCommand& command, bool development_checkout) {
  // These two lack the BRINKMOOR_ prefix, so the loop below would not catch them.
  command.env.remove(L"VEXAL_DESKTOP_MANAGED");
  command.env.remove(L"VEXAL_SERVICE_OWNER");
  for (const auto& [name, value] : current_environment()) {
    const std::wstring upper = ascii_upper(widen(narrow(name)));
    if (listed(upper, kAlwaysPassed)) continue;
    // The exceptions must be tested before the prefix rule. BRINKMOOR_NPM_CLI_PATH set to
    // `C:\npm\cli.js` stays for an installed launcher, but is removed in a development checkout or
    // when its value is relative.
    if (!development_checkout && listed(upper, kNpmInstallation) && is_absolute_windows_path(value)) continue;
    if (upper.starts_with(L"BRINKMOOR_") || upper == L"NODE_PATH" || upper == L"NODE_OPTIONS") {
      command.env.remove(name);
    }
  }
  // Also detaches the child from the launcher's streams, so a long-running service does not keep
  // the caller's terminal or pipes in use.
  command.std_in = command.std_out = command.std_err = Stdio::null();
}

// --- Waiting for a service process ---

Result<void> wait_for_service_exit(const std::optional<ServiceProcess>& force_target,
                                   const std::optional<ServiceProcess>& watched, std::chrono::milliseconds timeout) {
  // The process waited for and the one ended by force may differ: `watched` decides when the wait
  // is over, `force_target` is what gets terminated. With neither given there is nothing to wait
  // for, which is success.
  const std::optional<ServiceProcess>& awaited = watched ? watched : force_target;
  if (!awaited) return {};
  const auto start = Clock::now();
  bool forced = false;
  bool timed_out = false;
  // The poll has no deadline of its own. The lambda returns true both for an exit and for a
  // timeout, and `timed_out` tells them apart afterwards.
  auto outcome = poll_until_or_error(25ms, Clock::time_point::max(), [&]() -> Result<bool> {
    auto live = live_process_stamp(awaited->pid);
    if (!live) return std::unexpected(Error(live.error()));
    if (!still_runs_as(*awaited, *live)) return true;
    const auto elapsed = Clock::now() - start;
    // Checked before the forced end, so a timeout of 2 s or less never terminates anything. With
    // 10 s, termination comes at the first poll from 2 s on, and the remaining time is left for
    // the process to disappear.
    if (elapsed >= timeout) {
      timed_out = true;
      return true;
    }
    if (!forced && elapsed >= 2s) {
      // Set even without a target, so termination is attempted at most once.
      forced = true;
      if (force_target) {
        if (auto ended = terminate_stamped_process(force_target->started_at_micros, force_target->pid); !ended) {
          return std::unexpected(Error(ended.error()));
        }
      }
    }
    return false;
  });
  if (!outcome) return std::unexpected(outcome.error());
  if (timed_out) return std::unexpected(Error("Service shutdown timed out"));
  return {};
}

// --- Shared helpers of the service commands ---

std::vector<std::string> host_command_args(const WebServiceConfig& config, std::string_view action) {
  return {std::string(action),          "--node", narrow(config.host_node.native()), "--host-runtime",
          narrow(config.host_runtime.native()), "--data", narrow(config.data.native())};
}

std::optional<Path> dev_web_ui_enabled() { return dev_web_ui_enabled(running_from_development_checkout()); }

std::optional<Path> dev_web_ui_enabled(bool development_checkout) {
  // The variable counts only in a development checkout. An empty or relative value is treated like
  // an unset one, without an error.
  if (!development_checkout) return std::nullopt;
  auto value = get_env(L"BRINKMOOR_DEV_WEB_UI");
  if (!value || value->empty() || !is_absolute_windows_path(*value)) return std::nullopt;
  return Path(*value);
}

// A path that is already absent is success. The error is checked again after the removal because
// another process may delete the path between the two calls. A folder that still has contents is
// reported as an error, since RemoveDirectoryW removes only empty ones.
PlatformResult<void> remove_file_if_present(const Path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(PlatformError::os_error(error));
  }
  // A folder (or a link to one) goes with RemoveDirectoryW, which removes a link, not its target.
  const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(path.c_str())
                                                                     : ::DeleteFileW(path.c_str());
  if (removed) return {};
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
  return std::unexpected(PlatformError::os_error(error));
}

}  // namespace brinkmoor::launcher
