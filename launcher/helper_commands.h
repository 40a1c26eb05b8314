#pragma once

// The launcher's helper commands for the product's Node.js side: opening a loopback URL or a
// file, revealing a file, the applications for a file, and the screenshot helper.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/desktop_screenshot_args.h"
#include "platform/error.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"

namespace brinkmoor::launcher {

constexpr size_t kMaxNativeUrlBytes = 4096;

// desktop-screenshot [--list-displays | --display <id>]: runs the screenshot helper with the
// launcher's standard output and error. When the helper fails, the process ends with its code.
Result<void> run_desktop_screenshot_command(std::span<const std::string> args);

// open-loopback-url: one loopback URL on standard input, opened with the system's handler.
Result<void> run_open_loopback_url_command(std::span<const std::string> args);

// reveal-file <absolute-path>: shows the file or folder selected in Explorer.
Result<void> run_reveal_file_command(std::span<const std::string> args);

// open-file <file>: opens the file with its default application.
Result<void> run_open_file_command(std::span<const std::string> args);

// open-file-with <application-id> <file>
Result<void> run_open_file_with_command(std::span<const std::string> args);

// file-applications <file>: prints the applications for the file as one JSON array line.
Result<void> run_file_applications_command(std::span<const std::string> args);

// The URL on standard input: at most 4096 bytes of UTF-8, one line without its line feed.
Result<std::string> read_native_url_from_stdin();
Result<std::string> read_native_url(HANDLE input);

// Accepts only http(s) URLs of a loopback authority with an explicit port and the root path,
// optionally with a query.
std::expected<void, std::string> validate_native_loopback_url(std::string_view url);

// The screenshot helper's command for a request, found from the launcher's own canonical path.
Result<PreparedCommand> screenshot_helper_command(const Path& launcher_exe, const DesktopScreenshotRequest& request);

// Parses the arguments, runs the helper to its end and returns its exit code.
Result<uint32_t> run_screenshot_helper(std::span<const std::string> args, const Path& launcher_exe);

}  // namespace brinkmoor::launcher
