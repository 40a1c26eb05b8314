#pragma once

// Desktop notifications on the framework: showing one through the app's notifier, the click
// listener that hands a click to the main page, and the notifier the shell runs with, which
// shows balloons of the tray icon and reports a balloon click as a click on the last balloon.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/src/core/notifications.h"
#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

class TrayIcon;

// The framework's notification for a prepared content: the extra data carries the sessionId
// and roomId values as JSON strings.
fw::Notification notification_for(const NotificationContent& content);
std::expected<void, std::string> show_desktop_notification(fw::App& app, const NotificationContent& content);

// Adds the shell's click listener to the app's notifier; prints the notifier's refusal.
void register_notification_click_handler(fw::App& app);
// The listener's reading of a clicked notification's extra data.
NotificationClick notification_click_of(const fw::Notification& notification);
// Shows and focuses the main window, then hands the click to its page (main thread).
void handle_notification_click(fw::App& app, const NotificationClick& click);

class BalloonNotifier final : public fw::Notifier {
 public:
  // The tray icon whose balloons show the notifications; null detaches it (before it goes).
  void attach(TrayIcon* tray);
  // The tray's report of a click on its balloon.
  void balloon_clicked();

  fw::Result<void> show(const fw::Notification& notification) override;
  fw::Result<std::string> permission_state() override { return std::string("granted"); }
  fw::Result<std::string> request_permission() override { return std::string("granted"); }
  fw::Result<void> on_click(std::function<void(const fw::Notification&)> listener) override;

 private:
  std::mutex mutex_;
  TrayIcon* tray_ = nullptr;
  std::optional<fw::Notification> last_;
  std::vector<std::function<void(const fw::Notification&)>> listeners_;
};

}  // namespace brinkmoor::shell
