#include "platform/file_lock.h"

#include <windows.h>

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
  if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole_file)) {
    return true;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  return std::unexpected(PlatformError::os_error(error));
}

}  // namespace brinkmoor
