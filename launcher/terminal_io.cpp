/*
 * Decides whether a standard stream is an interactive terminal and reads single answer lines from
 * standard input. A line takes one of two paths: consoles are read as UTF-16 in chunks, pipes and
 * files byte by byte, and both end as text without its line end. End of input is returned as none,
 * distinct from an empty line, which is_yes_answer takes as consent.
 */
#include "launcher/terminal_io.h"

#include <algorithm>
#include <string_view>

#include "platform/environment.h"
#include "platform/text.h"

namespace brinkmoor::launcher {
namespace {

// Removes at most one line feed and then one carriage return, in that order because the return
// stands in front: "yes\r\n" becomes "yes".
std::string without_line_end(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::optional<std::string>> read_console_line(HANDLE input) {
  std::wstring line;
  wchar_t chunk[256];
  for (;;) {
    DWORD read = 0;
    if (!::ReadConsoleW(input, chunk, 256, &read, nullptr)) return std::unexpected(Error(PlatformError::last_error()));
    if (read == 0) break;
    // A line longer than 256 units arrives over several reads. It is converted only once complete,
    // so a surrogate pair split between two chunks is joined again.
    line.append(chunk, read);
    if (line.back() == L'\n') break;
  }
  if (line.empty()) return std::optional<std::string>();
  return std::optional<std::string>(without_line_end(narrow(line)));
}

Result<std::optional<std::string>> read_stream_line(HANDLE input) {
  std::string line;
  for (;;) {
    char byte = 0;
    DWORD read = 0;
    if (!::ReadFile(input, &byte, 1, &read, nullptr)) {
      const DWORD error = ::GetLastError();
      // A pipe whose writer has closed it reports an error instead of zero bytes. Both codes mean
      // end of input, and a last line without a line feed is still returned.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
      return std::unexpected(Error(PlatformError::os_error(error)));
    }
    if (read == 0) break;
    line.push_back(byte);
    if (byte == '\n') break;
  }
  if (line.empty()) return std::optional<std::string>();
  return std::optional<std::string>(without_line_end(narrow(widen(line))));
}

}  // namespace

bool is_terminal(DWORD std_id) {
  const HANDLE handle = ::GetStdHandle(std_id);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  // This call succeeds only for console handles, so its success is the test; the mode itself is
  // not used.
  if (::GetConsoleMode(handle, &mode)) return true;
  if (::GetFileType(handle) != FILE_TYPE_PIPE) return false;
  // Mintty and other Cygwin terminals hand programs a named pipe such as
  // \msys-1888ae32e00d56aa-pty0-to-master.
  struct {
    // FILE_NAME_INFO ends in an array of one character; the member after it provides the room for
    // the rest of the name.
    FILE_NAME_INFO info;
    wchar_t more[MAX_PATH];
  } name{};
  if (!::GetFileInformationByHandleEx(handle, FileNameInfo, &name, sizeof name)) return false;
  // FileNameLength counts bytes and the name has no guaranteed terminator, so 70 bytes make a view
  // of 35 characters.
  const std::wstring_view pipe(name.info.FileName, name.info.FileNameLength / sizeof(wchar_t));
  const bool cygwin_like = pipe.find(L"msys-") != std::wstring_view::npos ||
                           pipe.find(L"cygwin-") != std::wstring_view::npos;
  return cygwin_like && pipe.find(L"-pty") != std::wstring_view::npos;
}

bool in_ssh_session() { return get_env(L"SSH_CONNECTION").has_value() || get_env(L"SSH_TTY").has_value(); }

Result<std::optional<std::string>> read_stdin_line() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::optional<std::string>();
  DWORD mode = 0;
  if (::GetConsoleMode(input, &mode)) return read_console_line(input);
  return read_stream_line(input);
}

bool is_yes_answer(std::string_view answer) {
  const std::string word = ascii_lower(trim_unicode_whitespace(answer));
  return word.empty() || word == "y" || word == "yes";
}

std::optional<std::string> prompt_locale(std::initializer_list<std::string_view> skipped) {
  for (const wchar_t* name : {L"BRINKMOOR_UI_LOCALE", L"LC_ALL", L"LC_MESSAGES", L"LANG"}) {
    const auto value = get_env(name);
    if (!value || !is_valid_utf16(*value)) continue;
    std::string lowered = ascii_lower(trim_unicode_whitespace(narrow(*value)));
    // Entries of skipped must be lower case, as they are compared with the lowered value. With "c"
    // skipped, LC_ALL=C is passed over and LANG=de_DE.UTF-8 gives "de_de.utf-8".
    if (lowered.empty() || std::find(skipped.begin(), skipped.end(), lowered) != skipped.end()) continue;
    return lowered;
  }
  return std::nullopt;
}

}  // namespace brinkmoor::launcher
