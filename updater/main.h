#pragma once

// The updater's entry: its four command forms, the usage text and the exit codes.

#include <span>
#include <string>
#include <string_view>

namespace brinkmoor::updater {

// The two usage lines, each ended by a line feed.
std::string_view updater_usage();

// Runs one invocation with the arguments after the program name; returns the exit code (0 on
// success, 1 after printing "brinkmoor updater: {error}" to standard error).
int updater_main(std::span<const std::wstring> args);

}  // namespace brinkmoor::updater
