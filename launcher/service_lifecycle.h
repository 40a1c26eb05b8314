#pragma once

// What every background-service action rests on: the lifecycle lock files, the launch ready
// file through which a detached `serve` child reports to its starter, the environment of
// service children, and the bounded wait for a service process to end.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/web_service_config.h"
#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "platform/process_identity.h"

namespace brinkmoor::launcher {

// --- Lifecycle locks ---

inline constexpr std::wstring_view kWebServiceLifecycleLock = L"web-service-lifecycle.lock";
inline constexpr std::wstring_view kSharedHostLifecycleLock = L"shared-host-lifecycle.lock";
inline constexpr std::wstring_view kWebServiceReadyLock = L"web-service-ready.lock";

inline constexpr std::string_view kLifecycleBusyMessage = "Service lifecycle is busy; no action was taken";
inline constexpr std::chrono::milliseconds kLifecycleLockWait{40'000};

// A held lock file; dropping it releases the lock.
using LifecycleLock = LockedFile;

// Locks `name` in the data directory (created when missing), retrying every 25 ms for up to
// `wait` while another handle holds it. Not re-entrant: a second acquisition by the holder
// waits the whole time and fails.
Result<LifecycleLock> acquire_lifecycle_lock(const Path& data_directory, std::wstring_view name,
                                             std::chrono::milliseconds wait = kLifecycleLockWait);

// --- Launch ready files ---

enum class LaunchedService { WebService, SharedHost };

inline constexpr std::wstring_view kServiceLaunchesFolder = L"service-launches";
inline constexpr std::string_view kLaunchReady = "ready\n";

// "web-{pid}-{nanos}.ready" for the Web service, "{pid}-{nanos}.ready" for the Shared Host.
std::wstring launch_ready_file_name(LaunchedService service, uint32_t pid, uint64_t unix_nanos);
// A fresh launch ready file path for this process in `service-launches` (created).
Result<Path> new_launch_ready_file(const Path& data_directory, LaunchedService service);

struct LaunchReadyOutcome {
  enum class State { NotYet, Ready, Failed };
  State state = State::NotYet;
  std::string failure;  // the file's text when Failed
};

// Not yet while the file is missing or not UTF-8 text; ready for exactly "ready\n"; any other
// text is the child's failure message.
LaunchReadyOutcome read_launch_ready_file(const Path& path);

// --- Supervisor ownership ---

// Each supervisor of a data directory holds its kind's supervisor lock for its whole life and
// names itself in the record beside it; the lock goes with its process, so one a killed process
// held never blocks a later one.
inline constexpr std::wstring_view kWebSupervisorLock = L"web-service-supervisor.lock";
inline constexpr std::wstring_view kWebSupervisorRecord = L"web-service-supervisor.json";
inline constexpr std::wstring_view kHostSupervisorLock = L"shared-host-supervisor.lock";
inline constexpr std::wstring_view kHostSupervisorRecord = L"shared-host-supervisor.json";

// What a supervisor that finds its lock held writes to its launch ready file before it ends.
inline constexpr std::string_view kSupervisedElsewhere = "another supervisor serves this data directory\n";

// A process known by its id and creation time.
struct ServiceProcess {
  uint32_t pid = 0;
  uint64_t started_at_micros = 0;
};

// This process's hold on the supervision of one service of a data directory.
class SupervisorClaim {
 public:
  SupervisorClaim(LockedFile lock, Path record) : lock_(std::move(lock)), record_(std::move(record)) {}
  SupervisorClaim(SupervisorClaim&& other) noexcept
      : lock_(std::move(other.lock_)), record_(std::move(other.record_)), named_(std::exchange(other.named_, {})) {}
  SupervisorClaim& operator=(SupervisorClaim&&) = delete;
  // The record goes while it still names this process; the lock with the handle.
  ~SupervisorClaim();

  // Names this process (`identity` is its own) in the supervisor record, an atomic replace.
  Result<void> publish(const ProcessIdentity& identity);

 private:
  LockedFile lock_;
  Path record_;
  std::optional<ServiceProcess> named_;
};

// What a started supervisor answered through its launch ready file.
enum class SupervisorAnswer { Serving, SupervisedElsewhere };
// Ready is serving and kSupervisedElsewhere another supervisor's data directory; any other text
// is the failure it names; none while nothing is written yet.
std::optional<Result<SupervisorAnswer>> supervisor_answer(const LaunchReadyOutcome& outcome);

// Takes the supervisor lock of `service` in the (existing) data directory without waiting;
// none while another process holds it. Touches no other file.
Result<std::optional<SupervisorClaim>> claim_supervision(const Path& data_directory, LaunchedService service);

// The supervisor of `service` that holds the lock now, when one does: `named` once it has named
// itself (the record names a process that runs with its start time), none before.
struct LiveSupervisor {
  std::optional<ServiceProcess> named;
};
// A try of the lock tells; one taken is given back at once.
Result<std::optional<LiveSupervisor>> find_live_supervisor(const Path& data_directory, LaunchedService service);

// --- Service child environment ---

// The launcher's environment without its private variables, and every standard stream on the
// null device. Call it before setting the caller's own variables and pipes.
void strip_launcher_private_env(PreparedCommand& command);
// The same with the development-checkout question answered by the caller.
void strip_launcher_private_env(PreparedCommand& command, bool development_checkout);

// --- Waiting for a service process ---

// Waits, polling every 25 ms, until the watched process (else the force target) no longer runs
// with its recorded start time. Once 2 s have passed the force target, when given, is
// terminated by identity once. "Service shutdown timed out" after `timeout`.
Result<void> wait_for_service_exit(const std::optional<ServiceProcess>& force_target,
                                   const std::optional<ServiceProcess>& watched, std::chrono::milliseconds timeout);

// --- Shared helpers of the service commands ---

// The action, then "--node" with the Shared Host's Node.js, "--host-runtime" and "--data".
std::vector<std::string> host_command_args(const WebServiceConfig& config, std::string_view action);

// BRINKMOOR_DEV_WEB_UI when the launcher runs from a development checkout and the value is a
// non-empty absolute path; none otherwise.
std::optional<Path> dev_web_ui_enabled();
std::optional<Path> dev_web_ui_enabled(bool development_checkout);

// Deletes a file (or an empty folder) when present; a missing entry is success.
PlatformResult<void> remove_file_if_present(const Path& path);

}  // namespace brinkmoor::launcher
