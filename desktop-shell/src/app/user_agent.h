#pragma once

// The user agent of the shell's own windows.

#include <string>

#include "product_version.h"

namespace brinkmoor::shell {

inline std::string shell_user_agent() {
  return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) BrinkmoorShell/" +
         std::string(product_version);
}

}  // namespace brinkmoor::shell
