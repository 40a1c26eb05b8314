#pragma once

// UTF-8 inside the suite, UTF-16 at the Win32 boundary. Windows strings may hold unpaired
// surrogates (WTF-16); the lossy conversions replace them with U+FFFD, the strict ones refuse.

#include <expected>
#include <string>
#include <string_view>

namespace brinkmoor {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-8 to UTF-16; fails on the first invalid sequence.
std::expected<std::wstring, std::string> widen_strict(std::string_view utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// UTF-16 to UTF-8; fails on an unpaired surrogate.
std::expected<std::string, std::string> narrow_strict(std::wstring_view utf16);

// Whether a UTF-16 string is valid Unicode (no unpaired surrogate).
bool is_valid_utf16(std::wstring_view utf16);
// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view utf8);

// Full Unicode lower-casing of UTF-16 text (invariant culture).
std::wstring to_lower(std::wstring_view utf16);

// ASCII-only helpers for protocol words and option names.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
std::string_view trim_ascii_whitespace(std::string_view text);

// UTF-8 without the Unicode white space (the White_Space property) at both ends; an invalid
// sequence is never taken for white space.
std::string_view trim_unicode_whitespace(std::string_view utf8);

}  // namespace brinkmoor
