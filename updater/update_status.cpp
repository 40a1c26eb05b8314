/*
 * Publishes the update's progress record and waits for a lock file to name this process as its
 * owner. Each record is written to a temporary file beside the target, flushed, then moved into
 * place through replace_file. The wait polls the lock two folders above the status file and tells
 * three answers apart: not yet, ours, or an error that ends in failure. Both entry points take the
 * status path and first check that it has the parent folders they derive from it.
 */
#include "updater/update_status.h"

#include <windows.h>

#include "platform/handle.h"
#include "platform/process_supervision.h"
#include "platform/state_files.h"
#include "platform/wait.h"

namespace brinkmoor::updater {
namespace {

bool has_parent(const Path& path) { return path.has_relative_path() && !path.parent_path().empty(); }

PlatformResult<void> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so the cap keeps the cast from truncating: 2.5 GiB goes out
    // as 1, 1 and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return std::unexpected(PlatformError::last_error());
    // Without this exit, a successful call that wrote nothing would loop forever.
    if (written == 0) {
      return std::unexpected(PlatformError::io_other("failed to write whole buffer", IoErrorKind::WriteZero));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

// The system's answers for a path that is not there (yet).
bool is_missing_path_error(const PlatformError& error) {
  const IoError* source = error.source();
  if (source == nullptr || !source->os_code()) return false;
  switch (*source->os_code()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return true;
    default:
      return false;
  }
}

// One look at the lock: true once it names this process and this update.
Result<bool> lock_names_this_updater(const Path& lock_path, const Path& expected_status) {
  auto bytes = read_bounded_file(lock_path, {.max_bytes = kActiveUpdateLockMaxBytes, .follow_links = false});
  if (!bytes) {
    if (bytes.error().reason != BoundedReadError::Reason::Io) {
      return std::unexpected(Error("active update lock is not a bounded regular file"));
    }
    // A missing lock means "not yet", so the caller can poll again; other I/O errors are returned.
    if (is_missing_path_error(bytes.error().error)) return false;
    return std::unexpected(Error(bytes.error().error));
  }
  auto lock = json::read<ActiveUpdateLock>(*bytes);
  if (!lock) return std::unexpected(Error(lock.error()));
  // Going through u8string makes the path decode as UTF-8 instead of the process's narrow code
  // page.
  const Path status_path(std::u8string(lock->statusPath.begin(), lock->statusPath.end()));
  if (lock->ownerPid == 0 || !is_absolute_windows_path(status_path.native())) {
    return std::unexpected(Error("active update lock identity is invalid"));
  }
  // The path is compared before the pid, so a lock for another update is an error even when its
  // owner is this process. A path that cannot be resolved counts as a mismatch.
  auto canonical = canonicalize(status_path);
  if (!canonical || *canonical != expected_status) {
    return std::unexpected(Error("active update lock belongs to a different update operation"));
  }
  return lock->ownerPid == ::GetCurrentProcessId();
}

}  // namespace

uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Casting a negative count straight to unsigned would wrap to a huge time.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

std::string update_status_text(const UpdateStatus& status) { return json::write_compact(status) + "\n"; }

Result<void> write_update_status(const UpdateRequest& request, std::string_view phase,
                                 const std::optional<std::string>& error,
                                 const std::optional<std::string>& stop_output) {
  const Path& status_path = request.status_path;
  if (!has_parent(status_path)) return std::unexpected(Error("update status path has no parent directory"));
  const Path folder = status_path.parent_path();
  if (auto created = create_folders(folder); !created) return std::unexpected(Error(created.error()));

  const Path temp = folder / (L".update-status-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(unix_seconds_now()) + L".tmp");
  // CREATE_NEW fails rather than overwrite an existing temporary file. Sharing delete access
  // matters because the handle is still open when replace_file runs.
  UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(Error(PlatformError::last_error()));
  const auto fail = [&](const PlatformError& e) -> Result<void> {
    // The handle is closed before the delete, so the name goes away at once; the error was
    // captured before this cleanup could change the last-error value.
    file.reset();
    ::DeleteFileW(temp.c_str());
    return std::unexpected(Error(e));
  };

  // Values are matched by position, so they must follow the field order of UpdateStatus; swapping
  // error and stop_output would still compile.
  const UpdateStatus status{1,
                            request.version,
                            std::string(installation_kind(request.installation)),
                            std::string(phase),
                            unix_seconds_now(),
                            error,
                            stop_output};
  if (auto written = write_all(file.get(), update_status_text(status)); !written) return fail(written.error());
  // Flushing first keeps the new name from pointing at contents not yet on disk.
  if (!::FlushFileBuffers(file.get())) return fail(PlatformError::last_error());
  if (auto replaced = replace_file(temp, status_path); !replaced) return fail(replaced.error());
  return {};
}

Result<void> await_update_lock_handoff(const Path& status_path, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  if (!has_parent(status_path) || !has_parent(status_path.parent_path())) {
    return std::unexpected(Error("update status path has no state directory"));
  }
  // For updates\a\status-v1.json this gives updates\active-update-v1.lock.
  const Path lock_path = status_path.parent_path().parent_path() / L"active-update-v1.lock";
  auto expected = canonicalize(status_path);
  if (!expected) return std::unexpected(Error(expected.error()));

  auto outcome = poll_until_or_error(20ms, Clock::now() + limit,
                                     [&] { return lock_names_this_updater(lock_path, *expected); });
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == PollOutcome::TimedOut) {
    return std::unexpected(Error("active update lock was not transferred to the Updater before timeout"));
  }
  return {};
}

}  // namespace brinkmoor::updater
