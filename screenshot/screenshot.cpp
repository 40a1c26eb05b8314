/*
 * Lists the displays as JSON or captures one of them as PNG, with the result on standard output.
 * After the arguments are parsed, control passes through a desktop check, which also sets DPI
 * awareness, then monitor enumeration and a detail query for each handle, and only then splits
 * into listing or capturing. The DPI step has to come before coordinates are read. Both branches
 * build their whole output in memory before writing, so a failure up to that point leaves standard
 * output empty and produces one error line and exit code 1.
 */
#include "screenshot/screenshot.h"

#include <windows.h>

#include <algorithm>
#include <array>

#include "platform/desktop_screenshot_args.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/output.h"
#include "platform/text.h"
#include "screenshot/png_encoder.h"

namespace brinkmoor::screenshot {
namespace {

// The screen's device context, released at scope end.
class ScreenDc {
 public:
  // GetDC can return null, so users of this class test get() before drawing.
  ScreenDc() : dc_(::GetDC(nullptr)) {}
  ~ScreenDc() {
    if (dc_) ::ReleaseDC(nullptr, dc_);
  }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  [[nodiscard]] HDC get() const { return dc_; }

 private:
  HDC dc_;
};

// The user-object name, read into a zeroed 512-byte buffer.
std::optional<std::array<BYTE, 512>> desktop_name(HDESK desktop) {
  // The zero fill matters because callers compare whole arrays: bytes behind the terminator must
  // be equal too.
  std::array<BYTE, 512> name{};
  DWORD needed = 0;
  // A name that does not fit into the buffer makes the call fail, which the caller treats like an
  // unreadable desktop.
  if (!::GetUserObjectInformationW(desktop, UOI_NAME, name.data(), static_cast<DWORD>(name.size()), &needed)) {
    return std::nullopt;
  }
  return name;
}

// Looks the function up at run time, so the program still loads on a Windows version whose user32
// does not export it.
void ask_for_per_monitor_dpi_awareness() {
  // Present from Windows 10 1703 on; the manifest already asks for the same where it is missing.
  using Fn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  const HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  if (!user32) return;
  if (const auto fn = reinterpret_cast<Fn>(
          reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
    fn(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);  // refused when the manifest has set it already
  }
}

// Fills in identity, position and device name but leaves width and height at 0; those come later
// from mode_size.
std::optional<Monitor> query_monitor(HMONITOR handle) {
  MONITORINFOEXW info{};
  // The size tells Windows that this is the extended structure, the one with room for szDevice.
  info.cbSize = sizeof info;
  if (!::GetMonitorInfoW(handle, &info)) return std::nullopt;
  Monitor monitor;
  monitor.handle = handle;
  // Keeps the low 32 bits of the handle, by the same rule as enumerate_monitors, so a handle of
  // 0x10001 gets the id 65537.
  monitor.id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  monitor.area = info.rcMonitor;
  monitor.is_primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  monitor.device_name = std::wstring(info.szDevice);
  return monitor;
}

// The size of the monitor's current display mode.
std::optional<std::pair<uint32_t, uint32_t>> mode_size(const Monitor& monitor) {
  if (!monitor.device_name) return std::nullopt;
  DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  if (!::EnumDisplaySettingsW(monitor.device_name->c_str(), ENUM_CURRENT_SETTINGS, &mode)) return std::nullopt;
  return std::pair{static_cast<uint32_t>(mode.dmPelsWidth), static_cast<uint32_t>(mode.dmPelsHeight)};
}

// The monitor name the display configuration reports for the target behind this GDI device.
std::optional<std::wstring> friendly_name(const std::wstring& gdi_device) {
  UINT32 path_count = 0, mode_count = 0;
  if (::GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(path_count);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
  // The counts go in as capacities and come back as the entries really filled. If the
  // configuration grew since the sizes were asked for, the call fails and the caller falls back to
  // the device name.
  if (::QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(), &mode_count, modes.data(), nullptr) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Drops unused entries at the end, so the loop does not query zeroed paths.
  paths.resize(path_count);
  for (const auto& path : paths) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
    source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof source;
    source.header.adapterId = path.sourceInfo.adapterId;
    source.header.id = path.sourceInfo.id;
    if (::DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS) continue;
    // Several active paths can share one source when displays are mirrored; the first match
    // decides the name.
    if (gdi_device != source.viewGdiDeviceName) continue;
    DISPLAYCONFIG_TARGET_DEVICE_NAME target{};
    target.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
    target.header.size = sizeof target;
    target.header.adapterId = path.targetInfo.adapterId;
    target.header.id = path.targetInfo.id;
    if (::DisplayConfigGetDeviceInfo(&target.header) != ERROR_SUCCESS) return std::nullopt;
    return std::wstring(target.monitorFriendlyDeviceName);
  }
  return std::nullopt;
}

// Writes in pieces of at most 1 MiB and advances by what WriteFile reports, since a pipe may
// accept less than offered. A buffer of 2.5 MiB takes at least three calls. A successful call that
// wrote nothing counts as a failure, or the loop could spin forever.
std::expected<void, std::string> write_all(std::span<const uint8_t> bytes) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(out, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      return std::unexpected(PlatformError::last_error().to_string());
    }
    done += written;
  }
  return {};
}

// Prints the one-line code, such as "desktop-screenshot/capture-failed", and yields the exit code
// for the caller to return.
int fail(ScreenshotError error) {
  write_stderr("desktop-screenshot/" + std::string(screenshot_error_code(error)) + "\n");
  return 1;
}

int finish(std::span<const uint8_t> bytes) {
  if (auto written = write_all(bytes); !written) {
    write_stderr(written.error() + "\n");
    return 1;
  }
  return 0;
}

// One monitor that cannot be queried, for instance because it was unplugged since enumeration,
// fails the whole request instead of leaving a gap in the list.
std::expected<std::vector<Monitor>, ScreenshotError> query_all(const std::vector<Monitor>& handles) {
  std::vector<Monitor> monitors;
  for (const Monitor& m : handles) {
    auto queried = query_monitor(m.handle);
    if (!queried) return std::unexpected(ScreenshotError::DisplayUnavailable);
    monitors.push_back(std::move(*queried));
  }
  return monitors;
}

int list_displays(const std::vector<Monitor>& monitors) {
  std::vector<DisplayEntry> displays;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    const auto size = mode_size(m);
    if (!size) return fail(ScreenshotError::DisplayUnavailable);
    const auto friendly = m.device_name ? friendly_name(*m.device_name) : std::nullopt;
    // The fallback number is the enumeration position, taken before sorting. A second monitor
    // without a name stays "Display 2" even if sorting moves it to the front.
    displays.push_back(DisplayEntry{std::to_string(m.id), display_name(friendly, m.device_name, i + 1), size->first,
                                    size->second, m.is_primary});
  }
  sort_displays(displays);
  std::string text;
  // The text is completed before finish() is called, so a serialization error cannot leave half a
  // JSON document on standard output.
  try {
    text = json::write_compact(displays);
  } catch (const std::exception&) {
    return fail(ScreenshotError::CaptureFailed);
  }
  return finish(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// With no id the primary display is captured. The size limit is tested before the bitmap is
// allocated and again on the image that came back.
int capture(const std::vector<Monitor>& monitors, std::optional<uint32_t> id) {
  const auto chosen = select_display(monitors, id);
  if (!chosen) return fail(chosen.error());
  const auto size = mode_size(**chosen);
  if (!size || size->first == 0 || size->second == 0) return fail(ScreenshotError::CaptureFailed);
  if (!within_pixel_limit(size->first, size->second)) return fail(ScreenshotError::ImageTooLarge);
  // A copy is needed because the list is const and capture_monitor takes the size from width and
  // height, which are still 0 here.
  Monitor target = **chosen;
  target.width = size->first;
  target.height = size->second;
  const auto image = capture_monitor(target);
  if (!image) return fail(image.error());
  if (image->width == 0 || image->height == 0) return fail(ScreenshotError::CaptureFailed);
  if (!within_pixel_limit(image->width, image->height)) return fail(ScreenshotError::ImageTooLarge);
  BoundedPngBuffer png;
  // The encoder fills a memory buffer first, so a PNG that exceeds its limit is dropped before a
  // byte reaches standard output.
  if (!encode_png(image->width, image->height, image->pixels, png)) return fail(ScreenshotError::ImageTooLarge);
  return finish(png.bytes());
}

}  // namespace

std::string_view screenshot_error_code(ScreenshotError error) {
  switch (error) {
    case ScreenshotError::Unsupported: return "unsupported";
    case ScreenshotError::PermissionDenied: return "permission-denied";
    case ScreenshotError::DisplayUnavailable: return "display-unavailable";
    case ScreenshotError::CaptureFailed: return "capture-failed";
    case ScreenshotError::ImageTooLarge: return "image-too-large";
  }
  // Reached only for a value outside the enumeration, which still gets a printable code.
  return "capture-failed";
}

std::string display_name(const std::optional<std::wstring>& friendly, const std::optional<std::wstring>& device,
                         size_t position) {
  // The friendly name wins whenever it is present, even if blank: a friendly name of two spaces is
  // trimmed to nothing and gives "Display N", not the device name.
  const std::wstring& chosen = friendly ? *friendly : device ? *device : std::wstring();
  const std::string name(trim_ascii_whitespace(narrow(chosen)));
  if (name.empty()) return "Display " + std::to_string(position);
  return name;
}

void sort_displays(std::vector<DisplayEntry>& displays) {
  // Non-primary displays compare as equal and the sort is stable, so A, B (primary), C becomes B,
  // A, C.
  std::stable_sort(displays.begin(), displays.end(),
                   [](const DisplayEntry& a, const DisplayEntry& b) { return a.is_primary && !b.is_primary; });
}

// The 64-bit parameters keep the product of two 32-bit sizes from overflowing. 8000 x 8000 is
// exactly 64000000 and passes; 8001 x 8000 does not.
bool within_pixel_limit(uint64_t width, uint64_t height) { return width * height <= kMaxPixels; }

// The result points into the given vector and is valid only while that vector is alive and
// unchanged.
std::expected<const Monitor*, ScreenshotError> select_display(const std::vector<Monitor>& monitors,
                                                              std::optional<uint32_t> id) {
  const Monitor* found = nullptr;
  size_t matches = 0;
  for (const Monitor& m : monitors) {
    if (id ? m.id == *id : m.is_primary) {
      found = &m;
      ++matches;
    }
  }
  // Ids are shortened handles, so two monitors could in principle share one. Such a double match
  // is refused just like no match, rather than capturing an arbitrary display.
  if (matches != 1) return std::unexpected(ScreenshotError::DisplayUnavailable);
  return found;
}

std::expected<void, ScreenshotError> require_interactive_desktop() {
  // Done before monitors are enumerated, so that positions and sizes are not scaled for a
  // DPI-unaware process.
  ask_for_per_monitor_dpi_awareness();
  const UniqueDesktop input(::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS));
  if (!input) return std::unexpected(ScreenshotError::DisplayUnavailable);
  const HDESK own = ::GetThreadDesktop(::GetCurrentThreadId());  // not to be closed
  if (!own) return std::unexpected(ScreenshotError::DisplayUnavailable);
  const auto input_name = desktop_name(input.get());
  const auto own_name = desktop_name(own);
  // Two handles to one desktop can have different values, so names are compared. A mismatch means
  // this thread is attached to a desktop other than the one now receiving the user's input.
  if (!input_name || !own_name || *input_name != *own_name) {
    return std::unexpected(ScreenshotError::DisplayUnavailable);
  }
  return {};
}

std::expected<std::vector<Monitor>, ScreenshotError> enumerate_monitors() {
  std::vector<Monitor> monitors;
  // The lambda captures nothing, so it can serve as a Windows callback; the vector travels through
  // the LPARAM argument. Returning TRUE keeps the enumeration going.
  const auto collect = [](HMONITOR handle, HDC, LPRECT, LPARAM data) -> BOOL {
    Monitor m;
    m.handle = handle;
    m.id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
    reinterpret_cast<std::vector<Monitor>*>(data)->push_back(m);
    return TRUE;
  };
  if (!::EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&monitors))) {
    return std::unexpected(ScreenshotError::DisplayUnavailable);
  }
  return monitors;
}

std::expected<RgbaImage, ScreenshotError> capture_monitor(const Monitor& monitor) {
  const int width = static_cast<int>(monitor.width);
  const int height = static_cast<int>(monitor.height);
  // Catches unset sizes and also values too large for int, which turn negative in the conversion.
  if (width <= 0 || height <= 0) return std::unexpected(ScreenshotError::CaptureFailed);

  const ScreenDc screen;
  if (!screen.get()) return std::unexpected(ScreenshotError::CaptureFailed);
  const UniqueMemoryDc memory(::CreateCompatibleDC(screen.get()));
  if (!memory) return std::unexpected(ScreenshotError::CaptureFailed);

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // rows top-down
  info.bmiHeader.biPlanes = 1;
  // With 32 bits per pixel each row is exactly width * 4 bytes with no padding, which lets the
  // copy below treat the image as one flat array.
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const UniqueGdiObject dib(::CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!dib || !bits) return std::unexpected(ScreenshotError::CaptureFailed);

  // The old object is put back after the copy because GDI does not delete a bitmap that is still
  // selected, and dib is destroyed first at scope end.
  const HGDIOBJ previous = ::SelectObject(memory.get(), dib.get());
  // The source position is in virtual screen coordinates and can be negative for a monitor left of
  // or above the primary one. CAPTUREBLT includes layered windows. The flush that follows
  // completes queued drawing before the bits are read directly.
  const BOOL copied = ::BitBlt(memory.get(), 0, 0, width, height, screen.get(), monitor.area.left, monitor.area.top,
                               SRCCOPY | CAPTUREBLT);
  ::GdiFlush();
  ::SelectObject(memory.get(), previous);
  // Tested only after the old object is restored, so both outcomes clean up the same way.
  if (!copied) return std::unexpected(ScreenshotError::CaptureFailed);

  RgbaImage image;
  image.width = monitor.width;
  image.height = monitor.height;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  image.pixels.resize(count * 4);
  const auto* bgrx = static_cast<const uint8_t*>(bits);
  // GDI stores blue, green, red and an unused byte. The bytes 10 20 30 0 become 30 20 10 255: red
  // and blue change places and alpha is forced opaque.
  for (size_t i = 0; i < count; ++i) {
    image.pixels[i * 4] = bgrx[i * 4 + 2];
    image.pixels[i * 4 + 1] = bgrx[i * 4 + 1];
    image.pixels[i * 4 + 2] = bgrx[i * 4];
    image.pixels[i * 4 + 3] = 255;
  }
  return image;
}

int screenshot_main(std::span<const std::string> args) {
  const auto request = parse_desktop_screenshot_args(args);
  if (!request) {
    write_stderr(request.error() + "\n");
    return 1;
  }
  if (auto desktop = require_interactive_desktop(); !desktop) return fail(desktop.error());
  const auto handles = enumerate_monitors();
  if (!handles) return fail(handles.error());
  const auto monitors = query_all(*handles);
  if (!monitors) return fail(monitors.error());

  using Kind = DesktopScreenshotRequest::Kind;
  switch (request->kind) {
    case Kind::ListDisplays: return list_displays(*monitors);
    case Kind::Display: return capture(*monitors, request->display_id);
    case Kind::Primary: return capture(*monitors, std::nullopt);
  }
  return 1;
}

}  // namespace brinkmoor::screenshot
