#pragma once

// The extension-window mode: a caller's small loopback page in a frameless, transparent,
// topmost window that lets clicks through outside the page's hit regions. Options from the
// first line of standard input, the saved position, placement, hit regions and the watcher
// that ends the program with the caller's standard input.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-shell/src/fw/fw.h"
#include "platform/path_utils.h"

namespace brinkmoor::shell {

inline constexpr size_t kExtensionOptionsLimit = 8192;
inline constexpr size_t kMaxHitRegions = 16;

struct ExtensionOptions {
  std::string url;
  uint32_t width = 0;
  uint32_t height = 0;
  Path position_path;
};

struct ExtensionPosition {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const ExtensionPosition&, const ExtensionPosition&) = default;
};

struct HitRegion {
  double x = 0, y = 0, width = 0, height = 0;
};

// The first line of `input` (up to and including its line feed, or to the end of input).
std::expected<std::string, std::string> read_extension_options_line(HANDLE input);
// The JSON object's four keys, checked against their rules.
std::expected<ExtensionOptions, std::string> parse_extension_options(std::string_view line);

// The position file's `tmp` sibling, and the web-view data folder beside the file.
Path extension_position_temp_path(const Path& position_path);
std::expected<Path, std::string> extension_webview_folder(const Path& position_path);
// None when the file is missing, unreadable or malformed.
std::optional<ExtensionPosition> read_extension_position(const Path& position_path);
// Compact JSON through the `tmp` sibling; false on any failure.
bool save_extension_position(const Path& position_path, const ExtensionPosition& position);

struct MonitorArea {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale = 1.0;
};
// Where the window goes: the saved position when it fits wholly on a monitor, else the
// bottom-right corner of the primary (or first) monitor; none without monitors.
std::optional<ExtensionPosition> place_extension_window(const std::vector<MonitorArea>& monitors,
                                                        std::optional<size_t> primary,
                                                        const std::optional<ExtensionPosition>& saved, uint32_t width,
                                                        uint32_t height);

// The page's `regions` argument as records of the four numbers; the error is the JSON reader's.
std::expected<std::vector<HitRegion>, std::string> decode_hit_regions(const fw::Json& regions);
// The list when it holds at most 16 rectangles with finite numbers from 0 to 640 (-0 read as 0),
// else "Invalid hit regions".
std::expected<std::vector<HitRegion>, std::string> check_hit_regions(std::vector<HitRegion> regions);
// Whether the window lets the cursor through at a page point: never before a list is stored.
bool extension_ignores_cursor(const std::optional<std::vector<HitRegion>>& regions, double px, double py);

// The cursor (physical screen pixels) as a point of the page (CSS pixels): the page begins at the
// top-left corner of the window's client area, whatever frame the window has around it.
struct PagePoint {
  double x = 0, y = 0;
};
PagePoint page_point_of_cursor(double cursor_x, double cursor_y, POINT client_origin, double scale);

// Reads and discards standard input until it ends, then calls `on_end`. A broken pipe, and a
// read error that repeats, count as the end of input.
void watch_extension_stdin(HANDLE input, const std::function<void()>& on_end);

// The colour the page shows where it paints nothing (0xRRGGBB); the window lets it through
// (its colour key).
inline constexpr uint32_t kExtensionTransparentRgb = 0x010203;
inline constexpr COLORREF kExtensionTransparentKey =
    RGB((kExtensionTransparentRgb >> 16) & 0xFF, (kExtensionTransparentRgb >> 8) & 0xFF, kExtensionTransparentRgb & 0xFF);

// The mode's styles from those the browser gave its window: a popup without caption, sizing
// frame or system menu; no taskbar entry, never activated, layered for the colour key.
LONG_PTR extension_window_style(LONG_PTR style);
LONG_PTR extension_window_ex_style(LONG_PTR ex_style);

// Applies those styles to a native window, keys out kExtensionTransparentKey and makes it
// topmost; and turns click-through on or off.
bool apply_extension_window_styles(HWND window);
bool set_window_click_through(HWND window, bool ignore);
// The screen position of the window's client area, where its page begins.
std::optional<POINT> client_origin_of(HWND window);

}  // namespace brinkmoor::shell
