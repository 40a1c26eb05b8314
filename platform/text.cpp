/*
 * Converts text between UTF-8 and UTF-16 one code point at a time and offers checks, lower-casing
 * and trimming on top. The conversions loop over a decoder that advances the caller's index and
 * returns the code point or -1, then hand the result to an appender for the other encoding. The
 * lossy and strict variants share those decoders and differ in what they do with -1: substitute a
 * replacement character or stop with the offset. No state is kept between calls, and the trimming
 * functions return views into the caller's buffer.
 */
#include "platform/text.h"

#include <windows.h>

#include <cstdint>

namespace brinkmoor {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence starting at text[i]; advances i. Returns nullopt-like -1 on error
// (i then advances past the maximal invalid prefix, as the Unicode recommendation says).
long decode_utf8(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  // The caller must pass i < text.size(), because the lead byte is read without a bounds check.
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  // These bounds apply to the first continuation byte alone; later ones take the full 80..BF.
  // Narrowing them for certain lead bytes rejects overlong forms, surrogates and values past
  // U+10FFFF without testing the finished code point.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could start only overlong forms of ASCII, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return -1;
  }
  size_t k = i + 1;
  for (size_t n = 1; n < len; ++n, ++k) {
    if (k >= text.size()) {
      i = k;
      return -1;
    }
    const unsigned char b = byte(k);
    const unsigned char min = n == 1 ? lo : 0x80;
    const unsigned char max = n == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      // The offending byte is not consumed, since it may start a valid sequence. For E2 82 41, i
      // stops at 41, so widen yields one U+FFFD followed by 'A'. As k is at least i + 1, the
      // caller's loop still moves forward.
      i = k;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = k;
  return static_cast<long>(cp);
}

// Values from 0x10000 up become a surrogate pair. U+1F600 leaves 0xF600 after the subtraction; its
// top bits 0x3D give D83D and its low ten bits 0x200 give DE00.
void append_utf16(std::wstring& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<wchar_t>(cp));
  }
}

// The ranges choose the shortest form, which UTF-8 requires. U+20AC takes the three-byte branch
// and becomes E2 82 AC. Surrogates are not checked here; the callers replace or refuse them first.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads one code point from UTF-16; returns -1 for an unpaired surrogate.
long decode_utf16(std::wstring_view text, size_t& i) {
  const char32_t u = static_cast<uint16_t>(text[i++]);
  if (u < 0xD800 || u > 0xDFFF) return static_cast<long>(u);
  // A high surrogate needs a low one right after it. If the next unit is something else it stays
  // unread, so it is decoded by itself on the next call. D83D DE00 gives 0x10000 + 0xF400 + 0x200
  // = 0x1F600.
  if (u <= 0xDBFF && i < text.size()) {
    const char32_t v = static_cast<uint16_t>(text[i]);
    if (v >= 0xDC00 && v <= 0xDFFF) {
      ++i;
      return static_cast<long>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
    }
  }
  return -1;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  std::wstring out;
  // One UTF-16 unit per input byte is enough: sequences of one to three bytes yield one unit, four
  // bytes yield two, and an invalid prefix yields one.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const long cp = decode_utf8(utf8, i);
    append_utf16(out, cp < 0 ? kReplacement : static_cast<char32_t>(cp));
  }
  return out;
}

std::expected<std::wstring, std::string> widen_strict(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    // The decoder moves i even when it fails, so the start is saved for the error message.
    const size_t at = i;
    const long cp = decode_utf8(utf8, i);
    if (cp < 0) return std::unexpected("invalid UTF-8 at byte " + std::to_string(at));
    append_utf16(out, static_cast<char32_t>(cp));
  }
  return out;
}

std::string narrow(std::wstring_view utf16) {
  std::string out;
  // This is a starting size, not a bound: one UTF-16 unit can need up to three UTF-8 bytes.
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size();) {
    const long cp = decode_utf16(utf16, i);
    append_utf8(out, cp < 0 ? kReplacement : static_cast<char32_t>(cp));
  }
  return out;
}

std::expected<std::string, std::string> narrow_strict(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size();) {
    const size_t at = i;
    const long cp = decode_utf16(utf16, i);
    if (cp < 0) return std::unexpected("unpaired UTF-16 surrogate at code unit " + std::to_string(at));
    append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

bool is_valid_utf16(std::wstring_view utf16) {
  for (size_t i = 0; i < utf16.size();) {
    if (decode_utf16(utf16, i) < 0) return false;
  }
  return true;
}

std::wstring to_lower(std::wstring_view utf16) {
  // LCMapStringEx rejects a source length of zero, so empty text returns before the call.
  if (utf16.empty()) return {};
  const int n = static_cast<int>(utf16.size());
  // The first call asks for the size of the result and the second fills it. Because the source
  // length is explicit, no terminator is counted. If sizing fails, a copy is lower-cased in place
  // instead.
  const int needed = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, utf16.data(), n, nullptr, 0,
                                     nullptr, nullptr, 0);
  if (needed <= 0) {
    std::wstring out(utf16);
    ::CharLowerBuffW(out.data(), static_cast<DWORD>(out.size()));
    return out;
  }
  std::wstring out(static_cast<size_t>(needed), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, utf16.data(), n, out.data(), needed, nullptr,
                  nullptr, 0);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences lie outside A..Z and pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Comparing sizes first avoids two copies when the lengths differ; ascii_lower does not change
  // the length.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Works apart from decode_utf8: it assembles the code point first and checks its range afterwards.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // The smallest value that needs this length, used to catch overlong forms: C0 80 decodes to 0,
    // below 0x80, and is refused.
    uint32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The upper limit also catches lead bytes F5 to F7, which the mask test above lets through.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace {

// A scalar value from decode_utf8 (negative for an invalid sequence, which is never white space).
bool is_unicode_whitespace(long c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view utf8) {
  size_t begin = 0;
  // decode_utf8 advances `at` inside the condition, so begin moves past a character only once it
  // has proved to be white space.
  for (size_t at = 0; at < utf8.size() && is_unicode_whitespace(decode_utf8(utf8, at));) begin = at;
  size_t end = begin;
  for (size_t at = begin; at < utf8.size();) {
    // end follows the last character that is not white space, so inner spaces are kept. If all the
    // text is white space, end stays at begin and the result is empty.
    if (!is_unicode_whitespace(decode_utf8(utf8, at))) end = at;
  }
  return utf8.substr(begin, end - begin);
}

}  // namespace brinkmoor
