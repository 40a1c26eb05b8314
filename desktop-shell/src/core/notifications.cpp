/*
 * Keeps the notification settings on disk, limits how often banners appear, cleans what a page
 * asks to show and turns a click back into a script for the page. The session and room ids go out
 * in the extra data under the same keys that the click reader looks up, so the two must change
 * together. Ids are clipped to 512 characters on the way out and again on the way back.
 * Registering the application id is separate and gives Windows a display name and, where found, an
 * icon.
 */
#include "desktop-shell/src/core/notifications.h"

#include <windows.h>
#include <shobjidl.h>

#include "desktop-shell/src/core/record_file.h"
#include "desktop-shell/src/core/text_filters.h"
#include "platform/handle.h"
#include "platform/state_files.h"
#include "platform/text.h"

namespace brinkmoor::shell {

namespace {

using namespace std::chrono_literals;

// A value that is blank after trimming becomes none, so callers need not tell an empty id from a
// missing one.
std::optional<std::string> clip_optional(const std::optional<std::string>& value, size_t limit) {
  if (!value) return std::nullopt;
  std::string clipped = clip_text(*value, limit);
  if (clipped.empty()) return std::nullopt;
  return clipped;
}

// The size is in bytes and includes the terminating null, as REG_SZ expects: "Brinkmoor" takes (9
// + 1) * 2 = 20 bytes.
void set_string_value(HKEY key, const wchar_t* name, const std::wstring& value) {
  ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

// Matches exactly, in lower case; other text falls back to Banner.
NotificationMode parse_notification_mode(std::string_view text) {
  if (text == "badge") return NotificationMode::Badge;
  if (text == "both") return NotificationMode::Both;
  return NotificationMode::Banner;
}

std::string_view notification_mode_text(NotificationMode mode) {
  switch (mode) {
    case NotificationMode::Badge:
      return "badge";
    case NotificationMode::Both:
      return "both";
    case NotificationMode::Banner:
      return "banner";
  }
  return "banner";
}

// The quotes are part of the result, since serialize_notification_state puts it into its JSON as
// it is.
std::string notification_mode_name(NotificationMode mode) {
  return "\"" + std::string(notification_mode_text(mode)) + "\"";
}

std::string notification_permission_name(NotificationPermission permission) {
  switch (permission) {
    case NotificationPermission::Granted:
      return "\"granted\"";
    case NotificationPermission::Denied:
      return "\"denied\"";
    case NotificationPermission::Prompt:
      return "\"prompt\"";
    case NotificationPermission::Unsupported:
      return "\"unsupported\"";
  }
  return "\"unsupported\"";
}

// A file that cannot be read or has a wrong shape gives the default settings. A missing mode is
// accepted and keeps its default.
NotificationSettings load_notification_record(const Path& data_directory) {
  NotificationSettings settings;
  auto text = read_bounded_file(data_directory / kNotificationsName, {.max_bytes = 1 << 20});
  if (!text) return settings;
  auto value = json::parse_strict(*text);
  if (!value || !value->is_object()) return settings;
  auto enabled = value->find("enabled");
  auto mode = value->find("mode");
  if (enabled == value->end() || !enabled->is_boolean()) return settings;
  // Both fields are checked before either is stored, so a record with a bad mode does not change
  // enabled.
  if (mode != value->end() && !mode->is_string()) return settings;
  settings.enabled = enabled->get<bool>();
  if (mode != value->end()) settings.mode = parse_notification_mode(mode->get<std::string>());
  return settings;
}

PlatformResult<void> save_notification_record(const Path& data_directory, bool enabled, NotificationMode mode) {
  // Needs no escaping, because just fixed words are inserted.
  const std::string text = std::string("{\"enabled\":") + (enabled ? "true" : "false") + ",\"mode\":\"" +
                           std::string(notification_mode_text(mode)) + "\"}\n";
  auto r = write_record_file(data_directory, kNotificationsName, text);
  if (!r) return std::unexpected(r.error().error);
  return {};
}

// Lets at most ten banners through in five seconds. It records the banner it allows, so call it
// once for each one about to be shown. A refused banner is not recorded and does not lengthen the
// wait: after ten at 0 s, one at 4.9 s is refused and one at 5 s passes.
bool allow_banner(NotificationSettings& settings, std::chrono::steady_clock::time_point now) {
  if (!settings.enabled || settings.mode == NotificationMode::Badge) return false;
  // The times are added in order, so the oldest is in front and the loop can stop at the first one
  // still inside the window.
  while (!settings.recent_banners.empty() && now - settings.recent_banners.front() >= 5s) {
    settings.recent_banners.pop_front();
  }
  if (settings.recent_banners.size() >= 10) return false;
  settings.recent_banners.push_back(now);
  return true;
}

std::string serialize_notification_state(const NotificationState& state) {
  return std::string("{\"enabled\":") + (state.enabled ? "true" : "false") +
         ",\"permission\":" + notification_permission_name(state.permission) +
         ",\"mode\":" + notification_mode_name(state.mode) +
         ",\"badgeSupported\":" + (state.badge_supported ? "true" : "false") + "}";
}

// Trims before counting, so leading blanks do not use up the limit.
std::string clip_text(std::string_view text, size_t limit) {
  return collect_prefix_chars(trim_unicode_whitespace(text), limit);
}

std::optional<NotificationContent> sanitize_notification_payload(const NotificationSendPayload& payload) {
  NotificationContent content{clip_text(payload.title, 200), clip_text(payload.body, 500), std::nullopt, std::nullopt,
                              std::nullopt};
  // Tested after clipping: a title and body of blanks alone make no notification, while either one
  // with text is enough.
  if (content.title.empty() && content.body.empty()) return std::nullopt;
  content.tag = clip_optional(payload.tag, 512);
  content.session_id = clip_optional(payload.sessionId, 512);
  content.room_id = clip_optional(payload.roomId, 512);
  return content;
}

json::Value notification_extra_data(const NotificationContent& content) {
  json::Value extra = json::Value::object();
  if (content.session_id) extra["sessionId"] = *content.session_id;
  if (content.room_id) extra["roomId"] = *content.room_id;
  return extra;
}

// Null, a value that is not an object and a field that is not a string all read as no id, so a
// click always yields a usable result.
NotificationClick notification_click_from_extra(const json::Value* extra) {
  NotificationClick click;
  if (extra == nullptr || !extra->is_object()) return click;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = extra->find(key);
    if (it == extra->end() || !it->is_string()) return std::nullopt;
    return clip_optional(it->get<std::string>(), 512);
  };
  click.session_id = text("sessionId");
  click.room_id = text("roomId");
  return click;
}

NotificationClick clip_notification_click(const NotificationClick& click) {
  return NotificationClick{clip_optional(click.session_id, 512), clip_optional(click.room_id, 512)};
}

std::string notification_click_script(const NotificationClick& click) {
  json::Value v = json::Value::object();
  if (click.session_id) v["sessionId"] = *click.session_id;
  if (click.room_id) v["roomId"] = *click.room_id;
  std::string text = json::dump_compact(v);
  // U+2028 and U+2029 end a line in older script parsers.
  for (const auto& [raw, escaped] : {std::pair{"\xE2\x80\xA8", "\\u2028"}, std::pair{"\xE2\x80\xA9", "\\u2029"}}) {
    // Each separator is 3 bytes in UTF-8 and its escape 6 characters, hence the length replaced
    // and the step past it. Inside a JSON string the escape stands for the same character.
    for (size_t pos = 0; (pos = text.find(raw, pos)) != std::string::npos; pos += 6) text.replace(pos, 3, escaped);
  }
  return "window.__brinkmoorDispatchNotificationClick?.(" + text + ");";
}

void register_app_user_model_id() {
  auto exe = current_executable_path();
  // With an unknown executable path the name and id are still registered, but no icon is looked
  // for.
  register_app_user_model_id(exe ? *exe : Path());
}

void register_app_user_model_id(const Path& executable) {
  UniqueHKey key;
  // Failing to open the key costs just the name and icon; the process still gets its id below.
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, kAppUserModelIdKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, key.put(), nullptr) == ERROR_SUCCESS) {
    set_string_value(key.get(), L"DisplayName", L"Brinkmoor");
    const Path folder = executable.parent_path();
    // An empty folder would make the candidates relative to the current directory.
    if (!executable.empty() && !folder.empty()) {
      for (const Path& candidate : {folder / L"icon.ico", folder / L"brinkmoor.ico", folder / L"icons" / L"icon.ico",
                                    folder / L".." / L"icons" / L"icon.ico"}) {
        // The first existing file wins, so the order of the list is the order of preference.
        if (is_existing_file(candidate)) {
          set_string_value(key.get(), L"IconUri", candidate.native());
          break;
        }
      }
    }
  }
  ::SetCurrentProcessExplicitAppUserModelID(kAppUserModelId);
}

}  // namespace brinkmoor::shell
