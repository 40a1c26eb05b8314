/*
 * Reads the lock, status and request files of an update to find the update that waits for a given
 * launcher and to decide whether a command must be refused during an installation. Both paths
 * start at the lock, follow its status path to the operation folder and look for the request
 * beside the status. read_active_update uses typed records and reports inconsistent documents as
 * errors, while ensure_no_update_installing reads untyped JSON and lets the command pass when a
 * needed file or most keys are absent. Paths are canonicalised before they are compared. The files
 * are read one after another without a file lock, so an answer describes only the moment of those
 * reads.
 */
#include "launcher/update_state.h"

#include <windows.h>

#include <filesystem>
#include <limits>
#include <mutex>

#include "launcher/desktop_attachment.h"
#include "platform/output.h"
#include "platform/process_identity.h"
#include "platform/state_files.h"
#include "platform/text.h"

namespace brinkmoor::launcher {
namespace {

// Both conversions search this table. A phase without an entry would parse as none and have an
// empty name.
constexpr std::pair<UpdatePhase, std::string_view> kPhaseNames[] = {
    {UpdatePhase::Prepared, "prepared"},   {UpdatePhase::WaitingForExit, "waiting-for-exit"},
    {UpdatePhase::Installing, "installing"}, {UpdatePhase::Restarting, "restarting"},
    {UpdatePhase::Succeeded, "succeeded"}, {UpdatePhase::Failed, "failed"},
    {UpdatePhase::Downloading, "downloading"},
};

// The guard looks at the ancestry of this process up to this many processes, itself included.
constexpr int kAncestryLimit = 16;

std::string shown(const Path& path) { return narrow(path.native()); }

// T has to be named at the call, since it appears only in the return type and cannot be deduced
// from the message.
template <typename T>
Result<T> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// Every reparse point counts as a link here, as the bounded reader refuses them all.
bool is_link_or_directory(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
}

// The bytes of a regular file within `limit`, the path itself not followed; none when it does
// not exist. A refused file is reported by `refused`.
template <typename Refused>
Result<std::optional<std::string>> read_update_bytes(const Path& path, uint64_t limit, Refused refused) {
  auto bytes = read_bounded_file(path, {.max_bytes = limit, .follow_links = false});
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Absence is tested before the general I/O reason, so a missing file becomes none instead of an
  // error.
  if (bytes.error().not_found()) return std::optional<std::string>();
  if (bytes.error().reason == BoundedReadError::Reason::Io) return std::unexpected(Error(bytes.error().error));
  return std::unexpected(refused(bytes.error().reason));
}

Result<Path> canonical_path(const Path& path) {
  auto resolved = canonicalize(path);
  if (!resolved) return std::unexpected(Error(resolved.error()));
  return std::move(*resolved);
}

// The phase is left as text, so an unknown one still reaches the caller; check_updater_phase
// quotes it in its error.
Result<UpdateStatusProbe> parse_status(std::string_view bytes) {
  auto status = json::read<UpdateStatusProbe>(bytes);
  if (!status) return fail<UpdateStatusProbe>("invalid active update status: " + status.error());
  if (status->schemaVersion != 1) return fail<UpdateStatusProbe>("active update status schema is unsupported");
  return std::move(*status);
}

std::optional<uint32_t> pid_member(const json::Value& object, const char* key) {
  const json::Value* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  // The unsigned form is tried first because the signed test also accepts unsigned numbers, and a
  // value above the signed range must not be read as negative. 4294967295 is accepted, while
  // 4294967296, -1 and a string give none.
  if (value->is_number_unsigned()) {
    const uint64_t pid = value->get<uint64_t>();
    if (pid <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(pid);
  } else if (value->is_number_integer()) {
    const int64_t pid = value->get<int64_t>();
    if (pid >= 0 && pid <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(pid);
  }
  return std::nullopt;
}

Error update_installing() { return Error("An update is installing; wait for it to restore the services"); }

// Whether this process is the owner or descends from it. A parent id whose process started
// after its child belongs to a newer process that took over the id, so the chain ends there.
Result<void> descend_from_owner(const ProcessIdentity& owner) {
  // Walks from this process up through its parents, and each way out other than meeting the owner
  // refuses the command. Suppose the owner is 500, started at 1000, and this process is 700,
  // started at 3000, with parent 600, started at 2000, whose parent is 500. The start times fall
  // from 3000 to 2000 to 1000, so the third comparison succeeds. Had 500 started at 2500, it would
  // be newer than its supposed child 600 and the command would be refused.
  uint32_t pid = ::GetCurrentProcessId();
  std::optional<uint64_t> child_started;
  for (int compared = 0; compared < kAncestryLimit; ++compared) {
    if (pid == owner.pid) {
      if (!child_started || owner.started_at_micros <= *child_started) return {};
      return std::unexpected(update_installing());
    }
    auto identity = capture_process_identity(pid);
    // An ancestor that cannot be inspected breaks the proof of descent, so it counts as a refusal,
    // not as a pass.
    if (!identity) return std::unexpected(update_installing());
    if (child_started && identity->started_at_micros > *child_started) return std::unexpected(update_installing());
    const uint32_t parent = identity->parent_pid;
    if (parent < 2 || parent == pid) return std::unexpected(update_installing());
    child_started = identity->started_at_micros;
    pid = parent;
  }
  return std::unexpected(update_installing());
}

}  // namespace

const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  // The pointer refers into `object`, so it holds only while that value lives and the key is not
  // removed. string_member returns a copy instead.
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json::Value& object, const char* key) {
  const json::Value* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string serialize_active_update_lock(const ActiveUpdateLock& lock) { return json::write_compact(lock) + "\n"; }

std::optional<UpdatePhase> parse_update_phase(std::string_view text) {
  for (const auto& [phase, name] : kPhaseNames) {
    if (name == text) return phase;
  }
  return std::nullopt;
}

std::string_view update_phase_name(UpdatePhase phase) {
  for (const auto& [value, name] : kPhaseNames) {
    if (value == phase) return name;
  }
  return {};
}

Result<Path> update_state_directory() {
  auto descriptor = runtime_descriptor_path();
  if (!descriptor) return std::unexpected(descriptor.error());
  const Path state = descriptor->parent_path();
  // A root path is its own parent, hence the comparison beside the test for an empty one.
  if (state.empty() || state == *descriptor) return fail<Path>("runtime descriptor has no state directory");
  return state / kUpdateStateFolderName;
}

Result<std::optional<std::string>> read_bounded_update_file(const Path& path) {
  return read_update_bytes(path, kUpdateFileLimit, [&](BoundedReadError::Reason reason) {
    return Error(reason == BoundedReadError::Reason::TooLarge ? "update state exceeds its size limit: " + shown(path)
                                                              : "update state is not a regular file: " + shown(path));
  });
}

Result<std::optional<json::Value>> read_bounded_update_state(const Path& path) {
  auto bytes = read_update_bytes(path, kUpdateStateLimit,
                                 [](BoundedReadError::Reason) { return Error("Update state must be a bounded regular file"); });
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<json::Value>();
  auto value = json::parse_strict(**bytes);
  if (!value) return fail<std::optional<json::Value>>(value.error());
  return std::optional<json::Value>(std::move(*value));
}

Result<std::optional<UpdateStatusProbe>> read_update_status(const Path& path) {
  auto bytes = read_bounded_update_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<UpdateStatusProbe>();
  auto status = parse_status(**bytes);
  if (!status) return std::unexpected(status.error());
  return std::optional<UpdateStatusProbe>(std::move(*status));
}

// An error means that the documents are damaged or contradict each other. None means that there is
// no update, or one in another phase, without a request or for another launcher.
Result<std::optional<ActiveUpdate>> read_active_update(const Path& state_folder, uint32_t launcher_pid,
                                                       const Path& launcher_executable) {
  using Found = std::optional<ActiveUpdate>;
  const Path lock_path = state_folder / kActiveUpdateLockFileName;
  auto lock_bytes = read_bounded_update_file(lock_path);
  if (!lock_bytes) return std::unexpected(lock_bytes.error());
  if (!*lock_bytes) return Found();
  auto lock = json::read<ActiveUpdateLock>(**lock_bytes);
  if (!lock) return fail<Found>("invalid active update lock: " + lock.error());
  // A relative status path would depend on the current directory of whichever process reads the
  // lock.
  if (lock->ownerPid == 0 || !is_absolute_windows_path(lock->statusPath.native())) {
    return fail<Found>("active update lock identity is invalid");
  }
  if (lock->statusPath.filename() != kUpdateStatusFileName) {
    return fail<Found>("active update status has an unexpected file name");
  }

  auto status_bytes = read_bounded_update_file(lock->statusPath);
  if (!status_bytes) return std::unexpected(status_bytes.error());
  if (!*status_bytes) return fail<Found>("active update status is missing");
  auto status = parse_status(**status_bytes);
  if (!status) return std::unexpected(status.error());
  const auto phase = parse_update_phase(status->phase);
  if (!phase) return fail<Found>("active update status phase is invalid");
  // This return comes before the folder and request checks, so an update that is downloading,
  // installing or finished does not fail here over a request it no longer has or does not have
  // yet.
  if (*phase != UpdatePhase::Prepared && *phase != UpdatePhase::WaitingForExit) return Found();

  auto state = canonical_path(state_folder);
  if (!state) return std::unexpected(state.error());
  auto status_path = canonical_path(lock->statusPath);
  if (!status_path) return std::unexpected(status_path.error());
  const Path operation = status_path->parent_path();
  if (operation.empty() || operation == *status_path) return fail<Found>("active update status has no operation directory");
  const std::wstring name = operation.filename().native();
  if (operation.parent_path() != *state || !name.starts_with(kUpdateOperationPrefix) || !is_valid_utf16(name)) {
    return fail<Found>("active update status is outside the update state directory");
  }

  const Path request_path = operation / kUpdateRequestFileName;
  auto request_bytes = read_bounded_update_file(request_path);
  if (!request_bytes) return std::unexpected(request_bytes.error());
  if (!*request_bytes) return Found();
  auto request = json::read<UpdateRequestProbe>(**request_bytes);
  if (!request) return fail<Found>("invalid active update request: " + request.error());
  if (request->schema_version != 1 || request->wait_pid == 0) return fail<Found>("active update request identity is invalid");
  auto requested_status = canonical_path(request->status_path);
  if (!requested_status) return std::unexpected(requested_status.error());
  // The request must point back to the status that the lock names, which ties the three files to
  // one update.
  if (*requested_status != *status_path) return fail<Found>("active update request identity is invalid");
  // The pid is compared before the executables are canonicalised, so a request for another
  // launcher gives none even if that launcher's executable can no longer be resolved.
  if (request->wait_pid != launcher_pid) return Found();

  auto waiting = canonical_path(request->wait_executable);
  if (!waiting) return std::unexpected(waiting.error());
  auto launcher = canonical_path(launcher_executable);
  if (!launcher) return std::unexpected(launcher.error());
  if (*waiting != *launcher) return Found();

  const Path updater = operation / kUpdaterCopyFileName;
  // The attributes are read from the path before canonicalisation, because resolving it would
  // follow a link and hide that it was one.
  const DWORD attributes = ::GetFileAttributesW(updater.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without this test a missing updater would be
  // reported as an irregular file instead of with the system error.
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(Error(PlatformError::last_error()));
  if (is_link_or_directory(attributes)) return fail<Found>("active update Helper is not a regular file");
  auto updater_path = canonical_path(updater);
  if (!updater_path) return std::unexpected(updater_path.error());
  auto request_canonical = canonical_path(request_path);
  if (!request_canonical) return std::unexpected(request_canonical.error());
  // The fields are filled by position, and the four paths share one type, so a swapped pair would
  // still compile. The order must match the declaration of ActiveUpdate.
  return Found(ActiveUpdate{*phase, lock_path, std::move(*status_path), std::move(*updater_path),
                            std::move(*request_canonical)});
}

namespace {

// An updater that ended while installing may have left the installation half-written; its
// backup beside the installation is what the next update restores. Said once per process.
void report_interrupted_install(const json::Value& request, uint32_t updater_pid) {
  static std::once_flag reported;
  const auto installation = request.find("installation");
  if (installation == request.end() || !installation->is_object()) return;
  const auto root = string_member(*installation, "install_root");
  if (!root) return;
  const Path parent = Path(widen(*root)).parent_path();
  // The closing hyphen keeps one pid from matching a longer one: the prefix for 12 does not fit a
  // backup of 123.
  const std::wstring prefix = L".brinkmoor-backup-" + std::to_wstring(updater_pid) + L"-";
  // With the error code, a parent folder that cannot be opened gives an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    if (!entry.path().filename().native().starts_with(prefix)) continue;
    // The flag is used up only when a backup is found, so a call that finds none leaves the notice
    // to a later one.
    std::call_once(reported, [&] {
      write_stderr("brinkmoor launcher: an update ended while installing; the previous installation is kept at " +
                   shown(entry.path()) + " and the next update restores it if the installation does not verify\n");
    });
    return;
  }
}

}  // namespace

Result<void> ensure_no_update_installing(const Path& data_dir) {
  auto state = update_state_directory();
  if (!state) return std::unexpected(state.error());
  auto lock = read_bounded_update_state(*state / kActiveUpdateLockFileName);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return {};

  const auto status_text = string_member(**lock, "statusPath");
  if (!status_text) return {};
  const Path status_path(widen(*status_text));
  auto status = read_bounded_update_state(status_path);
  if (!status) return std::unexpected(status.error());
  if (!*status) return {};
  const auto phase = string_member(**status, "phase");
  // A missing phase is an empty optional, which equals none of these texts, so the command passes.
  // Waiting-for-exit counts as well, because the updater has already taken over and installs next.
  if (phase != "installing" && phase != "restarting" && phase != "waiting-for-exit") return {};

  const Path operation = status_path.parent_path();
  if (operation.empty() || operation == status_path) return {};
  auto request = read_bounded_update_state(operation / kUpdateRequestFileName);
  if (!request) return std::unexpected(request.error());
  if (!*request) return {};
  // A request that names another data directory does not concern this command. One without the key
  // is not excused and goes on to the owner check.
  if (const auto served = string_member(**request, "data_directory")) {
    auto served_dir = canonical_path(Path(widen(*served)));
    if (!served_dir) return std::unexpected(served_dir.error());
    auto own_dir = canonical_path(data_dir);
    if (!own_dir) return std::unexpected(own_dir.error());
    if (*served_dir != *own_dir) return {};
  }

  const auto owner_pid = pid_member(**lock, "ownerPid");
  if (!owner_pid) return {};
  auto owner = capture_process_identity(*owner_pid);
  // If the owner cannot be captured, the command passes. A backup is looked for only in the
  // `installing` phase, the one that can have been cut short while files were being replaced.
  if (!owner) {
    if (phase == "installing") report_interrupted_install(**request, *owner_pid);
    return {};
  }
  auto owner_executable = canonical_path(owner->executable);
  if (!owner_executable) return std::unexpected(owner_executable.error());
  auto updater = canonical_path(operation / kUpdaterCopyFileName);
  if (!updater) return std::unexpected(updater.error());
  // An owner that runs something other than the updater copy of this operation is refused at once,
  // without looking at ancestry.
  if (*owner_executable != *updater) return std::unexpected(update_installing());
  // Commands that the updater starts itself, directly or through other processes, must get
  // through, or it could not use the launcher to restore the services.
  return descend_from_owner(*owner);
}

}  // namespace brinkmoor::launcher
