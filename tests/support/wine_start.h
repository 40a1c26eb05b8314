#pragma once

// Under load Wine's CreateProcessW now and then fails with ERROR_INTERNAL_ERROR before the
// program runs; Windows does not. Tests and stand-ins whose start must not hang on that quirk
// start again: three tries in all, 100 ms apart. Header-only, for the stand-ins too.

#include <windows.h>

#include "platform/error.h"

namespace brinkmoor::testing {

inline bool wine_failed_the_start(const PlatformError& error) {
  return error.source() && error.source()->os_code() == ERROR_INTERNAL_ERROR;
}

// `start` returns an expected whose error is a PlatformError.
template <typename Start>
auto start_despite_wine(const Start& start) -> decltype(start()) {
  auto started = start();
  for (int attempt = 1; attempt < 3 && !started && wine_failed_the_start(started.error()); ++attempt) {
    ::Sleep(100);
    started = start();
  }
  return started;
}

}  // namespace brinkmoor::testing
