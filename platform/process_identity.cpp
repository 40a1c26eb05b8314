/*
 * Finds, identifies and ends Windows processes, treating a pid as reusable and a pid plus creation
 * time as the real identity. Lookups start from a process snapshot, then open individual pids for
 * the image path, the start time or the exit state. Opening, creation times, termination and
 * snapshots go through a replaceable call table, while image paths and waits call Windows
 * directly. Later parts build on these reads: they select the processes running a given
 * executable, reduce them to roots, grow a process tree by parent links, and classify the chain of
 * shim and host below a root.
 */
#include "platform/process_identity.h"

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "platform/handle.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor {
namespace {

ProcessSystemCalls default_calls;
// Holds a plain pointer, so a replacement must stay alive for as long as calls can reach it
// through sys(). The pointer is loaded afresh for each call, so one operation that makes several
// calls may span a switch.
std::atomic<ProcessSystemCalls*> active_calls{&default_calls};

ProcessSystemCalls& sys() { return *active_calls; }

// An empty handle means the open failed, and callers then take the reason from the thread's last
// error. That has to happen before any other system call can overwrite it.
UniqueHandle open(DWORD access, uint32_t pid) { return UniqueHandle(sys().open_process(access, pid)); }

// A zero-timeout wait on an open handle reports the process signalled (exited).
bool has_exited(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// Opens the process for SYNCHRONIZE and reports whether it has already exited; a process that
// cannot be opened is not known to have exited.
bool opened_and_exited(uint32_t pid) {
  // Waiting on a process handle needs SYNCHRONIZE; the query and terminate rights alone do not
  // allow it, which is why the wider opens in this file ask for it too.
  UniqueHandle h = open(SYNCHRONIZE, pid);
  return h && has_exited(h.get());
}

std::string pid_text(uint32_t pid) { return std::to_string(pid); }

bool is_os_error(const IoError& error, DWORD code) { return error.os_code() == code; }

bool ascii_iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

// Ends an open process; one that has already exited counts as ended.
std::expected<void, IoError> terminate_open_process(HANDLE process, uint32_t exit_code) {
  // TerminateProcess only starts the termination, so success here does not mean the process is
  // already gone. A caller that needs it gone has to wait on the handle.
  if (sys().terminate(process, exit_code)) return {};
  // Saved before has_exited runs, because its wait is another system call that may replace the
  // last error.
  const IoError error = IoError::last_os_error();
  // Windows refuses to terminate a process that has already exited.
  if (is_os_error(error, ERROR_ACCESS_DENIED) && has_exited(process)) return {};
  return std::unexpected(error);
}

}  // namespace


// FALSE makes the handle non-inheritable, so children started by this process do not receive it.
HANDLE ProcessSystemCalls::open_process(DWORD access, uint32_t pid) { return ::OpenProcess(access, FALSE, pid); }

BOOL ProcessSystemCalls::get_creation_time(HANDLE process, FILETIME* creation) {
  // GetProcessTimes requires all four output pointers, so the three unused times still need
  // somewhere to go.
  FILETIME exit_time{}, kernel{}, user{};
  return ::GetProcessTimes(process, creation, &exit_time, &kernel, &user);
}

BOOL ProcessSystemCalls::terminate(HANDLE process, UINT exit_code) { return ::TerminateProcess(process, exit_code); }

ProcessSystemCalls& ProcessSystemCalls::current() { return sys(); }

ProcessSystemCalls::Override::Override(ProcessSystemCalls& calls) : ScopedOverride(active_calls, calls) {}

// The view points into this entry's own array and must not outlive it. It stops at the first NUL,
// or covers the whole array if there is none.
std::wstring_view ProcessEntry::exe_name() const {
  const auto end = std::find(exe_file.begin(), exe_file.end(), L'\0');
  return std::wstring_view(exe_file.data(), static_cast<size_t>(end - exe_file.begin()));
}

std::string ProcessEntry::exe_name_utf8() const { return narrow(exe_name()); }

uint64_t started_at_micros_from_file_time(const FILETIME& creation) {
  // FILETIME stores a count of 100-nanosecond ticks in two 32-bit halves, and ten ticks make a
  // microsecond. With high 1 and low 5 the count is 4294967301, giving 429496730 after the
  // remainder is dropped. The result still counts from the FILETIME epoch of 1601, not from the
  // Unix epoch, so compare it only with values made the same way.
  const uint64_t ticks = (static_cast<uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
  return ticks / 10;
}

std::expected<std::vector<ProcessEntry>, IoError> snapshot_processes() { return sys().snapshot(); }

std::expected<std::vector<ProcessEntry>, IoError> ProcessSystemCalls::snapshot() {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::unexpected(IoError::last_os_error());
  std::vector<ProcessEntry> rows;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size has been filled in beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    ProcessEntry row;
    std::copy(std::begin(entry.szExeFile), std::end(entry.szExeFile), row.exe_file.begin());
    row.pid = entry.th32ProcessID;
    row.parent_pid = entry.th32ParentProcessID;
    rows.push_back(row);
  }
  // The loop stops on the normal end and on a failure alike, and only the last error tells them
  // apart. It is read at once, and anything but ERROR_NO_MORE_FILES discards the rows collected so
  // far, so callers never mistake a partial list for a full one.
  const DWORD stop = ::GetLastError();
  if (stop != ERROR_NO_MORE_FILES) return std::unexpected(IoError::from_os(stop));
  return rows;
}

std::expected<Path, IoError> read_image_path(HANDLE process) {
  // Room for the longest extended-length Windows path, so there is no need to retry with a larger
  // buffer.
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
    return std::unexpected(IoError::last_os_error());
  }
  // On success the call has replaced size with the number of characters written, without the
  // terminator. Cutting the buffer there keeps the padding NULs out of the path.
  buffer.resize(std::min<size_t>(size, buffer.size()));
  return Path(std::move(buffer));
}

std::expected<Path, IoError> read_image_path(uint32_t pid) {
  UniqueHandle h = open(PROCESS_QUERY_LIMITED_INFORMATION, pid);
  if (!h) return std::unexpected(IoError::last_os_error());
  return read_image_path(h.get());
}

// Tries for a handle that can terminate. If only that is denied, it settles for one that can query
// and wait, and carries the refusal along for terminate_opened_process. When the second open fails
// too, the first error is reported, since it answers what the caller asked for.
std::expected<OpenedProcess, IoError> open_process_to_end(uint32_t pid) {
  UniqueHandle h = open(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, pid);
  if (h) return OpenedProcess{std::move(h), std::nullopt};
  const IoError refused = IoError::last_os_error();
  if (!is_os_error(refused, ERROR_ACCESS_DENIED)) return std::unexpected(refused);
  UniqueHandle query = open(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, pid);
  if (!query) return std::unexpected(refused);
  return OpenedProcess{std::move(query), refused};
}

std::expected<void, IoError> terminate_opened_process(const OpenedProcess& process, uint32_t exit_code) {
  // A stored refusal means this handle lacks PROCESS_TERMINATE, so no attempt is made. An exit
  // since the open still counts as success; otherwise the caller gets the original refusal.
  if (process.refused) {
    if (has_exited(process.handle.get())) return {};
    return std::unexpected(*process.refused);
  }
  return terminate_open_process(process.handle.get(), exit_code);
}

bool has_process_exited(HANDLE process) { return has_exited(process); }

std::expected<uint64_t, IoError> read_start_time(HANDLE process) {
  FILETIME creation{};
  if (!sys().get_creation_time(process, &creation)) return std::unexpected(IoError::last_os_error());
  return started_at_micros_from_file_time(creation);
}

std::expected<uint64_t, IoError> read_start_time(uint32_t pid) {
  UniqueHandle h = open(PROCESS_QUERY_LIMITED_INFORMATION, pid);
  if (!h) return std::unexpected(IoError::last_os_error());
  return read_start_time(h.get());
}

// An exited process can still be opened while someone holds a handle to it, so the exit check
// comes before the snapshot lookup. If the open fails, the snapshot decides, which covers
// processes this one has no right to open. A failed snapshot reads as not running.
bool is_process_running(uint32_t pid) {
  {
    UniqueHandle h = open(SYNCHRONIZE, pid);
    if (h && has_exited(h.get())) return false;
  }
  auto rows = snapshot_processes();
  if (!rows) return false;
  return std::any_of(rows->begin(), rows->end(), [&](const ProcessEntry& row) { return row.pid == pid; });
}

PlatformResult<Path> process_executable_path(uint32_t pid) {
  auto path = read_image_path(pid);
  if (!path) return std::unexpected(PlatformError::io(path.error()));
  return std::move(*path);
}

PlatformResult<ProcessIdentity> read_process_identity(uint32_t pid, uint32_t parent_pid) {
  auto path = read_image_path(pid);
  if (!path) return std::unexpected(PlatformError::process_inspection(pid, "read executable", path.error()));
  auto started = read_start_time(pid);
  if (!started) return std::unexpected(PlatformError::process_inspection(pid, "read start time", started.error()));
  return ProcessIdentity{std::move(*path), *started, pid, parent_pid};
}

PlatformResult<ProcessIdentity> capture_process_identity(uint32_t pid) {
  // Stays empty when no row matches, which keeps a missing process distinct from one whose parent
  // pid is 0. The block below frees the whole snapshot before the process itself is opened.
  std::optional<uint32_t> parent;
  {
    auto rows = snapshot_processes();
    if (!rows) {
      return std::unexpected(PlatformError::io(IoError::composed(
          rows.error().kind(), "enumerate processes while inspecting PID " + pid_text(pid) + ": " +
                                   rows.error().to_string())));
    }
    for (const ProcessEntry& row : *rows) {
      if (row.pid == pid) {
        parent = row.parent_pid;
        break;
      }
    }
  }
  if (!parent) return std::unexpected(PlatformError::not_found("cannot inspect PID " + pid_text(pid)));
  return read_process_identity(pid, *parent);
}

// Needs only the snapshot row and the creation time, so it also works where the image path cannot
// be read. Both a missing row and a process that vanished after the snapshot come back as
// NotFound; other failures are inspection errors.
PlatformResult<ProcessStamp> capture_process_stamp(uint32_t pid) {
  auto rows = snapshot_processes();
  if (!rows) return std::unexpected(PlatformError::io(rows.error()));
  const auto row = std::find_if(rows->begin(), rows->end(), [&](const ProcessEntry& r) { return r.pid == pid; });
  if (row == rows->end()) return std::unexpected(PlatformError::not_found("cannot inspect PID " + pid_text(pid)));
  auto started = read_start_time(pid);
  if (started) return ProcessStamp{*started, pid, row->parent_pid};
  // Pid 0 is refused with the same code; only a real id means the process has gone.
  if (pid != 0 && is_os_error(started.error(), ERROR_INVALID_PARAMETER)) {
    return std::unexpected(
        PlatformError::not_found("cannot inspect PID " + pid_text(pid) + ": " + started.error().to_string()));
  }
  return std::unexpected(PlatformError::process_inspection(pid, "read start time", started.error()));
}

// A capture error and a different start time both give none, so an empty result does not prove
// that the process has gone.
std::optional<ProcessStamp> match_process_stamp(uint32_t pid, uint64_t started_at_micros) {
  auto stamp = capture_process_stamp(pid);
  if (!stamp || stamp->started_at_micros != started_at_micros) return std::nullopt;
  return *stamp;
}

PlatformResult<std::optional<ProcessStamp>> live_process_stamp(uint32_t pid) {
  auto stamp = capture_process_stamp(pid);
  // Checked after the capture and ahead of its result, because the creation time of an exited
  // process stays readable while a handle to it is open. An exit therefore overrides both a good
  // stamp and a capture error.
  if (opened_and_exited(pid)) return std::optional<ProcessStamp>();
  if (stamp) return std::optional<ProcessStamp>(*stamp);
  if (stamp.error().is(PlatformError::Kind::NotFound)) return std::optional<ProcessStamp>();
  return std::unexpected(stamp.error());
}

// Gives a stamp if the process is running, none if it has gone or the pid belongs to something
// else, and an error if neither can be settled. With five attempts there are at most four sleeps,
// about 80 ms in total. Every path of the lambda that returns true must set result first, because
// it is dereferenced after the polling ends.
PlatformResult<std::optional<ProcessStamp>> probe_process_start(uint32_t pid, const ProcessExpectation& expected) {
  using namespace std::chrono_literals;
  constexpr int kAttempts = 5;
  int attempt = 0;
  std::optional<PlatformResult<std::optional<ProcessStamp>>> result;
  // One attempt per call; true once the answer is final. A retry sleeps 20 ms, except after
  // the last attempt, whose error is the answer.
  auto attempt_once = [&]() -> bool {
    ++attempt;
    const bool last = attempt >= kAttempts;
    auto rows = snapshot_processes();
    if (!rows) {
      if (last) result = std::unexpected(PlatformError::io(rows.error()));
      return last;
    }
    const auto row = std::find_if(rows->begin(), rows->end(), [&](const ProcessEntry& r) { return r.pid == pid; });
    if (row == rows->end()) {
      result = std::optional<ProcessStamp>();
      return true;
    }
    const uint32_t parent = row->parent_pid;
    const std::string name = row->exe_name_utf8();
    // Frees the snapshot and invalidates row, which is why the parent and the name were copied out
    // above.
    rows = {};
    auto started = read_start_time(pid);
    // Placed after the start time read so that an exit during the read is noticed, and so that a
    // time read from an already exited process is not returned as live.
    if (opened_and_exited(pid)) {
      result = std::optional<ProcessStamp>();
      return true;
    }
    if (started) {
      result = std::optional<ProcessStamp>(ProcessStamp{*started, pid, parent});
      return true;
    }
    const std::optional<uint32_t> code = started.error().os_code();
    auto error = PlatformError::process_inspection(pid, "read start time", started.error());
    bool retry = false;
    // With access denied the start time is unknown, but the snapshot row can still show that the
    // pid now belongs to another process. A different parent or name settles it as none at once.
    // An empty name on either side proves nothing and is skipped. If nothing differs, the denial
    // may be passing, so the attempt is repeated.
    if (code == ERROR_ACCESS_DENIED) {
      const bool other_parent = expected.check_parent && parent != expected.parent_pid;
      const bool other_name = expected.executable_name && !expected.executable_name->empty() && !name.empty() &&
                              !executable_names_match(name, *expected.executable_name);
      if (other_parent || other_name) {
        result = std::optional<ProcessStamp>();
        return true;
      }
      retry = true;
    } else if (code == ERROR_GEN_FAILURE) {
      retry = true;
    } else if (code == ERROR_INVALID_PARAMETER && pid != 0) {
      result = std::optional<ProcessStamp>();
      return true;
    }
    if (!retry || last) {
      result = std::unexpected(std::move(error));
      return true;
    }
    return false;
  };
  // The deadline is unbounded because the attempt counter alone ends the polling.
  poll_until(20ms, Clock::time_point::max(), attempt_once);
  return std::move(*result);
}

// Ignores ASCII case and lets the expected name omit ".exe", but not the actual one. Actual
// "Tool.EXE" matches expected "tool", while actual "tool" does not match expected "tool.exe". The
// length test keeps a bare ".exe" from matching an empty expected name.
bool executable_names_match(std::string_view actual, std::string_view expected) {
  if (ascii_iequals(actual, expected)) return true;
  if (ascii_iends_with(expected, ".exe")) return false;
  return actual.size() > 4 && ascii_iends_with(actual, ".exe") &&
         ascii_iequals(actual.substr(0, actual.size() - 4), expected);
}

IoError annotate_process_error(uint32_t pid, std::string_view operation, const IoError& error) {
  return IoError::composed(error.kind(),
                           std::string(operation) + " PID " + pid_text(pid) + ": " + error.to_string());
}

// Exact and case-sensitive, unlike executable_names_match.
bool entry_name_equals(const ProcessEntry& entry, std::string_view name) { return entry.exe_name_utf8() == name; }

// Ends whichever process holds the pid at this moment. For a pid recorded earlier,
// terminate_if_same_process also checks the start time.
std::expected<void, IoError> terminate_pid(uint32_t pid, uint32_t exit_code) {
  UniqueHandle h = open(SYNCHRONIZE | PROCESS_TERMINATE, pid);
  if (!h) return std::unexpected(IoError::last_os_error());
  return terminate_open_process(h.get(), exit_code);
}

PlatformResult<void> terminate_process(uint32_t pid) {
  auto done = terminate_pid(pid, 1);
  if (!done) return std::unexpected(PlatformError::io(done.error()));
  return {};
}

std::expected<VerifiedTermination, IoError> terminate_if_same_process(uint32_t pid, uint64_t started_at_micros,
                                                                     uint32_t exit_code) {
  // The open handle keeps referring to one process object, so the pid cannot pass to another
  // process between the start time check and the termination. Using one handle for both steps is
  // what makes the check hold.
  UniqueHandle h = open(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, pid);
  if (h) {
    FILETIME creation{};
    if (!sys().get_creation_time(h.get(), &creation)) {
      const IoError error = IoError::last_os_error();
      if (has_exited(h.get())) return VerifiedTermination::NotRunning;
      return std::unexpected(annotate_process_error(pid, "GetProcessTimes", error));
    }
    // A different creation time means the pid was reused, so the intended process is gone and the
    // present holder must be left alone.
    if (started_at_micros_from_file_time(creation) != started_at_micros) return VerifiedTermination::NotRunning;
    if (sys().terminate(h.get(), exit_code)) return VerifiedTermination::Terminated;
    const IoError error = IoError::last_os_error();
    if (is_os_error(error, ERROR_ACCESS_DENIED) || is_os_error(error, ERROR_INVALID_PARAMETER)) {
      // A process on its way out refuses termination; give it a moment to finish.
      if (::WaitForSingleObject(h.get(), 50) == WAIT_OBJECT_0) return VerifiedTermination::Terminated;
    }
    return std::unexpected(annotate_process_error(pid, "TerminateProcess", error));
  }

  const IoError open_error = IoError::last_os_error();
  if (is_os_error(open_error, ERROR_ACCESS_DENIED)) {
    // Without terminate rights the function can still learn whether the target has gone. An exit
    // or a different start time gives NotRunning. A matching or unreadable time on a live process
    // returns the original OpenProcess refusal.
    UniqueHandle query = open(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, pid);
    if (query) {
      const bool exited = has_exited(query.get());
      FILETIME creation{};
      const bool have_times = sys().get_creation_time(query.get(), &creation) != FALSE;
      if (exited) return VerifiedTermination::NotRunning;
      if (have_times && started_at_micros_from_file_time(creation) != started_at_micros) {
        return VerifiedTermination::NotRunning;
      }
      return std::unexpected(annotate_process_error(pid, "OpenProcess", open_error));
    }
    // Reads the error of the second open: the process may have disappeared between the two, and
    // the pid is then reported as invalid.
    if (::GetLastError() == ERROR_INVALID_PARAMETER) return VerifiedTermination::NotRunning;
    return std::unexpected(annotate_process_error(pid, "OpenProcess", open_error));
  }
  // OpenProcess reports a pid with no process as an invalid parameter. Pid 0 gives the same code
  // although it is always present, so it is kept as an error.
  if (is_os_error(open_error, ERROR_INVALID_PARAMETER) && pid != 0) return VerifiedTermination::NotRunning;
  return std::unexpected(annotate_process_error(pid, "OpenProcess", open_error));
}

PlatformResult<void> terminate_stamped_process(uint64_t started_at_micros, uint32_t pid) {
  auto outcome = terminate_if_same_process(pid, started_at_micros, 1);
  // Terminated and NotRunning both count as success: either way the stamped process is no longer
  // there to be ended.
  if (!outcome) return std::unexpected(PlatformError::io(outcome.error()));
  return {};
}

PlatformResult<void> terminate_stamped_process(const ProcessStamp& owner) {
  return terminate_stamped_process(owner.started_at_micros, owner.pid);
}

PlatformResult<void> terminate_identified_process(const ProcessIdentity& identity) {
  return terminate_stamped_process(identity.started_at_micros, identity.pid);
}

// --- Desktop process discovery ---

namespace {

constexpr std::string_view kStoreFolder = "\\windowsapps\\vaskel.vexal_";
constexpr std::string_view kStoreExecutable = "\\app\\parlune.exe";

// Unreadable processes are dropped without an error, so a tree built from these members may have
// gaps.
std::optional<ProcessIdentity> read_tree_member(const ProcessEntry& row) {
  auto path = read_image_path(row.pid);
  if (!path) return std::nullopt;
  auto started = read_start_time(row.pid);
  if (!started) return std::nullopt;
  return ProcessIdentity{std::move(*path), *started, row.pid, row.parent_pid};
}

std::vector<ProcessIdentity> identify_tree_members(const std::vector<ProcessEntry>& rows,
                                                   const std::unordered_set<uint32_t>& pids) {
  std::vector<ProcessIdentity> members;
  for (const ProcessEntry& row : rows) {
    if (!pids.contains(row.pid)) continue;
    if (auto member = read_tree_member(row)) members.push_back(std::move(*member));
  }
  return members;
}

}  // namespace

bool same_path_key(const Path& a, const Path& b) { return path_comparison_key(a) == path_comparison_key(b); }

// The search is case-sensitive and the constants are lower case with backslashes, so the argument
// must already be a path comparison key and not a raw path. The folder part may sit anywhere in
// the key, but the executable part must end it.
bool is_store_desktop_executable(std::string_view path_key) {
  return path_key.find(kStoreFolder) != std::string_view::npos && path_key.ends_with(kStoreExecutable);
}

PlatformResult<std::vector<uint32_t>> find_store_desktop_pids() {
  auto rows = snapshot_processes();
  if (!rows) return std::unexpected(PlatformError::io(rows.error()));
  std::vector<uint32_t> pids;
  for (const ProcessEntry& row : *rows) {
    auto path = read_image_path(row.pid);
    if (path && is_store_desktop_executable(path_comparison_key(*path))) pids.push_back(row.pid);
  }
  return pids;
}

PlatformResult<std::vector<uint32_t>> find_desktop_processes(const Path& desktop_executable) {
  const std::string key = path_comparison_key(desktop_executable);
  auto rows = snapshot_processes();
  if (!rows) return std::unexpected(PlatformError::io(rows.error()));
  std::vector<uint32_t> pids;
  for (const ProcessEntry& row : *rows) {
    auto path = read_image_path(row.pid);
    if (!path || path_comparison_key(*path) != key) continue;
    // The image path of an exited process may still be readable, so a path match alone does not
    // show that it is running.
    if (opened_and_exited(row.pid)) continue;
    pids.push_back(row.pid);
  }
  return pids;
}

// A root is a group member whose parent is outside the group. For rows 10 (parent 4), 11 (parent
// 10) and 12 (parent 11) with all three pids in the group, only 10 is returned. Results follow row
// order, and a pid without a row is left out.
std::vector<uint32_t> select_root_pids(const std::vector<ProcessEntry>& rows, const std::vector<uint32_t>& pids) {
  const std::unordered_set<uint32_t> group(pids.begin(), pids.end());
  std::vector<uint32_t> roots;
  for (const ProcessEntry& row : rows) {
    if (group.contains(row.pid) && !group.contains(row.parent_pid)) roots.push_back(row.pid);
  }
  return roots;
}

namespace {

// find_group takes a second snapshot of its own, and its pids are then matched against the parent
// links of the first.
template <typename FindGroup>
PlatformResult<std::vector<uint32_t>> find_roots(FindGroup find_group) {
  // The snapshot is taken first, so a process started after it is never a root.
  auto rows = snapshot_processes();
  if (!rows) return std::unexpected(PlatformError::io(rows.error()));
  auto group = find_group();
  if (!group) return std::unexpected(group.error());
  return select_root_pids(*rows, *group);
}

}  // namespace

PlatformResult<std::vector<uint32_t>> find_desktop_roots(const Path& desktop_executable) {
  return find_roots([&] { return find_desktop_processes(desktop_executable); });
}

PlatformResult<std::vector<uint32_t>> find_store_desktop_roots() {
  return find_roots([] { return find_store_desktop_pids(); });
}

PlatformResult<void> ensure_no_unmanaged_desktop(const Path& desktop_executable) {
  const std::string key = path_comparison_key(desktop_executable);
  auto rows = snapshot_processes();
  if (!rows) return std::unexpected(PlatformError::io(rows.error()));
  for (const ProcessEntry& row : *rows) {
    if (!entry_name_equals(row, "Parlune.exe")) continue;
    auto path = read_image_path(row.pid);
    // A process with the right name but an unreadable path might be the conflicting one, so the
    // check fails instead of passing it over. Only a process that has already exited is skipped.
    if (!path) {
      if (is_os_error(path.error(), ERROR_INVALID_PARAMETER)) continue;  // it has exited
      return std::unexpected(PlatformError::process_inspection(
          row.pid, "check for a running Vexal Desktop before Store launch", path.error()));
    }
    const std::string running = path_comparison_key(*path);
    if (running == key || is_store_desktop_executable(running)) {
      return std::unexpected(PlatformError::unmanaged_desktop_conflict());
    }
  }
  return {};
}

PlatformResult<std::vector<ProcessIdentity>> collect_process_tree(uint32_t root_pid) {
  auto rows = snapshot_processes();
  if (!rows) return std::unexpected(PlatformError::io(rows.error()));
  std::unordered_set<uint32_t> tree{root_pid};
  // Rows may list a child before its parent, so passes repeat until one adds nothing. With root 10
  // and rows 30 (parent 20), 20 (parent 10), the first pass adds 20, the second adds 30 and the
  // third ends the loop. Parent links are taken by pid alone here; classify_host_chain later
  // rejects those left over from a reused pid.
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcessEntry& row : *rows) {
      if (tree.contains(row.parent_pid) && tree.insert(row.pid).second) grew = true;
    }
  }
  return identify_tree_members(*rows, tree);
}

// Walks down from the root and records what it meets. For root 10, shim 20 below it and host 30
// below the shim, the count is 3 and chain_ready is set. With the host directly under the root,
// host_seen is set but chain_ready is not.
HostChainProbe classify_host_chain(const ProcessIdentity& root, const Path& shim, const std::vector<Path>& hosts,
                                   const std::optional<Path>& official_cli,
                                   const std::vector<ProcessIdentity>& members) {
  const std::string root_key = path_comparison_key(root.executable);
  const std::string shim_key = path_comparison_key(shim);
  std::vector<std::string> host_keys;
  for (const Path& host : hosts) host_keys.push_back(path_comparison_key(host));
  const std::optional<std::string> cli_key =
      official_cli ? std::optional<std::string>(path_comparison_key(*official_cli)) : std::nullopt;

  HostChainProbe probe;
  // Pid, start time and executable must all agree, so a process that took over the root's pid is
  // not accepted as the root. Without a match the probe is returned untouched.
  const auto start = std::find_if(members.begin(), members.end(), [&](const ProcessIdentity& m) {
    return m.pid == root.pid && m.started_at_micros == root.started_at_micros &&
           path_comparison_key(m.executable) == root_key;
  });
  if (start == members.end()) return probe;

  // Runs parallel to members, so one index serves both, and each key is computed once instead of
  // for every parent and child pair.
  std::vector<std::string> keys;
  keys.reserve(members.size());
  for (const ProcessIdentity& m : members) keys.push_back(path_comparison_key(m.executable));

  probe.root_found = true;
  probe.process_count = 1;
  bool cli_seen = false;
  // Each pid is entered once, which keeps the count right and ends the walk even if parent links
  // form a loop.
  std::unordered_set<uint32_t> visited{root.pid};
  std::vector<size_t> stack{static_cast<size_t>(start - members.begin())};
  while (!stack.empty()) {
    const size_t n = stack.back();
    stack.pop_back();
    const ProcessIdentity& parent = members[n];
    // The root never counts as the shim, even when it runs the same executable. A CLI started
    // directly by a shim is not looked for, since that is the expected arrangement.
    const bool parent_is_shim = parent.pid != root.pid && keys[n] == shim_key;
    const bool look_for_cli = cli_key && !parent_is_shim;
    for (size_t c = 0; c < members.size(); ++c) {
      const ProcessIdentity& child = members[c];
      // A child that started before its named parent names a reused pid.
      if (child.parent_pid != parent.pid || child.started_at_micros < parent.started_at_micros) continue;
      if (!visited.insert(child.pid).second) continue;
      if (keys[c] == shim_key) probe.shim_seen = true;
      if (std::find(host_keys.begin(), host_keys.end(), keys[c]) != host_keys.end()) {
        probe.host_seen = true;
        if (parent_is_shim) probe.chain_ready = true;
      }
      if (look_for_cli && keys[c] == *cli_key) cli_seen = true;
      stack.push_back(c);
      ++probe.process_count;
    }
  }
  // Worked out only after the walk, because a shim may turn up later than the CLI, and one found
  // anywhere in the tree clears the flag.
  probe.cli_without_shim = cli_seen && !probe.shim_seen;
  return probe;
}

PlatformResult<HostChainProbe> probe_host_chain(const ProcessIdentity& root, const Path& shim,
                                                const std::vector<Path>& hosts,
                                                const std::optional<Path>& official_cli) {
  auto members = collect_process_tree(root.pid);
  if (!members) return std::unexpected(members.error());
  return classify_host_chain(root, shim, hosts, official_cli, *members);
}

}  // namespace brinkmoor
