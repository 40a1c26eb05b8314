#pragma once

// The recording stand-in (tests/fixtures/recording_browser.cpp) as the handler of http and
// https URLs in the test prefix, so that what the programs open with the default handler is
// written to the file that RECORDING_BROWSER_LOG names in their environment.

#include <chrono>
#include <optional>
#include <string>

#include "platform/path_utils.h"

namespace brinkmoor::testing {

// The handler command line: the stand-in with "%1".
std::wstring recording_browser_command();

// Registers the stand-in for both schemes. Every test that opens a URL sets the same value and
// none restores the old one, so tests running side by side never take it from each other; the
// stand-in does nothing where RECORDING_BROWSER_LOG is unset.
void use_recording_browser();

// What the stand-in recorded in `log`, one argument a line, once it has run.
std::optional<std::string> wait_for_recording(const Path& log,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace brinkmoor::testing
