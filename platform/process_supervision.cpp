#include "platform/process_supervision.h"

#include <windows.h>

#include "platform/wait.h"

namespace brinkmoor {

PlatformResult<void> replace_file(const Path& source, const Path& target) {
  using namespace std::chrono_literals;
  const auto start = Clock::now();
  for (;;) {
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD error = ::GetLastError();
    const bool transient =
        error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    if (!transient || Clock::now() - start >= 2s) return std::unexpected(PlatformError::os_error(error));
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace brinkmoor
