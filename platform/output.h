#pragma once

// Writing UTF-8 text to the standard streams: consoles get UTF-16, pipes and files get the bytes.

#include <string_view>

#include "platform/error.h"

namespace brinkmoor {

// Writes the whole text to standard output or standard error. A process without that standard
// handle has nothing to write to: that is success. A failed write is an Io error composed as
// "cannot write to standard output: <system text>", keeping the Windows code.
PlatformResult<void> write_standard_output(std::string_view text);
PlatformResult<void> write_standard_error(std::string_view text);

// The same, for callers that only need to know whether the text went out.
bool write_stdout(std::string_view text);
bool write_stderr(std::string_view text);

}  // namespace brinkmoor
