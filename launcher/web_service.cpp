#include "launcher/web_service.h"

#include <windows.h>

#include <string>

#include "launcher/launch_driver.h"
#include "launcher/service_lifecycle.h"
#include "launcher/host_command.h"
#include "launcher/update_state.h"
#include "launcher/web_ready_record.h"
#include "launcher/web_service_supervisor.h"
#include "platform/process_identity.h"
#include "platform/process_supervision.h"
#include "platform/state_files.h"
#include "platform/wait.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollStep = 25ms;

// The detached supervisor's command line.
Result<PreparedCommand> supervisor_command(const WebServiceConfig& config, const Path& ready_file) {
  auto self = current_executable_path();
  if (!self) return std::unexpected(Error(self.error()));
  PreparedCommand command(*self);
  strip_launcher_private_env(command);
  command.working_directory = config.data;
  command.arg(L"web-service").arg(L"serve");
  command.arg(L"--node").arg(config.node.native());
  command.arg(L"--host-node").arg(config.host_node.native());
  command.arg(L"--host-runtime").arg(config.host_runtime.native());
  command.arg(L"--data").arg(config.data.native());
  command.arg(L"--web-runtime").arg(config.web_runtime.native());
  command.arg(L"--ready-file").arg(ready_file.native());
  if (config.dev_web_ui) command.arg(L"--dev-web-ui").arg(config.dev_web_ui->native());
  if (auto detached = configure_detached_spawn(command); !detached) return std::unexpected(Error(detached.error()));
  return command;
}

// What the started supervisor reports through its launch ready file.
Result<SupervisorAnswer> await_supervisor(const StartedProcess& child, const Path& ready_file) {
  using State = LaunchReadyOutcome::State;
  std::optional<Result<SupervisorAnswer>> outcome;
  auto polled = poll_until_or_error(kPollStep, Clock::now() + kWebReadinessLimit, [&]() -> Result<bool> {
    LaunchReadyOutcome read = read_launch_ready_file(ready_file);
    if (read.state == State::Failed) {
      // The supervisor writes its failure on the way out.
      if (auto waited = wait_exit_code(child.process.get()); !waited) return std::unexpected(Error(waited.error()));
    }
    if ((outcome = supervisor_answer(read))) return true;
    auto exited = try_exit_code(child.process.get());
    if (!exited) return std::unexpected(Error(exited.error()));
    if (!*exited) return false;
    outcome = supervisor_answer(read_launch_ready_file(ready_file));
    if (!outcome) outcome = std::unexpected(Error("Web supervisor exited before readiness: " + exit_status_text(**exited)));
    return true;
  });
  if (!polled) return std::unexpected(polled.error());
  if (!outcome) return std::unexpected(Error("Web readiness timed out; startup outcome is unknown"));
  return *outcome;
}

enum class Found { Serving, NoneRuns };

// Waits for the supervisor that runs for the data directory, if one does, to serve: one between
// two servers or not yet recorded gets the time a server needs to come up, one asked to stop
// the time to end. None runs once no supervisor holds the data directory.
Result<Found> await_running_supervisor(const WebServiceConfig& config) {
  const Path stop_file = config.data / kWebServiceStopFile;
  Found found = Found::NoneRuns;
  auto waited = poll_until_or_error(kPollStep, Clock::now() + kWebReadinessLimit, [&]() -> Result<bool> {
    auto record = read_web_ready_record(config.data);
    if (!record) return std::unexpected(record.error());
    if (*record) {
      // One going away as asked is not reused: the later request wins.
      if (::GetFileAttributesW(stop_file.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
      auto serving = web_child_running(**record);
      if (!serving) return std::unexpected(serving.error());
      if (*serving) found = Found::Serving;
      return *serving;
    }
    auto live = find_live_supervisor(config.data, LaunchedService::WebService);
    if (!live) return std::unexpected(live.error());
    return !live->has_value();
  });
  if (!waited) return std::unexpected(waited.error());
  if (*waited == PollOutcome::TimedOut) return std::unexpected(Error("Web readiness timed out"));
  return found;
}

}  // namespace

Result<void> ensure_web_service(const WebServiceConfig& config, const std::optional<Path>& expected_runtime) {
  if (auto guarded = ensure_no_update_installing(config.data); !guarded) return guarded;
  if (auto host = run_shared_host_action(config, "ensure"); !host) return host;

  for (;;) {
    auto found = await_running_supervisor(config);
    if (!found) return std::unexpected(found.error());
    if (*found == Found::Serving) return {};

    if (auto reconciled = reconcile_web_ready_record(config.data, expected_runtime, config.node); !reconciled) {
      return std::unexpected(reconciled.error());
    }
    auto ready_file = new_launch_ready_file(config.data, LaunchedService::WebService);
    if (!ready_file) return std::unexpected(ready_file.error());
    auto command = supervisor_command(config, *ready_file);
    if (!command) return std::unexpected(command.error());
    auto child = start_process(*command);
    if (!child) return std::unexpected(Error(child.error()));

    auto answer = await_supervisor(*child, *ready_file);
    if (auto removed = remove_file_if_present(*ready_file); !removed) return std::unexpected(Error(removed.error()));
    if (!answer) return std::unexpected(answer.error());
    // Another supervisor took the data directory meanwhile: it is awaited as a running one.
    if (*answer == SupervisorAnswer::Serving) return {};
  }
}

Result<bool> stop_web_service(const WebServiceConfig& config, const std::optional<Path>& expected_runtime) {
  // Every supervisor that runs, recorded or not yet: one holds the lock at a time, and another
  // may take it once the first has gone.
  const auto deadline = Clock::now() + kWebShutdownLimit;
  bool stopped = false;
  for (;;) {
    auto record = read_web_ready_record(config.data);
    if (!record) return std::unexpected(record.error());
    std::optional<ServiceProcess> supervisor;
    if (*record) {
      supervisor = ServiceProcess{(*record)->pid, (*record)->started_at_micros};
    } else {
      auto live = find_live_supervisor(config.data, LaunchedService::WebService);
      if (!live) return std::unexpected(live.error());
      if (!*live) break;
      // Not named yet: it may still delete a stop request written now.
      if (!(*live)->named) {
        if (Clock::now() > deadline) return std::unexpected(Error("Web shutdown timed out"));
        ::Sleep(static_cast<DWORD>(kPollStep.count()));
        continue;
      }
      supervisor = (*live)->named;
    }
    if (auto written = write_file_atomic(config.data / kWebServiceStopFile, "stop\n"); !written) {
      return std::unexpected(Error(written.error()));
    }
    const auto ended = poll_until(kPollStep, deadline, [&] {
      return *record ? !web_supervisor_may_run(**record) : !match_process_stamp(supervisor->pid, supervisor->started_at_micros);
    });
    if (ended == PollOutcome::TimedOut) return std::unexpected(Error("Web shutdown timed out"));
    stopped = true;
  }
  auto reconciled = reconcile_web_ready_record(config.data, expected_runtime, config.node);
  if (!reconciled) return std::unexpected(reconciled.error());
  return stopped || *reconciled;
}

}  // namespace brinkmoor::launcher
