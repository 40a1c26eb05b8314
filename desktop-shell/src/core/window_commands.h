#pragma once

// Bodies of the main window's commands, the shell's record of whether the main window is
// hidden with the push of it into the page, the window theme, the records commands return to
// the pages, and the helpers that save zoom and notification settings when they changed. The
// window itself is reached through MainWindowControl, which the web-view layer implements.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-shell/src/core/notifications.h"
#include "desktop-shell/src/core/window_state.h"
#include "desktop-shell/src/core/zoom.h"
#include "platform/path_utils.h"

namespace brinkmoor::shell {

enum class WindowTheme { Light, Dark, System };
std::expected<WindowTheme, std::string> parse_window_theme(std::string_view text);

// A window as the window commands use it; every failure is the framework's message.
class MainWindowControl {
 public:
  virtual ~MainWindowControl() = default;
  virtual std::expected<void, std::string> close() = 0;
  virtual std::expected<void, std::string> minimize() = 0;
  virtual std::expected<void, std::string> start_dragging() = 0;
  virtual std::expected<bool, std::string> is_maximized() = 0;
  virtual std::expected<void, std::string> maximize() = 0;
  virtual std::expected<void, std::string> unmaximize() = 0;
  virtual std::expected<bool, std::string> is_fullscreen() = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;
  virtual std::expected<bool, std::string> is_minimized() = 0;
  // None follows the system theme.
  virtual std::expected<void, std::string> set_theme(std::optional<WindowTheme> theme) = 0;
};

// A value behind its own lock.
template <typename T>
struct Locked {
  mutable std::mutex mutex;
  T value{};
};

uint64_t saturating_increment(uint64_t value);

struct VisibilityRecord {
  bool hidden = true;
  uint64_t revision = 0;
  uint64_t generation = 0;
};

// How the visibility operations reach the main window and the main thread.
struct VisibilityHooks {
  // The window "main", or null when there is none.
  std::function<MainWindowControl*()> main_window;
  // Runs a task on the main thread; false when it cannot be delivered.
  std::function<bool(std::function<void()>)> post_to_main;
  // Evaluates a script in the web view "main" (nothing when there is none).
  std::function<void(const std::string&)> eval_in_main;
  std::function<bool()> shutting_down;
  BlockingSpawner spawn = detached_thread_spawner();
  std::chrono::milliseconds first_recheck{150};
  std::chrono::milliseconds second_recheck{450};
};

using Visibility = Locked<VisibilityRecord>;

// hidden := not visible, or minimized (failed questions count as visible, not minimized).
bool window_hidden(MainWindowControl& window);
std::string window_hidden_script(bool hidden, uint64_t revision);

void push_window_hidden(const VisibilityHooks& hooks, uint64_t revision, bool hidden);
void set_shell_hidden(Visibility& visibility, const VisibilityHooks& hooks, bool hidden);
void sync_window_hidden(Visibility& visibility, MainWindowControl& window, const VisibilityHooks& hooks);
void sync_main_window_hidden(Visibility& visibility, const VisibilityHooks& hooks, uint64_t generation);
void refresh_window_visibility(const std::shared_ptr<Visibility>& visibility, const VisibilityHooks& hooks);

// {"hidden":..,"revision":..}
std::string window_visibility_get(Visibility& visibility, MainWindowControl& window);

std::expected<void, std::string> window_close(MainWindowControl& window);
// Runs `refresh` after a successful minimize.
std::expected<void, std::string> window_minimize(MainWindowControl& window, const std::function<void()>& refresh);
std::expected<void, std::string> window_start_dragging(MainWindowControl& window);
std::expected<bool, std::string> window_toggle_maximize(MainWindowControl& window);
// {"maximized":..,"fullscreen":..}
std::string window_chrome_state(MainWindowControl& window);
std::expected<void, std::string> window_set_theme(MainWindowControl& window, bool is_main_view,
                                                  Locked<WindowTheme>& stored, std::string_view theme);

using ZoomCell = Locked<ZoomState>;
using SavedZoom = Locked<std::optional<uint16_t>>;
std::string window_zoom_get(const ZoomCell& zoom);
// The zoom commands' change: applies percent / 100 through `apply` when it differs, stores it and
// raises the revision; the caller holds the zoom command lock and starts the background save.
std::expected<std::string, std::string> change_zoom(ZoomCell& zoom, uint16_t percent,
                                                    const std::function<std::expected<void, std::string>(double)>& apply);
void save_shell_zoom(const ZoomCell& zoom, SavedZoom& saved, const Path& data_directory);

struct NotificationPair {
  bool enabled = false;
  NotificationMode mode = NotificationMode::Banner;
  friend bool operator==(const NotificationPair&, const NotificationPair&) = default;
};
using NotificationCell = Locked<NotificationSettings>;
using SavedNotifications = Locked<std::optional<NotificationPair>>;
void save_shell_notification_state(const NotificationCell& notifications, SavedNotifications& saved,
                                   const Path& data_directory);
void spawn_notification_state_save(const std::shared_ptr<NotificationCell>& notifications,
                                   const std::shared_ptr<SavedNotifications>& saved, const Path& data_directory,
                                   const BlockingSpawner& spawn = detached_thread_spawner());

// The loading page's status.
enum class WebStatusKind { Starting, Reconnecting, Error };
std::string_view web_status_text(WebStatusKind kind);

struct WebLinks {
  std::string web_url;
  std::string web_login_url;
};
// From a login URL: the base address (no query, no fragment, no trailing "/") and the URL itself.
WebLinks web_links_for(std::string_view login_url);
std::string serialize_web_links(const WebLinks& links);

struct ShellStatePayload {
  bool vexal_desktop_installed = false;
  std::string locale;
  std::string version;
  std::string platform = "windows";
  WebStatusKind status = WebStatusKind::Starting;
  std::optional<std::string> message;
  std::optional<WebLinks> web;  // present while the Web service is ready
};
std::string serialize_shell_state(const ShellStatePayload& payload);

}  // namespace brinkmoor::shell
