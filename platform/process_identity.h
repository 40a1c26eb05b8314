#pragma once

// Recognising a process by its id together with its creation time (and image path), verified
// termination of processes this program did not start, and discovery of Vexal Desktop's
// processes with the Host-chain probe below them.

#include <windows.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/path_utils.h"
#include "platform/scoped_override.h"

namespace brinkmoor {

// One row of a process snapshot, in the order the system lists processes.
struct ProcessEntry {
  std::array<wchar_t, MAX_PATH> exe_file{};  // file name without folder, ended by the first NUL
  uint32_t pid = 0;
  uint32_t parent_pid = 0;

  [[nodiscard]] std::wstring_view exe_name() const;
  // The name as UTF-8 (unpaired surrogates become U+FFFD).
  [[nodiscard]] std::string exe_name_utf8() const;
};

// A live process: full image path, creation time in microseconds since 1601 (UTC), ids.
struct ProcessIdentity {
  Path executable;
  uint64_t started_at_micros = 0;
  uint32_t pid = 0;
  uint32_t parent_pid = 0;

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// A live process's identity without its path.
struct ProcessStamp {
  uint64_t started_at_micros = 0;
  uint32_t pid = 0;
  uint32_t parent_pid = 0;

  friend bool operator==(const ProcessStamp&, const ProcessStamp&) = default;
};

// What a record's owner must look like when its start time cannot be read.
struct ProcessExpectation {
  bool check_parent = false;
  uint32_t parent_pid = 0;  // compared only when check_parent
  std::optional<std::string> executable_name;  // absent or empty: not compared
};

// A process creation time (100 ns units since 1601) as started_at_micros.
uint64_t started_at_micros_from_file_time(const FILETIME& creation);
// The Unix epoch in that unit: microseconds from 1601 to 1970.
inline constexpr uint64_t kMicrosFrom1601To1970 = 11644473600ULL * 1000 * 1000;

std::expected<std::vector<ProcessEntry>, IoError> snapshot_processes();
bool is_process_running(uint32_t pid);
PlatformResult<Path> process_executable_path(uint32_t pid);
PlatformResult<ProcessIdentity> capture_process_identity(uint32_t pid);
PlatformResult<ProcessIdentity> read_process_identity(uint32_t pid, uint32_t parent_pid);
PlatformResult<ProcessStamp> capture_process_stamp(uint32_t pid);
// The stamp of the process holding `pid` when it started at `started_at_micros`.
std::optional<ProcessStamp> match_process_stamp(uint32_t pid, uint64_t started_at_micros);
// The stamp of `pid` while it runs; none once it has exited or is gone.
PlatformResult<std::optional<ProcessStamp>> live_process_stamp(uint32_t pid);
// The stamp of `pid`, none when it is gone or plainly not the expected process; retried while
// its start time is refused and it may still be the expected one.
PlatformResult<std::optional<ProcessStamp>> probe_process_start(uint32_t pid, const ProcessExpectation& expected);
// The ".exe" suffix is optional on the expected side only; ASCII case is ignored.
bool executable_names_match(std::string_view actual, std::string_view expected);

// Terminates whatever process holds `pid` (exit code 1); callers match its path first.
PlatformResult<void> terminate_process(uint32_t pid);
// Terminates the process only when, on the same handle, its creation time is the recorded one.
// A process that is gone, or whose id now belongs to another process, is success.
PlatformResult<void> terminate_stamped_process(const ProcessStamp& owner);
PlatformResult<void> terminate_stamped_process(uint64_t started_at_micros, uint32_t pid);
PlatformResult<void> terminate_identified_process(const ProcessIdentity& identity);

// The lower-level steps, exposed for the modules built on them.
std::expected<Path, IoError> read_image_path(uint32_t pid);
std::expected<Path, IoError> read_image_path(HANDLE process);
bool has_process_exited(HANDLE process);

// A process opened to check what it runs and then to end it through the same handle: while the
// handle is held its id names no other process, so the process checked is the process ended.
// Where only reading it is allowed, `refused` says why it cannot be ended.
struct OpenedProcess {
  UniqueHandle handle;
  std::optional<IoError> refused;
};
std::expected<OpenedProcess, IoError> open_process_to_end(uint32_t pid);
// Ends it through its handle; a refused open is the failure, and one that has already exited
// counts as ended.
std::expected<void, IoError> terminate_opened_process(const OpenedProcess& process, uint32_t exit_code);
std::expected<uint64_t, IoError> read_start_time(uint32_t pid);
std::expected<uint64_t, IoError> read_start_time(HANDLE process);
std::expected<void, IoError> terminate_pid(uint32_t pid, uint32_t exit_code);
enum class VerifiedTermination { Terminated, NotRunning };
std::expected<VerifiedTermination, IoError> terminate_if_same_process(uint32_t pid, uint64_t started_at_micros,
                                                                     uint32_t exit_code);
// "{operation} PID {pid}: {system error}", keeping the system error's kind.
IoError annotate_process_error(uint32_t pid, std::string_view operation, const IoError& error);
// Byte-for-byte comparison of the row's name (as UTF-8) with `name`.
bool entry_name_equals(const ProcessEntry& entry, std::string_view name);

// --- Desktop process discovery and the Host-chain probe ---

struct HostChainProbe {
  uint64_t process_count = 0;
  bool root_found = false;
  bool chain_ready = false;
  bool shim_seen = false;
  bool host_seen = false;
  bool cli_without_shim = false;

  friend bool operator==(const HostChainProbe&, const HostChainProbe&) = default;
};

// Their path comparison keys are equal.
bool same_path_key(const Path& a, const Path& b);
// A key under "\windowsapps\vaskel.vexal_..." ending in "\app\parlune.exe".
bool is_store_desktop_executable(std::string_view path_key);

PlatformResult<std::vector<uint32_t>> find_store_desktop_pids();
PlatformResult<std::vector<uint32_t>> find_store_desktop_roots();
// Running processes whose image is the installation's desktop executable.
PlatformResult<std::vector<uint32_t>> find_desktop_processes(const Path& desktop_executable);
PlatformResult<std::vector<uint32_t>> find_desktop_roots(const Path& desktop_executable);
// The pids of `rows`, in row order, that are in `pids` and whose parent is not.
std::vector<uint32_t> select_root_pids(const std::vector<ProcessEntry>& rows, const std::vector<uint32_t>& pids);
// Refuses with UnmanagedDesktopConflict while a Parlune.exe of this installation or of the
// Store runs.
PlatformResult<void> ensure_no_unmanaged_desktop(const Path& desktop_executable);

// The installation record carries the desktop executable; these accept it directly.
template <typename Installation>
  requires requires(const Installation& i) {
    { i.desktop_executable } -> std::convertible_to<const Path&>;
  }
PlatformResult<std::vector<uint32_t>> find_desktop_processes(const Installation& installation) {
  return find_desktop_processes(static_cast<const Path&>(installation.desktop_executable));
}
template <typename Installation>
  requires requires(const Installation& i) {
    { i.desktop_executable } -> std::convertible_to<const Path&>;
  }
PlatformResult<std::vector<uint32_t>> find_desktop_roots(const Installation& installation) {
  return find_desktop_roots(static_cast<const Path&>(installation.desktop_executable));
}
template <typename Installation>
  requires requires(const Installation& i) {
    { i.desktop_executable } -> std::convertible_to<const Path&>;
  }
PlatformResult<void> ensure_no_unmanaged_desktop(const Installation& installation) {
  return ensure_no_unmanaged_desktop(static_cast<const Path&>(installation.desktop_executable));
}

// Every process below `root_pid` by parent links, with the root, whose path and start time
// could be read, in snapshot order.
PlatformResult<std::vector<ProcessIdentity>> collect_process_tree(uint32_t root_pid);
HostChainProbe classify_host_chain(const ProcessIdentity& root, const Path& shim, const std::vector<Path>& hosts,
                                   const std::optional<Path>& official_cli,
                                   const std::vector<ProcessIdentity>& members);
PlatformResult<HostChainProbe> probe_host_chain(const ProcessIdentity& root, const Path& shim,
                                                const std::vector<Path>& hosts,
                                                const std::optional<Path>& official_cli);

// The few system calls a test must be able to fail in ways Wine cannot produce (a process of
// another user, a device failure, pid 0, a snapshot failure). The handle calls report failure
// as Win32 does: a null handle or FALSE, with the thread's last error set.
class ProcessSystemCalls {
 public:
  virtual ~ProcessSystemCalls() = default;
  // The rows of a Toolhelp process snapshot.
  virtual std::expected<std::vector<ProcessEntry>, IoError> snapshot();
  virtual HANDLE open_process(DWORD access, uint32_t pid);
  virtual BOOL get_creation_time(HANDLE process, FILETIME* creation);
  virtual BOOL terminate(HANDLE process, UINT exit_code);

  // The calls in use; tests replace them for a scope.
  static ProcessSystemCalls& current();

  class Override : public ScopedOverride<ProcessSystemCalls> {
   public:
    explicit Override(ProcessSystemCalls& calls);
  };
};

}  // namespace brinkmoor
