#pragma once

// Writing UTF-8 text to the standard streams: consoles get UTF-16, pipes and files get the bytes.

#include <string_view>

namespace brinkmoor {

bool write_stdout(std::string_view text);
bool write_stderr(std::string_view text);

}  // namespace brinkmoor
