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

#include "desktop-shell/src/download_registry.h"
#include "desktop-shell/src/sidebar_webview.h"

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

struct WebStatusUpdate {
  enum class Kind { Ready, Reconnecting, Error };
  Kind kind = Kind::Ready;
  std::string value;  // Ready: the login URL; Error: the message
  static WebStatusUpdate ready(std::string url) { return {Kind::Ready, std::move(url)}; }
  static WebStatusUpdate reconnecting() { return {Kind::Reconnecting, {}}; }
  static WebStatusUpdate error(std::string m) { return {Kind::Error, std::move(m)}; }
};

struct PageState {
  std::optional<std::string> active_web_url;
  std::optional<std::string> pending_route;
  MainPage page;
};

// The wake channel of the Web-service watcher: unbounded, never blocks the sender.
class WakeChannel {
 public:
  // False when the receiving end is gone.
  bool send();
  // Waits for a wake; false once the sender asked the channel to close.
  bool receive();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
  bool receiver_gone_ = false;
};

// The shell's handle on the launcher program (its runs land with the launcher bridge).
struct LauncherLink {
  std::filesystem::path launcher;
  std::filesystem::path data_directory;
  bool pass_data_directory = false;
  std::atomic<bool> shutting_down{false};
};

struct VisibilityRecord {
  bool hidden = true;
  uint64_t revision = 0;
  uint64_t generation = 0;
};
enum class WindowTheme { System, Light, Dark };
struct ZoomState {
  uint16_t percent = 100;
  uint64_t revision = 0;
};

struct Shell {
  std::shared_ptr<WakeChannel> web_watch_wake;
  std::string locale;
  std::string boot_id;
  std::shared_ptr<LauncherLink> launcher_link;
  std::mutex zoom_mutex;
  ZoomState zoom_state;
  std::mutex page_mutex;
  PageState page_state;
  std::mutex visibility_mutex;
  VisibilityRecord visibility;
  std::mutex theme_mutex;
  WindowTheme theme = WindowTheme::System;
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
