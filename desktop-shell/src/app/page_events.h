#pragma once

// The scripts through which the shell calls back into its pages.

#include <string>
#include <string_view>

#include "desktop-shell/src/fw/fw.h"

namespace brinkmoor::shell {

// "window.{function}?.({json});" with U+2028 and U+2029 escaped; invalid UTF-8 replaced.
std::string page_dispatch_script(std::string_view function, const fw::Json& payload);

}  // namespace brinkmoor::shell
