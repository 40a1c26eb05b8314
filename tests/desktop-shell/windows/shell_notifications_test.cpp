/*
 * Follows a notification click from the data the notification carried to the script run in the
 * page. The first test checks the conversion without a window: extra data becomes a click, and the
 * click becomes a script call with a JSON argument. The second runs a whole shell with its real
 * tray window, shows two notifications and posts the message of a balloon click. Since the shell
 * works on another thread, that test polls with a deadline instead of expecting results at once.
 */
#include "desktop-shell/src/windows/shell_notifications.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/core/tray.h"
#include "tests/desktop-shell/owner_shell.h"

namespace brinkmoor::shell {
namespace {

using namespace testing;

TEST(NotificationClickData, ComesFromTheExtraDataAsTheNotificationCarriedIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string script_argument;
  };
  // Each extra value is itself JSON text, and only a string that is not blank survives: "s-1" with
  // its quotes counts, but 5 or a bare s-1 is dropped. The literal holding the line separator is
  // split in two because the hex escape \xA8 would otherwise take the following b as another
  // digit.
  const Case cases[] = {
      {"no extra data", {}, "{}"},
      {"both values", {{"sessionId", "\"s-1\""}, {"roomId", "\"r-1\""}}, R"({"sessionId":"s-1","roomId":"r-1"})"},
      {"a number is no session", {{"sessionId", "5"}, {"roomId", "\"r\""}}, R"({"roomId":"r"})"},
      {"spaces only are absent", {{"sessionId", "\"   \""}}, "{}"},
      {"a line separator stays, escaped", {{"sessionId", "\"a\xE2\x80\xA8" "b\""}}, R"({"sessionId":"a\u2028b"})"},
      {"text that is no JSON", {{"sessionId", "s-1"}}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fw::Notification clicked{"t", "b", std::nullopt, c.extra};
    EXPECT_EQ(notification_click_script(notification_click_of(clicked)),
              "window.__brinkmoorDispatchNotificationClick?.(" + c.script_argument + ");");
  }
  // What a shown notification carries comes back from its click.
  const NotificationContent content{"Done", "", "group", "s-2", std::nullopt};
  const fw::Notification shown = notification_for(content);
  EXPECT_EQ(shown.tag, std::optional<std::string>("group"));
  EXPECT_EQ(notification_click_of(shown).session_id, std::optional<std::string>("s-2"));
  EXPECT_EQ(notification_click_of(shown).room_id, std::nullopt);
}

// Finds this process's tray window. Passing the previous match back in continues the search after
// it, and the process id rules out a window of the same class owned by another running shell. Null
// means it does not exist yet, so the caller polls.
HWND shell_tray_window() {
  for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, L"BrinkmoorShellTray", nullptr)) != nullptr;) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    if (pid == ::GetCurrentProcessId()) return w;
  }
  return nullptr;
}

// The shell's own notifier: tray balloons, and a balloon click is a click on the last one.
TEST(NotificationClick, ABalloonClickBringsTheWindowForwardAndReachesThePage) {
  // Declared before the shell that uses it, so it is destroyed after it.
  LauncherStandin standin;
  standin.scenario(R"({"web --background": {"hold_ms": 60000}})");
  OwnerShell owner(standin, {});
  ASSERT_TRUE(owner.ready());
  owner.on_main([&] { focus_desktop_window(owner.app(), false); });
  HWND tray = nullptr;
  ASSERT_EQ(poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(10),
                       [&] { return (tray = shell_tray_window()) != nullptr; }),
            PollOutcome::Done);
  EXPECT_EQ(owner.app().notifier().permission_state(), fw::Result<std::string>("granted"));
  ASSERT_TRUE(show_desktop_notification(owner.app(), {"First", "body", std::nullopt, "s-1", "r-1"}));
  ASSERT_TRUE(show_desktop_notification(owner.app(), {"Second", "", std::nullopt, "s-2", std::nullopt}));

  ::PostMessageW(tray, kTrayCallbackMessage, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, kTrayIconId));
  // The posted message carries the event in the low word and the icon id in the high word, with
  // nothing to say which balloon was clicked. The second notification's session is therefore
  // expected, and the first one's room must not appear.
  const std::string dispatched = R"(eval main window.__brinkmoorDispatchNotificationClick?.({"sessionId":"s-2"});)";
  ASSERT_EQ(poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(10),
                       [&] { return std::ranges::count(owner.fake().calls(), dispatched) == 1; }),
            PollOutcome::Done);
  // The click showed the hidden window.
  const auto view = owner.fake().view(kMainLabel);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->visible);
}

}  // namespace
}  // namespace brinkmoor::shell
