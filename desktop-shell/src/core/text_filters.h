#pragma once

// The shell's text filters. Characters are Unicode scalar values; the input is UTF-8 and an
// invalid sequence counts as one U+FFFD.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brinkmoor::shell {

// U+0000..U+001F and U+007F..U+009F.
bool is_control_char(char32_t c);
// The white space that collect_lowercase_without_whitespace removes.
bool is_filter_whitespace(char32_t c);

std::vector<char32_t> decode_utf8(std::string_view text);
std::string encode_utf8(const std::vector<char32_t>& chars);
void append_utf8(std::string& out, char32_t c);

// Every character except the control characters, in order; with a limit, stops once that many
// have been kept.
std::string collect_printable(std::string_view text, std::optional<size_t> limit = std::nullopt);
// The first `count` characters (the whole text when it is shorter).
std::string collect_prefix_chars(std::string_view text, size_t count);
// Without the filter white space, with A-Z lowered; every other character unchanged.
std::string collect_lowercase_without_whitespace(std::string_view text);

// Without leading and trailing Unicode white space.
std::string trim_unicode_whitespace(std::string_view text);
size_t char_count(std::string_view text);

}  // namespace brinkmoor::shell
