/*
 * Checks the page's Reload menu at three levels: the show_page_menu command against a fake app
 * that records popups, the plain conversion from logical to screen points, and a real Win32 menu
 * opened through NativeMenus. The page gives a point in its own units, the zoom scales it, and the
 * window's origin and DPI turn it into screen pixels.
 */
#include "desktop-shell/src/windows/page_menu.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop-shell/src/windows/native_menus.h"
#include "tests/desktop-shell/command_app.h"

namespace brinkmoor::shell {
namespace {

using PageMenuCommand = CommandApp;

TEST_F(PageMenuCommand, PopsUpAtThePointScaledByTheZoomAndReloads) {
  build_main_window("/loading.html");
  for (int percent : {125, 100}) {
    {
      // The inner block releases the mutex before the command runs; held longer, it would block a
      // command that reads the zoom under the same lock.
      std::lock_guard lock(shell_->zoom.mutex);
      shell_->zoom.value.percent = static_cast<uint16_t>(percent);
    }
    EXPECT_EQ(call(kWebPage, "show_page_menu", {{"x", 100}, {"y", 40.0}}), std::pair(true, fw::Json(nullptr)));
  }
  EXPECT_EQ(surfaces_->popups(),
            (std::vector<std::string>{"main 125.000000,50.000000 reload-page", "main 100.000000,40.000000 reload-page"}));

  // A main window built again finds the first menu; choosing Reload reloads the page.
  const PageMenu* first = app_->state<PageMenu>();
  on_main([&] { EXPECT_TRUE(build_reload_menu_item(*app_, fw::Window(*app_, kMainLabel))); });
  EXPECT_EQ(app_->state<PageMenu>(), first);
  on_main([&] {
    // Two ids go in and one reload is counted below, so an id other than kReloadPageId must be
    // ignored.
    report_reload_failure(*app_, kMainLabel, "other");
    report_reload_failure(*app_, kMainLabel, kReloadPageId);
  });
  const auto calls = fake_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reload main"), 1);
  EXPECT_TRUE(launcher_calls().empty()) << "a reload starts no service";
}

TEST(NativeMenus, PlacesTheMenuAtTheLogicalPointOfTheClientArea) {
  // 96 DPI means one pixel per logical unit, and the result is rounded to nearest: 200 + 10.6
  // gives 211. At 144 DPI the factor is 1.5, so x is 300 + 100 * 1.5 = 450.
  const struct {
    POINT origin;
    UINT dpi;
    double x, y;
    POINT expected;
  } cases[] = {
      {{0, 0}, 96, 125, 50, {125, 50}},
      {{300, 200}, 96, 10.4, 10.6, {310, 211}},
      {{300, 200}, 144, 100, 40, {450, 260}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    const POINT at = menu_screen_point(c.origin, c.dpi, c.x, c.y);
    EXPECT_EQ(at.x, c.expected.x);
    EXPECT_EQ(at.y, c.expected.y);
  }
}

TEST(NativeMenus, ARealMenuOverAWindowOpensAndCloses) {
  HWND window = ::CreateWindowExW(0, L"STATIC", L"page", WS_POPUP | WS_VISIBLE, 40, 30, 300, 200, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  NativeMenus menus;
  menus.bind([&](const std::string& label) -> fw::Result<HWND> {
    if (label != "main") return std::unexpected(std::string("window not found"));
    return window;
  });
  bool opened = false;
  // A popup menu runs a modal loop on this thread, so without EndMenu from inside the callback
  // popup_menu would wait for a user to close it.
  menus.on_opened([&](HWND) {
    opened = true;
    ::EndMenu();
  });
  std::vector<std::string> chosen;
  fw::Menu menu{{fw::MenuItem{"reload-page", "Reload"}}};
  EXPECT_TRUE(menus.popup_menu("main", menu, 10, 10, [&](const std::string& id) { chosen.push_back(id); }));
  EXPECT_TRUE(opened);
  EXPECT_TRUE(chosen.empty()) << "a menu closed without a choice chooses nothing";
  EXPECT_EQ(menus.popup_menu("other", menu, 0, 0, {}), fw::Result<void>(std::unexpected(std::string("window not found"))));
  ::DestroyWindow(window);
}

}  // namespace
}  // namespace brinkmoor::shell
