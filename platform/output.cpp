#include "platform/output.h"

#include <windows.h>

#include "platform/text.h"

namespace brinkmoor {
namespace {

bool write_to(DWORD std_id, std::string_view text) {
  const HANDLE h = ::GetStdHandle(std_id);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    const std::wstring wide = widen(text);
    DWORD written = 0;
    return ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != FALSE;
  }
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool write_stdout(std::string_view text) { return write_to(STD_OUTPUT_HANDLE, text); }
bool write_stderr(std::string_view text) { return write_to(STD_ERROR_HANDLE, text); }

}  // namespace brinkmoor
