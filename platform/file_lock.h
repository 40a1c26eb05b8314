#pragma once

// Lock files: a file opened for sharing whose whole byte range one handle locks exclusively.
// The lock lasts until the handle is closed.

#include <chrono>
#include <optional>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/path_utils.h"

namespace brinkmoor {

// An open lock file whose lock this handle holds; dropping it releases the lock.
class LockedFile {
 public:
  explicit LockedFile(UniqueHandle file) : file_(std::move(file)) {}
  [[nodiscard]] HANDLE handle() const { return file_.get(); }

 private:
  UniqueHandle file_;
};

// Opens the file for reading and writing, creating it empty when missing and never truncating
// it, shared for read, write and delete with every other opener.
PlatformResult<UniqueHandle> open_lock_file(const Path& path);

// Tries the exclusive lock over the whole file without waiting: true when this handle now holds
// it, false while another handle does.
PlatformResult<bool> try_lock_whole_file(HANDLE file);

// Opens (creating it if needed) the lock file and takes the lock, waiting up to `limit` while
// another process holds it; none when it is still held then. For short read-modify-replace
// sections of a file that several processes update.
PlatformResult<std::optional<LockedFile>> lock_file_within(const Path& path, std::chrono::milliseconds limit);

}  // namespace brinkmoor
