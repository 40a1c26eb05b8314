/*
 * Starts the launcher's `app` command detached and waits until a desktop shell has published a
 * ready record that counts as new. A record is accepted only when a live process matches its pid,
 * start time and executable, and that executable is one of this installation's shells. Success
 * needs the record: the launcher's clean exit alone is not enough, while a non-zero exit ends the
 * wait with an error that includes a summary of the child log.
 */
#include "updater/shell_relaunch.h"

#include <windows.h>

#include "platform/process_identity.h"
#include "platform/process_supervision.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "updater/child_output.h"

namespace brinkmoor::updater {
namespace {

using namespace std::chrono_literals;

// Read once, when the wait begins, so an override must be in place by then.
std::chrono::milliseconds relaunch_limit = 46s;

bool is_shell_of(const Installation& installation, const Path& executable) {
  const Path root = installation_root(installation);
  for (const Path& candidate : {root / L"libexec" / L"brinkmoor-shell.exe", root / L"bin" / L"brinkmoor-shell.exe",
                                root / L"libexec/Brinkmoor.app/Contents/MacOS/Brinkmoor",
                                root / L"../Helpers/Brinkmoor.app/Contents/MacOS/Brinkmoor"}) {
    if (paths_match(executable, candidate)) return true;
  }
  return false;
}

}  // namespace

RelaunchDeadlineOverride::RelaunchDeadlineOverride(std::chrono::milliseconds limit)
    : previous_(std::exchange(relaunch_limit, limit)) {}
RelaunchDeadlineOverride::~RelaunchDeadlineOverride() { relaunch_limit = previous_; }

Result<std::optional<ShellOwner>> read_shell_owner(const UpdateRequest& request) {
  if (!request.data_directory) return std::optional<ShellOwner>();
  auto record = read_bounded_descriptor<ShellOwner>(*request.data_directory / L"desktop-shell-ready.json");
  if (!record || !*record) return record;
  const ShellOwner& owner = **record;
  auto identity = capture_process_identity(owner.pid);
  // Process ids are reused, so the start time must match too. A stale or foreign record counts as
  // no record, which keeps the relaunch polling instead of failing.
  if (!identity || identity->started_at_micros != owner.started_at_micros ||
      !paths_match(identity->executable, owner.executable) || !is_shell_of(request.installation, owner.executable)) {
    return std::optional<ShellOwner>();
  }
  return record;
}

Result<void> relaunch_desktop_shell(const UpdateRequest& request, const std::optional<std::string>& expected_version,
                                    const std::optional<PreviousShell>& previous, bool recovery) {
  const Path launcher = launcher_command_for_installation(request.installation);
  PreparedCommand command(launcher);
  command.arg(L"app");
  if (!recovery) command.arg(L"--update-recovery");
  npm_relaunch_environment(command, request);
  if (auto detached = configure_detached_spawn(command); !detached) return std::unexpected(Error(detached.error()));
  auto log = attach_child_log(command, request.status_path, L"desktop-shell-restart.log", recovery);
  if (!log) return std::unexpected(log.error());
  auto started = start_process(command);
  if (!started) {
    return std::unexpected(Error("Could not start Desktop Shell launcher " + narrow(launcher.native()) + ": " +
                                 started.error().to_string() + summarize_child_log(log->path, false)));
  }
  log->handle.reset();
  const UniqueHandle child = std::move(started->process);

  std::optional<Error> failure;
  // Gives three answers: none after a failure, which it stores; true once the launcher has exited
  // with code 0; false while it still runs.
  const auto exited = [&]() -> std::optional<bool> {
    auto code = try_exit_code(child.get());
    if (!code) {
      failure = Error(code.error());
      return std::nullopt;
    }
    if (*code && **code != 0) {
      failure = Error("Desktop Shell restart exited with " + format_exit_status(**code) +
                      summarize_child_log(log->path, false));
      return std::nullopt;
    }
    return code->has_value();
  };
  // True ends the poll for success and failure alike, so `failure` has to be looked at before the
  // outcome.
  const auto ready = [&]() -> bool {
    if (!exited()) return true;
    auto record = read_shell_owner(request);
    if (!record) {
      failure = record.error();
      return true;
    }
    if (!*record) return false;
    bool app_exited = false;
    if (recovery) {
      auto now = exited();
      if (!now) return true;
      app_exited = *now;
    }
    const ShellOwner& owner = **record;
    // The unchanged record of the previous shell, say pid 40 with the same start time, does not
    // count as new. In recovery it does once the launcher has exited with code 0, a state that is
    // sampled after the record was read.
    const bool is_new = !previous || owner.pid != previous->pid ||
                        owner.started_at_micros != previous->started_at_micros || (recovery && app_exited);
    return is_new && (!expected_version || owner.version == *expected_version);
  };
  const auto outcome = poll_until(100ms, Clock::now() + relaunch_limit, ready);
  if (failure) return std::unexpected(*failure);
  if (outcome == PollOutcome::Done) return {};
  return std::unexpected(
      Error("Desktop Shell did not publish a new ready record for the expected installation and version" +
            summarize_child_log(log->path, false)));
}

}  // namespace brinkmoor::updater
