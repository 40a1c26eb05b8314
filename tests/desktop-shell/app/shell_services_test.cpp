/*
 * Follows window settings through a running shell, from a window event or a page command to the
 * fake backend and the stored state. An OwnerShell runs the shell over a LauncherStandin, which
 * supplies the data folder and plays the launcher. Window changes are made through on_main, and
 * results are read from the fake's call log, the state file or the shell's own fields. The saved
 * geometry has to be written before the shell is started, because it is applied during the start.
 */
#include "desktop-shell/src/app/shell_services.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop-shell/src/app/shell_window.h"
#include "tests/desktop-shell/owner_shell.h"

namespace brinkmoor::shell {
namespace {

using namespace testing;

// Looks through the whole log since the start, so it proves that a call was made at some time but
// not when or how often.
bool called(OwnerShell& owner, const std::string& line) { return std::ranges::count(owner.fake().calls(), line) > 0; }

TEST(MainWindowPlacement, TheSavedGeometryIsAppliedAndAMoveIsSavedOnce) {
  LauncherStandin standin;
  standin.scenario(R"({"web --background": {"hold_ms": 60000}})");
  const Path state = standin.data() / L"main-window-state.json";
  write_file(state, R"({"x":40,"y":30,"width":900,"height":700,"maximized":true,"fullscreen":false})");
  OwnerShell owner(standin, {});
  ASSERT_TRUE(owner.ready());
  EXPECT_TRUE(called(owner, "set_position main 40,30"));
  EXPECT_TRUE(called(owner, "set_inner_size main 900x700"));
  EXPECT_TRUE(called(owner, "maximize main"));
  // Moves count once the window has been shown.
  ASSERT_EQ(poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(10),
                       [&] { return owner.on_main([&] { return owner.shell().window_state->capture_enabled(); }); }),
            PollOutcome::Done);

  // Moves while maximized keep the normal geometry; restored, the new one is saved.
  owner.on_main([&] {
    // The fake is placed first and the event fired second, so the shell finds the new geometry
    // when it handles the event.
    owner.fake().place(kMainLabel, {70, 60}, {1000, 720});
    owner.fake().fire_window_event(kMainLabel, fw::WindowEvent{fw::WindowEventKind::Moved});
  });
  const std::string maximized = R"({"x":40,"y":30,"width":900,"height":700,"maximized":true,"fullscreen":false})";
  EXPECT_EQ(read_file(state), maximized) << "nothing changed";
  // Watched by its size (no handle on it): a reader holding the file would fail the replace
  // under Wine, and Wine does not always report the replaced file's new time.
  const auto before = std::filesystem::file_size(state);
  owner.on_main([&] {
    (void)owner.app().get_window(kMainLabel)->unmaximize();
    // Five quick changes move x from 70 to 74, and the file must end up with the last of them.
    for (int i = 0; i < 5; ++i) {
      owner.fake().place(kMainLabel, {70 + i, 60}, {1000, 720});
      owner.fake().fire_window_event(kMainLabel, fw::WindowEvent{fw::WindowEventKind::Resized});
    }
  });
  const std::string restored = R"({"x":74,"y":60,"width":1000,"height":720,"maximized":false,"fullscreen":false})";
  EXPECT_EQ(poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(10),
                       [&] { return std::filesystem::file_size(state) != before; }),
            PollOutcome::Done);
  EXPECT_EQ(read_file(state), restored);

  // A position the window cannot report drops the capture.
  owner.on_main([&] {
    owner.fake().fail("window_position", kMainLabel, "no position");
    owner.fake().place(kMainLabel, {500, 500}, {1000, 720});
    owner.fake().fire_window_event(kMainLabel, fw::WindowEvent{fw::WindowEventKind::Moved});
  });
  // The x of 74 from the last good capture stays; neither the 500 nor an empty value replaces it.
  EXPECT_EQ(owner.shell().window_state->current().x, std::optional<int32_t>(74));
}

TEST(WindowTheme, TheCommandReachesTheWindow) {
  LauncherStandin standin;
  standin.scenario(R"({"web --background": {"hold_ms": 60000}})");
  OwnerShell owner(standin, {});
  ASSERT_TRUE(owner.ready());
  const auto set_theme = [&](const char* theme) {
    // The promise is shared with the callback, which answers from outside this function's own
    // flow, and get() waits for that answer.
    auto answer = std::make_shared<std::promise<std::pair<bool, fw::Json>>>();
    owner.fake().page_call(kMainLabel, "http://app.brinkmoor.localhost/loading.html", "window_set_theme", {{"theme", theme}},
                           [answer](bool ok, fw::Json value) { answer->set_value({ok, std::move(value)}); });
    return answer->get_future().get();
  };
  EXPECT_TRUE(set_theme("dark").first);
  EXPECT_TRUE(called(owner, "set_theme main dark"));
  EXPECT_TRUE(set_theme("system").first);
  EXPECT_TRUE(called(owner, "set_theme main system"));
  {
    // The inner block releases the mutex before the next command has to store its theme.
    std::lock_guard lock(owner.shell().theme.mutex);
    EXPECT_EQ(owner.shell().theme.value, WindowTheme::System);
  }
  owner.fake().fail("set_theme", kMainLabel, "no theme here");
  const auto failed = set_theme("light");
  EXPECT_FALSE(failed.first);
  EXPECT_EQ(failed.second, "no theme here");
  std::lock_guard lock(owner.shell().theme.mutex);
  EXPECT_EQ(owner.shell().theme.value, WindowTheme::Light) << "the stored theme stays when applying it fails";
}

}  // namespace
}  // namespace brinkmoor::shell
