#pragma once

// brinkmoor-screenshot: the display list as JSON, or one display captured as PNG.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json_record.h"

namespace brinkmoor::screenshot {

// The failure codes, in this fixed order; printed as "desktop-screenshot/<code>".
enum class ScreenshotError { Unsupported, PermissionDenied, DisplayUnavailable, CaptureFailed, ImageTooLarge };

std::string_view screenshot_error_code(ScreenshotError error);

constexpr uint64_t kMaxPixels = 64000000;

struct DisplayEntry {
  std::string id;  // the monitor handle as an unsigned 32-bit number, in decimal
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  bool is_primary = false;

  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &DisplayEntry::id), json::field("name", &DisplayEntry::name),
                      json::field("width", &DisplayEntry::width), json::field("height", &DisplayEntry::height),
                      json::field("isPrimary", &DisplayEntry::is_primary)};
  }
  friend bool operator==(const DisplayEntry&, const DisplayEntry&) = default;
};

// One monitor as the system reports it.
struct Monitor {
  HMONITOR handle = nullptr;
  uint32_t id = 0;
  RECT area{};  // in physical pixels
  uint32_t width = 0;
  uint32_t height = 0;
  bool is_primary = false;
  std::optional<std::wstring> friendly_name;  // none when it cannot be read
  std::optional<std::wstring> device_name;
};

// The display's name: the friendly name when it could be read, else the device name; trimmed;
// "Display N" (1-based position) when that leaves nothing.
std::string display_name(const std::optional<std::wstring>& friendly, const std::optional<std::wstring>& device,
                         size_t position);

// Primary displays first, otherwise in enumeration order.
void sort_displays(std::vector<DisplayEntry>& displays);

// Whether an image of that size stays within the pixel limit.
bool within_pixel_limit(uint64_t width, uint64_t height);

// The monitor for a request: by display id, or the primary one; exactly one must match.
std::expected<const Monitor*, ScreenshotError> select_display(const std::vector<Monitor>& monitors,
                                                              std::optional<uint32_t> id);

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// The capture facility.
std::expected<void, ScreenshotError> require_interactive_desktop();
std::expected<std::vector<Monitor>, ScreenshotError> enumerate_monitors();
std::expected<RgbaImage, ScreenshotError> capture_monitor(const Monitor& monitor);

// The program: returns its exit code, having written the result or one error line.
int screenshot_main(std::span<const std::string> args);

}  // namespace brinkmoor::screenshot
