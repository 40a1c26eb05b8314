/*
 * Gives one Shim at a time the Host Runtime of a data folder, replacing a previous owner where the
 * rules allow it. Acquisition takes a file lock, claims the record folder by creating it, writes
 * this process's PID and start time there, and then retires a legacy owner if it finds one. The
 * lock moves into the returned lease and stays held until the child's identity has been published,
 * so a competing Shim either waits or reads a complete record. Processes are recognised by PID
 * together with start time, because Windows reuses PIDs. Release removes the record only when it
 * still equals the lease's own copy.
 */
#include "shim/local_runtime_lease.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/output.h"
#include "platform/process_supervision.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor::shim {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 20ms;
constexpr auto kUnreadableRecordWait = 500ms;
constexpr auto kLegacyPublishWait = 4s;
constexpr auto kOrphanWait = 2s;
// These two waits add up: a previous runtime gets 4 s after the first termination and 2 s more
// after the second, so a takeover can last about 6 s. The data folder's lock is held meanwhile,
// and other Shims block in lock() for that long.
constexpr auto kPreviousRuntimeWait = 4s;
constexpr auto kPreviousRuntimeSecondWait = 2s;
// Records are a few lines; anything larger is not one of ours.
constexpr uint64_t kRecordReadLimit = 64 * 1024;
constexpr uint64_t kLegacyStoreReadLimit = 1024 * 1024;

std::string path_text(const Path& path) { return narrow(path.native()); }

// Serves comparison as well as messages: the Shim's own file name and the name of an inspected
// image both pass through here, so runs_shim compares two texts converted the same way.
std::string file_name_text(const Path& path) { return narrow(path.filename().native()); }

std::string child_text(const std::optional<uint32_t>& child) {
  return child ? "Some(" + std::to_string(*child) + ")" : "None";
}

// Accepts one leading plus and then digits only: "+42" gives 42, while "", "-1" and " 7" give
// none. A value too large for T also gives none, as 4294967296 does for uint32_t.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value of the first line "name=...", a carriage return before the line feed dropped.
std::optional<std::string_view> field_value(std::string_view text, std::string_view name) {
  // The name must start the line and be followed directly by "=", so looking up "process_id"
  // passes over "child_process_id=7". An empty value comes back as an empty view, which differs
  // from none. The view points into the caller's text and must not outlive it.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      return line.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// An unsigned decimal field; none when it is missing, empty or not a number.
template <typename T>
std::optional<T> number_field(std::string_view text, std::string_view name) {
  const auto value = field_value(text, name);
  if (!value) return std::nullopt;
  return parse_decimal<T>(*value);
}

// A file another process has open, or a folder still being deleted, refuses for a moment.
bool transient_file_error(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_DIR_NOT_EMPTY;
}

constexpr auto kBusyRetryLimit = 2s;
constexpr auto kBusyRetryInterval = 10ms;

// A folder that is already gone counts as removed, since remove_all reports no error for it.
// Success and a lasting error both end the retries at once; `ec` keeps the result of the last
// attempt, which decides the return value.
PlatformResult<void> remove_record_dir(const Path& record_dir) {
  std::error_code ec;
  poll_until(kBusyRetryInterval, Clock::now() + kBusyRetryLimit, [&] {
    ec.clear();
    std::filesystem::remove_all(record_dir, ec);
    return !ec || !transient_file_error(windows_code_of(ec));
  });
  if (ec) return std::unexpected(PlatformError::from_error_code(ec, "cannot remove " + path_text(record_dir)));
  return {};
}

// Creates the record folder (one level); false when it already exists.
PlatformResult<bool> create_record_dir(const Path& record_dir) {
  // CreateDirectoryW succeeds for exactly one of several competing creators, which is what makes
  // creating the folder a claim.
  DWORD code = ERROR_SUCCESS;
  poll_until(kBusyRetryInterval, Clock::now() + kBusyRetryLimit, [&] {
    code = ::CreateDirectoryW(record_dir.c_str(), nullptr) ? ERROR_SUCCESS : ::GetLastError();
    // A folder whose deletion is still pending answers with access denied, so only that code is
    // tried again. ERROR_ALREADY_EXISTS is an ordinary answer and ends the wait immediately.
    return code != ERROR_ACCESS_DENIED;
  });
  if (code == ERROR_SUCCESS) return true;
  if (code == ERROR_ALREADY_EXISTS) return false;
  return std::unexpected(PlatformError::os_error("cannot create folder " + path_text(record_dir), code));
}

// An error without an I/O source counts as Other, so it can't be mistaken for the NotFound that
// upgrade_legacy_record looks for.
IoErrorKind error_kind(const PlatformError& error) {
  return error.source() ? error.source()->kind() : IoErrorKind::Other;
}

// Expected selects the record form as well as the values: a record that has meanwhile been
// rewritten in the other form counts as changed. A changed record is left in place and reported as
// success, because it belongs to someone else. Reading and removing are two separate steps, so the
// callers in this code hold the lock file's lock around them.
template <typename Expected>
PlatformResult<void> clear_if_unchanged(const Path& record_dir, const Expected& expected) {
  const OwnerRecordRead current = read_owner_record(record_dir);
  const auto* same_form = std::get_if<Expected>(&current);
  if (same_form == nullptr || !(*same_form == expected)) return {};
  return remove_record_dir(record_dir);
}

LeaseError other_desktop(std::string message) { return {LeaseError::Kind::OtherDesktopOwnsRuntime, std::move(message)}; }

template <typename T>
LeaseResult<T> lease_failure(const PlatformError& error) {
  return std::unexpected(LeaseError::from(error));
}

// --- Inspections ---

PlatformResult<std::optional<ProcessIdentity>> inspect_owner_process(const LeaseContext& context, uint32_t pid,
                                                                     std::optional<uint64_t> started_at_micros) {
  // No parent is expected of an owner, unlike the child below. When a start time is given, another
  // process that has since received the PID is reported as absent, not as the owner.
  return inspect_process(pid, ProcessExpectation{false, 0, context.shim_file_name}, started_at_micros);
}

PlatformResult<std::optional<ProcessIdentity>> inspect_child_process(const LeaseContext& context, uint32_t pid,
                                                                     std::optional<uint64_t> started_at_micros,
                                                                     uint32_t expected_parent) {
  // The child is expected under the Shim that started it, and its name may be none when the Host
  // Runtime's executable couldn't be resolved.
  return inspect_process(pid, ProcessExpectation{true, expected_parent, context.host_runtime_executable_name},
                         started_at_micros);
}

bool runs_shim(const LeaseContext& context, const ProcessIdentity& process) {
  return file_name_text(process.executable) == context.shim_file_name;
}

// --- Legacy version-one records ---

enum class LegacyStep { Retry, Continue };

// `upgraded` means something only with Continue. The default value says Retry, so returning an
// empty LegacyUpgrade sends the claim loop into another round.
struct LegacyUpgrade {
  LegacyStep step = LegacyStep::Retry;
  OwnerRecord upgraded;
};

// Leaves the child PID out on purpose: an owner that publishes its child while it is being watched
// is still the same owner.
bool same_legacy_owner(const OwnerRecordRead& read, const LegacyOwnerRecord& legacy) {
  const auto* again = std::get_if<LegacyOwnerRecord>(&read);
  return again && again->process_id == legacy.process_id && again->desktop_process_id == legacy.desktop_process_id;
}

LeaseError legacy_owner_moved(const LegacyOwnerRecord& legacy) {
  return LeaseError::failed("live version-one local Host Runtime owner PID " + std::to_string(legacy.process_id) +
                            " no longer belongs to its recorded Desktop PID " +
                            std::to_string(legacy.desktop_process_id) + "; refusing unsafe takeover");
}

// Verifies a legacy owner and rewrites its record in the current form, with both start times.
LeaseResult<LegacyUpgrade> upgrade_legacy_record(const LeaseContext& context, const Path& record_dir,
                                                 LegacyOwnerRecord legacy) {
  // Removes the record only if it still equals `legacy`, then asks for another round. If the
  // record has changed, it stays and the next round reads the new one.
  const auto retry = [&]() -> LeaseResult<LegacyUpgrade> {
    auto cleared = clear_owner_record_if_unchanged(record_dir, legacy);
    if (!cleared) return lease_failure<LegacyUpgrade>(cleared.error());
    return LegacyUpgrade{};
  };
  // format_owner_record puts a start time into every record, so one without it can't come from
  // this process. Found under this process's own PID, it was left by an earlier process that had
  // the same number.
  if (!legacy.child_process_id && legacy.process_id == context.self.pid) return retry();

  auto owner = inspect_owner_process(context, legacy.process_id, std::nullopt);
  if (!owner) return lease_failure<LegacyUpgrade>(owner.error());
  // Either the owner has ended or its PID now belongs to another program; in both cases the record
  // is a leftover and no process is touched.
  if (!owner->has_value() || !runs_shim(context, **owner)) return retry();
  const auto belongs = [&](const ProcessIdentity& process) {
    return process.parent_pid == legacy.desktop_process_id || process.parent_pid == 1;
  };
  // A legacy record holds no start time that could prove the PID still means the same process. The
  // parent is the remaining evidence, so a mismatch stops the takeover without ending the process
  // or clearing its record.
  if (!belongs(**owner)) return std::unexpected(legacy_owner_moved(legacy));
  ProcessIdentity seen = std::move(**owner);

  if (!legacy.child_process_id) {
    // The owner may be between its claim and its child's start: give it time to publish.
    std::optional<LeaseResult<LegacyUpgrade>> early;
    // The wait ends in one of three ways: `early` is set and becomes the function's result, the
    // child's PID appears and the upgrade goes on, or the time runs out and the takeover is
    // refused.
    const auto outcome = poll_until(kPollInterval, Clock::now() + kLegacyPublishWait, [&] {
      const OwnerRecordRead again = read_owner_record(record_dir);
      if (!same_legacy_owner(again, legacy)) {
        early = retry();
        return true;
      }
      // Passing the start time seen earlier ties the PID to one process for the whole wait; if the
      // number is reused between two polls, the owner shows up as gone.
      auto current = inspect_owner_process(context, legacy.process_id, seen.started_at_micros);
      if (!current) {
        early = lease_failure<LegacyUpgrade>(current.error());
        return true;
      }
      if (!current->has_value() || !runs_shim(context, **current)) {
        early = retry();
        return true;
      }
      if (!belongs(**current)) {
        early = std::unexpected(legacy_owner_moved(legacy));
        return true;
      }
      seen = std::move(**current);
      const auto& named = std::get<LegacyOwnerRecord>(again);
      if (named.child_process_id) {
        // Takes over the record that names the child, because both the child inspection and the
        // full comparison before the write below work on `legacy`.
        legacy = named;
        return true;
      }
      return false;
    });
    if (early) return std::move(*early);
    if (outcome == PollOutcome::TimedOut) {
      return std::unexpected(LeaseError::failed("live version-one local Host Runtime owner PID " +
                                                std::to_string(legacy.process_id) +
                                                " did not publish its child process identity; refusing unsafe "
                                                "takeover"));
    }
  }

  // The Desktop PID comes from the live owner's parent, not from the old record. The child fields
  // start empty and are filled as a pair only if the child is still alive, since
  // parse_owner_record rejects one without the other.
  OwnerRecord upgraded{legacy.process_id, seen.started_at_micros, seen.parent_pid, std::nullopt, std::nullopt};
  // The child PID is set from here on: either the record had it at the start, or the wait above
  // ended by finding it.
  auto child = inspect_child_process(context, *legacy.child_process_id, std::nullopt, legacy.process_id);
  if (!child) return lease_failure<LegacyUpgrade>(child.error());
  if (child->has_value()) {
    if ((*child)->parent_pid != legacy.process_id) {
      return std::unexpected(LeaseError::failed("live version-one local Host Runtime child PID " +
                                                std::to_string(*legacy.child_process_id) +
                                                " no longer belongs to Shim PID " +
                                                std::to_string(legacy.process_id) + "; refusing unsafe takeover"));
    }
    upgraded.child_process_id = (*child)->pid;
    upgraded.child_process_started_at_micros = (*child)->started_at_micros;
  }

  // Compares the whole record this time, child included, so that a change made during the
  // inspections is not overwritten by the upgrade.
  const OwnerRecordRead before_write = read_owner_record(record_dir);
  const auto* still = std::get_if<LegacyOwnerRecord>(&before_write);
  if (still == nullptr || !(*still == legacy)) return retry();
  auto written = write_owner_record(record_dir, upgraded);
  if (!written) {
    // The record folder vanished between the check and the write. There is nothing left to
    // upgrade, so the claim loop tries again to create it.
    if (error_kind(written.error()) == IoErrorKind::NotFound) return LegacyUpgrade{};
    return lease_failure<LegacyUpgrade>(written.error());
  }
  return LegacyUpgrade{LegacyStep::Continue, upgraded};
}

// --- Claim loop ---

// One round of the claim loop for a folder that already exists: settles what it holds.
LeaseResult<void> settle_current_record(const LeaseContext& context, const Path& record_dir,
                                        const OwnerRecord& record) {
  // Each successful path through this function ends here. It doesn't hand over the folder: the
  // claim loop must still create it anew, and if the record changed in the meantime it stays and
  // is settled in the next round.
  const auto clear = [&]() -> LeaseResult<void> {
    auto cleared = clear_owner_record_if_unchanged(record_dir, record);
    if (!cleared) return lease_failure<void>(cleared.error());
    return {};
  };
  // Has to come before the takeover steps, which would otherwise end this very process as the
  // previous owner.
  if (record.process_id == context.self.pid) {
    return std::unexpected(LeaseError::failed("current brinkmoor Shim already owns the local Host Runtime"));
  }
  auto owner = inspect_owner_process(context, record.process_id, record.process_started_at_micros);
  if (!owner) return lease_failure<void>(owner.error());
  if (!owner->has_value()) {
    // The owner is gone; its child may have outlived it.
    auto ended = terminate_recorded_child(context, record);
    if (!ended) return std::unexpected(ended.error());
    // The owner is already gone, so this in effect waits for the child alone; with no child
    // recorded, the first poll is enough.
    auto exited = wait_for_owner_exit(context, record, kOrphanWait);
    if (!exited) return std::unexpected(exited.error());
    if (!*exited) {
      return std::unexpected(LeaseError::failed("orphaned local Host Runtime child did not exit (former Shim PID " +
                                                std::to_string(record.process_id) + ", child PID " +
                                                child_text(record.child_process_id) + ")"));
    }
    return clear();
  }
  // PID and start time match, but the image is not the Shim's, so the record describes no owner
  // that may be stopped. Only the record is removed.
  if (!runs_shim(context, **owner)) return clear();
  // Takeover is allowed when the recorded Desktop is this Shim's own parent or no longer runs.
  // With a recorded Desktop PID of 100 and an own parent of 200, the claim is refused while 100 is
  // running and goes ahead once it has ended.
  if (record.desktop_process_id != context.self.parent_pid && is_process_running(record.desktop_process_id)) {
    return std::unexpected(other_desktop("another Vexal Desktop process owns the local Host Runtime (Shim PID " +
                                         std::to_string(record.process_id) + ", Desktop PID " +
                                         std::to_string(record.desktop_process_id) + ")"));
  }
  auto stopped = stop_previous_runtime(context, record);
  if (!stopped) return stopped;
  return clear();
}

// Ends only by creating the folder or with an error; each settled record leads back to another
// creation attempt. On success the folder is still empty and reads as unreadable, so the caller
// has to write its record straight away.
LeaseResult<void> claim_record_dir(const LeaseContext& context, const Path& record_dir) {
  for (;;) {
    auto created = create_record_dir(record_dir);
    if (!created) return lease_failure<void>(created.error());
    if (*created) return {};

    OwnerRecordRead read = read_owner_record(record_dir);
    if (std::holds_alternative<UnreadableOwnerRecord>(read)) {
      // A claim in progress writes its record at once; a folder that stays unreadable is debris.
      poll_until(kPollInterval, Clock::now() + kUnreadableRecordWait, [&] {
        read = read_owner_record(record_dir);
        return !std::holds_alternative<UnreadableOwnerRecord>(read);
      });
      if (std::holds_alternative<UnreadableOwnerRecord>(read)) {
        auto removed = remove_record_dir(record_dir);
        if (!removed) return lease_failure<void>(removed.error());
        continue;
      }
    }

    OwnerRecord current;
    if (const auto* legacy = std::get_if<LegacyOwnerRecord>(&read)) {
      auto upgrade = upgrade_legacy_record(context, record_dir, *legacy);
      if (!upgrade) return std::unexpected(upgrade.error());
      if (upgrade->step == LegacyStep::Retry) continue;
      current = upgrade->upgraded;
    } else {
      // Only the current form is left here: unreadable records were waited out or removed above,
      // and legacy ones took the other branch.
      current = std::get<OwnerRecord>(read);
    }
    auto settled = settle_current_record(context, record_dir, current);
    if (!settled) return settled;
  }
}

}  // namespace

// --- Owner record ---

std::string format_owner_record(const OwnerRecord& record) {
  // A missing child is written as an empty value, "child_process_id=", which number_field reads
  // back as none. The version stays 1 although start times are included; the parser tells the
  // forms apart by the start time line, not by the number.
  const auto optional_text = [](const auto& value) { return value ? std::to_string(*value) : std::string(); };
  return "version=1\nprocess_id=" + std::to_string(record.process_id) +
         "\nprocess_started_at_micros=" + std::to_string(record.process_started_at_micros) +
         "\ndesktop_process_id=" + std::to_string(record.desktop_process_id) +
         "\nchild_process_id=" + optional_text(record.child_process_id) +
         "\nchild_process_started_at_micros=" + optional_text(record.child_process_started_at_micros) + "\n";
}

OwnerRecordRead parse_owner_record(std::string_view text) {
  const auto version = field_value(text, "version");
  if (!version || (*version != "1" && *version != "2")) return UnreadableOwnerRecord{};
  const auto process_id = number_field<uint32_t>(text, "process_id");
  const auto desktop_process_id = number_field<uint32_t>(text, "desktop_process_id");
  if (!process_id || !desktop_process_id) return UnreadableOwnerRecord{};
  const auto child_process_id = number_field<uint32_t>(text, "child_process_id");
  const auto started = field_value(text, "process_started_at_micros");
  // Version 1 is legacy only when the start time line is missing altogether. A line that is there
  // but empty or not a number makes the record unreadable below.
  if (*version == "1" && !started) return LegacyOwnerRecord{*process_id, *desktop_process_id, child_process_id};
  if (!started) return UnreadableOwnerRecord{};
  const auto started_at = parse_decimal<uint64_t>(*started);
  if (!started_at) return UnreadableOwnerRecord{};
  const auto child_started = number_field<uint64_t>(text, "child_process_started_at_micros");
  // A child is identified by PID and start time together. A record with "child_process_id=7" and
  // an empty child start time is therefore rejected as a whole, not read as having no child.
  if (child_process_id.has_value() != child_started.has_value()) return UnreadableOwnerRecord{};
  return OwnerRecord{*process_id, *started_at, *desktop_process_id, child_process_id, child_started};
}

// A missing file, a failed read, invalid text and malformed fields all give the same answer, which
// the claim loop first waits on and then treats as debris.
OwnerRecordRead read_owner_record(const Path& record_dir) {
  auto bytes = read_bounded_file(record_dir / kOwnerRecordFileName, {kRecordReadLimit});
  if (!bytes) return UnreadableOwnerRecord{};
  if (!widen_strict(*bytes)) return UnreadableOwnerRecord{};  // not text
  return parse_owner_record(*bytes);
}

PlatformResult<void> write_owner_record(const Path& record_dir, const OwnerRecord& record) {
  const Path target = record_dir / kOwnerRecordFileName;
  AtomicWriteOptions options;
  // The temporary file lies in the record folder itself, so a missing folder makes the write fail
  // instead of being created. Its name carries the PID of the recorded owner, which during a
  // legacy upgrade is not the process doing the writing.
  options.temp_path = record_dir / (std::wstring(kOwnerRecordFileName) + L".tmp-" + std::to_wstring(record.process_id));
  options.truncate_existing_temp = true;
  auto written = write_file_atomic(target, format_owner_record(record), options);
  if (!written) {
    const std::string context = "publish local Host Runtime owner record " + path_text(target);
    // Passes the I/O source on where there is one, because upgrade_legacy_record needs its kind to
    // notice that the folder has disappeared.
    if (const IoError* source = written.error().source()) {
      return std::unexpected(PlatformError::io(source->with_context(context)));
    }
    return std::unexpected(PlatformError::io_other(context + ": " + written.error().to_string()));
  }
  return {};
}

PlatformResult<void> clear_owner_record_if_unchanged(const Path& record_dir, const OwnerRecord& expected) {
  return clear_if_unchanged(record_dir, expected);
}

PlatformResult<void> clear_owner_record_if_unchanged(const Path& record_dir, const LegacyOwnerRecord& expected) {
  return clear_if_unchanged(record_dir, expected);
}

// --- Lock file ---

PlatformResult<OwnerLockFile> OwnerLockFile::open(const Path& path) {
  auto file = open_lock_file(path);
  if (!file) return std::unexpected(file.error());
  return OwnerLockFile(std::move(*file));
}

PlatformResult<void> OwnerLockFile::lock() {
  // The zeroed OVERLAPPED sets the start offset to 0, and the two MAXDWORD values extend the range
  // over any possible length, so even an empty file can be locked. unlock() must name exactly the
  // same range.
  OVERLAPPED at{};
  if (!::LockFileEx(file_.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
    return std::unexpected(PlatformError::last_error());
  }
  locked_ = true;
  return {};
}

// Returns at once; false covers each failure, not just a lock held by someone else.
bool OwnerLockFile::try_lock() {
  OVERLAPPED at{};
  if (!::LockFileEx(file_.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) {
    return false;
  }
  locked_ = true;
  return true;
}

void OwnerLockFile::unlock() {
  // Makes repeated calls harmless and keeps a moved-from object from unlocking through a handle it
  // no longer has.
  if (!locked_) return;
  OVERLAPPED at{};
  (void)::UnlockFileEx(file_.get(), 0, MAXDWORD, MAXDWORD, &at);
  locked_ = false;
}

OwnerLockFile::OwnerLockFile(OwnerLockFile&& other) noexcept
    : file_(std::move(other.file_)), locked_(std::exchange(other.locked_, false)) {}

OwnerLockFile& OwnerLockFile::operator=(OwnerLockFile&& other) noexcept {
  if (this != &other) {
    // The old lock must be given up while its handle is still here; after the next line `file_`
    // refers to the other file.
    unlock();
    file_ = std::move(other.file_);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

// The destructor body runs before the members are destroyed, so the handle is still open for the
// unlock.
OwnerLockFile::~OwnerLockFile() { unlock(); }

// --- The held lease ---

LocalRuntimeLease::LocalRuntimeLease(OwnerRecord record, OwnerLockFile lock, Path data_dir)
    : record_(std::move(record)),
      lock_(std::move(lock)),
      data_dir_(std::move(data_dir)),
      record_dir_(data_dir_ / kOwnerRecordDirName) {}

LocalRuntimeLease::~LocalRuntimeLease() { release_local_runtime_lease(*this); }

Result<void> LocalRuntimeLease::publish_child_identity(uint32_t child_pid) {
  // The qualifier is needed because the member's own name would otherwise hide the free function.
  return shim::publish_child_identity(*this, child_pid);
}

Result<void> publish_child_identity(LocalRuntimeLease& lease, uint32_t child_pid) {
  // Holding the lock is the mark of "not yet published": success drops it at the end, so a second
  // call fails here.
  if (!lease.lock_held()) return std::unexpected(Error("local Host Runtime child identity was already published"));
  const OwnerRecordRead current = read_owner_record(lease.record_dir_);
  const auto* record = std::get_if<OwnerRecord>(&current);
  if (record == nullptr || !(*record == lease.record_)) {
    return std::unexpected(Error("local Host Runtime ownership changed before child startup"));
  }
  // Reads the child's start time from the live process, so the later inspections can tell it from
  // another process with the same PID.
  auto child = capture_process_identity(child_pid);
  if (!child) return std::unexpected(Error(child.error()));
  // The lease's own copy is updated too, because release compares it with the file and would leave
  // the record behind if the child were missing from it.
  lease.record_.child_process_id = child->pid;
  lease.record_.child_process_started_at_micros = child->started_at_micros;
  auto written = write_owner_record(lease.record_dir_, lease.record_);
  if (!written) return std::unexpected(Error(written.error()));
  // Must follow the write: a Shim waiting for the lock goes on at this point and needs the child
  // in the record to be able to stop it.
  lease.lock_.reset();  // unlocks and closes
  return {};
}

void release_local_runtime_lease(LocalRuntimeLease& lease) {
  // An explicit release followed by the destructor does the work only once.
  if (lease.released_) return;
  lease.released_ = true;
  // The lock is still held when no child was published. The record is cleared first and the lock
  // dropped after it, so the next Shim doesn't meet a record that is about to vanish.
  if (lease.lock_held()) {
    (void)clear_owner_record_if_unchanged(lease.record_dir_, lease.record_);
    lease.lock_.reset();
    return;
  }
  // After publication the lock is no longer held and must be taken again before the record is
  // touched. If the file can't be opened, the record stays and a later Shim settles it as that of
  // an ended owner.
  auto lock = OwnerLockFile::open(lease.data_dir_ / kOwnerLockFileName);
  if (!lock) return;
  // Another Shim holding the lock is taking over; the record is then its business.
  if (!lock->try_lock()) return;
  (void)clear_owner_record_if_unchanged(lease.record_dir_, lease.record_);
}

// --- Acquisition ---

std::optional<std::string> host_runtime_executable_name() {
  const auto node = get_env(L"BRINKMOOR_HOST_NODE_PATH");
  // An unset variable gives plain "node". A path that doesn't resolve, or a file name that isn't
  // valid Unicode, gives none, and the child is then inspected without an expected name.
  if (!node) return "node";
  auto resolved = resolve_existing_executable(Path(*node));
  if (!resolved) return std::nullopt;
  auto name = narrow_strict(resolved->filename().native());
  if (!name) return std::nullopt;
  return *name;
}

// The lock is taken before any record is read and moves into the lease at the end. On each failure
// in between, the local object's destructor releases it.
LeaseResult<std::unique_ptr<LocalRuntimeLease>> acquire_local_runtime_lease(const Path& data_dir,
                                                                                const Path& shim) {
  using Lease = std::unique_ptr<LocalRuntimeLease>;
  auto created = create_folders(data_dir);
  if (!created) return lease_failure<Lease>(created.error());
  auto lock = OwnerLockFile::open(data_dir / kOwnerLockFileName);
  if (!lock) return lease_failure<Lease>(lock.error());
  // Waits without limit: the holder lets go once its child is published or it ends.
  auto locked = lock->lock();
  if (!locked) return lease_failure<Lease>(locked.error());

  auto self = capture_process_identity(::GetCurrentProcessId());
  if (!self) return lease_failure<Lease>(self.error());
  // The parent PID is stored as the Desktop's and decides later takeovers, so no record may be
  // written without it.
  if (self->parent_pid == 0) {
    return std::unexpected(LeaseError::failed("brinkmoor Shim parent process identity is unavailable"));
  }
  const LeaseContext context{*self, file_name_text(shim), host_runtime_executable_name()};
  const Path record_dir = data_dir / kOwnerRecordDirName;

  auto claimed = claim_record_dir(context, record_dir);
  if (!claimed) return std::unexpected(claimed.error());

  const OwnerRecord record{self->pid, self->started_at_micros, self->parent_pid, std::nullopt, std::nullopt};
  // Follows the claim directly, ahead of the legacy check, which can take seconds: the claim loop
  // regards a folder that stays unreadable for 500 ms as debris.
  auto written = write_owner_record(record_dir, record);
  if (!written) {
    (void)remove_record_dir(record_dir);
    return lease_failure<Lease>(written.error());
  }
  auto retired = retire_legacy_runtime_owner(context, data_dir);
  // The record is already on disk at this point and has to be withdrawn, or it would name an owner
  // that never started a runtime.
  if (!retired) {
    (void)clear_owner_record_if_unchanged(record_dir, record);
    return std::unexpected(retired.error());
  }
  return std::make_unique<LocalRuntimeLease>(record, std::move(*lock), data_dir);
}

LeaseAcquirer local_runtime_lease_acquirer() {
  return [](const Path& data_dir, const Path& shim) -> Result<std::unique_ptr<HeldRuntimeLease>> {
    auto lease = acquire_local_runtime_lease(data_dir, shim);
    // Only the message gets through; the caller can't tell another Desktop's ownership from other
    // failures by its kind.
    if (!lease) return std::unexpected(Error(lease.error().message));
    return std::unique_ptr<HeldRuntimeLease>(std::move(*lease));
  };
}

// Works in two rounds. The first ends only the owner and relies on its job to take the child
// along; if either is still there after the wait, the second ends the child directly and then
// tries the owner again.
LeaseResult<void> stop_previous_runtime(const LeaseContext& context, const OwnerRecord& record) {
  if (record.child_process_id && record.child_process_started_at_micros) {
    auto child = inspect_child_process(context, *record.child_process_id, *record.child_process_started_at_micros,
                                       record.process_id);
    // The result itself isn't used. The point is to fail before anything is terminated when the
    // child can't be inspected, since its exit couldn't be confirmed later either.
    if (!child) return lease_failure<void>(child.error());
  }
  const auto terminate_owner = [&]() -> LeaseResult<void> {
    // Inspected afresh in each round, so that only a process with the recorded start time is
    // terminated; an owner that has already ended counts as success.
    auto owner = inspect_owner_process(context, record.process_id, record.process_started_at_micros);
    if (!owner) return lease_failure<void>(owner.error());
    if (owner->has_value()) {
      // Its kill-on-close job takes the owner's child with it.
      auto terminated = terminate_identified_process(**owner);
      if (!terminated) return lease_failure<void>(terminated.error());
    }
    return {};
  };
  if (auto first = terminate_owner(); !first) return first;
  auto exited = wait_for_owner_exit(context, record, kPreviousRuntimeWait);
  if (!exited) return std::unexpected(exited.error());
  if (*exited) return {};

  if (auto child = terminate_recorded_child(context, record); !child) return child;
  if (auto second = terminate_owner(); !second) return second;
  exited = wait_for_owner_exit(context, record, kPreviousRuntimeSecondWait);
  if (!exited) return std::unexpected(exited.error());
  if (*exited) return {};
  return std::unexpected(LeaseError::failed("previous local Host Runtime did not exit (Shim PID " +
                                            std::to_string(record.process_id) + ", child PID " +
                                            child_text(record.child_process_id) + ")"));
}

LeaseResult<void> terminate_recorded_child(const LeaseContext& context, const OwnerRecord& record) {
  if (!record.child_process_id || !record.child_process_started_at_micros) return {};
  auto child = inspect_child_process(context, *record.child_process_id, *record.child_process_started_at_micros,
                                     record.process_id);
  if (!child) return lease_failure<void>(child.error());
  if (child->has_value()) {
    auto terminated = terminate_identified_process(**child);
    if (!terminated) return lease_failure<void>(terminated.error());
  }
  return {};
}

// True means that the owner and any recorded child are both gone, false that time ran out. An
// inspection error ends the wait as a failure and is never taken for an exit.
LeaseResult<bool> wait_for_owner_exit(const LeaseContext& context, const OwnerRecord& record,
                                      std::chrono::milliseconds timeout) {
  auto outcome = poll_until_or_error(kPollInterval, Clock::now() + timeout, [&]() -> PlatformResult<bool> {
    auto owner = inspect_owner_process(context, record.process_id, record.process_started_at_micros);
    if (!owner) return std::unexpected(owner.error());
    bool child_gone = true;
    if (record.child_process_id && record.child_process_started_at_micros) {
      auto child = inspect_child_process(context, *record.child_process_id,
                                         *record.child_process_started_at_micros, record.process_id);
      if (!child) return std::unexpected(child.error());
      child_gone = !child->has_value();
    }
    return !owner->has_value() && child_gone;
  });
  if (!outcome) return lease_failure<bool>(outcome.error());
  return *outcome == PollOutcome::Done;
}

LeaseResult<void> retire_legacy_runtime_owner(const LeaseContext& context, const Path& data_dir) {
  auto store = read_bounded_file(data_dir / L"mapping-store" / L"store.lock", {kLegacyStoreReadLimit});
  // A file that can't be read means there is no legacy owner to retire, not an error.
  if (!store) return {};
  const std::string_view text = *store;
  const std::size_t key = text.find("\"pid\"");
  if (key == std::string_view::npos) return {};
  // Scans for the first "pid" key without parsing the JSON; the 5 skips the key with its quotes.
  // For `"pid": 4321` at position 0, the colon is found at 5, the digits start at 7 and `end`
  // becomes 11. A quoted number yields no digits, and the function returns without doing anything.
  std::size_t at = text.find(':', key + 5);
  if (at == std::string_view::npos) return {};
  ++at;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
  std::size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const auto node_pid = parse_decimal<uint32_t>(text.substr(at, end - at));
  if (!node_pid) return {};

  // The file supplies no start time, so the PID alone proves little. The image name checked below
  // and a parent running the Shim have to confirm it before anything is stopped.
  auto node = inspect_process(*node_pid, ProcessExpectation{false, 0, "node"}, std::nullopt);
  if (!node) return lease_failure<void>(node.error());
  if (!node->has_value()) return {};
  const std::string node_name = file_name_text((*node)->executable);
  if (!ascii_iequals(node_name, "node") && !ascii_iequals(node_name, "node.exe")) return {};

  auto legacy_shim = inspect_process((*node)->parent_pid, ProcessExpectation{false, 0, context.shim_file_name},
                                     std::nullopt);
  if (!legacy_shim) return lease_failure<void>(legacy_shim.error());
  if (!legacy_shim->has_value() || !runs_shim(context, **legacy_shim)) return {};

  const uint32_t legacy_desktop = (*legacy_shim)->parent_pid;
  // The same takeover rule as for current records: another Desktop's runtime is left alone as long
  // as that Desktop runs.
  if (legacy_desktop != context.self.parent_pid && is_process_running(legacy_desktop)) {
    return std::unexpected(
        other_desktop("another Vexal Desktop process owns the legacy local Host Runtime (Shim PID " +
                      std::to_string((*legacy_shim)->pid) + ", Desktop PID " + std::to_string(legacy_desktop) + ")"));
  }
  (void)write_stderr("brinkmoor shim: retiring legacy local Host Runtime owned by Shim PID " +
                     std::to_string((*legacy_shim)->pid) + "\n");
  // The child was found under the name "node", which may differ from the currently configured Host
  // Runtime, so the copy replaces the expected name.
  LeaseContext legacy_context = context;
  legacy_context.host_runtime_executable_name = "node";
  // Built in memory only and never written to disk. It lets stop_previous_runtime handle the
  // legacy pair, with the start times just read tying both PIDs to these processes.
  const OwnerRecord record{(*legacy_shim)->pid, (*legacy_shim)->started_at_micros, legacy_desktop, (*node)->pid,
                           (*node)->started_at_micros};
  return stop_previous_runtime(legacy_context, record);
}

// Has three outcomes: an identity, none when the process is gone or its start time differs from
// the one asked for, and an error when a running process can't be read. Callers take none as
// permission to clear records, so uncertainty must not end up there.
PlatformResult<std::optional<ProcessIdentity>> inspect_process(uint32_t pid, const ProcessExpectation& expected,
                                                                std::optional<uint64_t> started_at_micros) {
  auto stamp = probe_process_start(pid, expected);
  if (!stamp) return std::unexpected(stamp.error());
  if (!stamp->has_value()) return std::optional<ProcessIdentity>();
  if (started_at_micros && (*stamp)->started_at_micros != *started_at_micros) return std::optional<ProcessIdentity>();
  auto image = read_image_path(pid);
  // The image is read after the start time; the same start time means the same process.
  auto started_again = read_start_time(pid);
  if (!image || !started_again || *started_again != (*stamp)->started_at_micros) {
    // A process may end between the reads, which makes them fail. That counts as gone, and only a
    // process that is still running leads to an error.
    if (!is_process_running(pid) || (started_again && *started_again != (*stamp)->started_at_micros)) {
      return std::optional<ProcessIdentity>();
    }
    if (!image) return std::unexpected(PlatformError::process_inspection(pid, "read executable", image.error()));
    // Here the image was read and a differing start time has already returned none, so the second
    // start time read must have failed and its error exists.
    return std::unexpected(
        PlatformError::process_inspection(pid, "read start time", started_again.error()));
  }
  return std::optional<ProcessIdentity>(
      ProcessIdentity{std::move(*image), (*stamp)->started_at_micros, pid, (*stamp)->parent_pid});
}

}  // namespace brinkmoor::shim
