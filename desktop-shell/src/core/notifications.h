#pragma once

// Desktop notifications: the user's settings and their file, the banner rate limit, the
// preparation of a notification's texts, the application identity Windows shows them under,
// and the script that hands a click to the main page.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::shell {

inline constexpr wchar_t kNotificationsName[] = L"desktop-shell-notifications-v1.json";
inline constexpr wchar_t kAppUserModelId[] = L"com.brinkmoor.shell";
inline constexpr wchar_t kAppUserModelIdKey[] = L"Software\\Classes\\AppUserModelId\\com.brinkmoor.shell";

enum class NotificationMode { Badge, Both, Banner };
enum class NotificationPermission { Granted, Denied, Prompt, Unsupported };

// "badge" and "both" name those modes; every other text is banner.
NotificationMode parse_notification_mode(std::string_view text);
std::string_view notification_mode_text(NotificationMode mode);
// The JSON texts the commands answer with.
std::string notification_mode_name(NotificationMode mode);
std::string notification_permission_name(NotificationPermission permission);

struct NotificationSettings {
  std::deque<std::chrono::steady_clock::time_point> recent_banners;
  bool enabled = false;
  NotificationMode mode = NotificationMode::Banner;
};

// Never fails: a missing or damaged file gives notifications off in banner mode.
NotificationSettings load_notification_record(const Path& data_directory);
PlatformResult<void> save_notification_record(const Path& data_directory, bool enabled, NotificationMode mode);
// At most 10 banners within any 5 seconds; records `now` when it says yes.
bool allow_banner(NotificationSettings& settings, std::chrono::steady_clock::time_point now);

struct NotificationState {
  bool enabled = false;
  NotificationPermission permission = NotificationPermission::Unsupported;
  NotificationMode mode = NotificationMode::Banner;
  bool badge_supported = false;
};
std::string serialize_notification_state(const NotificationState& state);

std::string clip_text(std::string_view text, size_t limit);

struct NotificationSendPayload {
  std::string title;
  std::string body;
  std::optional<std::string> tag;
  std::optional<std::string> sessionId;
  std::optional<std::string> roomId;
  std::optional<std::string> kind;
  static constexpr auto json_fields() {
    return std::tuple{json::field("title", &NotificationSendPayload::title, json::kDefaulted),
                      json::field("body", &NotificationSendPayload::body, json::kDefaulted),
                      json::field("tag", &NotificationSendPayload::tag),
                      json::field("sessionId", &NotificationSendPayload::sessionId),
                      json::field("roomId", &NotificationSendPayload::roomId),
                      json::field("kind", &NotificationSendPayload::kind)};
  }
};

struct NotificationContent {
  std::string title;
  std::string body;
  std::optional<std::string> tag;
  std::optional<std::string> session_id;
  std::optional<std::string> room_id;
  friend bool operator==(const NotificationContent&, const NotificationContent&) = default;
};

// None when there is nothing to show.
std::optional<NotificationContent> sanitize_notification_payload(const NotificationSendPayload& payload);
// The notification's extra data: "sessionId" and "roomId" as JSON strings when present.
json::Value notification_extra_data(const NotificationContent& content);

struct NotificationClick {
  std::optional<std::string> session_id;
  std::optional<std::string> room_id;
};
// The click listener's reading of a notification's extra data, each value clipped to 512
// characters (empty counts as absent).
NotificationClick notification_click_from_extra(const json::Value* extra);
// Each value clipped to 512 characters; empty counts as absent.
NotificationClick clip_notification_click(const NotificationClick& click);
std::string notification_click_script(const NotificationClick& click);

// Registers the application identity under HKCU (DisplayName, IconUri beside `executable`) and
// sets it for this process. Reports nothing.
void register_app_user_model_id();
void register_app_user_model_id(const Path& executable);

}  // namespace brinkmoor::shell
