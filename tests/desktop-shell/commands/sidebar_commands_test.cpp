/*
 * Exercises the browser tabs that the Web UI shows in its sidebar, from the page's command to the
 * child view and back to the page as events. A tab id sent by the page maps to a view labelled
 * `sidebar-browser-N`, where N counts up and is not reused, so the tests can name a view before it
 * exists. Page rectangles are scaled to the window, cut at its edges and rounded; without a usable
 * rectangle the view is hidden. Handlers on each view decide which addresses it may open and send
 * its state to the main view by running a script there.
 */
#include "desktop-shell/src/commands/sidebar_commands.h"

#include <gtest/gtest.h>

#include "desktop-shell/src/app/shell_window.h"
#include "tests/desktop-shell/fake_shell_app.h"

namespace brinkmoor::shell {
namespace {

// The same origin as the address passed to `show_web_ui` below; calls from this page must count as
// coming from the active Web UI.
const std::string kPage = "http://127.0.0.1:4400/";
// How the recorder logs a script run in the main view, up to the opening bracket of the event
// call. What follows is the event's JSON.
const std::string kDispatch = "eval main window.__brinkmoorDispatchSidebarBrowserEvent?.(";

fw::Json bounds(double x, double y, double w, double h, bool visible = true) {
  return {{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"visible", visible}};
}

// The main window on the Web UI at 127.0.0.1:4400, 1600 x 1000 physical pixels at scale 2.
class SidebarCommands : public FakeShellApp {
 protected:
  void SetUp() override {
    FakeShellApp::SetUp();
    show_web_ui("http://127.0.0.1:4400/?token=t");
    // At scale 2 the window is 800 x 500 logical pixels. The expected rectangles below are cut at
    // these limits.
    fake_->set_content_metrics("main", fw::ContentMetrics{1600, 1000, 2.0});
  }
  std::pair<bool, fw::Json> sidebar(const std::string& name, fw::Json args) { return call("main", kPage, name, std::move(args)); }
  // A null `url` means that the page named none. The assertion inside ends this helper alone, so a
  // test goes on after a failed `ensure`.
  void ensure(const std::string& tab, fw::Json b, fw::Json url = nullptr) {
    auto [ok, value] = sidebar("sidebar_browser_ensure", {{"tabId", tab}, {"bounds", std::move(b)}, {"url", std::move(url)}});
    ASSERT_TRUE(ok) << value;
  }
  // The sidebar events the main view received, as JSON text.
  std::vector<std::string> events() {
    std::vector<std::string> seen;
    // Takes the prefix off the front and two characters off the end, which close the script call,
    // leaving the bare JSON. Other recorded calls are skipped.
    for (const auto& line : fake_->calls())
      if (line.starts_with(kDispatch)) seen.push_back(line.substr(kDispatch.size(), line.size() - kDispatch.size() - 2));
    return seen;
  }
  // Reads as "x,y WxH". The cast cuts off fractions instead of rounding, so an expected 63 for
  // 62.5 can only come from the shell's own rounding. A view without bounds reads as zeros.
  std::string rect(const std::string& label) {
    auto r = fake_->view(label)->bounds.value_or(fw::LogicalRect{});
    const auto n = [](double v) { return std::to_string(static_cast<long long>(v)); };
    return n(r.x) + "," + n(r.y) + " " + n(r.width) + "x" + n(r.height);
  }
};

TEST_F(SidebarCommands, ArgumentsGuardAndUnknownTabs) {
  struct Case {
    std::string name;
    fw::Json args;
    bool ok;
    fw::Json value;
  } cases[] = {
      {"sidebar_browser_navigate", {{"tabId", "t"}, {"url", "https://example.com/"}}, false, "Sidebar browser tab has not been created"},
      {"sidebar_browser_set_bounds", {{"tabId", "t"}, {"bounds", bounds(0, 0, 10, 10)}}, true, nullptr},
      {"sidebar_browser_nav_action", {{"tabId", "t"}, {"action", "back"}}, true, nullptr},
      {"sidebar_browser_nav_action", {{"tabId", "t"}, {"action", "Back"}}, false, "Unsupported sidebar browser action: Back"},
      // The action is parsed before the tab id is checked.
      {"sidebar_browser_nav_action", {{"tabId", "a b"}, {"action", "up"}}, false, "Unsupported sidebar browser action: up"},
      {"sidebar_browser_close", {{"tabId", "a b"}}, false, "Sidebar browser tab id contains unsupported characters"},
      {"sidebar_browser_close", {{"tabId", "never"}}, true, nullptr},
      {"sidebar_browser_ensure", {{"tabId", ""}, {"bounds", bounds(0, 0, 1, 1)}, {"url", nullptr}}, false, "Invalid sidebar browser tab id"},
      {"sidebar_browser_ensure", {{"tabId", "t"}, {"bounds", bounds(0, 0, 1, 1)}, {"url", "about:blank"}}, false,
       "Sidebar browser URL is not allowed"},
      {"sidebar_browser_ensure", {{"tabId", "t"}, {"bounds", bounds(0, 0, 1, 1)}, {"url", "http://localhost:4400/"}}, false,
       "Sidebar browser URL is not allowed"},
      {"sidebar_browser_ensure", {{"tabId", "t"}, {"bounds", {{"x", 1}}}, {"url", nullptr}}, false,
       "invalid args `bounds` for command `sidebar_browser_ensure`: missing field `y`"},
      {"sidebar_browser_navigate", {{"tabId", "t"}}, false,
       "invalid args `url` for command `sidebar_browser_navigate`: command sidebar_browser_navigate missing required key url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    auto [ok, value] = sidebar(c.name, c.args);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(value, c.value);
  }
  // Off the Web UI every command gives the guard's refusal, and no view was made.
  {
    // The lock covers just this change. It is released at the end of the block, before the command
    // below looks at the page state.
    std::lock_guard lock(shell_->page_mutex);
    shell_->page_state.page = MainPage::loading();
  }
  auto [ok, value] = sidebar("sidebar_browser_ensure", {{"tabId", "t"}, {"bounds", bounds(0, 0, 9, 9)}, {"url", nullptr}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "Desktop shell commands are only available on the active Web UI page");
  EXPECT_EQ(shell_->sidebar_browsers->size(), 0u);
  // Label 1 would have gone to the first view made, so its absence shows that none was.
  EXPECT_FALSE(fake_->view("sidebar-browser-1"));
}

TEST_F(SidebarCommands, EnsurePlacesCreatesHiddenAndNavigates) {
  // The page's viewport gives the scale: (400, 40) at 400 x 460 logical pixels.
  fw::Json with_viewport = bounds(500, 50, 500, 575);
  // The scale is window over viewport: 800 / 1000 and 500 / 625 both give 0.8. So x 500 becomes
  // 400, y 50 becomes 40, and 500 x 575 becomes 400 x 460, which ends exactly at the window's
  // lower edge.
  with_viewport["viewportWidth"] = 1000;
  with_viewport["viewportHeight"] = 625;
  ensure("a", with_viewport, "https://example.com/a");
  auto a = fake_->view("sidebar-browser-1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->window, "main");
  EXPECT_EQ(a->url, "https://example.com/a");
  EXPECT_TRUE(a->visible);
  EXPECT_EQ(rect("sidebar-browser-1"), "400,40 400x460");
  EXPECT_TRUE(a->init_scripts.empty());  // no page script, no bridge

  // Without a viewport the zoom gives the scale, cut at the window's edges.
  shell_->zoom.value.percent = 125;
  ensure("a", bounds(500, 50, 500, 575));
  // At 125 percent, x is 625 and y is 62.5, rounded to 63. The width would be 625 but only 800 -
  // 625 = 175 is left; the height would be 718.75 but 500 - 62.5 = 437.5 is left, rounded to 438.
  EXPECT_EQ(rect("sidebar-browser-1"), "625,63 175x438");
  EXPECT_EQ(fake_->view("sidebar-browser-1")->url, "https://example.com/a");  // no URL: no navigation

  // A URL on an existing tab navigates it again, even to the same page.
  ensure("a", bounds(500, 50, 500, 575), "https://example.com/a");
  size_t navigations = 0;
  for (const auto& line : fake_->calls()) navigations += line == "navigate sidebar-browser-1 https://example.com/a";
  // Exactly one, from the third `ensure`. The first gave the address to the new view at creation,
  // which is not logged as a navigation, and the second had no URL.
  EXPECT_EQ(navigations, 1u);

  // Hidden tabs are still created: at the rectangle when there is one, else at (0, 0) 1 x 1.
  ensure("hidden", bounds(10, 10, 100, 100, false));
  EXPECT_FALSE(fake_->view("sidebar-browser-2")->visible);
  // 10 times 1.25 is 12.5, rounded to 13, and 100 becomes 125. The zoom set above still applies.
  EXPECT_EQ(rect("sidebar-browser-2"), "13,13 125x125");
  ensure("outside", bounds(5000, 10, 100, 100));
  EXPECT_FALSE(fake_->view("sidebar-browser-3")->visible);
  // x 5000 scales to 6250, far right of the 800 pixel window, so nothing is left after cutting.
  // The page asked for a visible tab, yet the view stays hidden at the placeholder size.
  EXPECT_EQ(rect("sidebar-browser-3"), "0,0 1x1");
  EXPECT_EQ(fake_->view("sidebar-browser-3")->url, "about:blank");

  // Bounds that become empty hide the view; good ones show it again.
  auto [ok, value] = sidebar("sidebar_browser_set_bounds", {{"tabId", "a"}, {"bounds", bounds(0, 0, 0, 10)}});
  EXPECT_TRUE(ok) << value;
  EXPECT_FALSE(fake_->view("sidebar-browser-1")->visible);
  // The 80 x 80 rectangle becomes 100 x 100 at 125 percent. Showing the view again needs no new
  // `ensure`.
  sidebar("sidebar_browser_set_bounds", {{"tabId", "a"}, {"bounds", bounds(0, 0, 80, 80)}});
  EXPECT_TRUE(fake_->view("sidebar-browser-1")->visible);
  EXPECT_EQ(rect("sidebar-browser-1"), "0,0 100x100");

  // A window whose size cannot be read gives no rectangle: hidden, not a failure.
  fake_->set_content_metrics("main", std::unexpected(std::string("gone")));
  // The view was visible until now and the bounds are the same good ones, so only the unreadable
  // window size can hide it.
  std::tie(ok, value) = sidebar("sidebar_browser_set_bounds", {{"tabId", "a"}, {"bounds", bounds(0, 0, 80, 80)}});
  EXPECT_TRUE(ok) << value;
  EXPECT_FALSE(fake_->view("sidebar-browser-1")->visible);
}

TEST_F(SidebarCommands, FailuresOfTheViewReachThePageAndLeaveNoTab) {
  // Failures are armed by operation and view label. Label 1 can be named in advance because
  // numbering starts there.
  fake_->fail("create_child_view", "sidebar-browser-1", "no room");
  auto [ok, value] = sidebar("sidebar_browser_ensure", {{"tabId", "a"}, {"bounds", bounds(0, 0, 50, 50)}, {"url", nullptr}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "Could not create sidebar Webview: no room");
  EXPECT_EQ(shell_->sidebar_browsers->size(), 0u);

  // The failed attempt used up label 1, so the same tab id now gets `sidebar-browser-2`, the label
  // the failures below refer to.
  ensure("a", bounds(0, 0, 50, 50));  // a fresh label
  ASSERT_TRUE(fake_->view("sidebar-browser-2"));
  fake_->fail("set_bounds", "sidebar-browser-2", "moved away");
  std::tie(ok, value) = sidebar("sidebar_browser_set_bounds", {{"tabId", "a"}, {"bounds", bounds(0, 0, 60, 60)}});
  EXPECT_EQ(value, "Could not position sidebar Webview: moved away");
  fake_->fail("reload", "sidebar-browser-2", "busy");
  std::tie(ok, value) = sidebar("sidebar_browser_nav_action", {{"tabId", "a"}, {"action", "reload"}});
  EXPECT_EQ(value, "Could not reload sidebar Webview: busy");
  fake_->fail("go_forward", "sidebar-browser-2", "no step");
  std::tie(ok, value) = sidebar("sidebar_browser_nav_action", {{"tabId", "a"}, {"action", "forward"}});
  EXPECT_EQ(value, "Could not navigate sidebar history: no step");
  fake_->fail("navigate", "sidebar-browser-2", "refused");
  std::tie(ok, value) = sidebar("sidebar_browser_navigate", {{"tabId", "a"}, {"url", "https://example.com/"}});
  EXPECT_EQ(value, "Could not navigate sidebar Webview: refused");

  // A view that went away behind the registry: navigate says so and keeps the entry; ensure
  // drops it and makes a new view.
  on_main([&] { (void)app_->get_webview("sidebar-browser-2")->close(); });
  std::tie(ok, value) = sidebar("sidebar_browser_navigate", {{"tabId", "a"}, {"url", "https://example.com/"}});
  EXPECT_EQ(value, "Sidebar browser Webview is no longer active");
  // The entry outlives its view here. The `ensure` below replaces it, so the size is 1 again
  // afterwards and not 2.
  EXPECT_EQ(shell_->sidebar_browsers->size(), 1u);
  ensure("a", bounds(0, 0, 50, 50), "https://example.com/b");
  EXPECT_EQ(fake_->view("sidebar-browser-3")->url, "https://example.com/b");
  EXPECT_EQ(shell_->sidebar_browsers->size(), 1u);
}

TEST_F(SidebarCommands, NinthTabClosesTheLeastRecentlyUsed) {
  // Tab `tN` gets label `sidebar-browser-N`, which lets the checks below name views by tab number.
  for (int i = 1; i <= 8; ++i) ensure("t" + std::to_string(i), bounds(0, 0, 50, 50));
  // t1 is the oldest, but a bounds change just before makes t2 the least recently used.
  sidebar("sidebar_browser_set_bounds", {{"tabId", "t1"}, {"bounds", bounds(0, 0, 60, 60)}});
  // Eight tabs are the limit, so this ninth first pushes one out. With t1 refreshed by its bounds
  // change, the order of use starts at t2, and view 2 goes.
  ensure("t9", bounds(0, 0, 50, 50));
  EXPECT_EQ(shell_->sidebar_browsers->size(), 8u);
  EXPECT_FALSE(fake_->view("sidebar-browser-2"));
  EXPECT_TRUE(fake_->view("sidebar-browser-1"));
  EXPECT_TRUE(fake_->view("sidebar-browser-9"));
  // The page did not ask for this closing, so it is told with a `closed` event; otherwise it would
  // go on showing a tab that has no view.
  EXPECT_EQ(events(), std::vector<std::string>{R"({"tabId":"t2","kind":"closed"})"});

  // A page load of the main window closes every tab without events; labels are never reused.
  fake_->fire_page_load("main", kPage, fw::PageLoadEvent::Started);
  // An empty turn on the main thread, so that work queued there by the page load is done before
  // the checks.
  on_main([] {});
  EXPECT_EQ(shell_->sidebar_browsers->size(), 0u);
  EXPECT_FALSE(fake_->view("sidebar-browser-9"));
  ensure("t1", bounds(0, 0, 50, 50));
  // Numbering goes on after 9 even though the registry was emptied.
  EXPECT_TRUE(fake_->view("sidebar-browser-10"));
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(SidebarCommands, TabHandlersKeepTabsOnAllowedPagesAndReport) {
  ensure("a", bounds(0, 0, 50, 50));
  const std::string label = "sidebar-browser-1";
  auto handlers = fake_->view(label)->handlers;
  // Before any real page the blank page is allowed; the Web UI's origin never is.
  EXPECT_TRUE(handlers.navigation("about:blank"));
  EXPECT_FALSE(handlers.navigation("http://127.0.0.1:4400/settings"));
  EXPECT_FALSE(handlers.navigation("http://app.brinkmoor.localhost/onboarding.html"));
  EXPECT_TRUE(handlers.navigation("https://example.com/x"));
  EXPECT_FALSE(handlers.navigation("about:blank"));

  fake_->set_history(label, fw::HistoryState{true, false});
  fake_->fire_page_load(label, "about:blank", fw::PageLoadEvent::Started);  // ignored
  fake_->fire_page_load(label, "https://example.com/x", fw::PageLoadEvent::Finished);
  // The title notice carries no address, so the event has to take it from the view; the URL must
  // be set first.
  fake_->set_url(label, "https://example.com/x");
  fake_->fire_title_change(label, "Example");
  // Lets the first events go out while the history is still readable. Once it is not, `canGoBack`
  // and `canGoForward` are left out of the event instead of being reported as false.
  on_main([] {});
  fake_->set_history(label, std::unexpected(std::string("gone")));
  fake_->fire_page_load(label, "https://example.com/y", fw::PageLoadEvent::Started);
  on_main([] {});

  // A sidebar tab opens no window of its own, so the answer is `Deny` for all three. The allowed
  // address is passed to the page as an `openTab` event; the blank page and the Web UI's own
  // origin produce none.
  EXPECT_EQ(handlers.new_window("https://example.org/link", ""), fw::NewWindowResponse::Deny);
  EXPECT_EQ(handlers.new_window("about:blank", ""), fw::NewWindowResponse::Deny);
  EXPECT_EQ(handlers.new_window("http://127.0.0.1:4400/", ""), fw::NewWindowResponse::Deny);
  on_main([] {});
  // The whole list is compared, so order counts and extra events fail. The title event has no
  // `loading` key, and the ignored blank load has no entry.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"tabId":"a","kind":"state","url":"https://example.com/x","loading":false,"canGoBack":true,"canGoForward":false})",
                          R"({"tabId":"a","kind":"state","url":"https://example.com/x","title":"Example","canGoBack":true,"canGoForward":false})",
                          R"({"tabId":"a","kind":"state","url":"https://example.com/y","loading":true})",
                          R"({"tabId":"a","kind":"openTab","url":"https://example.org/link"})",
                      }));
}

}  // namespace
}  // namespace brinkmoor::shell
