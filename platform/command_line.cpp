/*
 * Quotes arguments into a command line and splits one back through the system's parser.
 */
#include "platform/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/handle.h"

namespace brinkmoor {

std::wstring quote_command_line_arg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  // Backslashes are held back until the next character is known, as they are special just before a
  // quote: a\"b becomes "a\\\"b".
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring join_command_line(std::span<const std::wstring> args) {
  std::wstring line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i != 0) line.push_back(L' ');
    line += quote_command_line_arg(args[i]);
  }
  return line;
}

std::vector<std::wstring> split_command_line(std::wstring_view line) {
  std::vector<std::wstring> args;
  // For an empty string, CommandLineToArgvW would return the path of the running executable.
  if (line.empty()) return args;
  const std::wstring copy(line);
  int count = 0;
  UniqueLocalMem<wchar_t*> argv(::CommandLineToArgvW(copy.c_str(), &count));
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.emplace_back(argv.get()[i]);
  return args;
}

}  // namespace brinkmoor
