#include "desktop-shell/src/core/text_filters.h"

namespace brinkmoor::shell {

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_filter_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char b = byte(i);
    size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) {
      len = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, c = b & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      while (i < text.size() && (byte(i) & 0xC0) == 0x80) ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(const std::vector<char32_t>& chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

std::string collect_printable(std::string_view text, std::optional<size_t> limit) {
  std::string out;
  size_t kept = 0;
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
  return encode_utf8(std::vector<char32_t>(chars.begin() + static_cast<std::ptrdiff_t>(begin),
                                           chars.begin() + static_cast<std::ptrdiff_t>(end)));
}

size_t char_count(std::string_view text) { return decode_utf8(text).size(); }

}  // namespace brinkmoor::shell
