/*
 * Runs the `host` actions that serve, start, stop and restart the Shared Host of one data
 * directory. Options are parsed into a HostServiceConfig first; `serve` then runs directly, while
 * the other actions take the lifecycle lock and hold it until they finish. Starting launches this
 * same executable as a detached `host serve` and waits for its answer in a launch ready file.
 * Stopping asks the Host Runtime to shut down and then waits until no supervisor is left. A
 * restart is a stop followed by a start, so both rely on the lock taken by run_host_command.
 */
#include "launcher/host_command.h"

#include <windows.h>

#include <array>
#include <chrono>
#include <utility>

#include "launcher/commands.h"
#include "launcher/launch_driver.h"
#include "launcher/service_lifecycle.h"
#include "launcher/update_state.h"
#include "platform/environment.h"
#include "platform/process_identity.h"
#include "platform/process_supervision.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadinessPoll = 25ms;
// Applies to each wait separately: a start may spend it once on a supervisor already running and
// again on the child it launches.
constexpr auto kReadinessLimit = 40s;
constexpr auto kStopLimit = 10s;
constexpr std::string_view kReadinessTimedOut = "Shared Host readiness timed out; startup outcome is unknown";

Error fail(std::string_view message) { return Error(std::string(message)); }

Result<void> restart_shared_host(std::span<const std::string> rest, const HostServiceConfig& config) {
  // Checked before the stop, so that an installing update leaves the running host untouched.
  // spawn_shared_host_service checks again before it launches.
  if (auto guarded = ensure_no_update_installing(config.data); !guarded) return guarded;
  if (auto stopped = stop_shared_host(config); !stopped) return stopped;
  if (auto started = spawn_shared_host_service(rest, config); !started) return started;
  auto record = read_host_ready_file(config.data);
  if (!record) return std::unexpected(record.error());
  // A successful start may also mean that another supervisor is serving, possibly with another
  // runtime. The record is therefore compared with the requested runtime, and its owner must be
  // alive.
  if (Path(widen(record->runtime)) == config.host_runtime && live_host_ready_owner(config.data)) return {};
  return std::unexpected(fail("Shared Host restart did not activate the requested runtime"));
}

Result<void> restart_existing_shared_host(std::span<const std::string> rest, const HostServiceConfig& config) {
  const auto live = read_host_ready_record(config.data);
  // Without a live record there is nothing to restart, which counts as success and starts nothing.
  if (!live) return {};
  if (live->runtime != config.host_runtime) {
    return std::unexpected(
        fail("The Shared Host belongs to another brinkmoor installation; restart it from that installation"));
  }
  return restart_shared_host(rest, config);
}

// Waits for the serving copy's answer in the launch ready file.
Result<SupervisorAnswer> await_launch_ready(const StartedProcess& child, const Path& ready_file) {
  // The outer optional is empty while there is no answer; the inner Result holds either the answer
  // or the reason for giving up.
  std::optional<Result<SupervisorAnswer>> outcome;
  const auto start = Clock::now();
  // The poll has no deadline of its own, because the predicate checks the limit after looking for
  // an answer and an exit. Without a poll error it ends only once `outcome` is set, which the
  // dereference at the end relies on.
  auto polled = poll_until_or_error(kReadinessPoll, Clock::time_point::max(), [&]() -> Result<bool> {
    if ((outcome = supervisor_answer(read_launch_ready_file(ready_file)))) return true;
    auto exited = try_exit_code(child.process.get());
    if (!exited) return std::unexpected(Error(exited.error()));
    if (*exited) {
      // The child may have written its answer between the first read and its exit, so the file is
      // read once more before the exit counts as a failure.
      outcome = supervisor_answer(read_launch_ready_file(ready_file));
      if (!outcome) {
        outcome = std::unexpected(fail("Shared Host supervisor exited before readiness: " + exit_status_text(**exited)));
      }
      return true;
    }
    if (Clock::now() - start > kReadinessLimit) {
      outcome = std::unexpected(fail(kReadinessTimedOut));
      return true;
    }
    return false;
  });
  if (!polled) return std::unexpected(std::move(polled.error()));
  return std::move(*outcome);
}

// Waits while a supervisor holds the data directory without a live record (its Host Runtime is
// not ready yet): true once a Shared Host serves, false once no supervisor runs.
Result<bool> await_running_supervisor(const Path& data_directory) {
  bool serving = false;
  auto waited = poll_until_or_error(kReadinessPoll, Clock::now() + kReadinessLimit, [&]() -> Result<bool> {
    // The assignment both records that a host serves and ends the poll.
    if (live_host_ready_owner(data_directory)) return serving = true;
    auto live = find_live_supervisor(data_directory, LaunchedService::SharedHost);
    if (!live) return std::unexpected(live.error());
    // Polling also stops when no supervisor is found; `serving` is then still false, which tells
    // the caller to start one.
    return !live->has_value();
  });
  if (!waited) return std::unexpected(waited.error());
  if (*waited == PollOutcome::TimedOut) return std::unexpected(fail(kReadinessTimedOut));
  return serving;
}

}  // namespace

std::expected<HostServiceConfig, std::string> parse_host_options(std::span<const std::string> words) {
  enum class Kind { Node, HostRuntime, Data, ReadyFile, Passthrough };
  constexpr std::array<std::pair<std::string_view, Kind>, 7> options = {{
      {"--node", Kind::Node},
      {"--host-runtime", Kind::HostRuntime},
      {"--data", Kind::Data},
      {"--ready-file", Kind::ReadyFile},
      {"--plugins", Kind::Passthrough},
      {"--vexal-home", Kind::Passthrough},
      {"--stock-vexal", Kind::Passthrough},
  }};
  std::optional<Path> node, host_runtime, data;
  HostServiceConfig config;
  // Words are taken in pairs of option and value. A repeated path option keeps its last value,
  // while passthrough pairs are all kept in order.
  for (size_t i = 0; i < words.size(); i += 2) {
    if (i + 1 >= words.size()) return std::unexpected("Host option requires a value");
    std::wstring value = widen(words[i + 1]);
    // Applies to passthrough values as well, and comes before the option lookup: an unknown option
    // with a relative value gets the path error.
    if (!is_absolute_windows_path(value)) return std::unexpected("Host paths must be absolute");
    const auto option = std::ranges::find_if(options, [&](const auto& o) { return o.first == words[i]; });
    if (option == options.end()) return std::unexpected("Unknown Host option");
    switch (option->second) {
      case Kind::Node: node = Path(std::move(value)); break;
      case Kind::HostRuntime: host_runtime = Path(std::move(value)); break;
      case Kind::Data: data = Path(std::move(value)); break;
      case Kind::ReadyFile: config.ready_file = Path(std::move(value)); break;
      case Kind::Passthrough:
        config.passthrough.push_back(words[i]);
        config.passthrough.push_back(words[i + 1]);
        break;
    }
  }
  if (!node) return std::unexpected("--node is required");
  if (!host_runtime) return std::unexpected("--host-runtime is required");
  if (!data) return std::unexpected("--data is required");
  if (!is_existing_file(*node) || !is_existing_file(*host_runtime)) {
    return std::unexpected("Host runtime or Node executable is missing");
  }
  config.node = std::move(*node);
  config.host_runtime = std::move(*host_runtime);
  config.data = std::move(*data);
  return config;
}

Result<void> run_host_command(std::span<const std::string> args) {
  if (args.empty()) return std::unexpected(fail(kHostUsage));
  const std::string& action = args.front();
  const std::span<const std::string> rest = args.subspan(1);
  auto config = parse_host_options(rest);
  if (!config) return std::unexpected(fail(config.error()));
  // Leaves before the lock is taken, since the action that launched this `host serve` child holds
  // that lock while it waits for the child's answer.
  if (action == "serve") return serve_shared_host(*config);
  if (action != "ensure" && action != "stop" && action != "restart" && action != "restart-existing") {
    return std::unexpected(fail(kHostUsage));
  }
  auto lock = acquire_lifecycle_lock(config->data, kSharedHostLifecycleLock);
  if (!lock) return std::unexpected(lock.error());
  if (action == "ensure") return spawn_shared_host_service(rest, *config);
  if (action == "stop") return stop_shared_host(*config);
  if (action == "restart") return restart_shared_host(rest, *config);
  return restart_existing_shared_host(rest, *config);
}

// Succeeds as soon as a Shared Host serves, whichever runtime it uses. Each pass waits for a
// supervisor already present and launches one only if none is found; if the launched child reports
// that it is not the one serving, the loop returns to waiting.
Result<void> spawn_shared_host_service(std::span<const std::string> rest, const HostServiceConfig& config) {
  for (;;) {
    auto serving = await_running_supervisor(config.data);
    if (!serving) return std::unexpected(serving.error());
    if (*serving) return {};
    if (auto guarded = ensure_no_update_installing(config.data); !guarded) return guarded;
    auto ready_file = new_launch_ready_file(config.data, LaunchedService::SharedHost);
    if (!ready_file) return std::unexpected(ready_file.error());
    auto launcher = current_executable_path();
    if (!launcher) return std::unexpected(Error(launcher.error()));

    PreparedCommand command(*launcher);
    command.arg(L"host").arg(L"serve");
    for (const std::string& word : rest) command.arg(widen(word));
    // Appended after the caller's words, so that it overrides a `--ready-file` among them:
    // parse_host_options keeps the last value.
    command.arg(L"--ready-file").arg(ready_file->native());
    command.working_directory = config.data;
    strip_launcher_private_env(command);
    // Installation discovery in the supervisor reads it.
    if (auto root = get_env(L"BRINKMOOR_INSTALL_ROOT"); root && is_absolute_windows_path(*root)) {
      // Set after the private variables are stripped, so that the strip cannot take it away again.
      // A relative root is not passed on.
      command.env.set(L"BRINKMOOR_INSTALL_ROOT", *root);
    }
    if (auto detached = configure_detached_spawn(command); !detached) return std::unexpected(Error(detached.error()));
    auto child = start_process(command);
    if (!child) return std::unexpected(Error(child.error()));

    auto answer = await_launch_ready(*child, *ready_file);
    (void)remove_file_if_present(*ready_file);
    // The ready file is already gone at this point, on failure as well as on success, because each
    // launch gets a new one.
    if (!answer) return std::unexpected(answer.error());
    // Another supervisor took the data directory meanwhile: it is awaited as a running one.
    if (*answer == SupervisorAnswer::Serving) return {};
  }
}

Result<void> stop_shared_host(const HostServiceConfig& config) {
  // The host and its parent are identified before the stop command runs; afterwards they may have
  // exited and could no longer be looked up. The start times keep a reused pid from being taken
  // for them.
  const std::optional<ProcessStamp> host = live_host_ready_owner(config.data);
  std::optional<ServiceProcess> supervisor;
  if (host && host->parent_pid >= 2) {
    if (auto parent = capture_process_stamp(host->parent_pid)) {
      supervisor = ServiceProcess{parent->pid, parent->started_at_micros};
    }
  }

  PreparedCommand command(config.node);
  command.arg(simplify_verbatim_path(config.host_runtime.native()))
      .arg(L"--brinkmoor-shared-host")
      .arg(L"--data")
      .arg(config.data.native())
      .arg(L"--stop");
  strip_launcher_private_env(command);
  command.std_out = command.std_err = Stdio::inherit();
  command.creation_flags = 0;
  auto stopper = start_process(command);
  if (!stopper) return std::unexpected(Error(stopper.error()));
  auto code = wait_exit_code(stopper->process.get());
  if (!code) return std::unexpected(Error(code.error()));
  // A nonzero exit ends the stop here, before any process is waited for.
  if (*code != 0) return std::unexpected(fail("Shared Host shutdown was not confirmed"));

  std::optional<ServiceProcess> recorded;
  if (host) recorded = ServiceProcess{host->pid, host->started_at_micros};
  if (auto waited = wait_for_service_exit(recorded, supervisor, kStopLimit); !waited) return waited;

  // A supervisor whose Host Runtime is not recorded yet, or one that took the data directory
  // over meanwhile, is ended by identity (its job takes its Host Runtime along).
  const auto deadline = Clock::now() + kStopLimit;
  for (;;) {
    auto live = find_live_supervisor(config.data, LaunchedService::SharedHost);
    if (!live) return std::unexpected(live.error());
    if (!*live) return {};
    // After a named supervisor is gone the loop looks again, so one that appeared in between is
    // handled too. The deadline applies only to a supervisor whose identity is not known yet; a
    // named one gets the full kStopLimit.
    if (const auto& named = (*live)->named) {
      if (auto waited = wait_for_service_exit(named, named, kStopLimit); !waited) return waited;
    } else if (Clock::now() > deadline) {
      return std::unexpected(fail("Service shutdown timed out"));
    } else {
      ::Sleep(static_cast<DWORD>(kReadinessPoll.count()));
    }
  }
}

// Builds the same words a command line would carry, so callers inside the launcher go through the
// same parsing and locking.
Result<void> run_shared_host_action(const WebServiceConfig& config, std::string_view action) {
  const auto args = host_command_args(config, action);
  return run_host_command(args);
}

}  // namespace brinkmoor::launcher
