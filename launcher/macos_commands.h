#pragma once

// `macos-signing` and `broker`: macOS-only commands that parse fully and then refuse on Windows.

#include <span>
#include <string>

#include "platform/error.h"

namespace brinkmoor::launcher {

Result<void> run_macos_signing_command(std::span<const std::string> args);
Result<void> run_broker_command(std::span<const std::string> args);

}  // namespace brinkmoor::launcher
