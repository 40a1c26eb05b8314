/*
 * Keeps the file that tells which supervisor process runs the Web service and how to reach it. A
 * process is identified by PID plus start time, because Windows reuses PIDs and a PID alone could
 * point at a stranger. Publishing, clearing and reconciling take the ready lock, so a record
 * cannot be replaced between their read and their delete; plain readers take no lock and rely on
 * the atomic write. reconcile_web_ready_record is the cleanup: it ends a Web server whose
 * supervisor has died and then removes the record. When a process cannot be probed, the record is
 * kept.
 */
#include "launcher/web_ready_record.h"

#include <chrono>

#include "launcher/service_lifecycle.h"
#include "platform/process_identity.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "product_version.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;

// Far above any real record (three paths and two short texts), so that a record is in effect
// read whole; the bounded reader holds this much at once.
constexpr uint64_t kWholeFile = 1u << 20;

Path path_from_text(const std::string& text) { return Path(widen(text)); }

using ParsedRecord = std::expected<WebReadyOwner, std::string>;

// The record as parsed; none when the file does not exist. A file over the bound does not parse.
Result<std::optional<ParsedRecord>> read_record(const Path& path) {
  // Three outcomes stay apart: an error for a failed read, no value for a missing file, and an
  // inner error for text that does not parse. Reconciling deletes the last kind, so a failed read
  // must not look like it.
  auto text = read_record_file(path, {.max_bytes = kWholeFile});
  if (!text) return std::unexpected(Error(text.error()));
  if (!*text) return std::nullopt;
  const RecordText& bytes = **text;
  return std::optional<ParsedRecord>(bytes ? parse_web_ready_record(*bytes) : std::unexpected(bytes.error()));
}

Result<void> delete_record(const Path& path) {
  if (auto removed = remove_file_if_present(path); !removed) return std::unexpected(Error(removed.error()));
  return {};
}

// The last component of a path written with "/" or "\"; none when it is empty.
std::optional<std::string> last_component(std::string_view path) {
  // Both separators count: "C:\node/node.exe" gives "node.exe". A path ending in a separator gives
  // none, so no name is expected of the process.
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// The supervisor's parent is not checked; its executable name and, later, its start time identify
// it.
ProcessExpectation supervisor_expectation(const WebReadyOwner& record) {
  return ProcessExpectation{.check_parent = false, .parent_pid = 0, .executable_name = last_component(record.executable)};
}

// An absent stamp means no matching process was found, and a different start time means the PID
// now belongs to another process. Both count as not running.
bool runs_since(const std::optional<ProcessStamp>& stamp, uint64_t started_at_micros) {
  return stamp && stamp->started_at_micros == started_at_micros;
}

Error unconfirmed(std::string_view who, uint32_t pid, std::string_view middle, const PlatformError& error) {
  return Error(std::string(who) + " presence is unconfirmed for PID " + std::to_string(pid) + std::string(middle) +
               ": " + error.to_string());
}

// Ends an orphaned Web server by identity and waits for it: once more after 5 s, failing at 10 s.
Result<void> stop_orphaned_web_server(const ProcessStamp& orphan, const ProcessExpectation& expected) {
  // Ending by stamp and not by PID alone keeps a process that has taken over the PID from being
  // hit.
  if (auto ended = terminate_stamped_process(orphan); !ended) return std::unexpected(Error(ended.error()));
  const auto start = Clock::now();
  bool terminated_again = false;
  bool gave_up = false;
  // The poll itself has no deadline; the 10 s limit is kept inside the lambda. Returning true
  // there just ends the polling, and `gave_up` tells that apart from a real exit.
  auto outcome = poll_until_or_error(25ms, Clock::time_point::max(), [&]() -> Result<bool> {
    auto probe = probe_process_start(orphan.pid, expected);
    // An unreadable process counts as still running.
    if (probe && !runs_since(*probe, orphan.started_at_micros)) return true;
    const auto elapsed = Clock::now() - start;
    // Checked ahead of the 5 s step, so once the time is up no further termination is sent. A
    // process that stays unreadable ends here too.
    if (elapsed > 10s) {
      gave_up = true;
      return true;
    }
    // The flag limits the repeat to one, though the condition on time stays true at each later 25
    // ms poll.
    if (!terminated_again && elapsed > 5s) {
      terminated_again = true;
      if (auto ended = terminate_stamped_process(orphan); !ended) return std::unexpected(Error(ended.error()));
    }
    return false;
  });
  if (!outcome) return std::unexpected(outcome.error());
  if (gave_up) return std::unexpected(Error("The orphaned Web process did not exit"));
  return {};
}

}  // namespace

std::string serialize_web_ready_record(const WebReadyOwner& record) { return json::write_compact(record); }

std::expected<WebReadyOwner, std::string> parse_web_ready_record(std::string_view text) {
  return json::read<WebReadyOwner>(text);
}

std::expected<WebAccess, std::string> parse_web_access(std::string_view text) { return json::read<WebAccess>(text); }

Result<WebAccess> read_web_access(const Path& path) {
  auto bytes = read_bounded_file(path, {.max_bytes = kWholeFile});
  if (!bytes) return std::unexpected(Error(bytes.error().error));
  auto access = parse_web_access(*bytes);
  // The message names just the file, not its full path, followed by the parser's reason.
  if (!access) return std::unexpected(Error("invalid " + narrow(path.filename().native()) + ": " + access.error()));
  return std::move(*access);
}

// Gives the record only while its supervisor is alive. A missing, unparsable or stale file reads
// as none and is left in place, since deleting needs the ready lock. A probe failure is an error,
// because none would wrongly say that the service is down.
Result<std::optional<WebReadyOwner>> read_web_ready_record(const Path& data_directory) {
  auto read = read_record(data_directory / kWebReadyRecordFile);
  if (!read) return std::unexpected(read.error());
  if (!*read || !**read) return std::nullopt;
  auto& record = **read;
  auto probe = probe_process_start(record->pid, supervisor_expectation(*record));
  if (!probe) return std::unexpected(unconfirmed("Web supervisor", record->pid, "", probe.error()));
  if (!runs_since(*probe, record->started_at_micros)) return std::nullopt;
  return std::move(*record);
}

// Doubt counts as running here: a failed probe gives true, where read_web_ready_record returns an
// error.
bool web_supervisor_may_run(const WebReadyOwner& record) {
  auto probe = probe_process_start(record.pid, supervisor_expectation(record));
  return !probe || runs_since(*probe, record.started_at_micros);
}

Result<bool> web_child_running(const WebReadyOwner& record) {
  const ProcessExpectation expected{.check_parent = true, .parent_pid = record.pid, .executable_name = std::nullopt};
  auto probe = probe_process_start(record.web_pid, expected);
  if (!probe) return std::unexpected(unconfirmed("Web child", record.web_pid, "", probe.error()));
  const auto& stamp = *probe;
  // The parent must be the recorded supervisor. A start time of 0 means none was recorded, so PID
  // and parent then decide alone.
  return stamp && stamp->parent_pid == record.pid &&
         (record.web_started_at_micros == 0 || record.web_started_at_micros == stamp->started_at_micros);
}

bool web_record_matches_installation(const WebReadyOwner& record, const Path& expected_runtime,
                                     const std::optional<Path>& expected_dev_web_ui) {
  if (path_from_text(record.runtime) != expected_runtime) return false;
  if (record.version != product_version) return false;
  // If either side has no dev Web UI, they match only when both have none; the paths are compared
  // when both are set.
  if (!record.dev_web_ui || !expected_dev_web_ui) return !record.dev_web_ui && !expected_dev_web_ui;
  return path_from_text(*record.dev_web_ui) == *expected_dev_web_ui;
}

// True means that an orphaned Web server was ended and its record removed. False covers the other
// normal outcomes, including a live supervisor and a record deleted without stopping a process.
Result<bool> reconcile_web_ready_record(const Path& data_directory, const std::optional<Path>& expected_runtime,
                                        const Path& expected_web_executable) {
  auto lock = acquire_lifecycle_lock(data_directory, kWebServiceReadyLock);
  if (!lock) return std::unexpected(lock.error());
  const Path path = data_directory / kWebReadyRecordFile;
  auto read = read_record(path);
  if (!read) return std::unexpected(read.error());
  if (!*read) return false;
  auto& record = **read;
  // Text that does not parse names no process to check, so the file is removed right away.
  if (!record) {
    if (auto removed = delete_record(path); !removed) return std::unexpected(removed.error());
    return false;
  }

  auto supervisor = probe_process_start(record->pid, supervisor_expectation(*record));
  if (!supervisor) {
    return std::unexpected(
        unconfirmed("Web supervisor", record->pid, "; the stale record is kept", supervisor.error()));
  }
  // A live supervisor still owns its record and its child, so neither is touched.
  if (runs_since(*supervisor, record->started_at_micros)) return false;

  // Checked before the first delete of a readable record and before a process is ended, so another
  // installation's leftovers stay for that installation. Without an expected runtime this test is
  // skipped.
  if (expected_runtime) {
    auto recorded = canonicalize(path_from_text(record->runtime));
    if (!recorded) {
      return std::unexpected(Error("cannot canonicalize the recorded Web runtime " + record->runtime + ": " +
                                   recorded.error().to_string()));
    }
    auto expected = canonicalize(*expected_runtime);
    if (!expected) {
      return std::unexpected(Error("cannot canonicalize the expected Web runtime " +
                                   narrow(expected_runtime->native()) + ": " + expected.error().to_string()));
    }
    if (*recorded != *expected) return false;  // another installation's record
  }

  // Without a start time the child cannot be told from a later process with the same PID, so
  // nothing is ended and just the record goes.
  if (record->web_started_at_micros == 0) {
    if (auto removed = delete_record(path); !removed) return std::unexpected(removed.error());
    return false;
  }

  // The recorded parent PID is still compared although that supervisor is gone; together with the
  // executable name it narrows the match to its child.
  const ProcessExpectation child_expected{.check_parent = true,
                                          .parent_pid = record->pid,
                                          .executable_name = last_component(narrow(expected_web_executable.native()))};
  auto child = probe_process_start(record->web_pid, child_expected);
  if (!child) {
    return std::unexpected(
        unconfirmed("Web child", record->web_pid, "; the record is kept for retry", child.error()));
  }
  if (!runs_since(*child, record->web_started_at_micros)) {
    if (auto removed = delete_record(path); !removed) return std::unexpected(removed.error());
    return false;
  }

  const ProcessStamp orphan{record->web_started_at_micros, record->web_pid, record->pid};
  // The record is deleted only after the process is confirmed gone. If stopping fails, the record
  // stays and a later call can find the orphan again.
  if (auto stopped = stop_orphaned_web_server(orphan, child_expected); !stopped) return std::unexpected(stopped.error());
  if (auto removed = delete_record(path); !removed) return std::unexpected(removed.error());
  return true;
}

Result<void> clear_own_web_ready_record(const Path& data_directory, uint64_t started_at_micros, uint32_t pid) {
  auto lock = acquire_lifecycle_lock(data_directory, kWebServiceReadyLock);
  if (!lock) return std::unexpected(lock.error());
  const Path path = data_directory / kWebReadyRecordFile;
  auto read = read_record(path);
  if (!read) return std::unexpected(read.error());
  if (!*read) return {};
  const auto& record = **read;
  // Both PID and start time must be the caller's, so a supervisor that exits late does not remove
  // its successor's record. Finding nothing of its own is success.
  if (!record || record->pid != pid || record->started_at_micros != started_at_micros) return {};
  return delete_record(path);
}

Result<void> publish_web_ready_record(const Path& data_directory, const WebReadyOwner& record) {
  auto lock = acquire_lifecycle_lock(data_directory, kWebServiceReadyLock);
  if (!lock) return std::unexpected(lock.error());
  // The atomic replacement lets readers without the lock see the old record or the new one, not a
  // half-written file.
  if (auto written = write_file_atomic(data_directory / kWebReadyRecordFile, serialize_web_ready_record(record));
      !written) {
    return std::unexpected(Error(written.error()));
  }
  return {};
}

}  // namespace brinkmoor::launcher
