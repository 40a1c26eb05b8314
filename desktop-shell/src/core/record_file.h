#pragma once

// How the shell writes its settings and records: a new ".tmp" file with 6 random letters and
// digits beside the target, created exclusively, flushed, then moved over the target in one
// replace. The temporary file never outlives a failed write.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor::shell {

// Random bytes from ProcessPrng when the system has it, else from BCryptGenRandom.
PlatformResult<void> system_random_bytes(std::span<uint8_t> out);

// ".tmp" followed by 6 random letters and digits.
PlatformResult<std::wstring> random_temp_name();

// The steps of a write, so that a caller can name the one that failed.
enum class RecordWriteStep { CreateFolder, CreateTemp, Write, Flush, Replace };

struct RecordWriteError {
  RecordWriteStep step;
  PlatformError error;
};

// Creates `folder` with its parents, then writes `bytes` to `folder / name` as above.
std::expected<void, RecordWriteError> write_record_file(const Path& folder, const std::wstring& name,
                                                        std::string_view bytes);

// Moves a written temporary file over the target, replacing it; one attempt.
PlatformResult<void> replace_record_file(const Path& temp, const Path& target);

}  // namespace brinkmoor::shell
