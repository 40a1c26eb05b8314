#pragma once

// Texts about the programs the updater runs: their exit status.

#include <cstdint>
#include <string>

namespace brinkmoor::updater {

// "exit code: 3", or "exit code: 0xc0000005" when the code has its top bit set.
std::string format_exit_status(uint32_t exit_code);

}  // namespace brinkmoor::updater
