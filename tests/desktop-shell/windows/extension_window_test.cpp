/*
 * Exercises the extension window mode from its parts up to whole runs. The first tests call the
 * option, placement, hit region and style functions directly; the later ones run the mode on the
 * fake backend. In those runs the test plays the calling program: it sends one options line
 * through a pipe, waits until the window is shown or "ready" arrives, acts as the page or the user
 * from a second thread, and closes the pipe to end the run. The order matters, because the run
 * blocks the test's own thread until that input ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include "desktop-shell/src/fw/fake_backend.h"
#include "desktop-shell/src/windows/extension_run.h"
#include "desktop-shell/src/windows/extension_window.h"
#include "platform/handle.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/test_support.h"

namespace brinkmoor::shell {
namespace {

using testing::TempDir;

// An anonymous pipe that stands in for the caller's standard input or output. Resetting `write` is
// how a test makes the caller vanish: the reader then meets the end of input.
struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
  // The 64 KiB buffer lets a test write its whole input before a reader exists; a write that did
  // not fit would block the test's only thread.
  Pipe() { ::CreatePipe(read.put(), write.put(), nullptr, 1 << 16); }
  void send(std::string_view bytes) const {
    DWORD wrote = 0;
    ::WriteFile(write.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
  }
};

// Strings go into the JSON as they are, so a path must arrive already escaped: the four
// backslashes in a C++ literal are two in the JSON and one in the parsed path.
std::string options_line(std::string url, int width, int height, std::string path) {
  return R"({"url":")" + url + R"(","width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) +
         R"(,"positionPath":")" + path + "\"}";
}

TEST(ExtensionOptions, TheOptionsLineAndItsRules) {
  const std::string good_path = "C:\\\\work\\\\pos.json";
  // 96 and 640 are the ends of the accepted size range; the first two refused rows step just past
  // them with 95 and 641.
  auto good = parse_extension_options(options_line("http://127.0.0.1:4400/x?y#z", 96, 640, good_path));
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->url, "http://127.0.0.1:4400/x?y#z");
  EXPECT_EQ(good->position_path, Path(L"C:\\work\\pos.json"));

  const std::vector<std::string> refused = {
      options_line("http://127.0.0.1:4400/", 95, 200, good_path),
      options_line("http://127.0.0.1:4400/", 200, 641, good_path),
      options_line("http://localhost:4400/", 200, 200, good_path),
      options_line("http://127.0.0.2:4400/", 200, 200, good_path),
      options_line("https://127.0.0.1:4400/", 200, 200, good_path),
      options_line("http://127.0.0.1/", 200, 200, good_path),
      options_line("http://127.0.0.1:80/", 200, 200, good_path),
      options_line("http://u@127.0.0.1:4400/", 200, 200, good_path),
      options_line("http://:p@127.0.0.1:4400/", 200, 200, good_path),
      options_line("http://127.0.0.1:4400/", 200, 200, "relative\\\\pos.json"),
  };
  for (const auto& line : refused) {
    SCOPED_TRACE(line);
    auto parsed = parse_extension_options(line);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "Invalid extension window options");
  }
  // These fail while the line is being decoded (a missing field, an unknown field, a negative
  // size, no JSON), so the error must differ from the one for well-formed options that break a
  // rule.
  for (const std::string bad : {R"({"url":"http://127.0.0.1:1/","width":100,"height":100})",
                                R"({"url":"http://127.0.0.1:1/","width":100,"height":100,"positionPath":"C:\\a","x":1})",
                                R"({"url":"http://127.0.0.1:1/","width":-1,"height":100,"positionPath":"C:\\a"})",
                                "{not json"}) {
    SCOPED_TRACE(bad);
    auto parsed = parse_extension_options(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error(), "Invalid extension window options");
  }
  EXPECT_EQ(extension_webview_folder(L"C:\\").error(), "Extension position path has no parent directory");
  EXPECT_EQ(*extension_webview_folder(L"C:\\work\\pos.json"), Path(L"C:\\work\\window-webview"));
  // The temporary name replaces the extension instead of adding to it, so "pos.json" and "pos"
  // share the same sibling "pos.tmp".
  EXPECT_EQ(extension_position_temp_path(L"C:\\work\\pos.json"), Path(L"C:\\work\\pos.tmp"));
  EXPECT_EQ(extension_position_temp_path(L"C:\\work\\pos"), Path(L"C:\\work\\pos.tmp"));
}

TEST(ExtensionOptions, TheLineLimitOnStandardInput) {
  // The limit counts the newline: limit - 1 blanks and the newline are just accepted, and the
  // returned line still has its newline, as its size shows.
  const std::string exact = std::string(kExtensionOptionsLimit - 1, ' ') + "\n";
  {
    Pipe pipe;
    pipe.send(exact);
    // A second line is already waiting in the pipe; it must not become part of the first.
    pipe.send("next line\n");
    auto line = read_extension_options_line(pipe.read.get());
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->size(), kExtensionOptionsLimit);
  }
  {
    Pipe pipe;
    // One byte over the limit with its newline. The write end stays open, so the refusal has to
    // come without waiting for the end of input.
    pipe.send(std::string(kExtensionOptionsLimit, ' ') + "\n");
    auto line = read_extension_options_line(pipe.read.get());
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error(), "Extension options exceed limit");
  }
  {
    Pipe pipe;  // end of input also ends the line
    pipe.send("{}");
    pipe.write.reset();
    EXPECT_EQ(read_extension_options_line(pipe.read.get()), "{}");
  }
}

TEST(ExtensionStdin, AVanishedWriterEndsTheWatcher) {
  Pipe pipe;
  pipe.send("ignored\nlines\n");
  std::promise<void> ended;
  // The lines already sent are read and dropped; only the end of input calls back. The callback
  // must run once, since setting a promise a second time throws and would end the test program
  // from this thread.
  std::thread watcher([&] { watch_extension_stdin(pipe.read.get(), [&] { ended.set_value(); }); });
  pipe.write.reset();
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  watcher.join();

  // A handle that cannot be read at all fails the same way every time: the watcher ends too.
  std::promise<void> ended_bad;
  // Opened for writing only, so a read fails with an error other than a closed pipe's. A watcher
  // that retried such errors would spin for good and the join below would hang.
  UniqueHandle not_readable(::CreateFileW(L"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  std::thread bad([&] { watch_extension_stdin(not_readable.get(), [&] { ended_bad.set_value(); }); });
  EXPECT_EQ(ended_bad.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  bad.join();
}

TEST(ExtensionPlacement, SavedPositionsAndTheDefaultCorner) {
  // Each area is x, y, width, height and scale, with positions in physical pixels. The second
  // monitor begins where the first ends, at x = 1920.
  const std::vector<MonitorArea> monitors = {{0, 0, 1920, 1080, 1.5}, {1920, 0, 1280, 1024, 1.0}};
  // 400 x 300 at scale 1.5 is 600 x 450; margins 36 and 96.
  EXPECT_EQ(place_extension_window(monitors, 0, std::nullopt, 400, 300), (ExtensionPosition{1920 - 636, 1080 - 546}));
  // A saved place that lies wholly on one monitor is kept, even when that is not the monitor named
  // by the index: 2000 to 2400 is within 1920 to 3200.
  EXPECT_EQ(place_extension_window(monitors, 0, ExtensionPosition{2000, 100}, 400, 300), (ExtensionPosition{2000, 100}));
  // Across both monitors, or partly off every monitor: the default corner.
  EXPECT_EQ(place_extension_window(monitors, 0, ExtensionPosition{1800, 100}, 400, 300), (ExtensionPosition{1284, 534}));
  // Ten pixels off the left edge are enough to drop the saved place. The corner is 1920 - 600 - 36
  // = 1284 and 1080 - 450 - 96 = 534.
  EXPECT_EQ(place_extension_window(monitors, 0, ExtensionPosition{-10, 100}, 400, 300), (ExtensionPosition{1284, 534}));
  // With no index the window lands on the first monitor: 100 at scale 1.5 is 150, and with the
  // margins 36 and 96 that makes 186 and 246.
  EXPECT_EQ(place_extension_window(monitors, std::nullopt, std::nullopt, 100, 100), (ExtensionPosition{1920 - 186, 1080 - 246}));
  // Without monitors a saved place cannot be checked, so there is no position at all and the
  // caller has to cope with that.
  EXPECT_EQ(place_extension_window({}, std::nullopt, ExtensionPosition{1, 1}, 100, 100), std::nullopt);

  TempDir dir;
  const Path file = dir / L"pos.json";
  EXPECT_EQ(read_extension_position(file), std::nullopt);
  ASSERT_TRUE(save_extension_position(file, {-5, 7}));
  EXPECT_EQ(testing::read_file(file), R"({"x":-5,"y":7})");
  EXPECT_FALSE(std::filesystem::exists(dir / L"pos.tmp"));
  EXPECT_EQ(read_extension_position(file), (ExtensionPosition{-5, 7}));
  // A missing coordinate, a fraction, a number beyond a signed 32-bit integer and text that is no
  // JSON all read as no saved position, not as an error.
  for (const std::string bad : {R"({"x":1})", R"({"x":1.5,"y":2})", R"({"x":3000000000,"y":2})", "nope"}) {
    SCOPED_TRACE(bad);
    testing::write_file(file, bad);
    EXPECT_EQ(read_extension_position(file), std::nullopt);
  }
  // Unlike the options line, the position file may hold fields the reader does not know, and their
  // order is free.
  testing::write_file(file, R"({"y":2,"x":1,"other":true})");
  EXPECT_EQ(read_extension_position(file), (ExtensionPosition{1, 2}));
}

TEST(ExtensionHitRegions, ListsAndTheClickThroughDecision) {
  // No list and an empty list are opposites: until the page has sent a list the window takes the
  // cursor everywhere, while an empty list lets it through everywhere.
  EXPECT_FALSE(extension_ignores_cursor(std::nullopt, 5, 5));
  EXPECT_TRUE(extension_ignores_cursor(std::vector<HitRegion>{}, 5, 5));
  auto strip = decode_hit_regions(fw::Json::array({{{"x", 0}, {"y", 0}, {"width", 100}, {"height", 40}}}));
  ASSERT_TRUE(strip.has_value());
  const std::optional<std::vector<HitRegion>> stored = *strip;
  // A region includes its left and top edges and excludes its right and bottom ones: for width
  // 100, x = 99.5 is inside and x = 100 is outside. Regions that touch therefore never both claim
  // a point.
  EXPECT_FALSE(extension_ignores_cursor(stored, 0, 0));
  EXPECT_FALSE(extension_ignores_cursor(stored, 99.5, 39.5));
  EXPECT_TRUE(extension_ignores_cursor(stored, 100, 10));
  EXPECT_TRUE(extension_ignores_cursor(stored, 10, 40));

  // What is no list of records is the reader's to refuse, with its own words.
  const struct {
    fw::Json list;
    std::string error;
  } malformed[] = {
      {fw::Json::array({{{"x", 0}, {"y", 0}, {"width", 1}}}), "missing field `height`"},
      {fw::Json::array({{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"z", 1}}}), "unknown field `z`"},
      {fw::Json::array({{{"x", "0"}, {"y", 0}, {"width", 1}, {"height", 1}}}), "invalid type: a string, expected f64"},
      {fw::Json::array({7}), "invalid type: "},
      {fw::Json::object(), "invalid type: "},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.list.dump());
    auto decoded = decode_hit_regions(c.list);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error().starts_with(c.error)) << decoded.error();
  }
  // Lists of records out of bounds are refused as the command's own.
  fw::Json seventeen = fw::Json::array();
  // Each record is fine by itself, so only the number of records can get this list refused.
  for (int i = 0; i < 17; ++i) seventeen.push_back({{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}});
  const std::vector<fw::Json> refused = {
      fw::Json::array({{{"x", 0}, {"y", 0}, {"width", 641}, {"height", 1}}}),
      fw::Json::array({{{"x", -1}, {"y", 0}, {"width", 1}, {"height", 1}}}),
      seventeen,
  };
  for (const auto& list : refused) {
    SCOPED_TRACE(list.dump().substr(0, 80));
    auto decoded = decode_hit_regions(list);
    // Decoding has to succeed here: bounds are left to check_hit_regions, which is why a caller
    // needs both steps before it stores a list.
    ASSERT_TRUE(decoded.has_value());
    auto checked = check_hit_regions(*decoded);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), "Invalid hit regions");
  }
  // Negative zero compares equal to zero and must pass the check that refuses -1; 640 is the
  // largest size allowed, as 641 above is refused.
  auto edge = decode_hit_regions(fw::Json::array({{{"x", -0.0}, {"y", 0}, {"width", 640}, {"height", 640}}}));
  ASSERT_TRUE(edge.has_value());
  EXPECT_TRUE(check_hit_regions(*edge).has_value());
}

TEST(ExtensionHitRegions, ThePagePointIsMeasuredFromTheClientArea) {
  // The page point is the cursor minus the client origin, divided by the scale: (650 - 500) / 1.5
  // = 100 and (360 - 300) / 1.5 = 40. On a monitor left of the primary both x values are negative,
  // and (-1800 + 2000) / 2 is still 100.
  struct Case {
    const char* name;
    double cursor_x, cursor_y;
    POINT origin;
    double scale;
    double page_x, page_y;
  };
  const Case cases[] = {
      {"at the client origin", 500, 300, {500, 300}, 1.0, 0, 0},
      {"scale 1.5", 650, 360, {500, 300}, 1.5, 100, 40},
      {"scale 2 on a monitor left of the primary", -1800, 220, {-2000, 200}, 2.0, 100, 10},
      {"above and left of the page", 490, 295, {500, 300}, 1.0, -10, -5},
      {"no usable scale counts as 1", 510, 320, {500, 300}, 0.0, 10, 20},
      {"NaN scale counts as 1", 510, 320, {500, 300}, std::nan(""), 10, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dividing by a scale of 0 or NaN would give a point that no region comparison can use, hence
    // the fallback to 1.
    const PagePoint at = page_point_of_cursor(c.cursor_x, c.cursor_y, c.origin, c.scale);
    EXPECT_DOUBLE_EQ(at.x, c.page_x);
    EXPECT_DOUBLE_EQ(at.y, c.page_y);
  }

  // A window with a frame: its page begins at the client area, inside the outer rectangle.
  HWND framed = ::CreateWindowExW(0, L"STATIC", L"framed", WS_OVERLAPPEDWINDOW, 40, 50, 300, 200, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(framed, nullptr);
  RECT outer{};
  ASSERT_TRUE(::GetWindowRect(framed, &outer));
  const auto origin = client_origin_of(framed);
  ASSERT_TRUE(origin.has_value());
  // The title bar lies between the two. Measuring from the outer rectangle would shift the hit
  // regions by its height.
  EXPECT_GT(origin->y, outer.top);
  const PagePoint top_left = page_point_of_cursor(origin->x, origin->y, *origin, 1.0);
  EXPECT_EQ(top_left.x, 0);
  EXPECT_EQ(top_left.y, 0);
  ::DestroyWindow(framed);
}

// A window of our own stands in for the browser's window: an ordinary framed, resizable window
// in the taskbar, as the browser opens it.
TEST(ExtensionWindowStyles, FramelessLayeredAndClickThroughOnANativeWindow) {
  // The window starts with the bits that have to go and with WS_CLIPCHILDREN, which has to stay:
  // the function must change single bits and not overwrite the whole style.
  HWND window = ::CreateWindowExW(WS_EX_APPWINDOW | WS_EX_WINDOWEDGE, L"STATIC", L"extension",
                                  WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 10, 10, 200, 150, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(apply_extension_window_styles(window));
  const LONG_PTR style = ::GetWindowLongPtrW(window, GWL_STYLE);
  // WS_CAPTION is made of two bits, so a zero result means that both the border and the dialog
  // frame are gone.
  for (const auto& [name, bit] : {std::pair{"WS_THICKFRAME", LONG_PTR{WS_THICKFRAME}}, std::pair{"WS_CAPTION", LONG_PTR{WS_CAPTION}},
                                  std::pair{"WS_SYSMENU", LONG_PTR{WS_SYSMENU}}, std::pair{"WS_MAXIMIZEBOX", LONG_PTR{WS_MAXIMIZEBOX}}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(style & bit);
  }
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_TRUE(style & WS_CLIPCHILDREN);
  LONG_PTR ex = ::GetWindowLongPtrW(window, GWL_EXSTYLE);
  EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
  EXPECT_TRUE(ex & WS_EX_NOACTIVATE);
  EXPECT_TRUE(ex & WS_EX_TOPMOST);
  EXPECT_TRUE(ex & WS_EX_LAYERED);
  EXPECT_FALSE(ex & WS_EX_APPWINDOW);
  EXPECT_FALSE(ex & WS_EX_WINDOWEDGE);
  // No frame is left: the client area is the whole window.
  RECT outer{}, client{};
  ASSERT_TRUE(::GetWindowRect(window, &outer));
  ASSERT_TRUE(::GetClientRect(window, &client));
  // A client rectangle starts at 0, 0, so its right and bottom are its width and height. They
  // match the outer size only if the frame was recalculated after the style change.
  EXPECT_EQ(client.right, outer.right - outer.left);
  EXPECT_EQ(client.bottom, outer.bottom - outer.top);
  // Reads the colour key back from the window. The call fails on a layered window whose attributes
  // were never set, so WS_EX_LAYERED alone does not satisfy it.
  const auto keyed = [&] {
    COLORREF key = 0;
    BYTE alpha = 0;
    DWORD flags = 0;
    return ::GetLayeredWindowAttributes(window, &key, &alpha, &flags) && key == kExtensionTransparentKey && (flags & LWA_COLORKEY);
  };
  EXPECT_TRUE(keyed());

  // Click-through may toggle only WS_EX_TRANSPARENT. If it dropped WS_EX_LAYERED on the way, the
  // window would lose its colour key, which is why the key is checked again at the end.
  ASSERT_TRUE(set_window_click_through(window, true));
  ex = ::GetWindowLongPtrW(window, GWL_EXSTYLE);
  EXPECT_TRUE(ex & WS_EX_TRANSPARENT);
  EXPECT_TRUE(ex & WS_EX_LAYERED);
  ASSERT_TRUE(set_window_click_through(window, false));
  ex = ::GetWindowLongPtrW(window, GWL_EXSTYLE);
  EXPECT_FALSE(ex & WS_EX_TRANSPARENT);
  EXPECT_TRUE(ex & WS_EX_LAYERED);
  EXPECT_TRUE(keyed());
  ::DestroyWindow(window);
}

}  // namespace
}  // namespace brinkmoor::shell

namespace brinkmoor::shell {
namespace {

// The mode on the fake backend: the caller's options, the page's two commands, "ready" and the
// end with the caller's standard input.
TEST(ExtensionRun, OptionsCommandsReadyAndTheEndOfInput) {
  TempDir dir;
  const Path position = dir / L"pos.json";
  // The extra field makes the save at the end visible: the file is rewritten with only x and y.
  testing::write_file(position, R"({"x":5,"y":6,"other":1})");
  Pipe input, output;
  input.send(fw::Json{{"url", "http://127.0.0.1:4400/ext?a=1"}, {"width", 96}, {"height", 640}, {"positionPath", narrow(position.native())}}
                 .dump() +
             "\n");
  // Points into the backend that the app owns, so it may be used only while the run lasts. What
  // the checks need afterwards is copied into `view` before the input is closed.
  fw::FakeBackend* fake = nullptr;
  ExtensionHost host;
  host.backend = [&](const std::filesystem::path& folder) {
    EXPECT_EQ(folder, dir / L"window-webview");
    auto backend = std::make_unique<fw::FakeBackend>();
    fake = backend.get();
    return backend;
  };
  // Grants commands to the view labelled "extension" and to no other.
  host.access = [](std::string_view, std::string_view view, std::string_view) { return view == "extension"; };
  host.input = input.read.get();
  host.output = output.write.get();
  std::vector<std::pair<bool, fw::Json>> answers;
  std::optional<fw::FakeBackend::View> view;  // the backend goes with the app
  std::thread caller;
  // The run does not return until its input ends, so the caller's part needs a thread of its own,
  // started once the app is built.
  host.on_built = [&](fw::App&) {
    caller = std::thread([&] {
      while (!fake->view("extension") || !fake->view("extension")->visible) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto call = [&](const std::string& name, fw::Json args) {
        // Each call waits for its answer before the next is sent, so `answers` keeps the order of
        // the calls. The main thread reads it only after the join.
        std::promise<std::pair<bool, fw::Json>> answer;
        fake->page_call("extension", "http://127.0.0.1:4400/ext?a=1", name, std::move(args),
                        [&](bool ok, fw::Json v) { answer.set_value({ok, std::move(v)}); });
        answers.push_back(answer.get_future().get());
      };
      call("extension_window_hit_regions", {{"regions", fw::Json::array({{{"x", 0}, {"y", 0}, {"width", 100}, {"height", 40}}})}});
      // A width of 641 decodes and then fails the bounds check, which answers with its own plain
      // message. The string in the next call fails in decoding, and that answer names the argument
      // and the command.
      call("extension_window_hit_regions", {{"regions", fw::Json::array({{{"x", 0}, {"y", 0}, {"width", 641}, {"height", 40}}})}});
      call("extension_window_hit_regions", {{"regions", "none"}});
      call("extension_window_drag", fw::Json::object());
      view = fake->view("extension");
      input.write.reset();  // the caller goes: the program ends
    });
  };
  EXPECT_EQ(run_extension_window({L"--extension-window"}, std::move(host)), 0);
  caller.join();

  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], (std::pair<bool, fw::Json>{true, nullptr}));
  EXPECT_EQ(answers[1], (std::pair<bool, fw::Json>{false, "Invalid hit regions"}));
  EXPECT_EQ(answers[2], (std::pair<bool, fw::Json>{false, "invalid args `regions` for command `extension_window_hit_regions`: "
                                                          "invalid type: a string, expected a sequence"}));
  EXPECT_EQ(answers[3], (std::pair<bool, fw::Json>{true, nullptr}));
  char ready[16] = {};
  DWORD got = 0;
  ::ReadFile(output.read.get(), ready, sizeof ready, &got, nullptr);
  EXPECT_EQ(std::string(ready, got), "ready\n");
  // Never moved: the position loaded at start goes back through the tmp sibling.
  EXPECT_EQ(testing::read_file(position), R"({"x":5,"y":6})");
  EXPECT_FALSE(std::filesystem::exists(dir / L"pos.tmp"));
  // The page object is there before the page's own scripts, and navigations stay on the page.
  ASSERT_TRUE(view);
  EXPECT_EQ(view->init_scripts, std::vector<std::string>{extension_page_script()});
  // Where the page paints nothing it shows the window's colour key.
  EXPECT_EQ(view->page_background, kExtensionTransparentRgb);
  // Only the fragment may differ from the page's own address; another query or another path is
  // refused.
  EXPECT_TRUE(view->handlers.navigation("http://127.0.0.1:4400/ext?a=1#top"));
  EXPECT_FALSE(view->handlers.navigation("http://127.0.0.1:4400/ext?a=2"));
  EXPECT_FALSE(view->handlers.navigation("http://127.0.0.1:4400/other?a=1"));
}

// Runs the mode with `options` on `hwnd`, the native window of "extension"; `while_ready` runs
// on a thread of its own once "ready" is written, and then the caller closes its input.
int run_on_native_window(const fw::Json& options, HWND hwnd, const std::function<void(fw::FakeBackend&)>& while_ready) {
  // The window stays the test's: the run neither creates nor destroys it, so one window can serve
  // several runs.
  Pipe input, output;
  input.send(options.dump() + "\n");
  fw::FakeBackend* fake = nullptr;
  ExtensionHost host;
  host.backend = [&](const std::filesystem::path&) {
    auto backend = std::make_unique<fw::FakeBackend>();
    backend->set_native_window("extension", hwnd);
    fake = backend.get();
    return backend;
  };
  host.access = [](std::string_view, std::string_view view, std::string_view) { return view == "extension"; };
  host.input = input.read.get();
  host.output = output.write.get();
  std::thread caller;
  host.on_built = [&](fw::App&) {
    caller = std::thread([&] {
      // "ready\n" is six bytes. The read blocks until the program has written them, so
      // `while_ready` cannot start too early.
      char ready[8] = {};
      DWORD got = 0;
      ::ReadFile(output.read.get(), ready, 6, &got, nullptr);  // placed and shown
      while_ready(*fake);
      // Closing the input ends the run and with it the fake backend, so this has to come after
      // `while_ready` is done with it.
      input.write.reset();
    });
  };
  const int code = run_extension_window({L"--extension-window"}, std::move(host));
  caller.join();
  return code;
}

// The mode on a native window of our own, framed and in the taskbar as the browser opens it:
// the window ends frameless, layered and topmost in the bottom-right corner of the primary
// monitor, and the poller lets the cursor through outside the page's hit regions, measured from
// the client area.
TEST(ExtensionRun, TheNativeWindowItsPlaceAndClickThrough) {
  TempDir dir;
  const Path position = dir / L"pos.json";
  HWND hwnd = ::CreateWindowExW(WS_EX_APPWINDOW, L"STATIC", L"browser window", WS_OVERLAPPEDWINDOW, 0, 0, 200, 120, nullptr,
                                nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  LONG_PTR style = 0, ex = 0;
  RECT placed{};
  bool through_outside = false, taken_inside = false;
  const fw::Json options = {{"url", "http://127.0.0.1:4400/ext"}, {"width", 200}, {"height", 120}, {"positionPath", narrow(position.native())}};
  EXPECT_EQ(run_on_native_window(options, hwnd, [&](fw::FakeBackend& fake) {
              // Styles and place are read before a hit region is stored, while the poller has no
              // list to act on. They are checked after the run, on the test's own thread.
              style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
              ex = ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
              ::GetWindowRect(hwnd, &placed);
              std::promise<bool> stored;
              fake.page_call("extension", "http://127.0.0.1:4400/ext", "extension_window_hit_regions",
                             {{"regions", fw::Json::array({{{"x", 0}, {"y", 0}, {"width", 100}, {"height", 40}}})}},
                             [&](bool ok, fw::Json) { stored.set_value(ok); });
              // The regions must be in place before the cursor moves. On a refusal the two flags
              // stay false, and the checks after the run fail.
              if (!stored.get_future().get()) return;
              const auto origin = client_origin_of(hwnd).value_or(POINT{});
              // The poller works at its own pace, so the style is awaited for up to 3 seconds
              // after the cursor is moved, not read at once.
              const auto through = [&](int dx, int dy, bool wanted) {
                ::SetCursorPos(origin.x + dx, origin.y + dy);
                return poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(3), [&] {
                         return ((::GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TRANSPARENT) != 0) == wanted;
                       }) == PollOutcome::Done;
              };
              // The offset is in physical pixels. At scale 1 it is well outside the 100 x 40
              // region; at 1.5 it is exactly (100, 40), which still counts as outside because
              // those edges are excluded.
              through_outside = through(150, 60, true);
              // This comes second on purpose: the window is click-through by now, so the wait ends
              // only if the poller takes the style back.
              taken_inside = through(10, 10, false);
            }),
            0);

  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_FALSE(style & WS_CAPTION);
  EXPECT_TRUE(ex & WS_EX_LAYERED);
  EXPECT_TRUE(ex & WS_EX_TOPMOST);
  EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
  EXPECT_FALSE(ex & WS_EX_APPWINDOW);
  MONITORINFO primary{};
  // GetMonitorInfoW fails unless the size is filled in first.
  primary.cbSize = sizeof(primary);
  ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &primary));
  const double scale = ::GetDpiForWindow(hwnd) / 96.0;
  // The corner is that of the whole monitor, not of the work area without the taskbar. Margin and
  // size are scaled and rounded separately: at 1.5 on a 1920 x 1080 monitor, left is 1920 - 36 -
  // 300 = 1584 and top is 1080 - 96 - 180 = 804.
  EXPECT_EQ(placed.left, primary.rcMonitor.right - std::lround(24 * scale) - std::lround(200 * scale));
  EXPECT_EQ(placed.top, primary.rcMonitor.bottom - std::lround(64 * scale) - std::lround(120 * scale));
  EXPECT_TRUE(through_outside);
  EXPECT_TRUE(taken_inside);
  // Placed, never moved, with no position loaded: there is no place to keep.
  EXPECT_FALSE(std::filesystem::exists(position));

  // The poller went with the run: the cursor outside the former hit region changes nothing
  // (this thread owns the window and serves what another thread's style change sends it).
  const auto origin = client_origin_of(hwnd).value_or(POINT{});
  ::SetCursorPos(origin.x + 150, origin.y + 60);
  // Running out of time is the expected result. The style was off after the last step of the run,
  // so a poller still alive would switch it on within this half second.
  EXPECT_EQ(poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::milliseconds(500), [&] {
              MSG msg;
              while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
              return (::GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TRANSPARENT) != 0;
            }),
            PollOutcome::TimedOut);
  ::DestroyWindow(hwnd);
}

// A run that loaded no position and was never moved leaves no file; a window the user moved is
// found there next time.
TEST(ExtensionRun, ThePositionFileKeepsOnlyAPlaceThatWasLoadedOrMovedTo) {
  TempDir dir;
  const Path position = dir / L"pos.json";
  HWND window = ::CreateWindowExW(0, L"STATIC", L"extension", WS_POPUP, 10, 10, 96, 96, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  const fw::Json options = {{"url", "http://127.0.0.1:4400/ext"}, {"width", 96}, {"height", 96}, {"positionPath", narrow(position.native())}};
  // The run itself puts the window in the default corner here, and that does not count as a move
  // by the user.
  EXPECT_EQ(run_on_native_window(options, window, [](fw::FakeBackend&) {}), 0);
  EXPECT_FALSE(std::filesystem::exists(position));
  // The two zeros are sizes that SWP_NOSIZE ignores. Only the place changes, as when a user drags
  // the window, and it is saved when the run ends.
  EXPECT_EQ(run_on_native_window(options, window,
                                 [&](fw::FakeBackend&) {
                                   ::SetWindowPos(window, nullptr, 123, 45, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
                                 }),
            0);
  EXPECT_EQ(testing::read_file(position), R"({"x":123,"y":45})");
  ::DestroyWindow(window);
}

TEST(ExtensionRun, FailuresBeforeReadyEndWithOne) {
  ExtensionHost host;
  host.backend = [](const std::filesystem::path&) { return std::make_unique<fw::FakeBackend>(); };
  // An extra argument is enough to fail, before the host has been given an input. The host is not
  // moved from, as the same one serves all three runs.
  EXPECT_EQ(run_extension_window({L"--extension-window", L"--extra"}, host), 1);
  Pipe input;
  input.send(std::string(8193, ' ') + "\n");
  host.input = input.read.get();
  EXPECT_EQ(run_extension_window({L"--extension-window"}, host), 1);
  Pipe bad;
  // Well-formed options with a host name the rules refuse. Here dump() escapes the path, so it is
  // written with single escapes, unlike in options_line.
  bad.send(fw::Json{{"url", "http://localhost:4400/"}, {"width", 96}, {"height", 96}, {"positionPath", "C:\\x\\p.json"}}.dump() + "\n");
  bad.write.reset();
  host.input = bad.read.get();
  EXPECT_EQ(run_extension_window({L"--extension-window"}, host), 1);
}

}  // namespace
}  // namespace brinkmoor::shell
