/*
 * Registers one command line as the open command of two URL schemes, then lets a test poll for the
 * log file that the registered program leaves behind.
 */
#include "support/recording_browser.h"

#include <windows.h>

#include "platform/handle.h"
#include "platform/wait.h"
#include "support/test_support.h"

namespace brinkmoor::testing {

// Program path and `%1` are each quoted, so a space in either does not split the argument.
std::wstring recording_browser_command() { return L"\"" + fixture_path(L"recording_browser").native() + L"\" \"%1\""; }

void use_recording_browser() {
  const std::wstring command = recording_browser_command();
  for (const wchar_t* key : {L"http\\shell\\open\\command", L"https\\shell\\open\\command"}) {
    UniqueHKey k;
    // A scheme whose key cannot be created is skipped and the other is still tried.
    if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_WRITE, nullptr, k.put(), nullptr) != ERROR_SUCCESS) {
      continue;
    }
    ::RegSetValueExW(k.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                     static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  }
}

std::optional<std::string> wait_for_recording(const Path& log, std::chrono::milliseconds timeout) {
  const auto outcome = poll_until(std::chrono::milliseconds(20), Clock::now() + timeout, [&] { return is_existing_file(log); });
  if (outcome != PollOutcome::Done) return std::nullopt;
  return read_file(log);
}

}  // namespace brinkmoor::testing
