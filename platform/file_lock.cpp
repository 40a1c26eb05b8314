/*
 * Turns a file into a mutex between processes through an exclusive byte-range lock.
 * lock_file_within opens the file once and repeats the non-waiting attempt on that same handle
 * until it succeeds, fails for a reason other than contention, or the limit passes. The winning
 * handle then moves into the LockedFile; otherwise the local owner closes it on return.
 */
#include "platform/file_lock.h"

#include <windows.h>

#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor {

PlatformResult<UniqueHandle> open_lock_file(const Path& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(PlatformError::last_error());
  return file;
}

PlatformResult<bool> try_lock_whole_file(HANDLE file) {
  OVERLAPPED whole_file{};
  // The range starts at offset 0 and fills both 32-bit length halves, so it reaches past the end
  // of the file and covers an empty one too.
  if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole_file)) {
    return true;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  return std::unexpected(PlatformError::os_error(error));
}

namespace {

uint32_t os_code_of(const PlatformError& error) {
  return error.source() ? error.source()->os_code().value_or(0) : 0;
}

}  // namespace

PlatformResult<std::optional<LockedFile>> lock_file_within(const Path& path, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  auto file = open_lock_file(path);
  if (!file) {
    return std::unexpected(PlatformError::os_error("cannot open the lock file " + narrow(path.native()), os_code_of(file.error())));
  }
  std::optional<PlatformError> failure;
  const auto outcome = poll_until(5ms, Clock::now() + limit, [&] {
    auto locked = try_lock_whole_file(file->get());
    if (!locked) failure = std::move(locked.error());
    // Stops on a hard error as well as on success, which is why `failure` is tested before the
    // outcome below.
    return !locked || *locked;
  });
  if (failure) return std::unexpected(PlatformError::os_error("cannot lock " + narrow(path.native()), os_code_of(*failure)));
  if (outcome == PollOutcome::TimedOut) return std::optional<LockedFile>();
  return std::optional<LockedFile>(LockedFile(std::move(*file)));
}

}  // namespace brinkmoor
