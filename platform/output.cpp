/*
 * Sends text to a standard stream through one shared routine, which loops because a single call
 * may take only part of it. The public functions supply the stream id and the error wording, and
 * the bool forms drop the error detail.
 */
#include "platform/output.h"

#include <windows.h>

#include <algorithm>

#include "platform/text.h"

namespace brinkmoor {
namespace {

PlatformResult<void> write_to(DWORD std_id, std::string_view text, const char* context) {
  const HANDLE h = ::GetStdHandle(std_id);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  DWORD mode = 0;
  // Succeeds only for a console handle, so it doubles as the test for which way to write.
  if (::GetConsoleMode(h, &mode)) {
    std::wstring wide = widen(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      // 40000 UTF-16 units go out as 16384, 16384 and 7232 if each call takes its full chunk.
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 16 * 1024));
      if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr)) {
        return std::unexpected(PlatformError::last_error(context));
      }
      if (written == 0) break;
      rest.remove_prefix(written);
    }
    return {};
  }
  while (!text.empty()) {
    DWORD written = 0;
    // The cap keeps the cast from size_t to DWORD from cutting off high bits.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    if (!::WriteFile(h, text.data(), chunk, &written, nullptr)) {
      return std::unexpected(PlatformError::last_error(context));
    }
    // A successful call that takes nothing would repeat this loop forever, so it becomes an error.
    if (written == 0) {
      return std::unexpected(
          PlatformError::io_other(std::string(context) + ": nothing was written", IoErrorKind::WriteZero));
    }
    text.remove_prefix(written);
  }
  return {};
}

}  // namespace

PlatformResult<void> write_standard_output(std::string_view text) {
  return write_to(STD_OUTPUT_HANDLE, text, "cannot write to standard output");
}
PlatformResult<void> write_standard_error(std::string_view text) {
  return write_to(STD_ERROR_HANDLE, text, "cannot write to standard error");
}

bool write_stdout(std::string_view text) { return write_standard_output(text).has_value(); }
bool write_stderr(std::string_view text) { return write_standard_error(text).has_value(); }

}  // namespace brinkmoor
