#pragma once

// The launcher's entry: the `brinkmoor` command line, its usage texts and the dispatch of each
// command to its handler.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brinkmoor::launcher {

// Runs one invocation with the arguments after the program name; returns the exit code.
int launcher_main(std::span<const std::string> args);

// wmain's arguments: refuses an argument that is not valid Unicode, then launcher_main.
int launcher_main_from_wide(int argc, wchar_t** argv);

// The full usage block, without a final line feed.
std::string_view full_usage();

// The usage text of the command when the arguments ask for its help.
std::optional<std::string_view> subcommand_usage(std::span<const std::string> args);

// Whether one of `words` stands in the arguments after `web` at an action position.
bool has_web_action(std::span<const std::string> rest, std::initializer_list<std::string_view> words);

// `host` with `info` or `list` as its first argument.
bool is_host_info_or_list(std::span<const std::string> args);

// A terminal on any standard stream, or an SSH session.
bool is_interactive_session();

}  // namespace brinkmoor::launcher
