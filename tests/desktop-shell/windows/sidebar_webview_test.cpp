/*
 * Tests the plain logic behind the sidebar's browser tabs, with no web view created. Input from
 * the page is checked first: tab ids, URLs, navigation actions and bounds. Accepted bounds are
 * then turned into a rectangle inside the window, and the registry decides which tab has to go
 * when there are too many. The last check covers the way back, the script that reports a tab event
 * to the page.
 */
#include <gtest/gtest.h>

#include <thread>

#include "desktop-shell/src/windows/sidebar_webview.h"

namespace brinkmoor::shell {
namespace {

TEST(SidebarUrls, TabIdsAndTheAdmissionRule) {
  EXPECT_EQ(validate_sidebar_tab_id(std::string(192, 'a')), std::nullopt);
  EXPECT_EQ(validate_sidebar_tab_id("tab-1.x:y_z"), std::nullopt);
  EXPECT_EQ(validate_sidebar_tab_id(std::string(193, 'a')), "Invalid sidebar browser tab id");
  EXPECT_EQ(validate_sidebar_tab_id(""), "Invalid sidebar browser tab id");
  EXPECT_EQ(validate_sidebar_tab_id("a b"), "Sidebar browser tab id contains unsupported characters");

  const std::optional<std::string> web = "http://127.0.0.1:4400/?token=t";
  const std::string long_url = "https://example.com/" + std::string(16384 - 20, 'a');
  // An empty message means the URL is accepted. Surrounding spaces are trimmed before the length
  // check, which is why a blank string counts as empty. Port 4400 is refused under each loopback
  // name listed, in other letter case and over https too, while port 4401 on localhost is allowed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com/a", ""},
      {"  http://localhost:4401/x ", ""},
      {long_url, ""},
      {long_url + "a", "Sidebar browser URL is empty or too long"},
      {" \t ", "Sidebar browser URL is empty or too long"},
      {"not a url", "Invalid sidebar browser URL"},
      {"https://user@example.com/", "Sidebar browser URLs cannot contain credentials"},
      {"https://:pw@example.com/", "Sidebar browser URLs cannot contain credentials"},
      {"about:blank", "Sidebar browser URL is not allowed"},
      {"ftp://example.com/", "Sidebar browser URL is not allowed"},
      {"file:///C:/x", "Sidebar browser URL is not allowed"},
      {"http://127.0.0.1:4400/other", "Sidebar browser URL is not allowed"},
      {"http://LocalHost:4400/", "Sidebar browser URL is not allowed"},
      {"https://localhost:4400/", "Sidebar browser URL is not allowed"},
      {"http://[::1]:4400/", "Sidebar browser URL is not allowed"},
      {"http://app.brinkmoor.localhost/loading.html", "Sidebar browser URL is not allowed"},
      {"https://IPC.brinkmoor.localhost:9/", "Sidebar browser URL is not allowed"},
  };
  for (const auto& [url, message] : cases) {
    // Shortened so that a failure does not print the 16384-character URLs in full.
    SCOPED_TRACE(url.substr(0, 60));
    auto parsed = parse_sidebar_url(url, web);
    if (message.empty()) {
      // The error is read only when the expectation fails; reading it from a result that holds a
      // value would be undefined.
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), message);
    }
  }
  // The first blank page of a tab that was never navigated may load.
  EXPECT_EQ(classify_sidebar_url(*parse_url("about:blank"), std::nullopt, false), SidebarUrlClass::InitialBlank);
  EXPECT_EQ(parse_sidebar_nav_action("Back").error(), "Unsupported sidebar browser action: Back");
  EXPECT_EQ(parse_sidebar_nav_action("reload"), SidebarNavAction::Reload);
}

TEST(SidebarBounds, PageBoundsBecomeTheViewRectangle) {
  // Scale 2 makes the 1600 x 1000 window 800 x 500 logical units. The page reports a viewport of
  // 1000 x 625, so both factors are 0.8: x = 500 * 0.8 = 400 and height = 575 * 0.8 = 460.
  const SidebarWindowMetrics window{2.0, 1600, 1000, 100};
  SidebarBrowserBounds bounds{500, 50, 500, 575, true, 1000, 625};
  auto rect = compute_sidebar_bounds(window, bounds);
  ASSERT_TRUE(rect.has_value());
  EXPECT_EQ((std::array<double, 4>{rect->x, rect->y, rect->width, rect->height}), (std::array<double, 4>{400, 40, 400, 460}));

  // Without a viewport the zoom is the factor. At 125 percent x is 625, and the width is cut from
  // 625 to the 175 left in the window. Clipping comes before rounding: y is 62.5 and the height
  // 500 - 62.5 = 437.5, which round to 63 and 438.
  bounds.viewport_width.reset();
  bounds.viewport_height.reset();
  rect = compute_sidebar_bounds({2.0, 1600, 1000, 125}, bounds);
  ASSERT_TRUE(rect.has_value());
  EXPECT_EQ((std::array<double, 4>{rect->x, rect->y, rect->width, rect->height}), (std::array<double, 4>{625, 63, 175, 438}));

  // No rectangle results from a zero width, a start beyond the right edge, a NaN, or a window with
  // no scale and no width.
  EXPECT_FALSE(compute_sidebar_bounds(window, {10, 10, 0, 10, true, {}, {}}).has_value());
  EXPECT_FALSE(compute_sidebar_bounds(window, {2000, 10, 100, 10, true, {}, {}}).has_value());
  EXPECT_FALSE(compute_sidebar_bounds(window, {std::nan(""), 10, 100, 10, true, {}, {}}).has_value());
  EXPECT_FALSE(compute_sidebar_bounds({std::nullopt, 0, 1000, 100}, {0, 0, 10, 10, true, {}, {}}).has_value());

  auto from_array = parse_sidebar_bounds(fw::Json::array({1, 2.5, 3, 4, true}));
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(from_array->y, 2.5);
  // A null viewport size counts as absent and an unknown key is ignored, but leaving out "visible"
  // is an error.
  auto from_object = parse_sidebar_bounds({{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}, {"visible", false},
                                           {"viewportWidth", nullptr}, {"other", "x"}});
  ASSERT_TRUE(from_object.has_value());
  EXPECT_FALSE(from_object->viewport_width.has_value());
  EXPECT_FALSE(parse_sidebar_bounds({{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}).has_value());
  EXPECT_FALSE(parse_sidebar_bounds(fw::Json::array({1, 2, 3})).has_value());
}

TEST(SidebarRegistry, TheNinthTabClosesTheLeastRecentlyUsed) {
  SidebarBrowsers tabs;
  for (int i = 1; i <= 8; ++i) {
    EXPECT_TRUE(tabs.insert("t" + std::to_string(i), {tabs.next_label(), {}, nullptr}).empty());
    // The pause gives each tab a distinct time of last use; equal times would leave the oldest one
    // undecided.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(tabs.touch("t1").has_value());  // t1 was just used: t2 is now the oldest
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto evicted = tabs.insert("t9", {tabs.next_label(), {}, nullptr});
  ASSERT_EQ(evicted.size(), 1u);
  // The evicted tab's label comes back with its id, so the caller can tell which view to close.
  EXPECT_EQ(evicted[0], (std::pair<std::string, std::string>{"t2", "sidebar-browser-2"}));
  EXPECT_EQ(tabs.size(), 8u);
  EXPECT_FALSE(tabs.touch("t2").has_value());
  EXPECT_EQ(tabs.take_all().size(), 8u);
  EXPECT_EQ(tabs.size(), 0u);
  // Emptying the registry does not restart the numbering: nine labels were handed out, so the next
  // is 10.
  EXPECT_EQ(tabs.next_label(), "sidebar-browser-10");

  // Fields without a value are left out of the JSON instead of being sent as null.
  SidebarBrowserEvent closed{"t2", "closed", {}, {}, {}, {}, {}, {}};
  EXPECT_EQ(sidebar_event_script(closed), R"(window.__brinkmoorDispatchSidebarBrowserEvent?.({"tabId":"t2","kind":"closed"});)");
}

}  // namespace
}  // namespace brinkmoor::shell
