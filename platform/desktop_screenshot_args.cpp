/*
 * Turns the argument list into one request or a message for the user, matching the list as a
 * whole, so an extra or misplaced argument is refused, not ignored.
 */
#include "platform/desktop_screenshot_args.h"

namespace brinkmoor {

std::expected<DesktopScreenshotRequest, std::string> parse_desktop_screenshot_args(std::span<const std::string> args) {
  using Kind = DesktopScreenshotRequest::Kind;
  if (args.empty()) return DesktopScreenshotRequest{Kind::Primary, 0};
  if (args.size() == 1 && args[0] == "--list-displays") return DesktopScreenshotRequest{Kind::ListDisplays, 0};
  if (args.size() == 1 && args[0] == "--display") {
    return std::unexpected("desktop-screenshot --display requires a display id");
  }
  if (args.size() == 2 && args[0] == "--display") {
    const std::string& value = args[1];
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
      return std::unexpected("desktop-screenshot --display requires a numeric display id");
    }
    uint64_t id = 0;
    // Checking after each digit keeps id at or below 4294967295 before the next multiplication, so
    // 64 bits cannot overflow however long the text is. 4294967295 is accepted; 4294967296 fails
    // at its last digit.
    for (const char c : value) {
      id = id * 10 + static_cast<uint64_t>(c - '0');
      if (id > 0xFFFFFFFFull) return std::unexpected("desktop-screenshot --display requires a valid display id");
    }
    return DesktopScreenshotRequest{Kind::Display, static_cast<uint32_t>(id)};
  }
  return std::unexpected("desktop-screenshot accepts only --list-displays or --display <id>");
}

}  // namespace brinkmoor
