/*
 * Gives a child process a log file for its output, and later turns the end of that log into a few
 * words for an error message. attach_child_log opens the file and points the command's output
 * streams at it before the start. summarize_child_log then reads the tail, passes its lines from
 * last to first through a filter chosen by the mode, and joins the ones that pass in file order. A
 * log that cannot be read counts as empty, so the message still names its path.
 */
#include "updater/child_output.h"

#include <windows.h>

#include <array>
#include <cstdio>
#include <vector>

#include "platform/text.h"

namespace brinkmoor::updater {
namespace {

constexpr size_t kNpmSummaryItems = 4;
constexpr size_t kPlainSummaryItems = 2;
constexpr size_t kPlainItemMaxChars = 360;
constexpr size_t kNpmCodeMaxChars = 39;

constexpr std::array<std::string_view, 10> kSensitiveWords = {
    "://", "token", "authorization", "secret", "password", "credential", "bearer", "cookie", "api_key", "apikey"};
constexpr std::array<std::string_view, 4> kNpmErrorPrefixes = {"npm ERR! code ", "npm error code ",
                                                               "npm error syscall ", "npm error errno "};

// Accepts 1 to 39 ASCII letters, digits, hyphens or underscores: "E404" and "-4058" pass, while
// free text fails at its first space.
bool is_npm_code(std::string_view rest) {
  if (rest.empty() || rest.size() > kNpmCodeMaxChars) return false;
  for (const char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The first `count` Unicode scalar values of a UTF-8 text.
std::string first_scalars(std::string_view text, size_t count) {
  size_t scalars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so a cut falls only where a character starts:
    // two scalars of "aéb" are three bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (scalars == count) return std::string(text.substr(0, i));
    ++scalars;
  }
  return std::string(text);
}

// In npm mode a line passes only with a known prefix followed by nothing but a code. In plain mode
// any line passes unless its lower-case copy contains a listed word, so "Tokenizer ready" is
// dropped as well; a line that passes keeps its own case.
std::optional<std::string> summary_item(std::string_view raw, bool npm) {
  const std::string_view line = trim_ascii_whitespace(raw);
  if (npm) {
    for (const std::string_view prefix : kNpmErrorPrefixes) {
      if (line.starts_with(prefix)) {
        if (is_npm_code(line.substr(prefix.size()))) return std::string(line);
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  if (line.empty()) return std::nullopt;
  const std::string lower = ascii_lower(line);
  for (const std::string_view word : kSensitiveWords) {
    if (lower.find(word) != std::string::npos) return std::nullopt;
  }
  return first_scalars(line, kPlainItemMaxChars);
}

std::string read_log_tail(const Path& path) {
  // Sharing write access lets this open succeed while the handle from attach_child_log is still
  // open for writing.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {};
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return {};
  // A 20000-byte log is read from offset 3616, a shorter one from its start.
  const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(size.QuadPart), kChildLogTailBytes);
  LARGE_INTEGER start{};
  start.QuadPart = size.QuadPart - static_cast<LONGLONG>(take);
  if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) return {};
  std::string bytes(take, '\0');
  size_t total = 0;
  while (total < bytes.size()) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), bytes.data() + total, static_cast<DWORD>(bytes.size() - total), &read, nullptr)) {
      return {};
    }
    // The file may have shrunk since its size was taken; the resize below then drops the unfilled
    // bytes.
    if (read == 0) break;
    total += read;
  }
  bytes.resize(total);
  return bytes;
}

}  // namespace

std::string format_exit_status(uint32_t exit_code) {
  if ((exit_code & 0x80000000u) == 0) return "exit code: " + std::to_string(exit_code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(exit_code));
  return std::string("exit code: ") + hex;
}

Path child_log_path(const Path& status_path, std::wstring_view log_name) {
  return status_path.parent_path() / std::wstring(log_name);
}

Result<ChildLog> attach_child_log(PreparedCommand& command, const Path& status_path, std::wstring_view log_name,
                                  bool append) {
  ChildLog log{child_log_path(status_path, log_name), {}};
  // FILE_APPEND_DATA without general write access makes every write land at the current end of the
  // file, keeping earlier output. GENERIC_WRITE with CREATE_ALWAYS starts from an empty file.
  log.handle.reset(::CreateFileW(log.path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log.handle) return std::unexpected(Error(PlatformError::last_error()));
  command.std_out = Stdio::from_handle(log.handle.get());
  // Both streams use one handle and so one file position; neither overwrites the other's output.
  command.std_err = Stdio::from_handle(log.handle.get());
  return log;
}

std::string summarize_child_log_text(std::string_view text, bool npm) {
  const std::string decoded = narrow(widen(text));
  const size_t limit = npm ? kNpmSummaryItems : kPlainSummaryItems;
  std::vector<std::string> items;
  std::string_view rest = decoded;
  while (items.size() < limit && !rest.empty()) {
    // Take the last line; a final line feed ends the last line rather than starting an empty one.
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    const size_t start = rest.rfind('\n');
    std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
    // The line feed before the taken line stays in the rest for the next round to strip. Blank
    // lines thus come out as empty lines, which the filter rejects without using up an item.
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto item = summary_item(line, npm)) items.push_back(std::move(*item));
    if (start == std::string_view::npos) break;
  }
  std::string joined;
  // Items were collected newest first. For "a\nb\nc\n" in plain mode they are c, b, and the result
  // is "b | c".
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!joined.empty()) joined += " | ";
    joined += *it;
  }
  return joined;
}

std::string summarize_child_log(const Path& log_path, bool npm) {
  const std::string summary = summarize_child_log_text(read_log_tail(log_path), npm);
  const std::string shown = narrow(log_path.native());
  if (summary.empty()) return "; log: " + shown;
  return "; " + summary + "; log: " + shown;
}

}  // namespace brinkmoor::updater
