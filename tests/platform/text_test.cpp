#include "platform/text.h"

#include <gtest/gtest.h>

namespace brinkmoor {
namespace {

TEST(Text, RoundTripsValidText) {
  const std::string utf8 = "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80";
  const std::wstring utf16 = widen(utf8);
  EXPECT_EQ(utf16, L"caf\u00e9 \u4e2d \U0001F600");
  EXPECT_EQ(narrow(utf16), utf8);
  EXPECT_EQ(widen_strict(utf8).value(), utf16);
  EXPECT_EQ(narrow_strict(utf16).value(), utf8);
}

TEST(Text, LossyConversionsReplaceInvalidSequences) {
  struct Case {
    std::string utf8;
    std::wstring expected;
  };
  const Case cases[] = {
      {"a\xff" "b", L"a\uFFFDb"},
      {"\xc3", L"\uFFFD"},                  // truncated sequence
      {"\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xc0\xaf", L"\uFFFD\uFFFD"},        // overlong
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(widen(c.utf8), c.expected);
    EXPECT_FALSE(widen_strict(c.utf8).has_value());
  }
}

TEST(Text, UnpairedSurrogatesAreReplacedOrRefused) {
  const std::wstring lone = std::wstring(L"x") + static_cast<wchar_t>(0xDC00);
  EXPECT_EQ(narrow(lone), "x\xef\xbf\xbd");
  EXPECT_FALSE(narrow_strict(lone).has_value());
  EXPECT_FALSE(is_valid_utf16(lone));
  EXPECT_TRUE(is_valid_utf16(L"\U0001F600"));
}

TEST(Text, LowerCasesBeyondAscii) { EXPECT_EQ(to_lower(L"C:\\\u00c9T\u00c9\\Dir"), L"c:\\\u00e9t\u00e9\\dir"); }

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view input;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xE3\x80\x80 a b \xC2\xA0", "a b"},           // U+3000 and U+00A0
      {"\xE2\x80\xA8x\xE2\x80\xAF", "x"},            // U+2028 and U+202F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // U+200B is not white space
      {"\xE4\xB8\xAD\xE6\x96\x87 ", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"a\x80 ", "a\x80"},                            // a stray continuation byte stays
      {"\xC0\xA0x", "\xC0\xA0x"},                      // an overlong U+0020 is no white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim_unicode_whitespace(c.input), c.trimmed);
  }
}

}  // namespace
}  // namespace brinkmoor
