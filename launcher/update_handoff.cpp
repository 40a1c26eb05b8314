/*
 * Moves a prepared update from this launcher process to the updater program and records a failure
 * in the update's status file. hand_off_pending_update finds the update that names this process,
 * amends its request when a data directory is given, then starts the updater, passes it the lock
 * and polls the status until the updater has taken over. The order matters: the request is amended
 * before the updater is started with its path, and the lock can name the updater only once its pid
 * is known. The caller keeps the handed-off request path between calls, so a loop does not start
 * the same update twice.
 */
#include "launcher/update_handoff.h"

#include <windows.h>

#include <chrono>

#include "launcher/commands.h"
#include "launcher/desktop_attachment.h"
#include "launcher/desktop_shell_control.h"
#include "launcher/launch_driver.h"
#include "platform/handle.h"
#include "platform/json_record.h"
#include "platform/output.h"
#include "platform/prepared_command.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "platform/windows_proxy.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;

constexpr auto kPhasePoll = 20ms;
constexpr auto kPhaseLimit = 10s;
// The request and the status are small; this reads them whole.
constexpr uint64_t kWholeFile = 1u << 20;

Error fail(std::string message) { return Error(std::move(message)); }

// A missing file is an error here, unlike in read_update_status, because both callers rewrite a
// document that must already exist. The value stays untyped so that keys this launcher does not
// know survive the rewrite.
Result<json::Value> read_json_document(const Path& path) {
  auto bytes = read_bounded_file(path, {.max_bytes = kWholeFile});
  if (!bytes) return std::unexpected(Error(bytes.error().error));
  auto value = json::parse_strict(*bytes);
  if (!value) return std::unexpected(fail(std::move(value.error())));
  return std::move(*value);
}

Result<void> write_sorted_document(const Path& path, const json::Value& value) {
  if (auto written = write_file_atomic(path, json::dump_sorted_compact(value) + "\n"); !written) {
    return std::unexpected(Error(written.error()));
  }
  return {};
}

Result<Path> canonical_path_of(const Path& path) {
  auto resolved = canonicalize(path);
  if (!resolved) return std::unexpected(Error(resolved.error()));
  return std::move(*resolved);
}

// The first `limit` Unicode characters of UTF-8 text.
std::string first_characters(std::string_view text, size_t limit) {
  size_t count = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;  // a continuation byte
    // The cut falls on the first byte of a character, so a multi-byte character is kept whole or
    // dropped whole. With the bytes 61 C3 A9 and a limit of 1, the count reaches 1 at 61 and C3
    // ends the text after one byte; with a limit of 2 all three bytes are returned.
    if (count == limit) return std::string(text.substr(0, at));
    ++count;
  }
  return std::string(text);
}

Result<uint64_t> unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge number in the unsigned cast below.
  if (since_epoch.count() < 0) return std::unexpected(fail("system time is before the Unix epoch"));
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// The updater's standard output and error: `updater.log` opened for appending, else none.
UniqueHandle open_updater_log(const Path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA puts each write at the current end of the file, so
  // output of earlier runs is kept. The share modes let others read the log while the updater
  // holds it.
  return UniqueHandle(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Replaces the lock with one that names the updater, through `.active-update-v1.lock.<pid>.tmp`.
Result<void> transfer_update_lock(const Path& lock_path, uint32_t updater_pid, const Path& status_path) {
  const Path folder = lock_path.parent_path();
  if (folder.empty() || folder == lock_path) return std::unexpected(fail("active update lock has no parent directory"));
  // The lock is JSON text, so a status path that has no UTF-8 form is refused before any file is
  // created.
  if (!narrow_strict(status_path.native())) return std::unexpected(fail("path contains invalid UTF-8 characters"));
  // The pid is this launcher's, not the updater's, which keeps two launchers from writing the same
  // temporary file. Process 4120 uses `.active-update-v1.lock.4120.tmp`, in the folder of the lock
  // it replaces.
  const Path temp = folder / (L"." + lock_path.filename().native() + L"." + std::to_wstring(::GetCurrentProcessId()) +
                              L".tmp");
  auto written = write_through_new_file(temp, lock_path, serialize_active_update_lock({updater_pid, status_path}));
  if (!written) {
    ::DeleteFileW(temp.c_str());
    return std::unexpected(Error(written.error()));
  }
  return {};
}

// Waits until the updater reports that it waits for this launcher.
Result<void> await_updater(const StartedProcess& updater, const Path& status_path, bool accept_later) {
  // A status file that does not exist yet counts as not reached, so polling goes on; an unreadable
  // or malformed one ends the wait with its error.
  const auto reached = [&]() -> Result<bool> {
    auto status = read_update_status(status_path);
    if (!status) return std::unexpected(status.error());
    return check_updater_phase(*status, accept_later);
  };
  const auto start = Clock::now();
  // The poll gets no deadline of its own because the pass checks kPhaseLimit itself and returns a
  // specific error. That is why only the error of `outcome` is looked at afterwards.
  auto outcome = poll_until_or_error(kPhasePoll, Clock::time_point::max(), [&]() -> Result<bool> {
    auto now_reached = reached();
    if (!now_reached || *now_reached) return now_reached;
    auto exited = try_exit_code(updater.process.get());
    if (!exited) return std::unexpected(Error(exited.error()));
    if (*exited) {
      // The updater may have written its phase and ended between the first status read and the
      // exit check. Reading once more after the exit is known keeps that last report from being
      // lost.
      auto finally_reached = reached();
      if (!finally_reached || *finally_reached) return finally_reached;
      return std::unexpected(
          fail("background Updater exited before waiting for Launcher exit: " + exit_status_text(**exited)));
    }
    // The limit is tested last, so a phase or an exit seen in the final pass still decides the
    // result.
    if (Clock::now() - start >= kPhaseLimit) {
      return std::unexpected(fail("background Updater did not reach waiting-for-exit before the startup timeout"));
    }
    return false;
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return {};
}

// Starts the updater, hands it the lock and waits for it. A started updater that does not take
// the update over is ended.
Result<void> start_updater(const ActiveUpdate& update, bool accept_later) {
  PreparedCommand command(update.updater_path);
  command.arg(L"apply").arg(L"--request").arg(update.request_path.native());
  for (const auto& [name, value] : system_proxy_environment()) command.env.set(name, value);
  // The new process group keeps a Ctrl+C in the launcher's console from reaching the updater,
  // which has to outlive this process.
  command.creation_flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  command.std_in = Stdio::null();
  // The command receives only the raw handle, so `log` must stay open until start_process has
  // returned.
  const UniqueHandle log = open_updater_log(update.status_path.parent_path() / kUpdaterLogFileName);
  command.std_out = command.std_err = log ? Stdio::from_handle(log.get()) : Stdio::null();
  auto started = start_process(command);
  if (!started) return std::unexpected(Error(started.error()));

  auto handed = transfer_update_lock(update.lock_path, started->pid, update.status_path);
  if (handed) handed = await_updater(*started, update.status_path, accept_later);
  // Any failure after the start ends the updater. TerminateProcess only begins the termination, so
  // the wait makes sure the updater is gone before the caller writes the failed status to the same
  // file.
  if (!handed) {
    ::TerminateProcess(started->process.get(), 1);
    ::WaitForSingleObject(started->process.get(), INFINITE);
  }
  return handed;
}

// The update that waits for this launcher process, if any.
Result<std::optional<ActiveUpdate>> read_update_for_this_launcher() {
  auto state = update_state_directory();
  if (!state) return std::unexpected(state.error());
  auto executable = current_executable_path();
  if (!executable) return std::unexpected(Error(executable.error()));
  // The executable is matched as well as the pid, since Windows reuses pids and an old request can
  // carry the number of this process.
  return read_active_update(*state, ::GetCurrentProcessId(), *executable);
}

}  // namespace

void RepeatedErrorLine::print(std::string line) {
  if (last_ == line) return;
  write_stderr(line);
  last_ = std::move(line);
}

Result<bool> check_updater_phase(const std::optional<UpdateStatusProbe>& status, bool accept_later) {
  if (!status) return false;
  const auto phase = parse_update_phase(status->phase);
  if (phase == UpdatePhase::Prepared) return false;
  if (phase == UpdatePhase::WaitingForExit) return true;
  if (phase == UpdatePhase::Installing || phase == UpdatePhase::Restarting || phase == UpdatePhase::Succeeded) {
    // Without `accept_later` these phases leave the chain and end in the unexpected-phase error
    // below, as do `downloading` and text that is no known phase.
    if (accept_later) return true;
  } else if (phase == UpdatePhase::Failed) {
    const std::string_view reason = trim_ascii_whitespace(status->error.value_or(""));
    if (reason.empty()) return std::unexpected(fail("background Updater failed before waiting for Launcher exit"));
    return std::unexpected(fail(std::string(reason)));
  }
  return std::unexpected(
      fail("background Updater reported unexpected phase " + status->phase + " before waiting for Launcher exit"));
}

Result<void> prepare_update_request(const Path& request_path, const Path& data_directory) {
  auto request = read_json_document(request_path);
  if (!request) return std::unexpected(request.error());
  auto desktop_managed = ensure_desktop_belongs_to_installation(data_directory);
  if (!desktop_managed) return std::unexpected(Error(desktop_managed.error().message()));
  auto shell_running = desktop_shell_running(data_directory);
  if (!shell_running) return std::unexpected(shell_running.error());

  json::Value& value = *request;
  // member returns null for a value that is not an object, so this check also ensures that the
  // assignments further down work on an object. Nothing is written until every check has passed.
  const json::Value* service_managed = member(value, "service_managed");
  if (service_managed == nullptr || !service_managed->is_boolean() || !service_managed->get<bool>()) {
    return std::unexpected(fail("The Host supervisor requires a service-managed update"));
  }
  const auto served = string_member(value, "data_directory");
  // A relative path would be resolved against this process's current directory, so it is refused
  // before canonicalisation.
  if (!served || !is_absolute_windows_path(widen(*served))) {
    return std::unexpected(fail("The update data directory must be absolute"));
  }
  auto served_dir = canonical_path_of(Path(widen(*served)));
  if (!served_dir) return std::unexpected(served_dir.error());
  auto own_dir = canonical_path_of(data_directory);
  if (!own_dir) return std::unexpected(own_dir.error());
  if (*served_dir != *own_dir) return std::unexpected(fail("The update belongs to a different Host data directory"));

  value["restart_target"] = *desktop_managed ? "desktop" : "web";
  if (*shell_running) {
    value["restart_desktop_shell"] = true;
  } else {
    // The key is removed rather than set to false, which also clears a value left in the request
    // from before.
    value.erase("restart_desktop_shell");
  }
  return write_sorted_document(request_path, value);
}

Result<void> write_failed_update_status(const Path& status_path, std::string_view error) {
  auto status = read_json_document(status_path);
  if (!status) return std::unexpected(status.error());
  json::Value& value = *status;
  if (value.is_null()) value = json::Value::object();
  if (!value.is_object()) return std::unexpected(fail("update status is not a JSON object; it is left unchanged"));
  const auto reason = string_member(value, "error");
  // A reason already recorded is kept. When check_updater_phase fails because the updater itself
  // wrote `failed` with a reason, this call leaves the file as it is.
  if (string_member(value, "phase") == "failed" && reason && !trim_ascii_whitespace(*reason).empty()) return {};
  auto now = unix_seconds();
  if (!now) return std::unexpected(now.error());
  value["phase"] = "failed";
  value["error"] = first_characters(error, kFailedStatusErrorLimit);
  value["updatedAt"] = *now;
  return write_sorted_document(status_path, value);
}

Result<void> hand_off_pending_update(std::optional<Path>& handed_off, const std::optional<Path>& data_dir) {
  // Without a data directory one successful hand-off is enough, and the files are not read again.
  // With one, a later update that has another request path can still be handed off.
  if (handed_off && !data_dir) return {};
  auto active = read_update_for_this_launcher();
  if (!active) return std::unexpected(active.error());
  // In WaitingForExit an updater has already taken over, so only Prepared starts one.
  if (!*active || (*active)->phase != UpdatePhase::Prepared) return {};
  const ActiveUpdate& update = **active;
  if (handed_off && *handed_off == update.request_path) return {};

  Result<void> handed;
  if (data_dir) handed = prepare_update_request(update.request_path, *data_dir);
  if (handed) handed = start_updater(update, data_dir.has_value());
  if (!handed) {
    // If the status cannot be marked, that error replaces the hand-off error. Otherwise the
    // `failed` phase makes read_active_update return none next time, so the same update is not
    // retried.
    if (auto marked = write_failed_update_status(update.status_path, handed.error().message()); !marked) {
      return std::unexpected(marked.error());
    }
    return handed;
  }
  handed_off = update.request_path;
  return {};
}

Result<bool> pending_update_for_launcher() {
  auto active = read_update_for_this_launcher();
  if (!active) return std::unexpected(active.error());
  // Prepared gives false: the launcher still has to hand that update off, and only an updater that
  // is waiting calls for its exit.
  return *active && (*active)->phase == UpdatePhase::WaitingForExit;
}

}  // namespace brinkmoor::launcher
