#pragma once

// Writing state records atomically and reading records that other processes write.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor {

// The temporary path write_file_atomic uses: the extension replaced by "<pid>.tmp".
Path atomic_temp_path(const Path& target, uint32_t pid);

// Writes `bytes` to `<name>.<pid>.tmp` beside the target (create-new), flushes it and moves it
// over the target with replace_file. The temporary file never outlives the call.
PlatformResult<void> write_file_atomic(const Path& target, std::string_view bytes);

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

// Creates a folder and its missing parents.
PlatformResult<void> create_folders(const Path& path);

}  // namespace brinkmoor
