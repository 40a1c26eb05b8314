#include "platform/file_lock.h"

#include <windows.h>

#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor {

PlatformResult<std::optional<FileLock>> lock_file_within(const Path& path, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(PlatformError::last_error("cannot open the lock file " + narrow(path.native())));
  DWORD error = ERROR_SUCCESS;
  const auto outcome = poll_until(5ms, Clock::now() + limit, [&] {
    OVERLAPPED whole_file{};
    if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                     &whole_file)) {
      error = ERROR_SUCCESS;
      return true;
    }
    error = ::GetLastError();
    return error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING;
  });
  if (outcome == PollOutcome::TimedOut) return std::optional<FileLock>();
  if (error != ERROR_SUCCESS) {
    return std::unexpected(PlatformError::os_error("cannot lock " + narrow(path.native()), error));
  }
  return std::optional<FileLock>(FileLock(std::move(file)));
}

}  // namespace brinkmoor
