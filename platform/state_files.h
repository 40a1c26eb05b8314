#pragma once

// Writing state records atomically and reading records that other processes write.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor {

// The temporary path write_file_atomic uses by default: the extension replaced by "<pid>.tmp".
Path atomic_temp_path(const Path& target, uint32_t pid);

struct AtomicWriteOptions {
  // The temporary file beside the target; empty for atomic_temp_path(target, this process).
  Path temp_path;
  // An existing temporary file of that name is truncated and used. Otherwise it is created new,
  // and one found in its place is a leftover of a writer that was ended (process ids are
  // reused), which is removed before the write goes on.
  bool truncate_existing_temp = false;
};

// Writes `bytes` to a temporary file beside the target, flushes it and moves it over the target
// with replace_file, so a reader sees the old file or the new one, never a part. A temporary
// file this call created never outlives it. Writers in one process take turns.
PlatformResult<void> write_file_atomic(const Path& target, std::string_view bytes);
PlatformResult<void> write_file_atomic(const Path& target, std::string_view bytes, const AtomicWriteOptions& options);

// Creates `path` as a new file (failing when it exists) holding `bytes`, flushed. A failure
// after the create removes the file, so it is never left half-written.
PlatformResult<void> write_new_file(const Path& path, std::string_view bytes);

// Writes all of `bytes` to an open file.
PlatformResult<void> write_all(HANDLE file, std::string_view bytes);

// Moves `source` over `target` (replace existing, write through), retrying every 10 ms for up
// to 2 s while the system reports access denied, a sharing violation or a lock violation. A
// folder in the target's place fails at once. Errors name the target.
PlatformResult<void> replace_file(const Path& source, const Path& target);

// Writes `bytes` to the new file `temp` (an existing one fails the call and is left alone),
// flushes it and moves it over `target` with replace_file. When a later step fails, the
// temporary file this call created is deleted.
PlatformResult<void> write_through_new_file(const Path& temp, const Path& target, std::string_view bytes);

struct BoundedReadError {
  enum class Reason { Io, NotRegularFile, TooLarge };
  Reason reason;
  PlatformError error;  // Io for Reason::Io; Invalid with a description otherwise

  [[nodiscard]] bool not_found() const {
    return reason == Reason::Io && error.source() && error.source()->kind() == IoErrorKind::NotFound;
  }
  [[nodiscard]] std::string to_string() const { return error.to_string(); }
};

struct BoundedReadOptions {
  uint64_t max_bytes;
  // When false, a path that is itself a link (reparse point) is refused, not followed.
  bool follow_links = true;
};

// Reads a regular file of at most `max_bytes` bytes.
std::expected<std::string, BoundedReadError> read_bounded_file(const Path& path, BoundedReadOptions options);

// A record another process writes, read within `options`: none when the file does not exist;
// otherwise its bytes, or, for a file over the bound, why it holds none. No record is that
// large, so a caller treats such a file as one that does not parse, never as a lasting error.
using RecordText = std::expected<std::string, std::string>;
PlatformResult<std::optional<RecordText>> read_record_file(const Path& path, BoundedReadOptions options);

// Creates a folder and its missing parents. The error carries the Windows code of the step that
// failed and names the folder.
PlatformResult<void> create_folders(const Path& path);

}  // namespace brinkmoor
