#pragma once

// Short whole-file locks on sidecar lock files, for a read-modify-replace of a file that several
// processes update.

#include <chrono>
#include <optional>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/path_utils.h"

namespace brinkmoor {

// An exclusive lock on a whole lock file, released when it is dropped (the handle closes).
class FileLock {
 public:
  explicit FileLock(UniqueHandle file) : file_(std::move(file)) {}

 private:
  UniqueHandle file_;
};

// Opens (creating it if needed) the lock file and takes the lock, waiting up to `limit` while
// another process holds it; none when it is still held then.
PlatformResult<std::optional<FileLock>> lock_file_within(const Path& path, std::chrono::milliseconds limit);

}  // namespace brinkmoor
