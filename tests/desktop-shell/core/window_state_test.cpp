/*
 * Checks how the main window's placement is loaded, captured, saved and put back. The store comes
 * from load_window_state on a temporary folder; a FakeWindow answers the capture queries and logs
 * the requests that a restore makes. Capture has to be enabled on the store before it records
 * anything, and changes reach the disk either through a delayed saver task, which a test supplies
 * as a callback, or through a direct save_window_state. The last test asks the real system for its
 * monitors.
 */
#include "desktop-shell/src/core/window_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/wait.h"
#include "support/test_support.h"

namespace brinkmoor::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A window whose answers a test sets and whose requests it records.
class FakeWindow : public PlacementWindow {
 public:
  // The defaults describe a normal window, neither minimized, maximized nor full screen, with
  // valid geometry. Setting a field to nullopt plays a query that failed.
  std::optional<bool> minimized = false, maximized = false, fullscreen = false;
  std::optional<std::pair<int32_t, int32_t>> position = std::pair{100, 100};
  std::optional<std::pair<uint32_t, uint32_t>> size = std::pair{1140u, 800u};
  std::vector<std::string> requests;

  std::optional<bool> is_minimized() override { return minimized; }
  std::optional<bool> is_maximized() override { return maximized; }
  std::optional<bool> is_fullscreen() override { return fullscreen; }
  std::optional<std::pair<int32_t, int32_t>> outer_position() override { return position; }
  std::optional<std::pair<uint32_t, uint32_t>> inner_size() override { return size; }
  // The setters log text and leave position and size as they are, so the order of the requests can
  // be compared as one list.
  bool set_outer_position(int32_t x, int32_t y) override {
    requests.push_back("move " + std::to_string(x) + "," + std::to_string(y));
    return true;
  }
  bool set_inner_size(uint32_t w, uint32_t h) override {
    requests.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
    return true;
  }
  bool set_fullscreen() override {
    requests.push_back("fullscreen");
    return true;
  }
  bool maximize() override {
    requests.push_back("maximize");
    return true;
  }
};

// Loading is all or nothing: one duplicate key, wrong type, negative width or number beyond int32
// (2147483648) gives the default state, even if the rest is fine. Null and missing keys stay
// empty, unknown keys are ignored, and whitespace after the object is allowed but other text is
// not.
TEST(WindowState, LoadsOnlyAWellFormedFile) {
  const WindowState fallback{};
  const struct {
    const char* file;
    WindowState expected;
  } cases[] = {
      {R"({"x":-50,"y":10,"width":1280,"height":860,"maximized":true,"fullscreen":false})",
       {-50, 10, 1280u, 860u, true, false}},
      {"{\"x\":null,\"width\":900,\"other\":[1]} \r\n\t", {std::nullopt, std::nullopt, 900u, std::nullopt, false, false}},
      {R"({"x":1,"x":2})", fallback},
      {R"({"x":"1"})", fallback},
      {R"({"width":-1})", fallback},
      {R"({"x":2147483648})", fallback},
      {R"({"maximized":1})", fallback},
      {R"({"x":1} trailing)", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    testing::write_file(dir / kWindowStateName, c.file);
    EXPECT_EQ(load_window_state(dir.path())->current(), c.expected);
  }
}

TEST(WindowState, CapturesTheNormalGeometryOnly) {
  TempDir dir;
  std::atomic<int> savers = 0;
  // This callback counts the tasks and never runs them, so the first deadline stays pending for
  // the whole test and the count at the end must still be 1.
  auto store = load_window_state(dir.path(), [&](std::function<void()>) { ++savers; });
  FakeWindow window;
  capture_window_state(store, window);
  EXPECT_EQ(store->current(), WindowState{}) << "capture starts disabled";
  store->set_capture_enabled(true);
  capture_window_state(store, window);
  EXPECT_EQ(store->current(), (WindowState{100, 100, 1140u, 800u, false, false}));

  window.maximized = true;
  // A maximized window reports a position that is not its normal one. Only the flag may change
  // here; the stored 100,100 must survive for the later restore.
  window.position = std::pair{-8, -8};
  capture_window_state(store, window);
  EXPECT_EQ(store->current(), (WindowState{100, 100, 1140u, 800u, true, false}));
  // With maximized now false, a capture that went through would clear the stored flag. The flag
  // staying true is the proof that nothing was recorded.
  window.maximized = false;
  window.minimized = true;
  capture_window_state(store, window);
  window.minimized = std::nullopt;
  capture_window_state(store, window);
  EXPECT_TRUE(store->current().maximized) << "minimized and failed queries record nothing";
  window.minimized = false;
  // A width of 399 is refused, and the flags read in the same capture are dropped with it.
  window.size = std::pair{399u, 800u};
  capture_window_state(store, window);
  EXPECT_TRUE(store->current().maximized) << "invalid geometry drops the whole capture";
  // Valid again, so position, size and the cleared flag are taken together, including the -8,-8
  // that was ignored while maximized.
  window.size = std::pair{1200u, 700u};
  capture_window_state(store, window);
  EXPECT_EQ(store->current(), (WindowState{-8, -8, 1200u, 700u, false, false}));
  EXPECT_EQ(savers.load(), 1) << "one saver while a deadline is pending";
}

TEST(WindowState, TenResizesGiveOneWriteAfterTheLast) {
  TempDir dir;
  std::atomic<int> savers = 0;
  auto store = load_window_state(dir.path(), [&](std::function<void()> task) {
    // Counted on the capturing thread before the task starts, so the detached thread never touches
    // this local counter.
    ++savers;
    std::thread(std::move(task)).detach();
  });
  store->set_capture_enabled(true);
  FakeWindow window;
  const Path file = dir / kWindowStateName;
  for (uint32_t i = 0; i < 10; ++i) {
    // Each width differs from the one before, 1000 up to 1009, so each capture is a real change.
    // Only the last one may appear in the file.
    window.size = std::pair{1000u + i, 700u};
    capture_window_state(store, window);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(std::filesystem::exists(file)) << "written before the burst ended (" << i << ")";
  }
  // The file may be held for a moment while it is moved into place.
  const std::string expected = R"({"x":100,"y":100,"width":1009,"height":700,"maximized":false,"fullscreen":false})";
  // Comparing the content, not just the file's existence, also waits out a moment in which the
  // file can't be read yet.
  EXPECT_EQ(poll_until(10ms, std::chrono::steady_clock::now() + 3s, [&] { return testing::read_file(file) == expected; }),
            PollOutcome::Done);
  EXPECT_EQ(savers.load(), 1);
  // Nothing changed: no write.
  std::filesystem::remove(file);
  save_window_state(*store);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Wine runs the tests as root, where a read-only folder or file does not stop a write (it also
// replaces a read-only file), so the data directory here is a path that names a file.
TEST(WindowState, AFailedSavePrintsAndIsRetried) {
  TempDir dir;
  const Path blocked = testing::make_file(dir / L"not-a-folder", "");
  // The saver drops its task, so the two direct saves below are the only attempts to write.
  auto store = load_window_state(blocked, [](std::function<void()>) {});
  store->set_capture_enabled(true);
  FakeWindow window;
  capture_window_state(store, window);
  ::testing::internal::CaptureStderr();
  save_window_state(*store);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Brinkmoor: could not save main window state: ")) << err;
  // Longer than the prefix plus a newline means that a reason was printed too.
  EXPECT_GT(err.size(), std::string("Brinkmoor: could not save main window state: \n").size());
  ::testing::internal::CaptureStderr();
  // A failed save must leave the state marked as unsaved; otherwise this call would see no change
  // and stay silent.
  save_window_state(*store);
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty()) << "the next save tries again";
}

// A placement is used if it shows on a monitor: x -50 with width 1280 reaches 1230, inside the
// primary. At x 1920 it starts just past the primary's last column, so it moves to the primary's
// origin, or to the first listed monitor's if there is no primary. With no monitors only the size
// is set. Bad or incomplete geometry drops move and size but keeps the maximize or full screen
// request.
TEST(WindowState, AppliesOnlyAVisiblePlacement) {
  const WorkArea primary{0, 0, 1920, 1040};
  // Starts exactly where the primary ends, so x 2000 is visible only when this area is listed.
  const WorkArea second{1920, 0, 1280, 1024};
  const struct {
    const char* name;
    WindowState state;
    Monitors monitors;
    std::vector<std::string> expected;
  } cases[] = {
      {"visible, then maximized", {-50, 10, 1280u, 860u, true, false}, {primary, {primary}},
       {"move -50,10", "size 1280x860", "maximize"}},
      {"on the second monitor", {2000, 100, 800u, 600u, false, false}, {primary, {primary, second}},
       {"move 2000,100", "size 800x600"}},
      {"right of the only monitor", {1920, 100, 800u, 600u, false, false}, {primary, {primary}},
       {"move 0,0", "size 800x600"}},
      {"no primary", {5000, 100, 800u, 600u, false, false}, {std::nullopt, {second}}, {"move 1920,0", "size 800x600"}},
      {"no monitors", {5000, 100, 800u, 600u, false, false}, {}, {"size 800x600"}},
      {"width 399", {0, 0, 399u, 600u, true, false}, {primary, {primary}}, {"maximize"}},
      {"height 20001", {0, 0, 800u, 20001u, false, true}, {primary, {primary}}, {"fullscreen"}},
      {"incomplete", {0, std::nullopt, 800u, 600u, false, false}, {primary, {primary}}, {}},
      {"full screen wins", {0, 0, 800u, 600u, true, true}, {primary, {primary}}, {"move 0,0", "size 800x600", "fullscreen"}},
      {"overflowing work area", {100000, 0, 800u, 600u, false, false},
       {WorkArea{2147483000, 0, 4000, 1000}, {}}, {"move 2147483000,0", "size 800x600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The state goes through the file because loading is how the store gets its content.
    testing::write_file(dir / kWindowStateName, json::write_compact(c.state));
    auto store = load_window_state(dir.path());
    FakeWindow window;
    apply_window_state(*store, window, c.monitors);
    EXPECT_EQ(window.requests, c.expected);
  }
}

// Needs a real desktop session with a primary monitor; nothing is faked here.
TEST(WindowState, TheSystemReportsItsMonitors) {
  const Monitors monitors = query_monitors();
  ASSERT_TRUE(monitors.primary.has_value());
  ASSERT_FALSE(monitors.all.empty());
  EXPECT_GT(monitors.primary->width, 0u);
  EXPECT_GT(monitors.primary->height, 0u);
}

}  // namespace
}  // namespace brinkmoor::shell
