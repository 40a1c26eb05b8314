#pragma once

// The shell's one piece of shared state, what the main window is meant to show, and the pure
// rules that move it between pages.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "desktop-shell/src/core/launcher.h"
#include "desktop-shell/src/core/readiness.h"
#include "desktop-shell/src/core/serial_tasks.h"
#include "desktop-shell/src/core/window_commands.h"
#include "desktop-shell/src/core/zoom.h"
#include "desktop-shell/src/downloads/download_registry.h"
#include "desktop-shell/src/windows/sidebar_webview.h"

namespace brinkmoor::shell {

struct WebStatus {
  enum class Kind { Starting, Reconnecting, Error };
  Kind kind = Kind::Starting;
  std::string message;  // Error only
  static WebStatus starting() { return {}; }
  static WebStatus reconnecting() { return {Kind::Reconnecting, {}}; }
  static WebStatus error(std::string m) { return {Kind::Error, std::move(m)}; }
  [[nodiscard]] std::string_view text() const;
  friend bool operator==(const WebStatus&, const WebStatus&) = default;
};

struct MainPage {
  enum class Kind { Onboarding, Tray, Loading, WebUi };
  Kind kind = Kind::Loading;
  WebStatus status;  // Loading only
  static MainPage onboarding() { return {Kind::Onboarding, {}}; }
  static MainPage tray() { return {Kind::Tray, {}}; }
  static MainPage loading(WebStatus s = {}) { return {Kind::Loading, std::move(s)}; }
  static MainPage web_ui() { return {Kind::WebUi, {}}; }
  friend bool operator==(const MainPage&, const MainPage&) = default;
};

struct PageState {
  std::optional<std::string> active_web_url;
  std::optional<std::string> pending_route;
  MainPage page;
};

struct Shell {
  WakeChannel::Sender web_watch_wake;
  std::string locale;
  std::string boot_id;
  std::shared_ptr<LauncherLink> launcher_link;
  ZoomCell zoom;
  SerialTasks zoom_commands;  // one zoom command at a time, in the order of the calls
  SavedZoom saved_zoom;
  std::shared_ptr<NotificationCell> notifications = std::make_shared<NotificationCell>();
  std::shared_ptr<SavedNotifications> saved_notifications = std::make_shared<SavedNotifications>();
  std::mutex page_mutex;
  PageState page_state;
  std::shared_ptr<Visibility> visibility = std::make_shared<Visibility>();
  Locked<WindowTheme> theme{{}, WindowTheme::System};
  // Set up at start-up, released at exit (main thread).
  std::shared_ptr<WindowStateStore> window_state;
  std::unique_ptr<ShellReady> ready;
  std::shared_ptr<Downloads> downloads = new_download_registry();
  std::shared_ptr<SidebarBrowsers> sidebar_browsers = new_sidebar_browsers();

  [[nodiscard]] bool shutting_down() const { return launcher_link && launcher_link->shutting_down.load(); }
  [[nodiscard]] uint16_t zoom_percent();
};

// ---- the transitions of the main page, as pure rules over PageState ----

// What an operation asks of the window once the page state has been changed.
struct PagePlan {
  enum class Kind { Nothing, ShowLoading, Navigate };
  Kind kind = Kind::Nothing;
  WebStatus status;  // ShowLoading
  std::string url;   // Navigate
  friend bool operator==(const PagePlan&, const PagePlan&) = default;
};

// apply_web_status: an update while the launch chooser or the tray is meant is dropped.
PagePlan plan_web_status(PageState& state, const WebStatusUpdate& update);
// wake_web_service_watcher: always Loading(starting); the loading page only with reset_page.
PagePlan plan_wake(PageState& state, bool reset_page);
// retry: wakes (with a page reset) only from Loading(error).
bool plan_retry(const PageState& state);

// show_desktop_window's decision under the lock.
struct ShowPlan {
  bool wake = false;
  std::optional<MainPage> restore;      // the page to put back when the window cannot be built
  std::optional<std::string> target;    // where to navigate
  friend bool operator==(const ShowPlan&, const ShowPlan&) = default;
};
// `current_url` is the main web view's URL when the window exists and no route is given.
ShowPlan plan_show_desktop(PageState& state, bool window_exists, const std::optional<std::string>& route,
                           const std::optional<std::string>& current_url);
// show_onboarding_page: the page becomes Onboarding and the pending route goes; returns the
// page to restore when the window must be built.
std::optional<MainPage> plan_show_onboarding(PageState& state, bool window_exists);

// The command guard's origin test; the first failing test gives its message.
std::optional<std::string> check_command_origin(const MainPage& page, const std::optional<std::string>& active_web_url,
                                                const std::string& page_url);

}  // namespace brinkmoor::shell
