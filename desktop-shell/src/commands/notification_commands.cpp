/*
 * Answers the notification commands from one spawned task per call. The settings live in
 * shell.notifications behind a mutex that is held for short reads and updates and released before
 * any wait on the blocking pool, so a decision that spans such a wait has to be checked again.
 * Changes go through change_settings, which starts a background save when a value really differs.
 * Permission queries, toasts and the system settings page run on the pool.
 */
#include "desktop-shell/src/commands/notification_commands.h"

#include <utility>

#include "desktop-shell/src/app/shell_services.h"
#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/app/system_open.h"
#include "desktop-shell/src/commands/shell_commands.h"
#include "desktop-shell/src/fw/command_tasks.h"
#include "desktop-shell/src/windows/shell_notifications.h"

namespace brinkmoor::shell {

namespace {

// Mode Both passes this test and the next one, Badge fails here and Banner fails there; disabled
// settings fail both.
bool toasts_wanted(const NotificationSettings& s) { return s.enabled && s.mode != NotificationMode::Badge; }
bool badges_wanted(const NotificationSettings& s) { return s.enabled && s.mode != NotificationMode::Banner; }

NotificationPermission check_notification_permission(fw::App& app) {
  // The outer result covers the pool task and the inner one the notifier's answer; a failure of
  // either reads as Unsupported, so callers have no error path for permission.
  auto state = await_blocking(app, [&app] { return app.notifier().permission_state(); });
  if (!state || !*state) return NotificationPermission::Unsupported;
  return notification_permission_of(**state);
}

void save_settings(fw::App& app, Shell& shell) {
  spawn_notification_state_save(shell.notifications, shell.saved_notifications, shell.launcher_link->data_directory,
                                blocking_spawner(app));
}

// Stores a setting under the lock; saves in the background when it changed.
template <typename F>
void change_settings(fw::App& app, Shell& shell, F change) {
  bool changed = false;
  {
    std::lock_guard lock(shell.notifications->mutex);
    // The callback runs with the mutex held and returns whether the value differs from before.
    changed = change(shell.notifications->value);
  }
  // The lock's scope has ended here, and an unchanged setting causes no write.
  if (changed) save_settings(app, shell);
}

// The boolean tells the page whether the notification counts as delivered: false for a refused
// payload, unwanted toasts or missing permission. An error is kept for a delivery that failed.
std::expected<bool, std::string> notification_send(fw::App& app, Shell& shell, const NotificationSendPayload& payload) {
  auto content = sanitize_notification_payload(payload);
  if (!content) return false;
  const bool test = payload.kind == std::optional<std::string>("test");
  bool test_badge = false;
  {
    std::lock_guard lock(shell.notifications->mutex);
    const NotificationSettings& s = shell.notifications->value;
    // A test in badge mode goes on although no toast will be shown, so that it can still answer
    // true once permission is confirmed.
    test_badge = test && badges_wanted(s);
    if (!toasts_wanted(s) && !test_badge) return false;
  }
  if (check_notification_permission(app) != NotificationPermission::Granted) return false;
  {
    // Locked afresh because the permission query ran without the lock. If toasts are now unwanted
    // or the banner limit is reached, the answer is test_badge: under Both a limited test gives
    // true and an ordinary message false.
    std::lock_guard lock(shell.notifications->mutex);
    NotificationSettings& s = shell.notifications->value;
    // The settings may have changed meanwhile.
    if (!toasts_wanted(s) || !allow_banner(s, std::chrono::steady_clock::now())) return test_badge;
  }
  const fw::Notification toast = notification_for(*content);
  auto shown = await_blocking_result(app, "Notification delivery task failed: ", [&app, toast] { return app.notifier().show(toast); });
  if (!shown) return std::unexpected(shown.error());
  return true;
}

void run_notification_command(fw::App& app, Shell& shell, const fw::Invocation& call) {
  const std::string& name = call.name;
  // Sends the refusal itself, so a caller that gets false must return without replying again.
  const auto guarded = [&]() {
    auto refused = ensure_main_window_command(call, shell);
    if (refused) call.reply.reject(*refused);
    return !refused;
  };
  if (name == "notification_set_enabled") {
    auto enabled = arg_bool(call, "enabled");
    if (!enabled) return call.reply.reject(enabled.error());
    if (!guarded()) return;
    if (*enabled) register_app_user_model_id();
    // std::exchange yields the old value: going from true to false compares true with false and
    // saves, while setting true again compares equal and does not.
    change_settings(app, shell, [&](NotificationSettings& s) { return std::exchange(s.enabled, *enabled) != *enabled; });
    return call.reply.resolve(*enabled);
  }
  if (name == "notification_set_mode") {
    auto mode = arg_record(call, "mode", parse_notification_mode_arg);
    if (!mode) return call.reply.reject(mode.error());
    if (!guarded()) return;
    change_settings(app, shell, [&](NotificationSettings& s) { return std::exchange(s.mode, *mode) != *mode; });
    return call.reply.resolve(std::string(notification_mode_text(*mode)));
  }
  if (name == "notification_set_badge_count") {
    auto count = arg_u64(call, "count");
    if (!count) return call.reply.reject(count.error());
    if (!guarded()) return;
    std::lock_guard lock(shell.notifications->mutex);
    // The reply says whether badges are wanted under the current settings; it does not echo the
    // count.
    return call.reply.resolve(badges_wanted(shell.notifications->value));
  }
  if (name == "notification_send") {
    auto payload = arg_record(call, "payload", parse_notification_payload);
    if (!payload) return call.reply.reject(payload.error());
    if (!guarded()) return;
    return reply_value(call, notification_send(app, shell, *payload));
  }
  // The branches above decode an argument first and call the guard themselves; the commands from
  // here on take none, so one check serves them all.
  if (!guarded()) return;
  if (name == "notification_get_state") {
    NotificationState state;
    state.permission = check_notification_permission(app);
    {
      std::lock_guard lock(shell.notifications->mutex);
      state.enabled = shell.notifications->value.enabled;
      state.mode = shell.notifications->value.mode;
    }
    return reply_json_text(call, serialize_notification_state(state));
  }
  if (name == "notification_request_permission") {
    register_app_user_model_id();
    auto asked = await_blocking_result(app, "Notification permission request failed: ",
                                       [&app] { return app.notifier().request_permission(); });
    if (!asked) return call.reply.reject(asked.error());
    return reply_json_text(call, notification_permission_name(notification_permission_of(*asked)));
  }
  // notification_open_settings
  reply_null(call, await_blocking_result(app, "Notification settings task failed: ", [] {
    return open_in_system("ms-settings:notifications", "Could not open system notification settings: ");
  }));
}

}  // namespace

std::expected<NotificationSendPayload, std::string> parse_notification_payload(const fw::Json& value) {
  static constexpr const char* kFields[] = {"title", "body", "tag", "sessionId", "roomId", "kind"};
  json::Value object = value;
  // The array form is mapped to field names by position: ["Hi", "Text"] becomes title "Hi" and
  // body "Text", and fields past the end stay absent. Seven values are refused before kFields
  // could be overrun.
  if (value.is_array()) {
    if (value.size() > std::size(kFields))
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected at most 6 elements");
    object = json::Value::object();
    for (size_t i = 0; i < value.size(); ++i) object[kFields[i]] = value[i];
  }
  NotificationSendPayload payload;
  // Both forms share this decoder, which also gets to judge values that are neither array nor
  // object.
  if (auto decoded = json::detail::decode(object, payload); !decoded) return std::unexpected(decoded.error());
  return payload;
}

std::expected<NotificationMode, std::string> parse_notification_mode_arg(const fw::Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (auto mode : {NotificationMode::Badge, NotificationMode::Both, NotificationMode::Banner}) {
      if (notification_mode_text(mode) == text) return mode;
    }
    return std::unexpected("unknown variant `" + text + "`, expected one of `badge`, `both`, `banner`");
  }
  return std::unexpected("invalid type: " + value.dump() + ", expected one of `badge`, `both`, `banner`");
}

// Matching is exact and case-sensitive; an unfamiliar answer becomes Unsupported, which
// notification_send treats like a denial.
NotificationPermission notification_permission_of(std::string_view state) {
  if (state == "granted") return NotificationPermission::Granted;
  if (state == "denied") return NotificationPermission::Denied;
  if (state == "default" || state == "prompt") return NotificationPermission::Prompt;
  return NotificationPermission::Unsupported;
}

bool invoke_notification_command(fw::App& app, Shell& shell, fw::Invocation& call) {
  // The whole prefix is claimed here, and run_notification_command ends in the settings-page
  // command for names it does not test, so a new command needs its own branch there.
  if (!call.name.starts_with("notification_")) return false;
  app.spawn([&app, &shell, call = std::move(call)] { run_notification_command(app, shell, call); });
  return true;
}

}  // namespace brinkmoor::shell
