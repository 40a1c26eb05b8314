/*
 * Turns a notification into a tray balloon and waits for the outcome. show posts a task to the
 * icon's thread, the one place where icon_ may be touched, and takes the result back through a
 * promise. Until bind has supplied the post function, show fails at once.
 */
#include "desktop-shell/src/balloon_notifier.h"

#include <chrono>
#include <future>
#include <memory>

namespace brinkmoor::shell {

NotificationContent balloon_content(const fw::Notification& n) {
  NotificationContent content{n.title, n.body, n.tag, std::nullopt, std::nullopt};
  for (const auto& [key, value] : n.extra) {
    if (key == "sessionId") content.session_id = value;
    if (key == "roomId") content.room_id = value;
  }
  return content;
}

void BalloonNotifier::bind(Post post) { post_ = std::move(post); }

void BalloonNotifier::attach(TrayIcon* icon) { icon_ = icon; }

fw::Result<void> BalloonNotifier::show(const fw::Notification& notification) {
  // Shared with the task, which may run after the wait has given up; a task dropped unrun ends in
  // the timeout, since this copy keeps the promise alive.
  auto shown = std::make_shared<std::promise<fw::Result<void>>>();
  auto answer = shown->get_future();
  const NotificationContent content = balloon_content(notification);
  if (!post_ || !post_([this, shown, content] {
        if (!icon_) return shown->set_value(std::unexpected(std::string("the tray icon is not available")));
        shown->set_value(icon_->show_balloon(content));
      }))
    return std::unexpected(std::string("desktop notifications are not available"));
  // The icon's thread may end before it runs the task.
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return std::unexpected(std::string("the desktop notification was not shown"));
  return answer.get();
}

}  // namespace brinkmoor::shell
