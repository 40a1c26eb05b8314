/*
 * Starts the Shared Host's runtime process, supervises it to its end and keeps the record by which
 * other launcher commands find it. serve_shared_host takes the supervisor lock, spawns the runtime
 * and hands it to HostSupervisor, which polls the child and passes its answer to the waiting
 * starter. While the runtime runs, the record is published before "ready" is passed on; it is
 * cleared after the child's tree has ended. Liveness look-ups compare both its pid and its start
 * time with the running process.
 */
#include "launcher/shared_host.h"

#include <windows.h>

#include <chrono>

#include "launcher/commands.h"
#include "launcher/desktop_attachment.h"
#include "launcher/install_layout.h"
#include "launcher/service_lifecycle.h"
#include "launcher/update_handoff.h"
#include "platform/independent_processes.h"
#include "platform/installation.h"
#include "platform/process_identity.h"
#include "platform/process_supervision.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "platform/windows_proxy.h"
#include "product_version.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;

// Far above any real record (two paths and a short text): in effect the whole file.
constexpr uint64_t kWholeFile = 1u << 20;

constexpr auto kSupervisionStep = 100ms;
constexpr auto kTreeExitWait = 2s;

std::optional<HostReadyOwner> read_record(const Path& data_directory) {
  auto record = read_host_ready_file(data_directory);
  if (!record) return std::nullopt;
  return std::move(*record);
}

Result<std::string> strict_text(const Path& path) {
  auto text = narrow_strict(path.native());
  if (!text) return std::unexpected(Error("path contains invalid UTF-8 characters"));
  return std::move(*text);
}

// The atomic write matters to a starter that polls the file: a partial "ready\n", say "rea", would
// be read as a failure message.
Result<void> write_launch_ready(const Path& ready_file, std::string_view text) {
  if (auto written = write_file_atomic(ready_file, text); !written) return std::unexpected(Error(written.error()));
  return {};
}

// The supervision of one Host Runtime child, from its start to the end of its tree.
class HostSupervisor {
 public:
  HostSupervisor(const HostServiceConfig& config, SupervisedChild child, Path runtime_ready_file)
      : config_(config), child_(std::move(child)), runtime_ready_file_(std::move(runtime_ready_file)) {}

  Result<void> run() {
    // With no deadline, the loop ends when a pass returns true or an error. Both ways run the same
    // clean-up, the tree before the record, so the record is not cleared while processes of the
    // tree still run; an error is returned only afterwards.
    auto supervised = poll_until_or_error(kSupervisionStep, Clock::time_point::max(), [&] { return pass(); });
    (void)remove_file_if_present(runtime_ready_file_);
    take_tree_down();
    clear_host_ready_record(config_.data, supervised_child_pid(child_));
    if (!supervised) return std::unexpected(std::move(supervised.error()));
    return {};
  }

 private:
  // One look at the child; true ends the supervision.
  Result<bool> pass() {
    auto exited = try_wait_supervised_child(child_);
    if (!exited) return std::unexpected(Error(PlatformError::io(exited.error())));
    if (exited->has_value()) {
      if (reported_) return true;
      // A runtime may write its answer and exit between two looks, so the file is read once more;
      // otherwise the starter would miss the failure text. With nothing written, nothing is
      // forwarded.
      const LaunchReadyOutcome last = read_launch_ready_file(runtime_ready_file_);
      if (last.state == LaunchReadyOutcome::State::NotYet) return true;
      auto written = write_launch_ready(*config_.ready_file, runtime_text(last));
      if (!written) return std::unexpected(written.error());
      return true;
    }
    if (!reported_) {
      if (auto reported = take_report(); !reported) return std::unexpected(reported.error());
    }
    if (auto owned = ensure_tree_ownership(child_); !owned) return std::unexpected(Error(owned.error()));
    if (reported_) {
      // Tried on each pass once the runtime has answered. A failure is printed and the next pass
      // tries again, whereas the errors above end the supervision.
      auto handed = hand_off_pending_update(handed_off_, config_.data);
      if (!handed) {
        handoff_errors_.print("brinkmoor update handoff: " + handed.error().message() + "\n");
      } else {
        handoff_errors_.clear();
      }
    }
    return false;
  }

  // Callers rule out NotYet first, for which this would give an empty text.
  static std::string runtime_text(const LaunchReadyOutcome& outcome) {
    return outcome.state == LaunchReadyOutcome::State::Ready ? std::string(kLaunchReady) : outcome.failure;
  }

  // Forwards what the running Host Runtime wrote into its ready file, publishing the record
  // first when it is ready.
  Result<void> take_report() {
    const LaunchReadyOutcome outcome = read_launch_ready_file(runtime_ready_file_);
    if (outcome.state == LaunchReadyOutcome::State::NotYet) return {};
    if (outcome.state == LaunchReadyOutcome::State::Ready) {
      // Published first, so a starter that sees "ready" finds the record already in place.
      if (auto published = publish_host_ready_record(config_.data, supervised_child_pid(child_), config_.host_runtime);
          !published) {
        return published;
      }
    }
    if (auto written = write_launch_ready(*config_.ready_file, runtime_text(outcome)); !written) return written;
    (void)remove_file_if_present(runtime_ready_file_);
    // Set for a failure text as well, so the answer is forwarded once and later passes stop
    // reading the file.
    reported_ = true;
    return {};
  }

  // Ends the whole tree, however many attempts it takes.
  void take_tree_down() {
    (void)terminate_supervised_tree(child_);
    // Each round waits with a 2 s limit, terminates the tree again if it is still there, and polls
    // anew after 100 ms. Giving up early would let run clear the record of a Host that still has
    // processes.
    poll_until(kSupervisionStep, Clock::time_point::max(), [&] {
      if (wait_supervised_tree_exit(child_, kTreeExitWait)) return true;
      (void)terminate_supervised_tree(child_);
      return false;
    });
  }

  // A reference, so the configuration must outlive the supervisor. Its `ready_file` must be set,
  // because the methods dereference it; serve_shared_host sees to both.
  const HostServiceConfig& config_;
  SupervisedChild child_;
  Path runtime_ready_file_;
  bool reported_ = false;
  std::optional<Path> handed_off_;
  RepeatedErrorLine handoff_errors_;
};

}  // namespace

std::string serialize_host_ready_record(const HostReadyOwner& record) { return json::write_compact(record); }

std::expected<HostReadyOwner, std::string> parse_host_ready_record(std::string_view text) {
  return json::read<HostReadyOwner>(text);
}

Result<HostReadyOwner> read_host_ready_file(const Path& data_directory) {
  auto bytes = read_bounded_file(data_directory / kHostReadyRecordFile, {.max_bytes = kWholeFile});
  if (!bytes) return std::unexpected(Error(bytes.error().error));
  auto record = parse_host_ready_record(*bytes);
  if (!record) return std::unexpected(Error("invalid shared-host-ready.json: " + record.error()));
  return std::move(*record);
}

// Windows reuses pids, so a record left with pid 4120 by an ended Host may now name an unrelated
// process. The start time tells the two apart.
std::optional<ProcessStamp> live_host_ready_owner(const Path& data_directory) {
  auto record = read_record(data_directory);
  if (!record) return std::nullopt;
  return match_process_stamp(record->pid, record->started_at_micros);
}

std::optional<HostReadyRuntime> read_host_ready_record(const Path& data_directory) {
  if (!live_host_ready_owner(data_directory)) return std::nullopt;
  auto record = read_record(data_directory);
  if (!record) return std::nullopt;
  return HostReadyRuntime{Path(widen(record->runtime)), std::move(record->version)};
}

void clear_host_ready_record(const Path& data_directory, uint32_t pid) {
  auto record = read_record(data_directory);
  // The pid is compared so that a record published for another Host process stays.
  if (record && record->pid == pid) (void)remove_file_if_present(data_directory / kHostReadyRecordFile);
}

Result<void> publish_host_ready_record(const Path& data_directory, uint32_t pid, const Path& host_runtime) {
  auto identity = capture_process_identity(pid);
  if (!identity) return std::unexpected(Error(identity.error()));
  auto executable = strict_text(identity->executable);
  if (!executable) return std::unexpected(executable.error());
  auto runtime = strict_text(host_runtime);
  if (!runtime) return std::unexpected(runtime.error());
  const HostReadyOwner record{.pid = pid,
                              .started_at_micros = identity->started_at_micros,
                              .executable = std::move(*executable),
                              .runtime = std::move(*runtime),
                              .version = std::string(product_version)};
  // This process's pid keeps two launchers from sharing a temporary file: pid 4120 writes
  // shared-host-ready-4120.tmp, in the same folder as the record.
  const Path temp = data_directory / (L"shared-host-ready-" + std::to_wstring(::GetCurrentProcessId()) + L".tmp");
  if (auto written = write_through_new_file(temp, data_directory / kHostReadyRecordFile,
                                            serialize_host_ready_record(record));
      !written) {
    return std::unexpected(Error(written.error()));
  }
  return {};
}

// "4120-99.ready" gives "4120-99.node" in the same folder. The runtime answers there and not in
// the launch file, so the supervisor can publish the record before the starter sees "ready".
Path host_runtime_ready_file(const Path& launch_ready_file) {
  Path path = launch_ready_file;
  path.replace_extension(L"node");
  return path;
}

Result<PreparedCommand> shared_host_command(const HostServiceConfig& config, const Path& runtime_ready_file) {
  auto launcher = current_executable_path();
  if (!launcher) return std::unexpected(Error(launcher.error()));
  auto descriptor = runtime_descriptor_path();
  if (!descriptor) return std::unexpected(descriptor.error());
  auto layout = current_install_layout();
  if (!layout) return std::unexpected(Error(std::move(layout.error())));

  PreparedCommand command(config.node);
  command.arg(L"--disable-warning=UNDICI-EHPA")
      .arg(L"--use-system-ca")
      .arg(simplify_verbatim_path(config.host_runtime.native()))
      .arg(L"--brinkmoor-shared-host")
      .arg(L"--data")
      .arg(config.data.native())
      .arg(L"--ready-file")
      .arg(runtime_ready_file.native());
  for (const std::string& word : config.passthrough) command.arg(widen(word));

  // Must precede the assignments below, since it removes launcher variables and could take away
  // those set for the child.
  strip_launcher_private_env(command);
  command.env.set(L"BRINKMOOR_DATA_DIR", config.data.native());
  command.env.set(L"BRINKMOOR_HOST_RUNTIME_PATH", config.host_runtime.native());
  command.env.set(L"BRINKMOOR_CLI_NODE_PATH", config.node.native());
  command.env.set(L"BRINKMOOR_HOST_NODE_PATH", config.node.native());
  command.env.set(L"BRINKMOOR_LAUNCHER_EXECUTABLE", launcher->native());
  command.env.set(L"BRINKMOOR_LAUNCHER_PID", std::to_wstring(::GetCurrentProcessId()));
  command.env.set(L"BRINKMOOR_RUNTIME_DESCRIPTOR_PATH", descriptor->native());
  command.env.set(L"BRINKMOOR_UPDATE_SERVICE", L"1");
  for (const auto& [name, value] : system_proxy_environment()) command.env.set(name, value);
  if (layout->desktop_shell) command.env.set(L"BRINKMOOR_DESKTOP_SHELL_PATH", layout->desktop_shell->native());
  clear_desktop_managed_marker(command);
  command.working_directory = config.data;
  command.creation_flags = CREATE_NO_WINDOW;
  return command;
}

Result<void> serve_shared_host(const HostServiceConfig& config) {
  if (!config.ready_file) return std::unexpected(Error("Internal Host startup requires --ready-file"));
  if (auto made = create_folders(config.data); !made) return std::unexpected(Error(made.error()));
  auto claim = claim_supervision(config.data, LaunchedService::SharedHost);
  if (!claim) return std::unexpected(claim.error());
  // A held lock is an answer, not an error: the starter learns of it through its file and this
  // call succeeds.
  if (!*claim) return write_launch_ready(*config.ready_file, kSupervisedElsewhere);
  // Even with the lock free, a Host that outlived its supervisor may still run; it is reported as
  // ready and no second one is started.
  if (live_host_ready_owner(config.data)) return write_launch_ready(*config.ready_file, kLaunchReady);

  // A copy, because the argument list may grow and the caller's is const. An explicit
  // `--stock-vexal` is kept, and without a discovered installation none is added.
  HostServiceConfig effective = config;
  if (std::ranges::find(effective.passthrough, "--stock-vexal") == effective.passthrough.end()) {
    if (auto installation = discover_installation()) {
      effective.passthrough.emplace_back("--stock-vexal");
      effective.passthrough.push_back(narrow(installation->executable_vexal_cli.native()));
    }
  }

  auto registration = register_independent_process();
  if (!registration) return std::unexpected(Error(registration.error()));
  auto identity = capture_process_identity(::GetCurrentProcessId());
  if (!identity) return std::unexpected(Error(identity.error()));
  // Done before the child exists, so a look-up during the runtime's start can already tell who
  // supervises it.
  if (auto named = (*claim)->publish(*identity); !named) return named;
  const Path runtime_ready_file = host_runtime_ready_file(*config.ready_file);
  auto command = shared_host_command(effective, runtime_ready_file);
  if (!command) return std::unexpected(command.error());
  auto child = spawn_supervised(*command);
  if (!child) return std::unexpected(Error(child.error()));
  if (auto finished = finish_service_spawn(*child); !finished) return std::unexpected(Error(finished.error()));

  // run returns after taking the tree down and clearing its record. `claim` is destroyed after
  // that, so the supervisor lock is freed only then and a later supervisor does not meet this
  // Host's processes.
  HostSupervisor supervisor(effective, std::move(*child), runtime_ready_file);
  return supervisor.run();
}

}  // namespace brinkmoor::launcher
