/*
 * Checks how raw font family names become the list offered to pages, first on made-up input and
 * then on the machine's own fonts.
 */
#include "desktop-shell/src/core/fonts.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brinkmoor::shell {
namespace {

TEST(Fonts, CleansDeduplicatesAndSortsFamilyNames) {
  // Names are trimmed, split at commas and compared without case, the first spelling winning:
  // \x00C9lan stays and \x00E9LAN goes. A leading dot or a control character drops the name.
  // Results are UTF-8.
  EXPECT_EQ(clean_font_names({L"Segoe UI", L"Arial", L"segoe ui", L"Arial", L" .Hidden", L"Noto Sans, Noto Serif ,",
                              L"zeta", L"Beta", L"1Font", L"Bad\x0001Name", L"\x00C9lan", L"\x00E9LAN"}),
            (std::vector<std::string>{"1Font", "Arial", "Beta", "Noto Sans", "Noto Serif", "Segoe UI", "zeta",
                                      "\xC3\x89lan"}));
}

TEST(Fonts, TheSystemListsItsFamilies) {
  auto fonts = enumerate_system_fonts();
  ASSERT_TRUE(fonts) << fonts.error();
  ASSERT_FALSE(fonts->empty());
  for (const auto& name : *fonts) {
    EXPECT_FALSE(name.starts_with("@"));
    EXPECT_FALSE(name.starts_with("."));
  }
}

}  // namespace
}  // namespace brinkmoor::shell
