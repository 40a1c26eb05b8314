/*
 * Carries out the launcher's helper commands: each checks its argument count first, then its
 * input, and only then calls a platform function that opens, reveals or lists something or starts
 * the screenshot helper. A URL arrives on standard input instead of the command line and passes
 * two gates, read_native_url for size and line shape and validate_native_loopback_url for its
 * target, before the shell sees it. File arguments are canonicalized, except for the reveal
 * command, which insists on an absolute path and opens it as a test. Failures travel back as Error
 * values, while a failing screenshot helper ends the whole process with its own exit code.
 */
#include "launcher/helper_commands.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <optional>

#include "launcher/install_layout.h"
#include "platform/json_record.h"
#include "platform/output.h"
#include "platform/process_supervision.h"
#include "platform/text.h"
#include "platform/windows_desktop.h"
#include "platform/windows_file_applications.h"

namespace brinkmoor::launcher {
namespace {

constexpr const char* kLoopbackRootMessage = "native URL must be an uncredentialed loopback root";
constexpr const char* kLoopbackAuthorityMessage = "native URL must target a loopback authority with an explicit port";

// Characters a query may hold as it is (RFC 3986); anything else must come percent-encoded.
bool is_plain_query(std::string_view query) {
  // Double quotes, spaces, backslashes, '#', control bytes and non-ASCII bytes are absent from
  // this set, so one of them anywhere refuses the query. An empty query passes.
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?%";
  return query.find_first_not_of(kAllowed) == std::string_view::npos;
}

bool all_digits(std::string_view text) {
  // Empty text is refused explicitly, because find_first_not_of would report npos for it and it
  // would count as digits.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A port of decimal digits (leading zeros allowed) between 1 and 65535.
bool valid_port(std::string_view digits) {
  if (!all_digits(digits)) return false;
  uint32_t value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps the value small enough that the next multiplication cannot
    // overflow, however long the text is. "65536" fails on its last digit (6553 * 10 + 6), while
    // "00080" gives 80.
    if (value > 65535) return false;
  }
  return value != 0;
}

// Four decimal octets without leading zeros; returns the first one.
std::optional<uint32_t> ipv4_first_octet(std::string_view text) {
  std::optional<uint32_t> first;
  for (int i = 0; i < 4; ++i) {
    // The first three octets end at the next dot and the fourth takes all that is left. "127.1"
    // fails for want of a second dot, and "127.0.0.1.5" fails because its last part "1.5" is not
    // all digits.
    const size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    // The limit of three digits also keeps std::stoul below from throwing on an out-of-range
    // number.
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    const uint32_t value = static_cast<uint32_t>(std::stoul(std::string(part)));
    if (value > 255) return std::nullopt;
    if (i == 0) first = value;
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return first;
}

bool is_ipv6_loopback(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  IN6_ADDR address{};
  // Comparing the parsed 16 bytes instead of the text lets other spellings of the same address
  // through, such as 0:0:0:0:0:0:0:1 for ::1.
  if (::InetPtonW(AF_INET6, widen(text).c_str(), &address) != 1) return false;
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(std::begin(kLoopback), std::end(kLoopback), address.u.Byte);
}

bool is_loopback_authority(std::string_view authority) {
  // 127.x.x.x:port
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos && authority[0] != '[') {
    if (const auto first = ipv4_first_octet(authority.substr(0, colon))) {
      return *first == 127 && valid_port(authority.substr(colon + 1));
    }
  }
  // [::1]:port
  if (authority.starts_with('[')) {
    // For "[::1]:3000" the match is at index 4, so the address is the three characters from index
    // 1 and the port starts at index 6. A bracketed address without a port has no "]:" and is
    // refused.
    const size_t close = authority.find("]:");
    if (close == std::string_view::npos) return false;
    return is_ipv6_loopback(authority.substr(1, close - 1)) && valid_port(authority.substr(close + 2));
  }
  // localhost:port, the port with an optional leading '+'
  if (authority.size() > 10 && ascii_iequals(authority.substr(0, 9), "localhost") && authority[9] == ':') {
    // The length test above guarantees at least one character here. A lone '+' leaves an empty
    // port, which valid_port refuses.
    std::string_view port = authority.substr(10);
    if (port.starts_with('+')) port.remove_prefix(1);
    return valid_port(port);
  }
  return false;
}

bool is_absolute_path(const Path& path) { return is_absolute_windows_path(path.native()); }

Path argument_path(const std::string& arg) { return Path(widen(arg)); }

Error wrong_arguments(std::string_view command, std::string_view usage) {
  return Error(std::string(command) + " expects " + std::string(usage));
}

std::wstring decimal(uint32_t value) { return std::to_wstring(value); }

}  // namespace

// A null or invalid handle reads as empty input and so ends in the "one non-empty line" error, not
// in a system error.
Result<std::string> read_native_url(HANDLE input) {
  std::string bytes;
  if (input != nullptr && input != INVALID_HANDLE_VALUE) {
    char buffer[kMaxNativeUrlBytes + 1];
    // Reads up to one byte past the limit so that oversized input is detected instead of silently
    // cut. With exactly 4096 bytes held, one more byte is requested: end of input accepts the URL,
    // and a further byte makes 4097 and fails below. The requested size is therefore at least 1 on
    // every pass.
    while (bytes.size() <= kMaxNativeUrlBytes) {
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(kMaxNativeUrlBytes + 1 - bytes.size());
      if (!::ReadFile(input, buffer, want, &got, nullptr)) {
        if (::GetLastError() == ERROR_BROKEN_PIPE) break;  // the writer closed its end
        return std::unexpected(Error(PlatformError::last_error()));
      }
      if (got == 0) break;
      bytes.append(buffer, got);
    }
  }
  if (bytes.size() > kMaxNativeUrlBytes) return std::unexpected(Error("native URL exceeds its byte limit"));
  // The widened text serves only as an encoding check; the caller gets the original bytes.
  if (auto valid = widen_strict(bytes); !valid) return std::unexpected(Error(valid.error()));
  // A trailing line feed is refused, not trimmed, so the writer must send the URL without one.
  if (bytes.empty() || bytes.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(Error("native URL must be one non-empty line"));
  }
  return bytes;
}

Result<std::string> read_native_url_from_stdin() { return read_native_url(::GetStdHandle(STD_INPUT_HANDLE)); }

std::expected<void, std::string> validate_native_loopback_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return std::unexpected("native URL must use HTTP or HTTPS");
  }
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected("native URL must include a root path");
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view tail = rest.substr(slash + 1);
  if (authority.find('@') != std::string_view::npos) return std::unexpected(kLoopbackRootMessage);
  // After the root slash there may be nothing or a query. "/admin" fails because its tail does not
  // start with '?', and a fragment fails even behind a query.
  if (!tail.empty() && (!tail.starts_with('?') || tail.find('#') != std::string_view::npos)) {
    return std::unexpected(kLoopbackRootMessage);
  }
  // The URL reaches the browser through its registered command line: a quote or a space there
  // could end the URL argument and add switches of the caller's choosing.
  if (!is_plain_query(tail)) return std::unexpected(kLoopbackRootMessage);
  if (authority.empty() || !is_loopback_authority(authority)) return std::unexpected(kLoopbackAuthorityMessage);
  return {};
}

Result<void> run_open_loopback_url_command(std::span<const std::string> args) {
  if (!args.empty()) return std::unexpected(wrong_arguments("open-loopback-url", "no arguments"));
  auto url = read_native_url_from_stdin();
  if (!url) return std::unexpected(url.error());
  if (auto valid = validate_native_loopback_url(*url); !valid) return std::unexpected(Error(valid.error()));
  if (auto opened = open_with_shell(widen(*url)); !opened) return std::unexpected(Error(opened.error()));
  return {};
}

Result<void> run_reveal_file_command(std::span<const std::string> args) {
  if (args.size() != 1) return std::unexpected(wrong_arguments("reveal-file", "one absolute path"));
  const Path path = argument_path(args[0]);
  if (!is_absolute_path(path)) return std::unexpected(Error("reveal-file requires an absolute path"));
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. Asking for attributes
  // alone with full sharing keeps this probe from getting in the way of programs that have the
  // file open.
  const UniqueHandle handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return std::unexpected(Error(PlatformError::last_error()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return std::unexpected(Error(PlatformError::last_error()));
  // Pipes and devices can be opened by path too; this test turns them away before Explorer is
  // asked.
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return std::unexpected(Error("reveal-file requires a regular file or directory"));
  }
  if (auto revealed = reveal_in_explorer(path); !revealed) return std::unexpected(Error(revealed.error()));
  return {};
}

Result<void> run_open_file_command(std::span<const std::string> args) {
  if (args.size() != 1) return std::unexpected(wrong_arguments("open-file", "one file path"));
  const auto canonical = canonicalize(argument_path(args[0]));
  if (!canonical) return std::unexpected(Error(canonical.error()));
  if (!is_existing_file(*canonical)) return std::unexpected(Error("native file opener requires a regular file"));
  // Windows file names may contain unpaired surrogates, which have no UTF-8 form; such a path is
  // refused before opening.
  if (!narrow_strict(canonical->native())) return std::unexpected(Error("file path must be valid UTF-8"));
  if (auto opened = open_with_shell(canonical->native()); !opened) return std::unexpected(Error(opened.error()));
  return {};
}

Result<void> run_open_file_with_command(std::span<const std::string> args) {
  if (args.size() != 2) return std::unexpected(wrong_arguments("open-file-with", "an application id and a file path"));
  // The path is the second argument and the application id the first, the reverse of the order
  // open_file_with_application takes.
  const auto canonical = canonicalize(argument_path(args[1]));
  if (!canonical) return std::unexpected(Error(canonical.error()));
  if (auto opened = open_file_with_application(*canonical, args[0]); !opened) {
    return std::unexpected(Error(opened.error()));
  }
  return {};
}

Result<void> run_file_applications_command(std::span<const std::string> args) {
  if (args.size() != 1) return std::unexpected(wrong_arguments("file-applications", "one file path"));
  const auto canonical = canonicalize(argument_path(args[0]));
  if (!canonical) return std::unexpected(Error(canonical.error()));
  const auto applications = list_file_applications(*canonical);
  if (!applications) return std::unexpected(Error(applications.error()));
  // A failed write becomes an error, so a caller whose JSON line is missing or cut short also sees
  // the command fail.
  if (!write_stdout(json::write_compact(*applications) + "\n")) {
    return std::unexpected(Error("file-applications could not write to standard output"));
  }
  return {};
}

Result<PreparedCommand> screenshot_helper_command(const Path& launcher_exe, const DesktopScreenshotRequest& request) {
  // The layout is built from the plain form: the standard library takes verbatim paths for relative ones.
  const Path plain(simplify_verbatim_path(launcher_exe.native()));
  const auto layout = install_layout_for(plain);
  if (!layout) return std::unexpected(Error(layout.error()));
  // A layout that names no screenshot helper is "unsupported"; one that names a helper that cannot
  // be resolved, here or beside the launcher, is "unavailable".
  if (!layout->screenshot) return std::unexpected(Error("desktop-screenshot/unsupported"));
  auto helper = resolve_existing_executable(*layout->screenshot);
  if (!helper) helper = resolve_existing_executable(plain.parent_path() / L"brinkmoor-screenshot.exe");
  if (!helper) return std::unexpected(Error("desktop-screenshot/unavailable"));

  PreparedCommand command(*helper);
  // The primary display is the helper's default and adds no argument. A request for display 2
  // becomes `--display 2`.
  switch (request.kind) {
    case DesktopScreenshotRequest::Kind::Primary: break;
    case DesktopScreenshotRequest::Kind::ListDisplays: command.arg(L"--list-displays"); break;
    case DesktopScreenshotRequest::Kind::Display: command.arg(L"--display").arg(decimal(request.display_id)); break;
  }
  command.std_in = Stdio::null();
  command.std_out = Stdio::inherit();
  command.std_err = Stdio::inherit();
  command.creation_flags = CREATE_NO_WINDOW;
  command.env = Environment::inherit();
  return command;
}

// A nonzero exit code is a successful result here. An Error means that the arguments were bad or
// the helper could not be found, started or waited for.
Result<uint32_t> run_screenshot_helper(std::span<const std::string> args, const Path& launcher_exe) {
  const auto request = parse_desktop_screenshot_args(args);
  if (!request) return std::unexpected(Error(request.error()));
  auto command = screenshot_helper_command(launcher_exe, *request);
  if (!command) return std::unexpected(command.error());
  // The helper writes straight to our caller; its job ends it with us.
  auto child = spawn_supervised(*command);
  if (!child) return std::unexpected(Error("desktop-screenshot/unavailable"));
  auto code = wait_supervised_child(*child);
  if (!code) return std::unexpected(Error("desktop-screenshot/capture-failed"));
  return *code;
}

Result<void> run_desktop_screenshot_command(std::span<const std::string> args) {
  // Arguments are checked before anything else is looked at.
  if (auto request = parse_desktop_screenshot_args(args); !request) return std::unexpected(Error(request.error()));
  const auto exe = current_executable_path();
  if (!exe) return std::unexpected(Error(exe.error()));
  const auto canonical = canonicalize(*exe);
  if (!canonical) return std::unexpected(Error(canonical.error()));
  const auto code = run_screenshot_helper(args, *canonical);
  if (!code) return std::unexpected(code.error());
  // The helper has written its own error line; the launcher adds nothing and ends with its code.
  if (*code != 0) ::ExitProcess(*code);
  return {};
}

}  // namespace brinkmoor::launcher
