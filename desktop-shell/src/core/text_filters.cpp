/*
 * Converts UTF-8 to UTF-16 with widen, joins surrogate pairs into single char32_t values, filters
 * those, and goes back through narrow. The collecting, trimming and counting functions take their
 * input through decode_utf8, so limits and counts are in code points, not in bytes or UTF-16
 * units. No state is kept between calls.
 */
#include "desktop-shell/src/core/text_filters.h"

#include "platform/text.h"

namespace brinkmoor::shell {

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_filter_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<char32_t> decode_utf8(std::string_view text) {
  // The lossy conversion gives valid UTF-16, invalid UTF-8 having become U+FFFD.
  const std::wstring wide = widen(text);
  std::vector<char32_t> out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    // The cast keeps the unit in 0..0xFFFF, so the surrogate range checks compare plain 16-bit
    // values.
    const char32_t unit = static_cast<uint16_t>(wide[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size()) {
      const char32_t low = static_cast<uint16_t>(wide[i + 1]);
      // For U+1F600 the units are D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

std::string encode_utf8(const std::vector<char32_t>& chars) {
  std::wstring wide;
  wide.reserve(chars.size());
  for (char32_t c : chars) {
    if (c >= 0x10000) {
      wide.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      // The low ten bits go into the second unit: 0x1F600 - 0x10000 = 0xF600 gives D83D, then
      // DE00.
      wide.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(static_cast<wchar_t>(c));
    }
  }
  return narrow(wide);
}

void append_utf8(std::string& out, char32_t c) { out += encode_utf8({c}); }

std::string collect_printable(std::string_view text, std::optional<size_t> limit) {
  std::string out;
  size_t kept = 0;
  // The loop tests the limit only after appending, so a limit of zero has to return here or one
  // character would be kept.
  if (limit && *limit == 0) return out;
  for (char32_t c : decode_utf8(text)) {
    if (is_control_char(c)) continue;
    append_utf8(out, c);
    if (limit && ++kept >= *limit) break;
  }
  return out;
}

std::string collect_prefix_chars(std::string_view text, size_t count) {
  std::vector<char32_t> chars = decode_utf8(text);
  // Only ever shrinks: resizing a shorter text up to count would append U+0000 characters.
  if (chars.size() > count) chars.resize(count);
  return encode_utf8(chars);
}

std::string collect_lowercase_without_whitespace(std::string_view text) {
  std::string out;
  for (char32_t c : decode_utf8(text)) {
    if (is_filter_whitespace(c)) continue;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    append_utf8(out, c);
  }
  return out;
}

std::string trim_unicode_whitespace(std::string_view text) {
  std::vector<char32_t> chars = decode_utf8(text);
  size_t begin = 0;
  size_t end = chars.size();
  while (begin < end && is_filter_whitespace(chars[begin])) ++begin;
  while (end > begin && is_filter_whitespace(chars[end - 1])) --end;
  // Text made up of white space alone ends with begin equal to end and gives an empty string.
  return encode_utf8(std::vector<char32_t>(chars.begin() + static_cast<std::ptrdiff_t>(begin),
                                           chars.begin() + static_cast<std::ptrdiff_t>(end)));
}

size_t char_count(std::string_view text) { return decode_utf8(text).size(); }

}  // namespace brinkmoor::shell
