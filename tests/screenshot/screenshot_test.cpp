/*
 * Tests a screen capture helper at two levels: as a staged program run in its own process, and
 * through the functions that name, sort and select displays and encode PNG data. run_helper starts
 * the program with its streams sent to files and returns the exit code with both contents; list
 * builds on it for tests that need real display ids and sizes. Images go through a separate PNG
 * checker and decoder, so the encoder is not judged by code of its own. The program tests need a
 * session with a desktop, and one of them puts a window of its own on it.
 */
#include "screenshot/screenshot.h"

#include <array>

#include <gtest/gtest.h>

#include "fixtures/independent_png.h"
#include "platform/json_record.h"
#include "platform/prepared_command.h"
#include "screenshot/png_encoder.h"
#include "support/test_support.h"

namespace brinkmoor::screenshot {
namespace {

// What one run left behind. The output is a byte string because it holds either JSON text or a
// binary PNG.
struct HelperRun {
  uint32_t exit_code = 0;
  std::string out;
  std::string err;
};

// Runs the staged helper with its output and error streams in files.
HelperRun run_helper(std::vector<std::wstring> args, const testing::TempDir& dir) {
  // Gives each run in this process its own file names, so several runs can share one directory:
  // the first writes stdout-1.bin and stderr-1.txt.
  static int runs = 0;
  ++runs;
  const Path out_path = dir / (L"stdout-" + std::to_wstring(runs) + L".bin");
  const Path err_path = dir / (L"stderr-" + std::to_wstring(runs) + L".txt");
  HelperRun run;
  {
    // The handles are created as not inheritable, so getting them to the child is left to
    // start_process. They live only in this block and are released before the files are read back.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    UniqueHandle out(::CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr));
    UniqueHandle err(::CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr));
    EXPECT_TRUE(out && err);
    PreparedCommand command(testing::staged_program(L"libexec/brinkmoor-screenshot.exe"));
    command.args = std::move(args);
    command.std_in = Stdio::null();
    command.std_out = Stdio::from_handle(out.get());
    command.std_err = Stdio::from_handle(err.get());
    auto started = start_process(command);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().to_string());
    // The failure is already recorded above. The caller gets a run with empty output, as there is
    // no process to wait for.
    if (!started) return run;
    // The helper must have exited before its files are read, or the output could be incomplete.
    auto code = wait_exit_code(started->process.get());
    EXPECT_TRUE(code.has_value());
    // 999 stands for an exit code that could not be read. It equals neither the 0 nor the 1 that
    // the tests expect.
    run.exit_code = code.value_or(999);
  }
  run.out = testing::read_file(out_path);
  run.err = testing::read_file(err_path);
  return run;
}

// Uses EXPECT checks because a function that returns a value cannot use ASSERT. On failure it
// returns an empty list, so callers that index the result first check that it is not empty.
std::vector<DisplayEntry> list(const testing::TempDir& dir) {
  const HelperRun run = run_helper({L"--list-displays"}, dir);
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  auto displays = json::read<std::vector<DisplayEntry>>(run.out);
  EXPECT_TRUE(displays.has_value()) << run.out;
  return displays.value_or(std::vector<DisplayEntry>{});
}

TEST(ScreenshotHelper, ListsTheDisplaysAsCompactJson) {
  testing::TempDir dir;
  const HelperRun run = run_helper({L"--list-displays"}, dir);
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  // The JSON is the whole output, without a closing line break.
  EXPECT_FALSE(run.out.ends_with("\n"));
  EXPECT_EQ(run.out.find(": "), std::string::npos) << run.out;
  const auto displays = list(dir);
  ASSERT_FALSE(displays.empty());
  EXPECT_TRUE(displays.front().is_primary);
  // The virtual display of the test session.
  EXPECT_EQ(displays.front().width, 1280u);
  EXPECT_EQ(displays.front().height, 1024u);
  for (const auto& d : displays) {
    EXPECT_FALSE(d.name.empty());
    // A match at position 0 pins the start of the object: id comes first and is a string, followed
    // directly by name.
    EXPECT_EQ(json::write_compact(d).find("{\"id\":\"" + d.id + "\",\"name\":"), 0u);
  }
  // Writing the parsed entries again must give the same bytes, so the helper prints nothing that
  // DisplayEntry does not hold. The entries come from a second run, which must therefore list the
  // same displays.
  EXPECT_EQ(run.out, json::write_compact(displays));
}

TEST(ScreenshotHelper, CapturesADisplayAsPng) {
  testing::TempDir dir;
  const auto displays = list(dir);
  ASSERT_FALSE(displays.empty());
  // Without arguments the helper takes the primary display, and the listing puts that one first.
  // Both rounds therefore expect the size of displays[0].
  for (const std::vector<std::wstring>& args : {std::vector<std::wstring>{},
                                                std::vector<std::wstring>{L"--display", widen(displays[0].id)}}) {
    SCOPED_TRACE(args.empty() ? "primary" : "by id");
    const HelperRun run = run_helper(args, dir);
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_TRUE(run.err.empty());
    const Path png = dir / L"shot.png";
    testing::write_file(png, run.out);
    const auto [ok, report] = testing::pngcheck(png, dir);
    EXPECT_TRUE(ok) << report;
    const auto decoded = testing::decode_png_with_pil(png, dir);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, displays[0].width);
    EXPECT_EQ(decoded->height, displays[0].height);
    EXPECT_EQ(decoded->mode, "RGBA");
  }
}

// Leaves everything to DefWindowProcW, which fills the background with the class brush.
LRESULT CALLBACK plain_window_proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) { return ::DefWindowProcW(hwnd, msg, w, l); }

TEST(ScreenshotHelper, CapturedPixelsAreRedGreenBlueAlpha) {
  testing::TempDir dir;
  WNDCLASSW wc{};
  wc.lpfnWndProc = plain_window_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"BrinkmoorScreenshotTestWindow";
  // Three different channel values make a wrong order visible: with red and blue swapped the pixel
  // would read 10, 40, 250.
  const HBRUSH brush = ::CreateSolidBrush(RGB(250, 40, 10));
  wc.hbrBackground = brush;
  ::RegisterClassW(&wc);
  // Covers x from 100 to 299 and y from 120 to 279, so the sampled point (200, 200) lies well
  // inside.
  const HWND window = ::CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 100, 120, 200,
                                        160, nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  ::UpdateWindow(window);
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  ::GdiFlush();

  // Other tests draw windows of their own at the same time; capture again until ours is on top.
  std::array<uint8_t, 4> pixel{};
  // Each round raises the window again and takes a new capture, at most ten times.
  for (int attempt = 0; attempt < 10; ++attempt) {
    ::SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    const HelperRun run = run_helper({}, dir);
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    const Path png = dir / L"shot.png";
    testing::write_file(png, run.out);
    const auto decoded = testing::decode_png_with_pil(png, dir);
    ASSERT_TRUE(decoded.has_value());
    // Row 200, column 200, four bytes per pixel. At a width of 1280 that is (200 * 1280 + 200) * 4
    // = 1024800. The cast keeps the whole product in size_t.
    const size_t at = (static_cast<size_t>(200) * decoded->width + 200) * 4;
    // Checks the last of the four bytes, which covers the other three as well.
    ASSERT_LT(at + 3, decoded->pixels.size());
    pixel = {decoded->pixels[at], decoded->pixels[at + 1], decoded->pixels[at + 2], decoded->pixels[at + 3]};
    // After ten misses the last pixel read is kept, so the checks below show what was captured
    // instead.
    if (pixel == std::array<uint8_t, 4>{250, 40, 10, 255}) break;
  }
  ::DestroyWindow(window);
  ::DeleteObject(brush);
  EXPECT_EQ(pixel[0], 250);
  EXPECT_EQ(pixel[1], 40);
  EXPECT_EQ(pixel[2], 10);
  EXPECT_EQ(pixel[3], 255);
}

TEST(ScreenshotHelper, ReportsFailuresOnOneLine) {
  testing::TempDir dir;
  const auto displays = list(dir);
  // Ends up one above the highest listed id, so it names no display: ids 1 and 3 give 4.
  uint32_t unused = 1;
  for (const auto& d : displays) unused = std::max(unused, static_cast<uint32_t>(std::stoul(d.id)) + 1);
  struct Case {
    std::vector<std::wstring> args;
    std::string err;
  };
  // Each kind of bad argument has its own message. A sign makes +5 non-numeric, while 4294967296
  // is numeric but one more than a uint32_t can hold.
  const Case cases[] = {
      {{L"--display", std::to_wstring(unused)}, "desktop-screenshot/display-unavailable\n"},
      {{L"--display"}, "desktop-screenshot --display requires a display id\n"},
      {{L"--display", L"+5"}, "desktop-screenshot --display requires a numeric display id\n"},
      {{L"--display", L"4294967296"}, "desktop-screenshot --display requires a valid display id\n"},
      {{L"--list-displays", L"x"}, "desktop-screenshot accepts only --list-displays or --display <id>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const HelperRun run = run_helper(c.args, dir);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.err, c.err);
    // Nothing may reach the output on failure, so a caller cannot mistake a partial result for an
    // image or a listing.
    EXPECT_TRUE(run.out.empty());
  }
}

TEST(ScreenshotDisplays, NamesFallBackInOrder) {
  struct Case {
    std::optional<std::wstring> friendly, device;
    size_t position;
    std::string name;
  };
  // The friendly name is trimmed and wins if anything is left. The device name serves only when no
  // friendly name could be read; after that comes the position. In the last row the literal is
  // split because the c of "cran" would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {L"  Office Monitor \t", L"\\\\.\\DISPLAY1", 1, "Office Monitor"},
      {std::nullopt, L"\\\\.\\DISPLAY2", 2, "\\\\.\\DISPLAY2"},
      {L"   ", L"\\\\.\\DISPLAY2", 2, "Display 2"},  // read but blank: the device name is not used
      {std::nullopt, std::nullopt, 3, "Display 3"},
      {L"\u00C9cran", std::nullopt, 1, "\xC3\x89" "cran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_name(c.friendly, c.device, c.position), c.name);
  }
}

// Display 2 moves to the front while 1, 3 and 4 keep their sequence, so the sort has to be stable.
TEST(ScreenshotDisplays, PrimaryComesFirstOthersKeepTheirOrder) {
  std::vector<DisplayEntry> displays = {
      {"1", "a", 1, 1, false}, {"2", "b", 1, 1, true}, {"3", "c", 1, 1, false}, {"4", "d", 1, 1, false}};
  sort_displays(displays);
  std::vector<std::string> ids;
  for (const auto& d : displays) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "1", "3", "4"}));
}

TEST(ScreenshotDisplays, SelectsExactlyOneMonitor) {
  // Sets only the two fields that selection is tested on; the others keep their defaults.
  const auto monitor = [](uint32_t id, bool primary) {
    Monitor m;
    m.id = id;
    m.is_primary = primary;
    return m;
  };
  const std::vector<Monitor> monitors = {monitor(10, false), monitor(20, true), monitor(30, false)};
  ASSERT_TRUE(select_display(monitors, std::nullopt).has_value());
  EXPECT_EQ((*select_display(monitors, std::nullopt))->id, 20u);
  EXPECT_EQ((*select_display(monitors, 30))->id, 30u);
  EXPECT_EQ(select_display(monitors, 40).error(), ScreenshotError::DisplayUnavailable);
  // Ambiguity is refused instead of settled by taking the first match. Two primaries, no primary
  // at all, and an id shared by two monitors give the same error as an unknown id.
  const std::vector<Monitor> two_primaries = {monitor(1, true), monitor(2, true)};
  EXPECT_EQ(select_display(two_primaries, std::nullopt).error(), ScreenshotError::DisplayUnavailable);
  EXPECT_EQ(select_display({monitor(1, false)}, std::nullopt).error(), ScreenshotError::DisplayUnavailable);
  const std::vector<Monitor> same_id = {monitor(5, false), monitor(5, true)};
  EXPECT_EQ(select_display(same_id, 5).error(), ScreenshotError::DisplayUnavailable);
}

TEST(ScreenshotDisplays, PixelLimitIsSixtyFourMillion) {
  // 8000 * 8000 is exactly 64000000 and still allowed; one more column makes 64008000.
  EXPECT_TRUE(within_pixel_limit(8000, 8000));
  EXPECT_FALSE(within_pixel_limit(8001, 8000));
  // The product needs 64 bits. In 32-bit arithmetic it would wrap round to 1 and pass.
  EXPECT_FALSE(within_pixel_limit(0xFFFFFFFFu, 0xFFFFFFFFu));
  // The order follows the numeric values of ScreenshotError, 0 to 4, so reordering the enum breaks
  // this table.
  const char* codes[] = {"unsupported", "permission-denied", "display-unavailable", "capture-failed",
                         "image-too-large"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(screenshot_error_code(static_cast<ScreenshotError>(i)), codes[i]);
}

// Gives each channel its own pattern, so swapped channels, rows or columns change the data. Pixel
// (2, 3) becomes 2, 9, 92, 250. Alpha runs from 249 to 255, so an encoder that dropped it would be
// noticed.
std::vector<uint8_t> gradient(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y * 3);
      p[2] = static_cast<uint8_t>((x * y) ^ 0x5A);
      p[3] = static_cast<uint8_t>(255 - (x + y) % 7);
    }
  }
  return rgba;
}

// Pixels that do not compress, so the stream spans several IDAT chunks.
std::vector<uint8_t> noise(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  // A fixed start value gives the same bytes in every run, so a failure can be repeated.
  uint32_t state = 0x12345678;
  for (auto& b : rgba) {
    // Relies on unsigned arithmetic wrapping at 32 bits.
    state = state * 1664525u + 1013904223u;
    // Takes the top byte, because the low bits of such a generator repeat after short periods and
    // would compress.
    b = static_cast<uint8_t>(state >> 24);
  }
  return rgba;
}

TEST(ScreenshotPng, DecodesToTheSamePixels) {
  testing::TempDir dir;
  struct Case {
    uint32_t w, h;
    bool noisy;
  };
  // Runs from the smallest possible image to one of 640000 noisy bytes. At a width of 257 the red
  // channel wraps from 255 to 0 within a row.
  for (const Case& c : {Case{1, 1, false}, Case{257, 131, false}, Case{640, 480, false}, Case{400, 400, true}}) {
    const uint32_t w = c.w, h = c.h;
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const auto rgba = c.noisy ? noise(w, h) : gradient(w, h);
    BoundedPngBuffer png;
    ASSERT_TRUE(encode_png(w, h, rgba, png).has_value());
    const Path file = dir / L"encoded.png";
    testing::write_file(file, std::string(png.bytes().begin(), png.bytes().end()));
    const auto [ok, report] = testing::pngcheck(file, dir);
    EXPECT_TRUE(ok) << report;
    const auto decoded = testing::decode_png_with_pil(file, dir);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, w);
    EXPECT_EQ(decoded->height, h);
    EXPECT_EQ(decoded->mode, "RGBA");
    // The encoding must be lossless, so all bytes are compared with the input, alpha included.
    EXPECT_TRUE(decoded->pixels == rgba);
  }
}

TEST(ScreenshotPng, OutputLimitIsInclusive) {
  const auto rgba = gradient(300, 200);
  BoundedPngBuffer unbounded;
  ASSERT_TRUE(encode_png(300, 200, rgba, unbounded).has_value());
  // The size of a real encoding puts the limits below exactly on the edge and one byte under it.
  const size_t size = unbounded.bytes().size();

  BoundedPngBuffer exact(size);
  ASSERT_TRUE(encode_png(300, 200, rgba, exact).has_value());
  // Equal bytes also show that encoding the same pixels twice gives the same stream, which the
  // size comparison depends on.
  EXPECT_EQ(exact.bytes(), unbounded.bytes());

  BoundedPngBuffer short_by_one(size - 1);
  const auto refused = encode_png(300, 200, rgba, short_by_one);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "desktop image exceeds its byte limit");

  // Four bytes fill the buffer exactly. The fifth is refused and leaves the stored bytes as they
  // were.
  BoundedPngBuffer buffer(4);
  EXPECT_TRUE(buffer.write(std::vector<uint8_t>{1, 2, 3, 4}).has_value());
  EXPECT_FALSE(buffer.write(std::vector<uint8_t>{5}).has_value());
  EXPECT_EQ(buffer.bytes().size(), 4u);
  // 50 * 1024 * 1024 bytes.
  EXPECT_EQ(kMaxPngBytes, 52428800u);
}

}  // namespace
}  // namespace brinkmoor::screenshot
