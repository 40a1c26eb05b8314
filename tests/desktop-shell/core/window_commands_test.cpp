/*
 * Tests the window commands, visibility tracking, zoom and notification saving, and the JSON sent
 * to the page. FakeWindow takes the place of the main window, logging commands and failing on
 * request. For visibility, hooks_for ties such a window to a Pushes list, where each script meant
 * for the page ends up. The delayed visibility checks run on another thread, so the window's state
 * flags are atomic and the script list has a lock.
 */
#include "desktop-shell/src/core/window_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "platform/wait.h"
#include "support/test_support.h"

namespace brinkmoor::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Commands are only logged and never change the flags. A test sets visible, minimized and
// maximized itself, and so decides when the system seems to have carried a command out.
class FakeWindow : public MainWindowControl {
 public:
  std::atomic<bool> visible{true}, minimized{false}, maximized{false};
  // Makes all four state queries fail together, which shows the fallback a command uses when it
  // cannot ask the window.
  bool fail_queries = false;
  bool fail_theme = false;
  std::vector<std::string> calls;

  std::expected<void, std::string> close() override { return record("close"); }
  std::expected<void, std::string> minimize() override { return record("minimize"); }
  std::expected<void, std::string> start_dragging() override { return record("drag"); }
  std::expected<bool, std::string> is_maximized() override { return answer(maximized.load()); }
  std::expected<void, std::string> maximize() override { return record("maximize"); }
  std::expected<void, std::string> unmaximize() override { return record("unmaximize"); }
  std::expected<bool, std::string> is_fullscreen() override { return answer(false); }
  std::expected<bool, std::string> is_visible() override { return answer(visible.load()); }
  std::expected<bool, std::string> is_minimized() override { return answer(minimized.load()); }
  std::expected<void, std::string> set_theme(std::optional<WindowTheme> theme) override {
    // Returns before logging, so a failed theme change leaves no entry in calls.
    if (fail_theme) return std::unexpected(std::string("window is gone"));
    return record(theme ? (*theme == WindowTheme::Dark ? "theme dark" : "theme light") : "theme system");
  }

 private:
  std::expected<void, std::string> record(std::string call) {
    calls.push_back(std::move(call));
    return {};
  }
  std::expected<bool, std::string> answer(bool value) {
    if (fail_queries) return std::unexpected(std::string("query failed"));
    return value;
  }
};

struct Pushes {
  std::mutex mutex;
  std::vector<std::string> scripts;
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return scripts;
  }
};

// The hooks refer to both arguments, which must therefore outlive the hooks and any delayed check
// still using them.
VisibilityHooks hooks_for(FakeWindow& window, Pushes& pushes) {
  VisibilityHooks hooks;
  hooks.main_window = [&window] { return &window; };
  // Runs the task at once on the calling thread, so a push made through it is already in the list
  // when the call returns.
  hooks.post_to_main = [](std::function<void()> task) {
    task();
    return true;
  };
  hooks.eval_in_main = [&pushes](const std::string& script) {
    std::lock_guard lock(pushes.mutex);
    pushes.scripts.push_back(script);
  };
  hooks.shutting_down = [] { return false; };
  return hooks;
}

TEST(WindowCommands, ThemeMaximizeAndChrome) {
  FakeWindow window;
  Locked<WindowTheme> stored;
  stored.value = WindowTheme::System;
  // Theme names are case-sensitive, so "Dark" is refused and reaches neither the store nor the
  // window.
  EXPECT_EQ(window_set_theme(window, true, stored, "Dark").error(), "Unsupported window theme: Dark");
  ASSERT_TRUE(window_set_theme(window, false, stored, "dark"));
  EXPECT_EQ(stored.value, WindowTheme::System) << "only the main window's theme is stored";
  window.fail_theme = true;
  EXPECT_EQ(window_set_theme(window, true, stored, "light").error(), "window is gone");
  EXPECT_EQ(stored.value, WindowTheme::Light) << "stored even when applying it fails";
  window.fail_theme = false;
  ASSERT_TRUE(window_set_theme(window, true, stored, "system"));
  // The refused name and the failed "light" are absent, as neither was logged by the window.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"theme dark", "theme system"}));

  window.calls.clear();
  // The result is the state after the toggle: true when the window was told to maximize.
  EXPECT_EQ(window_toggle_maximize(window), true);
  window.maximized = true;
  EXPECT_EQ(window_toggle_maximize(window), false);
  window.fail_queries = true;
  // A failed query counts as not maximized, so the command maximizes although the flag is already
  // true.
  EXPECT_EQ(window_toggle_maximize(window), true);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"maximize", "unmaximize", "maximize"}));
  EXPECT_EQ(window_chrome_state(window), R"({"maximized":false,"fullscreen":false})");
  window.fail_queries = false;
  EXPECT_EQ(window_chrome_state(window), R"({"maximized":true,"fullscreen":false})");
}

TEST(WindowVisibility, RecordsChangesAndPushesThem) {
  FakeWindow window;
  Pushes pushes;
  const VisibilityHooks hooks = hooks_for(window, pushes);
  Visibility visibility;
  set_shell_hidden(visibility, hooks, false);
  EXPECT_EQ(visibility.value.revision, 1u);
  EXPECT_EQ(visibility.value.generation, 2u);
  // Repeating the same value raises only the generation, from 2 to 3. The revision stays at 1 and
  // no second script is pushed.
  set_shell_hidden(visibility, hooks, false);
  EXPECT_EQ(visibility.value.revision, 1u);
  EXPECT_EQ(visibility.value.generation, 3u);
  EXPECT_EQ(pushes.get(), std::vector<std::string>{"window.__brinkmoorSetWindowHidden?.(false, 1);"});

  // A minimized window counts as hidden even while it is still visible. The first query records
  // that change as revision 2, and the second finds nothing new.
  window.minimized = true;
  EXPECT_EQ(window_visibility_get(visibility, window), R"({"hidden":true,"revision":2})");
  EXPECT_EQ(window_visibility_get(visibility, window), R"({"hidden":true,"revision":2})");
  EXPECT_EQ(pushes.get().size(), 1u) << "the query pushes nothing";

  window.minimized = false;
  window.fail_queries = true;
  sync_window_hidden(visibility, window, hooks);
  EXPECT_EQ(pushes.get().back(), "window.__brinkmoorSetWindowHidden?.(false, 3);") << "failed questions count as shown";

  // Both counters stop at their maximum instead of wrapping to 0, so a later value never looks
  // older than an earlier one.
  visibility.value = {true, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()};
  set_shell_hidden(visibility, hooks, false);
  EXPECT_EQ(visibility.value.revision, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(visibility.value.generation, std::numeric_limits<uint64_t>::max());
}

TEST(WindowVisibility, ALateMinimizeIsCaughtByTheDelayedChecks) {
  FakeWindow window;
  Pushes pushes;
  VisibilityHooks hooks = hooks_for(window, pushes);
  auto visibility = std::make_shared<Visibility>();
  // Revision 4 and generation 10 are arbitrary starting points; the minimize found later must be
  // pushed as revision 5.
  visibility->value = {false, 4, 10};
  // The callback starts the delayed checks while the window still reports itself as not minimized.
  ASSERT_TRUE(window_minimize(window, [&] { refresh_window_visibility(visibility, hooks); }));
  EXPECT_TRUE(pushes.get().empty()) << "the system has not reported the minimize yet";
  std::this_thread::sleep_for(50ms);
  window.minimized = true;
  // This thread only waits; the script comes from a check on another thread.
  ASSERT_EQ(poll_until(10ms, std::chrono::steady_clock::now() + 2s, [&] { return !pushes.get().empty(); }),
            PollOutcome::Done);
  EXPECT_EQ(pushes.get(), std::vector<std::string>{"window.__brinkmoorSetWindowHidden?.(true, 5);"});

  // A change recorded in between cancels the checks.
  window.minimized = false;
  visibility->value = {false, 5, 20};
  refresh_window_visibility(visibility, hooks);
  // The value is the same as before, so only the generation moves. That alone must be enough to
  // make the pending checks give up.
  set_shell_hidden(*visibility, hooks, false);
  window.minimized = true;
  // Leaves time for a check that was not cancelled to notice the minimize; the one script counted
  // next is from the first half.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(pushes.get().size(), 1u);
}

TEST(WindowCommands, ZoomChangesAndSaves) {
  TempDir dir;
  ZoomCell zoom;
  zoom.value = {100, 0};
  SavedZoom saved;
  // Matches the loaded percent, so the first save finds nothing to write.
  saved.value = 100;
  std::vector<double> applied;
  const auto apply = [&](double f) -> std::expected<void, std::string> {
    applied.push_back(f);
    return {};
  };
  // An unchanged percent returns the current state without touching the web view.
  EXPECT_EQ(change_zoom(zoom, 100, apply), window_zoom_get(zoom));
  EXPECT_TRUE(applied.empty());
  save_shell_zoom(zoom, saved, dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / kZoomFileName)) << "the loaded percent is not written back";
  auto state = change_zoom(zoom, 125, apply);
  EXPECT_EQ(state, R"({"percent":125,"ladder":[50,67,75,80,90,100,110,125,150,175,200],"revision":1})");
  // The web view takes a factor, so 125 percent arrives as 1.25.
  EXPECT_EQ(applied, std::vector<double>{1.25});
  EXPECT_EQ(change_zoom(zoom, 150, [](double) -> std::expected<void, std::string> {
              return std::unexpected(std::string("no web view"));
            }).error(),
            "no web view");
  // A zoom that could not be applied is not stored: the cell keeps 125 rather than 150.
  EXPECT_EQ(zoom.value.percent, 125);

  // A plain file where the directory should be makes the save fail.
  const Path blocked = testing::make_file(dir / L"file", "");
  ::testing::internal::CaptureStderr();
  save_shell_zoom(zoom, saved, blocked);
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("Brinkmoor: could not save desktop shell zoom: "));
  // The failed attempt must not mark 125 as saved, or this call would skip the write as unchanged.
  save_shell_zoom(zoom, saved, dir.path());
  EXPECT_EQ(testing::read_file(dir / kZoomFileName), "{\"percent\":125}\n") << "a failed save is retried";

  auto notifications = std::make_shared<NotificationCell>();
  auto saved_pair = std::make_shared<SavedNotifications>();
  // Equals the starting value of the notification cell, so the first save writes no file.
  saved_pair->value = NotificationPair{false, NotificationMode::Banner};
  save_shell_notification_state(*notifications, *saved_pair, dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / kNotificationsName));
  notifications->value.enabled = true;
  // The runner passed here executes the task inline, so the file can be read on the next line.
  spawn_notification_state_save(notifications, saved_pair, dir.path(), [](std::function<void()> task) { task(); });
  EXPECT_EQ(testing::read_file(dir / kNotificationsName), "{\"enabled\":true,\"mode\":\"banner\"}\n");
}

TEST(WindowCommands, PagePayloads) {
  // The plain address loses its path and query, while the login address is kept whole with its
  // token.
  const WebLinks links = web_links_for("http://127.0.0.1:4400/?token=t");
  EXPECT_EQ(serialize_web_links(links),
            R"({"webUrl":"http://127.0.0.1:4400","webLoginUrl":"http://127.0.0.1:4400/?token=t"})");
  // Without links, webRunning is false and both address keys are left out instead of being null.
  ShellStatePayload loading{false, "zh-CN", "0.49.1", "windows", WebStatusKind::Error, "boom", std::nullopt};
  EXPECT_EQ(serialize_shell_state(loading),
            R"({"vexalDesktopInstalled":false,"locale":"zh-CN","version":"0.49.1","platform":"windows","status":"error","message":"boom","webRunning":false})");
  // webRunning follows the links, not the status: it is true although the status is still
  // starting. The unset message leaves no key.
  ShellStatePayload ready{true, "en", "0.49.1", "windows", WebStatusKind::Starting, std::nullopt, links};
  EXPECT_EQ(serialize_shell_state(ready),
            R"({"vexalDesktopInstalled":true,"locale":"en","version":"0.49.1","platform":"windows","status":"starting","webRunning":true,"webUrl":"http://127.0.0.1:4400","webLoginUrl":"http://127.0.0.1:4400/?token=t"})");
}

}  // namespace
}  // namespace brinkmoor::shell
