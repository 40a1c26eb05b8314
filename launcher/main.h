#pragma once

#include <span>
#include <string>

namespace brinkmoor::launcher {

// The launcher's entry: parses the command line, runs the command and returns the exit code.
int launcher_main(std::span<const std::string> args);

}  // namespace brinkmoor::launcher
