/*
 * Starts, finds and stops the detached desktop shell, with a small record file in the data
 * directory as the link to it between calls. The process id in that record counts only together
 * with the start time, so an id reused by another process is not taken for the shell. Starting
 * goes through one spawn step, which the waiting variant follows by polling until the record names
 * its own child. Stopping ends the process first and clears the record afterwards.
 */
#include "launcher/desktop_shell_control.h"

#include <windows.h>

#include "launcher/launch_driver.h"
#include "platform/process_identity.h"
#include "platform/process_supervision.h"
#include "platform/state_files.h"
#include "platform/wait.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;

// The shell's record is a few hundred bytes; anything larger is not one.
constexpr uint64_t kShellRecordReadLimit = 1u << 20;

Path ready_record_path(const Path& data_dir) { return data_dir / kShellReadyFileName; }

// The record's bytes; none when there is no record. A file over the bound holds no record: it
// is stale like one that does not parse.
Result<std::optional<RecordText>> read_record_bytes(const Path& data_dir) {
  auto bytes = read_record_file(ready_record_path(data_dir), {.max_bytes = kShellRecordReadLimit});
  if (!bytes) return std::unexpected(Error(bytes.error()));
  return std::move(*bytes);
}

// An empty RecordText means the file is there but holds no usable text, so it gives no live shell,
// just like a record that does not parse.
std::optional<LiveShell> live_shell_in(const RecordText& bytes) {
  if (!bytes) return std::nullopt;
  return launcher::read_shell_record(*bytes);
}

// Whether no process holds `pid` with that start time any more.
bool stamped_process_gone(uint32_t pid, uint64_t started_at_micros) {
  auto stamp = live_process_stamp(pid);
  // A failed query counts as still running, so a stop may time out but does not report an exit it
  // could not see. A different start time means the id now belongs to another process.
  if (!stamp) return false;
  return !*stamp || (*stamp)->started_at_micros != started_at_micros;
}

}  // namespace

Result<StartedProcess> spawn_desktop_shell(const Path& shell, const Path& data_dir, ShellStartMode mode) {
  PreparedCommand command(shell);
  if (mode == ShellStartMode::Onboarding) command.arg(L"--onboarding");
  if (mode == ShellStartMode::Tray) command.arg(L"--tray");
  auto own = current_executable_path();
  if (!own) return std::unexpected(Error(own.error()));
  auto launcher = canonicalize(*own);
  if (!launcher) return std::unexpected(Error(launcher.error()));
  command.env.set(L"BRINKMOOR_LAUNCHER_EXECUTABLE", launcher->native());
  command.env.set(L"BRINKMOOR_DATA_DIR", data_dir.native());
  command.std_in = command.std_out = command.std_err = Stdio::null();
  if (auto detached = configure_detached_spawn(command); !detached) return std::unexpected(Error(detached.error()));
  auto started = start_process(command);
  if (!started) return std::unexpected(Error(started.error()));
  return std::move(*started);
}

// Success means only that the process was created; the shell may not have published its record
// yet.
Result<void> start_desktop_shell(const Path& shell, const Path& data_dir, ShellStartMode mode) {
  auto started = spawn_desktop_shell(shell, data_dir, mode);
  if (!started) return std::unexpected(started.error());
  return {};
}

std::optional<LiveShell> read_shell_record(std::string_view bytes) {
  auto record = json::read<ShellRecord>(bytes);
  if (!record || !match_process_stamp(record->pid, record->started_at_micros)) return std::nullopt;
  return LiveShell{record->pid, record->started_at_micros, std::move(record->executable)};
}

Result<bool> desktop_shell_running(const Path& data_dir) {
  auto bytes = read_record_bytes(data_dir);
  if (!bytes) return std::unexpected(bytes.error());
  return *bytes && live_shell_in(**bytes).has_value();
}

Result<void> ensure_desktop_shell_tray(const Path& shell, const Path& data_dir) {
  // An error while reading the record is handled like no running shell, so a start is still tried.
  if (auto running = desktop_shell_running(data_dir); running && *running) return {};
  return start_desktop_shell(shell, data_dir, ShellStartMode::Tray);
}

Result<void> start_desktop_shell_and_wait(const Path& shell, const Path& data_dir) {
  return start_desktop_shell_and_wait(shell, data_dir, kShellReadyLimit);
}

Result<void> start_desktop_shell_and_wait(const Path& shell, const Path& data_dir, std::chrono::milliseconds limit) {
  auto child = spawn_desktop_shell(shell, data_dir, ShellStartMode::None);
  if (!child) return std::unexpected(child.error());
  auto ready = poll_until_or_error(100ms, Clock::now() + limit, [&]() -> Result<bool> {
    // The exit is tested before the record, so a shell that dies early is reported with its exit
    // status at the next poll and not after the full limit.
    auto exited = try_exit_code(child->process.get());
    if (!exited) return std::unexpected(Error(exited.error()));
    if (*exited) return std::unexpected(Error("Desktop shell exited before it was ready with " + exit_status_text(**exited)));
    auto bytes = read_record_bytes(data_dir);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return false;
    const auto live = live_shell_in(**bytes);
    // The id must be the child's own: a live record from another shell does not make this start
    // ready.
    return live && live->pid == child->pid;
  });
  if (!ready) return std::unexpected(ready.error());
  if (*ready == PollOutcome::Done) return {};
  // Waits only after a successful terminate, because this wait is given no limit and a process
  // that was not ended could hold it up.
  if (ProcessSystemCalls::current().terminate(child->process.get(), 1)) (void)wait_exit_code(child->process.get());
  return std::unexpected(Error("Desktop shell did not publish its ready record"));
}

Result<bool> stop_desktop_shell(const Path& data_dir) {
  auto before = read_record_bytes(data_dir);
  if (!before) return std::unexpected(before.error());
  if (!*before) return false;

  bool stopped = false;
  // A stale record skips this block, can still be removed below, and leaves the result false.
  if (const auto live = live_shell_in(**before)) {
    if (auto ended = terminate_stamped_process(live->started_at_micros, live->pid); !ended) {
      return std::unexpected(Error(ended.error()));
    }
    const auto gone = poll_until(25ms, Clock::now() + kShellStopLimit,
                                 [&] { return stamped_process_gone(live->pid, live->started_at_micros); });
    if (gone == PollOutcome::TimedOut) return std::unexpected(Error("Desktop shell shutdown timed out"));
    stopped = true;
  }

  auto after = read_record_bytes(data_dir);
  if (!after) return std::unexpected(after.error());
  // Deletes only a record that is unchanged since the first read; one published by a new shell in
  // the meantime stays.
  if (*after && **after == **before) {
    const Path record = ready_record_path(data_dir);
    if (!::DeleteFileW(record.c_str())) {
      const auto error = PlatformError::last_error();
      // A file already gone is the wanted result, so only other failures are errors.
      if (!(error.source() && error.source()->kind() == IoErrorKind::NotFound)) return std::unexpected(Error(error));
    }
  }
  return stopped;
}

}  // namespace brinkmoor::launcher
