#include "updater/child_output.h"

#include <cstdio>

namespace brinkmoor::updater {

std::string format_exit_status(uint32_t exit_code) {
  if ((exit_code & 0x80000000u) == 0) return "exit code: " + std::to_string(exit_code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(exit_code));
  return std::string("exit code: ") + hex;
}

}  // namespace brinkmoor::updater
