#pragma once

// The local Host Runtime lease: one Host Runtime per data directory. The Shim that holds it has
// claimed the record folder `local-host-runtime-owner-v1` and written its owner record there,
// under the exclusive lock of `local-host-runtime-owner.lock`; it keeps the lock until its
// child's identity is published in the record.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/path_utils.h"
#include "platform/process_identity.h"
#include "shim/lib.h"

namespace brinkmoor::shim {

inline constexpr std::wstring_view kOwnerLockFileName = L"local-host-runtime-owner.lock";
inline constexpr std::wstring_view kOwnerRecordDirName = L"local-host-runtime-owner-v1";
inline constexpr std::wstring_view kOwnerRecordFileName = L"owner";

// --- Owner record ---

struct OwnerRecord {
  uint32_t process_id = 0;
  uint64_t process_started_at_micros = 0;
  uint32_t desktop_process_id = 0;
  std::optional<uint32_t> child_process_id;
  std::optional<uint64_t> child_process_started_at_micros;

  friend bool operator==(const OwnerRecord&, const OwnerRecord&) = default;
};

// A record of an earlier writer, which knew processes by id only.
struct LegacyOwnerRecord {
  uint32_t process_id = 0;
  uint32_t desktop_process_id = 0;
  std::optional<uint32_t> child_process_id;

  friend bool operator==(const LegacyOwnerRecord&, const LegacyOwnerRecord&) = default;
};

// Missing, not text, or not a record.
struct UnreadableOwnerRecord {
  friend bool operator==(const UnreadableOwnerRecord&, const UnreadableOwnerRecord&) = default;
};

using OwnerRecordRead = std::variant<UnreadableOwnerRecord, OwnerRecord, LegacyOwnerRecord>;

// The six-line text form (always version 1).
std::string format_owner_record(const OwnerRecord& record);
OwnerRecordRead parse_owner_record(std::string_view text);
OwnerRecordRead read_owner_record(const Path& record_dir);
// Writes `owner.tmp-<pid>` and moves it over `owner`.
PlatformResult<void> write_owner_record(const Path& record_dir, const OwnerRecord& record);
// Removes the record folder only while its record still equals the expected one.
PlatformResult<void> clear_owner_record_if_unchanged(const Path& record_dir, const OwnerRecord& expected);
PlatformResult<void> clear_owner_record_if_unchanged(const Path& record_dir, const LegacyOwnerRecord& expected);

// --- Lock file ---

// `local-host-runtime-owner.lock`, locked exclusively over its whole range.
class OwnerLockFile {
 public:
  // Opens (creating) the file for reading and writing, shared for everything, never truncated.
  static PlatformResult<OwnerLockFile> open(const Path& path);

  PlatformResult<void> lock();
  // False when another holder has it (or the lock cannot be taken at once).
  bool try_lock();
  void unlock();
  [[nodiscard]] bool locked() const { return locked_; }

  OwnerLockFile(OwnerLockFile&& other) noexcept;
  OwnerLockFile& operator=(OwnerLockFile&& other) noexcept;
  ~OwnerLockFile();

 private:
  explicit OwnerLockFile(UniqueHandle file) : file_(std::move(file)) {}
  UniqueHandle file_;
  bool locked_ = false;
};

// --- The held lease ---

class LocalRuntimeLease final : public HeldRuntimeLease {
 public:
  LocalRuntimeLease(OwnerRecord record, OwnerLockFile lock, Path data_dir);
  ~LocalRuntimeLease() override;
  LocalRuntimeLease(const LocalRuntimeLease&) = delete;
  LocalRuntimeLease& operator=(const LocalRuntimeLease&) = delete;

  Result<void> publish_child_identity(uint32_t child_pid) override;

  [[nodiscard]] const OwnerRecord& record() const { return record_; }
  [[nodiscard]] bool lock_held() const { return lock_ && lock_->locked(); }
  [[nodiscard]] const Path& data_dir() const { return data_dir_; }
  [[nodiscard]] const Path& record_dir() const { return record_dir_; }

 private:
  friend Result<void> publish_child_identity(LocalRuntimeLease& lease, uint32_t child_pid);
  friend void release_local_runtime_lease(LocalRuntimeLease& lease);

  OwnerRecord record_;
  std::optional<OwnerLockFile> lock_;  // empty once the child is published
  Path data_dir_;
  Path record_dir_;
  bool released_ = false;
};

// Records the started child in the owner record, then lets go of the lock.
Result<void> publish_child_identity(LocalRuntimeLease& lease, uint32_t child_pid);
// Clears the record when it is still this Shim's, never while another Shim holds the lock.
// Runs once; the lease's destructor calls it.
void release_local_runtime_lease(LocalRuntimeLease& lease);

// --- Acquisition ---

struct LeaseError {
  enum class Kind { Failed, OtherDesktopOwnsRuntime };
  Kind kind = Kind::Failed;
  std::string message;

  static LeaseError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static LeaseError from(const PlatformError& error) { return failed(error.to_string()); }
};

template <typename T>
using LeaseResult = std::expected<T, LeaseError>;

// Who is taking the lease, fixed for one acquisition.
struct LeaseContext {
  ProcessIdentity self;
  std::string shim_file_name;
  // None: child names are not compared when a child's details cannot be read.
  std::optional<std::string> host_runtime_executable_name;
};

// "node" without BRINKMOOR_HOST_NODE_PATH, else the file name of its canonical path (none when
// it cannot be resolved or is not valid text).
std::optional<std::string> host_runtime_executable_name();

// Takes the lease of `data_dir` for the running Shim `shim`, taking over from an earlier Shim of
// the same desktop app or from an owner that is gone.
LeaseResult<std::unique_ptr<LocalRuntimeLease>> acquire_local_runtime_lease(const Path& data_dir,
                                                                                const Path& shim);
// The acquirer the Shim's run flow calls.
LeaseAcquirer local_runtime_lease_acquirer();

LeaseResult<void> stop_previous_runtime(const LeaseContext& context, const OwnerRecord& record);
LeaseResult<void> terminate_recorded_child(const LeaseContext& context, const OwnerRecord& record);
// True once the owner and its child (if any) are both gone, false at the timeout.
LeaseResult<bool> wait_for_owner_exit(const LeaseContext& context, const OwnerRecord& record,
                                      std::chrono::milliseconds timeout);
// Stops the Host Runtime named by an earlier writer's `mapping-store/store.lock`, when it is
// verifiably one of ours and belongs to this desktop app or to none.
LeaseResult<void> retire_legacy_runtime_owner(const LeaseContext& context, const Path& data_dir);

// The process probe the lease uses: the process's identity, or none when it is gone, started at
// another time than `started_at_micros`, or plainly not the expected process.
PlatformResult<std::optional<ProcessIdentity>> inspect_process(uint32_t pid, const ProcessExpectation& expected,
                                                                std::optional<uint64_t> started_at_micros);

}  // namespace brinkmoor::shim
