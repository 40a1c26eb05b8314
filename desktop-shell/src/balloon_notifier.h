#pragma once

// The shell's notification facility: toasts shown as balloons of its own tray icon. Balloons
// need no permission, so it reports "granted"; a click reaches the page through the tray icon's
// own balloon handler.

#include <functional>
#include <string>

#include "desktop-shell/src/core/tray.h"
#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

class BalloonNotifier final : public fw::Notifier {
 public:
  // Runs a task on the thread of the tray icon; false when it cannot be delivered.
  using Post = std::function<bool(std::function<void()>)>;

  void bind(Post post);
  // The icon the balloons come from, on its thread; null when it is gone.
  void attach(TrayIcon* icon);

  fw::Result<void> show(const fw::Notification& notification) override;
  fw::Result<std::string> permission_state() override { return std::string("granted"); }
  fw::Result<std::string> request_permission() override { return std::string("granted"); }
  void on_click(std::function<void(const fw::Notification&)>) override {}

 private:
  Post post_;
  TrayIcon* icon_ = nullptr;  // read and written on the icon's thread only
};

NotificationContent balloon_content(const fw::Notification& notification);

}  // namespace brinkmoor::shell
