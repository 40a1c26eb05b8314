#pragma once

// The arguments of `desktop-screenshot`, shared by the launcher and the screenshot helper.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

namespace brinkmoor {

struct DesktopScreenshotRequest {
  enum class Kind { Primary, Display, ListDisplays };
  Kind kind = Kind::Primary;
  uint32_t display_id = 0;  // for Kind::Display

  friend bool operator==(const DesktopScreenshotRequest&, const DesktopScreenshotRequest&) = default;
};

std::expected<DesktopScreenshotRequest, std::string> parse_desktop_screenshot_args(std::span<const std::string> args);

}  // namespace brinkmoor
