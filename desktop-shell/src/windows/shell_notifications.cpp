/*
 * Turns prepared contents into framework notifications, shows them as tray balloons and brings a
 * click back to the main page. The session and room ids travel in the notification's extra data as
 * JSON text and are read back from there when a click arrives. BalloonNotifier remembers the last
 * notification shown, because a balloon click does not say which one it belongs to. Its mutex
 * guards the tray pointer, that notification and the listeners.
 */
#include "desktop-shell/src/windows/shell_notifications.h"

#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/core/tray.h"
#include "platform/output.h"

namespace brinkmoor::shell {

fw::Notification notification_for(const NotificationContent& content) {
  fw::Notification notification{content.title, content.body, content.tag, {}};
  const json::Value extra = notification_extra_data(content);
  for (const auto& [key, value] : extra.items()) notification.extra.emplace_back(key, json::dump_compact(value));
  return notification;
}

std::expected<void, std::string> show_desktop_notification(fw::App& app, const NotificationContent& content) {
  return app.notifier().show(notification_for(content));
}

NotificationClick notification_click_of(const fw::Notification& notification) {
  if (notification.extra.empty()) return notification_click_from_extra(nullptr);
  json::Value extra = json::Value::object();
  for (const auto& [key, text] : notification.extra) {
    // An entry whose text is not valid JSON is left out, and the others still count.
    auto value = json::parse_strict(text);
    if (value) extra[key] = std::move(*value);
  }
  return notification_click_from_extra(&extra);
}

void register_notification_click_handler(fw::App& app) {
  fw::App* a = &app;
  auto added = app.notifier().on_click([a](const fw::Notification& clicked) { handle_notification_click(*a, notification_click_of(clicked)); });
  if (!added) write_stderr("Brinkmoor: could not register desktop notification click handler: " + added.error() + "\n");
}

void handle_notification_click(fw::App& app, const NotificationClick& click) {
  const NotificationClick clipped = clip_notification_click(click);
  fw::App* a = &app;
  (void)app.run_on_main_thread([a, clipped] {
    focus_desktop_window(*a, true);
    // Focusing may leave no main window, so its presence is checked before the script is run.
    if (!a->get_window(kMainLabel)) return;
    if (auto view = a->get_webview(kMainLabel)) (void)view->eval(notification_click_script(clipped));
  });
}

void BalloonNotifier::attach(TrayIcon* tray) {
  std::lock_guard lock(mutex_);
  tray_ = tray;
}

fw::Result<void> BalloonNotifier::show(const fw::Notification& notification) {
  const NotificationClick click = notification_click_of(notification);
  NotificationContent content{notification.title, notification.body, notification.tag, click.session_id, click.room_id};
  // The lock is held while the balloon is shown, so attach(nullptr) waits until the tray icon is
  // no longer in use here.
  std::lock_guard lock(mutex_);
  if (!tray_) return std::unexpected(std::string("desktop notifications are not available"));
  if (auto shown = tray_->show_balloon(content); !shown) return shown;
  // Stored only after success; a failed balloon leaves the earlier notification as the one a click
  // refers to.
  last_ = notification;
  return {};
}

fw::Result<void> BalloonNotifier::on_click(std::function<void(const fw::Notification&)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
  return {};
}

void BalloonNotifier::balloon_clicked() {
  std::optional<fw::Notification> clicked;
  std::vector<std::function<void(const fw::Notification&)>> listeners;
  {
    // Copies are taken so that the listeners run without the lock. A listener that called show or
    // on_click would otherwise block on the mutex its own thread holds.
    std::lock_guard lock(mutex_);
    clicked = last_;
    listeners = listeners_;
  }
  if (!clicked) return;
  for (const auto& listener : listeners) listener(*clicked);
}

}  // namespace brinkmoor::shell
