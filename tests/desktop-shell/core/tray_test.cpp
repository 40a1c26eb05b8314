/*
 * Tests the language choice, the menu model and a real tray icon with its window and Win32 menu.
 * Clicks are imitated by posting kTrayCallbackMessage to the icon's window. Such a message waits
 * in this thread's queue until pump_until dispatches it, and the handlers then run on this same
 * thread, so they can fill plain vectors without a lock.
 */
#include "desktop-shell/src/core/tray.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor::shell {
namespace {

using namespace std::chrono_literals;

// Pumps this thread's messages until `done` or the limit.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
  // The queue is emptied before each check of the condition, since the handlers that make it true
  // run inside DispatchMessageW. Returns false once the limit has passed.
  return poll_until(5ms, std::chrono::steady_clock::now() + limit, [&] {
           MSG msg;
           while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
             ::TranslateMessage(&msg);
             ::DispatchMessageW(&msg);
           }
           return done();
         }) == PollOutcome::Done;
}

std::string menu_text(HMENU menu, UINT position) {
  wchar_t buffer[256];
  const int n = ::GetMenuStringW(menu, position, buffer, 256, MF_BYPOSITION);
  // A count of 0, from a failed call or an empty text, gives an empty string.
  return narrow(std::wstring_view(buffer, n > 0 ? static_cast<size_t>(n) : 0));
}

// Any tested locale starting with "zh" gives Chinese, and the lone "z" checks a name shorter than
// that prefix.
TEST(TrayMenu, LanguageAndOrder) {
  const struct {
    const char* locale;
    TrayLanguage language;
  } cases[] = {{"zh-CN", TrayLanguage::Chinese}, {"zh-TW", TrayLanguage::Chinese}, {"en-US", TrayLanguage::English},
               {"fr-FR", TrayLanguage::English}, {"en", TrayLanguage::English},    {"z", TrayLanguage::English}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(tray_language_for_locale(c.locale), c.language);
  }
  std::vector<std::string> ids;
  for (const auto& entry : tray_menu(TrayLanguage::English)) {
    // Flattens the menu into one list: "-" stands for a separator, ">" marks a child, and the
    // submenu itself shows as an empty string because it has no id.
    ids.push_back(entry.kind == TrayMenuEntry::Kind::Separator ? "-" : entry.id);
    for (const auto& child : entry.children) ids.push_back(">" + child.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"show", "official", "web", "-", "onboarding", "connect", "", ">native-default",
                                           ">official-default", ">ask-default", "-", "console", "update", "quit"}));
  EXPECT_EQ(tray_menu(TrayLanguage::Chinese).back().label, "\xE5\xAE\x8C\xE5\x85\xA8\xE9\x80\x80\xE5\x87\xBA Brinkmoor");
}

// The posted lParam carries the event in its low word and the icon id in its high word, as the
// shell does for version 4 notify icons.
TEST(TrayIcon, ARealIconWithItsMenuAndClicks) {
  // The handlers refer to these vectors, so they are declared before the tray and outlive it.
  std::vector<TrayIconEvent> events;
  std::vector<std::string> opened;
  TrayHandlers handlers;
  handlers.on_icon = [&](TrayIconEvent e) { events.push_back(e); };
  // An open popup menu runs its own message loop, so the handler ends the menu at once; otherwise
  // the pump would not return.
  handlers.on_menu_opened = [&](HMENU menu) {
    opened.push_back(menu_text(menu, 0));
    ::EndMenu();
  };
  auto tray = TrayIcon::create("zh-CN", handlers);
  ASSERT_TRUE(tray) << tray.error();
  HMENU menu = (*tray)->menu();
  EXPECT_EQ(menu_text(menu, 0), "\xE6\x89\x93\xE5\xBC\x80 Brinkmoor \xE7\xAA\x97\xE5\x8F\xA3");
  // Separators and the submenu count as one item each, and the three children do not count.
  EXPECT_EQ(::GetMenuItemCount(menu), 11);
  EXPECT_EQ(menu_text(menu, 10), "\xE5\xAE\x8C\xE5\x85\xA8\xE9\x80\x80\xE5\x87\xBA Brinkmoor");
  EXPECT_EQ((*tray)->command_id(::GetMenuItemID(menu, 10)), "quit");
  // Position 6 holds the submenu, and position 2 inside it is the third child.
  HMENU surface = ::GetSubMenu(menu, 6);
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ((*tray)->command_id(::GetMenuItemID(surface, 2)), "ask-default");

  // A left-button release reports the click; the menu stays closed.
  ::PostMessageW((*tray)->window(), kTrayCallbackMessage, 0, MAKELPARAM(WM_LBUTTONUP, kTrayIconId));
  ASSERT_TRUE(pump_until([&] { return !events.empty(); }));
  EXPECT_EQ(events, std::vector{TrayIconEvent::LeftButtonUp});
  EXPECT_TRUE(opened.empty());

  // A right click opens the menu.
  ::PostMessageW((*tray)->window(), kTrayCallbackMessage, 0, MAKELPARAM(WM_CONTEXTMENU, kTrayIconId));
  ASSERT_TRUE(pump_until([&] { return !opened.empty(); }));
  EXPECT_EQ(opened[0], "\xE6\x89\x93\xE5\xBC\x80 Brinkmoor \xE7\xAA\x97\xE5\x8F\xA3");
  // The right click is reported as an event besides opening the menu.
  EXPECT_EQ(events.back(), TrayIconEvent::RightClick);
}

TEST(TrayIcon, EnglishLabelsAndABalloonClickCarriesItsData) {
  std::vector<NotificationClick> clicks;
  TrayHandlers handlers;
  handlers.on_balloon_click = [&](const NotificationClick& c) { clicks.push_back(c); };
  auto tray = TrayIcon::create("en-US", handlers);
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ(menu_text((*tray)->menu(), 0), "Open Brinkmoor Window");
  // Win32 menus take a single ampersand as the mark of an access key, so a visible one has to be
  // doubled.
  EXPECT_EQ(menu_text((*tray)->menu(), 5), "Phone && Remote Access");

  // A click before any balloon reports nothing.
  ::PostMessageW((*tray)->window(), kTrayCallbackMessage, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, kTrayIconId));
  // The condition is never true: this only pumps for 100 ms, giving a wrong click report time to
  // show up.
  pump_until([] { return false; }, 100ms);
  EXPECT_TRUE(clicks.empty());
  ASSERT_TRUE((*tray)->show_balloon({"Done", "The agent finished", std::nullopt, "s-1", std::nullopt}));
  // The later balloon replaces the data of the first, so the click below must carry s-2 and r-2.
  ASSERT_TRUE((*tray)->show_balloon({"Second", "", std::nullopt, "s-2", "r-2"}));
  ::PostMessageW((*tray)->window(), kTrayCallbackMessage, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, kTrayIconId));
  ASSERT_TRUE(pump_until([&] { return !clicks.empty(); }));
  EXPECT_EQ(clicks[0].session_id, "s-2");
  EXPECT_EQ(clicks[0].room_id, "r-2");
}

}  // namespace
}  // namespace brinkmoor::shell
