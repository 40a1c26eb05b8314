#pragma once

// The launcher's own terminal: whether a standard stream is one, and reading one answer line.

#include <windows.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brinkmoor::launcher {

// A console, or a Cygwin or MSYS pseudo terminal.
bool is_terminal(DWORD std_id);

// SSH_CONNECTION or SSH_TTY is set: the launcher runs in an SSH session.
bool in_ssh_session();

// Reads one line from standard input without its line end (and a carriage return before it);
// none at the end of input with nothing read. Pipes and files are read a byte at a time, so
// nothing past the line is taken from a stream that a child inherits next.
Result<std::optional<std::string>> read_stdin_line();

// The yes of a "[Y/n]" question: an empty answer, "y" or "yes" in any letter case, white space
// around it aside.
bool is_yes_answer(std::string_view answer);

// The locale that chooses the language of the launcher's prompts: the first of
// BRINKMOOR_UI_LOCALE, LC_ALL, LC_MESSAGES and LANG that is set, valid Unicode, and neither empty
// nor one of `skipped` once trimmed and lower-cased (ASCII); that value, trimmed and lowered.
std::optional<std::string> prompt_locale(std::initializer_list<std::string_view> skipped);

}  // namespace brinkmoor::launcher
