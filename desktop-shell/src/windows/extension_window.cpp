/*
 * Turns untrusted or outside input into values the extension window can use, and changes the
 * native window itself. One group reads and checks the options line, the saved position and the
 * page's hit regions, and reports bad input as an error or an empty result. Another does the
 * arithmetic between logical page units and physical pixels for placement and cursor tests. The
 * last sets window styles and click-through. The options line has to be read before the stdin
 * watcher starts, because both consume the same handle.
 */
#include "desktop-shell/src/windows/extension_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/url.h"

namespace brinkmoor::shell {
namespace {

constexpr std::string_view kInvalidOptions = "Invalid extension window options";

// A pipe whose other end has gone fails the read instead of returning zero bytes, so both stdin
// readers need these codes counted as a normal end.
bool is_end_of_input(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF || code == ERROR_PIPE_NOT_CONNECTED ||
         code == ERROR_NO_DATA;
}

int64_t round_half_away(double value) { return static_cast<int64_t>(std::llround(value)); }

// Keeps a zero, negative or NaN scale out of the multiplications and the division in
// page_point_of_cursor.
double valid_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

// Never less than one pixel. 101 at scale 1.25 is 126.25 and gives 126.
uint32_t physical(uint32_t logical, double scale) {
  return static_cast<uint32_t>(std::max<int64_t>(1, round_half_away(logical * scale)));
}

int32_t clamp_i32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::expected<uint32_t, std::string> u32_member(const nlohmann::json& value, std::string_view key) {
  // A JSON 3.0 is a float and is refused, -1 fails the sign test and 4294967296 fails the upper
  // bound.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<int64_t>() < 0) ||
      value.get<uint64_t>() > UINT32_MAX)
    return std::unexpected("invalid value for `" + std::string(key) + "`: expected u32");
  return static_cast<uint32_t>(value.get<uint64_t>());
}

}  // namespace

// Reads one byte at a time so that nothing after the newline is taken from the handle. The loop
// admits one byte beyond the limit, which is how an overlong line is told from one of exactly the
// limit; the newline counts too. Input that ends without a newline returns what came so far,
// possibly an empty string, which then fails as JSON.
std::expected<std::string, std::string> read_extension_options_line(HANDLE input) {
  std::string line;
  while (line.size() < kExtensionOptionsLimit + 1) {
    char c = 0;
    DWORD got = 0;
    if (!::ReadFile(input, &c, 1, &got, nullptr)) {
      const DWORD code = ::GetLastError();
      if (is_end_of_input(code)) break;
      return std::unexpected(IoError::from_os(code).to_string());
    }
    if (got == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  if (line.size() > kExtensionOptionsLimit) return std::unexpected(std::string("Extension options exceed limit"));
  return line;
}

std::expected<ExtensionOptions, std::string> parse_extension_options(std::string_view line) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!json.is_object()) return std::unexpected(std::string("invalid type: expected struct ExtensionOptions"));
  // Unknown keys are refused before missing ones are looked for, so a misspelt key is reported by
  // its own name.
  for (const auto& [key, value] : json.items())
    if (key != "url" && key != "width" && key != "height" && key != "positionPath")
      return std::unexpected("unknown field `" + key + "`, expected one of `url`, `width`, `height`, `positionPath`");
  for (const char* key : {"url", "width", "height", "positionPath"})
    if (!json.contains(key)) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!json["url"].is_string()) return std::unexpected(std::string("invalid type for `url`: expected a string"));
  if (!json["positionPath"].is_string()) return std::unexpected(std::string("invalid type for `positionPath`: expected a string"));
  auto width = u32_member(json["width"], "width");
  if (!width) return std::unexpected(width.error());
  auto height = u32_member(json["height"], "height");
  if (!height) return std::unexpected(height.error());

  ExtensionOptions options;
  options.url = json["url"].get<std::string>();
  options.width = *width;
  options.height = *height;
  const std::string position = json["positionPath"].get<std::string>();
  options.position_path = Path(widen(position));
  auto url = parse_url(options.url);
  const bool url_ok = url && url->scheme == "http" && url->host && url->host->kind == UrlHost::Kind::Ipv4 &&
                      url->host->ipv4 == 0x7F000001 && url->port && url->username.empty() && url->password.empty();
  const bool size_ok = options.width >= 96 && options.width <= 640 && options.height >= 96 && options.height <= 640;
  if (!url_ok || !size_ok || !is_absolute_windows_path(options.position_path.native()))
    return std::unexpected(std::string(kInvalidOptions));
  // Keep the serialized form, so the window loads the address as it was parsed and checked, not as
  // it was typed.
  options.url = url->serialize();
  return options;
}

Path extension_position_temp_path(const Path& position_path) {
  // Stays in the same directory: window.json gives window.tmp.
  Path temp = position_path;
  temp.replace_extension(L"tmp");
  return temp;
}

std::expected<Path, std::string> extension_webview_folder(const Path& position_path) {
  const Path parent = position_path.parent_path();
  // A bare file name has an empty parent, a root is its own parent, and a path ending in a
  // separator has no file name; none of them gives a usable folder.
  if (parent.empty() || parent == position_path || !position_path.has_filename())
    return std::unexpected(std::string("Extension position path has no parent directory"));
  return parent / L"window-webview";
}

// Any failure means there is no remembered position: an unreadable file, bad JSON (parsed without
// exceptions into a non-object), a missing member or a number outside int32. Other members are
// ignored.
std::optional<ExtensionPosition> read_extension_position(const Path& position_path) {
  auto text = read_bounded_file(position_path, {.max_bytes = 65536});
  if (!text) return std::nullopt;
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object() || !json.contains("x") || !json.contains("y")) return std::nullopt;
  ExtensionPosition position;
  for (const auto& [key, target] : {std::pair{"x", &position.x}, std::pair{"y", &position.y}}) {
    const auto& value = json[key];
    if (!value.is_number_integer()) return std::nullopt;
    // The unsigned case is tested apart because 18446744073709551615 read as int64_t would become
    // -1 and pass.
    if (value.is_number_unsigned() ? value.get<uint64_t>() > INT32_MAX
                                   : (value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX))
      return std::nullopt;
    *target = static_cast<int32_t>(value.get<int64_t>());
  }
  return position;
}

bool save_extension_position(const Path& position_path, const ExtensionPosition& position) {
  const std::string bytes = nlohmann::ordered_json{{"x", position.x}, {"y", position.y}}.dump();
  return write_file_atomic(position_path, bytes,
                           {.temp_path = extension_position_temp_path(position_path), .truncate_existing_temp = true})
      .has_value();
}

std::optional<ExtensionPosition> place_extension_window(const std::vector<MonitorArea>& monitors,
                                                        std::optional<size_t> primary,
                                                        const std::optional<ExtensionPosition>& saved, uint32_t width,
                                                        uint32_t height) {
  // A saved place is kept only if the whole window fits inside one monitor, sized at that
  // monitor's scale. With a monitor 1920 wide at x 0 and scale 1.5, a width of 200 takes 300
  // pixels, so x may be at most 1620. A window straddling two monitors falls through to the
  // default corner. The sums are 64-bit because a saved x near INT32_MAX would overflow.
  if (saved) {
    for (const auto& m : monitors) {
      const double s = valid_scale(m.scale);
      const int64_t right = int64_t{saved->x} + physical(width, s);
      const int64_t bottom = int64_t{saved->y} + physical(height, s);
      if (saved->x >= m.x && saved->y >= m.y && right <= int64_t{m.x} + m.width && bottom <= int64_t{m.y} + m.height)
        return saved;
    }
  }
  if (monitors.empty()) return std::nullopt;
  const MonitorArea& m = primary && *primary < monitors.size() ? monitors[*primary] : monitors.front();
  const double s = valid_scale(m.scale);
  const uint64_t margin_right = static_cast<uint64_t>(round_half_away(24 * s));
  const uint64_t margin_bottom = static_cast<uint64_t>(round_half_away(64 * s));
  const uint64_t need_w = std::min<uint64_t>(UINT32_MAX, margin_right + physical(width, s));
  const uint64_t need_h = std::min<uint64_t>(UINT32_MAX, margin_bottom + physical(height, s));
  // Bottom right corner, with margins of 24 and 64 scaled like the window. For 320 by 400 on a
  // 1920 by 1080 monitor at scale 1: x = 1920 - 344 = 1576, y = 1080 - 464 = 616. The comparison
  // comes before the unsigned subtraction, which would wrap on a monitor too small; there the
  // offset is 0.
  const int64_t x = int64_t{m.x} + static_cast<int64_t>(m.width > need_w ? m.width - need_w : 0);
  const int64_t y = int64_t{m.y} + static_cast<int64_t>(m.height > need_h ? m.height - need_h : 0);
  return ExtensionPosition{clamp_i32(x), clamp_i32(y)};
}

// Checks shape and types only; ranges and the list length are left to check_hit_regions, which
// must run on the result before it is stored.
std::expected<std::vector<HitRegion>, std::string> decode_hit_regions(const fw::Json& regions) {
  if (!regions.is_array()) return std::unexpected("invalid type: " + json::detail::type_name(regions) + ", expected a sequence");
  // This table drives both the unknown-field test and the reads, and its order decides which
  // missing field is reported first.
  static constexpr std::pair<const char*, double HitRegion::*> kFields[] = {
      {"x", &HitRegion::x}, {"y", &HitRegion::y}, {"width", &HitRegion::width}, {"height", &HitRegion::height}};
  std::vector<HitRegion> list;
  for (const auto& entry : regions) {
    if (!entry.is_object())
      return std::unexpected("invalid type: " + json::detail::type_name(entry) + ", expected struct HitRegion");
    for (const auto& [key, value] : entry.items()) {
      if (std::none_of(std::begin(kFields), std::end(kFields), [&](const auto& f) { return key == f.first; }))
        return std::unexpected("unknown field `" + key + "`, expected one of `x`, `y`, `width`, `height`");
    }
    HitRegion region;
    for (const auto& [name, member] : kFields) {
      auto value = entry.find(name);
      if (value == entry.end()) return std::unexpected(std::string("missing field `") + name + "`");
      if (!value->is_number())
        return std::unexpected("invalid type: " + json::detail::type_name(*value) + ", expected f64");
      region.*member = value->get<double>();
    }
    list.push_back(region);
  }
  return list;
}

std::expected<std::vector<HitRegion>, std::string> check_hit_regions(std::vector<HitRegion> regions) {
  const std::string invalid = "Invalid hit regions";
  if (regions.size() > kMaxHitRegions) return std::unexpected(invalid);
  for (auto& region : regions) {
    for (double* number : {&region.x, &region.y, &region.width, &region.height}) {
      // The finite test is needed for NaN, which would pass both comparisons. 0 and 640 themselves
      // are allowed.
      if (!std::isfinite(*number) || *number < 0 || *number > 640) return std::unexpected(invalid);
      // Negative zero passes the range test and compares equal to 0, so this stores it as plain
      // zero.
      if (*number == 0) *number = 0.0;
    }
  }
  return regions;
}

// No list and an empty list differ: until the page has sent regions the whole window takes the
// cursor, while an empty list lets it through everywhere. Right and bottom edges are exclusive, so
// x 10 with width 20 covers 10 up to but not including 30.
bool extension_ignores_cursor(const std::optional<std::vector<HitRegion>>& regions, double px, double py) {
  if (!regions) return false;
  for (const auto& r : *regions)
    if (r.x <= px && px < r.x + r.width && r.y <= py && py < r.y + r.height) return false;
  return true;
}

// Blocks the calling thread and throws away what it reads; only the end matters. A first
// unexpected error is retried after 10 ms, and the same code again with no good read between ends
// the loop. on_end then runs once, on this thread.
void watch_extension_stdin(HANDLE input, const std::function<void()>& on_end) {
  char buffer[4096];
  DWORD last_error = 0;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(input, buffer, sizeof(buffer), &got, nullptr)) {
      const DWORD code = ::GetLastError();
      // A writer that went away, or an error that comes again, ends the input: retrying
      // would only spin.
      if (is_end_of_input(code) || code == last_error) break;
      last_error = code;
      ::Sleep(10);
      continue;
    }
    if (got == 0) break;
    last_error = 0;
  }
  on_end();
}

// With the client origin at 100 and scale 1.5, a cursor at 250 is page x 100. Left of or above the
// client area the result is negative, which no checked region contains.
PagePoint page_point_of_cursor(double cursor_x, double cursor_y, POINT client_origin, double scale) {
  const double s = valid_scale(scale);
  return {(cursor_x - client_origin.x) / s, (cursor_y - client_origin.y) / s};
}

// Clears the frame and caption bits but keeps the rest of the current style.
LONG_PTR extension_window_style(LONG_PTR style) {
  constexpr LONG_PTR frame = WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_BORDER | WS_DLGFRAME;
  return (style & ~frame) | WS_POPUP;
}

// The tool-window style keeps it off the taskbar, and no-activate stops a click from taking the
// focus. The layered bit must be set before the colour key can be applied.
LONG_PTR extension_window_ex_style(LONG_PTR ex_style) {
  constexpr LONG_PTR edges = WS_EX_APPWINDOW | WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE | WS_EX_DLGMODALFRAME | WS_EX_STATICEDGE;
  return (ex_style & ~edges) | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE | WS_EX_LAYERED;
}

namespace {

bool set_long(HWND window, int index, LONG_PTR value) {
  ::SetLastError(0);
  // The call returns the previous value, which may rightly be 0, so only the last error, cleared
  // beforehand, tells failure apart.
  return ::SetWindowLongPtrW(window, index, value) != 0 || ::GetLastError() == 0;
}

}  // namespace

// The caller reads GetLastError after a false return, so no other system call should come between
// a failing step and that return.
bool apply_extension_window_styles(HWND window) {
  if (!set_long(window, GWL_STYLE, extension_window_style(::GetWindowLongPtrW(window, GWL_STYLE))) ||
      !set_long(window, GWL_EXSTYLE, extension_window_ex_style(::GetWindowLongPtrW(window, GWL_EXSTYLE))) ||
      !::SetLayeredWindowAttributes(window, kExtensionTransparentKey, 255, LWA_COLORKEY))
    return false;
  // The frame-changed flag makes Windows recompute the frame, without which the new style bits may
  // not show.
  return ::SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_FRAMECHANGED) != 0;
}

// The transparent bit on a layered window sends mouse input to what lies beneath. Turning it off
// leaves the layered bit, and with it the colour key, in place. On false the poller keeps its old
// state and tries again at its next step.
bool set_window_click_through(HWND window, bool ignore) {
  const LONG_PTR ex = ::GetWindowLongPtrW(window, GWL_EXSTYLE);
  const LONG_PTR wanted = ignore ? (ex | WS_EX_TRANSPARENT | WS_EX_LAYERED) : (ex & ~LONG_PTR{WS_EX_TRANSPARENT});
  if (wanted == ex) return true;
  if (!set_long(window, GWL_EXSTYLE, wanted)) return false;
  // A window that just became layered shows nothing until it has its attributes.
  if (!(ex & WS_EX_LAYERED)) ::SetLayeredWindowAttributes(window, kExtensionTransparentKey, 255, LWA_COLORKEY);
  return true;
}

// Screen position of the client area's top left corner; when it can't be had, the poller skips
// that step.
std::optional<POINT> client_origin_of(HWND window) {
  POINT origin{0, 0};
  if (!::ClientToScreen(window, &origin)) return std::nullopt;
  return origin;
}

}  // namespace brinkmoor::shell
