#pragma once

// The names of the font families installed on the machine, from GDI.

#include <expected>
#include <string>
#include <vector>

namespace brinkmoor::shell {

// Cleaned, one per name ignoring case, sorted by the lower-cased name.
std::expected<std::vector<std::string>, std::string> enumerate_system_fonts();
// The cleaning step, from the raw face names in the order GDI reports them.
std::vector<std::string> clean_font_names(const std::vector<std::wstring>& raw_names);

}  // namespace brinkmoor::shell
