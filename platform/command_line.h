#pragma once

// Windows command-line quoting by the Microsoft C run-time argument rules.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brinkmoor {

// One argument as it must appear in a command line. Works on UTF-16 code units, so an
// argument that is not valid Unicode reaches the child unchanged.
std::wstring quote_command_line_arg(std::wstring_view arg);

// Quoted arguments joined by single spaces; an empty list gives an empty line.
std::wstring join_command_line(std::span<const std::wstring> args);

// Splits a command line the way CommandLineToArgvW does.
std::vector<std::wstring> split_command_line(std::wstring_view line);

}  // namespace brinkmoor
