#pragma once

// The command bridge of the main window: the 37 command names, argument decoding and dispatch.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

inline constexpr std::array<std::string_view, 37> kShellCommands = {
    "get_state", "choose_surface", "ensure_web_access", "open_web_browser", "open_console", "retry",
    "vexal_desktop_installed", "open_vexal_desktop", "window_close", "window_minimize", "window_toggle_maximize",
    "window_start_dragging", "window_chrome_state", "window_visibility_get", "window_set_theme",
    "shortcut_recording_set", "show_page_menu", "window_zoom_get", "window_zoom_set", "window_zoom_step",
    "startup_diagnostic_report", "list_system_fonts", "notification_get_state", "notification_request_permission",
    "notification_set_enabled", "notification_set_mode", "notification_set_badge_count", "notification_send",
    "notification_open_settings", "download_start", "download_cancel", "download_reveal", "sidebar_browser_ensure",
    "sidebar_browser_navigate", "sidebar_browser_nav_action", "sidebar_browser_set_bounds", "sidebar_browser_close"};

bool is_shell_command(std::string_view name);

// Argument decoding: each gives the value or "invalid args `{}` for command `{}`: {}".
std::expected<std::string, std::string> arg_string(const fw::Invocation& call, std::string_view key);
std::expected<std::optional<std::string>, std::string> arg_optional_string(const fw::Invocation& call, std::string_view key);
std::expected<bool, std::string> arg_bool(const fw::Invocation& call, std::string_view key);
std::expected<double, std::string> arg_number(const fw::Invocation& call, std::string_view key);
std::expected<int8_t, std::string> arg_i8(const fw::Invocation& call, std::string_view key);
std::expected<uint16_t, std::string> arg_u16(const fw::Invocation& call, std::string_view key);
std::expected<uint64_t, std::string> arg_u64(const fw::Invocation& call, std::string_view key);
// The JSON value of a record argument, present or the missing-key message.
std::expected<fw::Json, std::string> arg_value(const fw::Invocation& call, std::string_view key);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);
// A record or enumeration argument read by `parse`, whose error is the reader's description.
template <typename Parse>
auto arg_record(const fw::Invocation& call, std::string_view key, Parse parse) -> decltype(parse(std::declval<const fw::Json&>())) {
  auto value = arg_value(call, key);
  if (!value) return std::unexpected(value.error());
  auto parsed = parse(*value);
  if (!parsed) return std::unexpected(invalid_args(key, call.name, parsed.error()));
  return parsed;
}

// The main window's command handler; false for names outside the table.
bool invoke_shell_command(fw::App& app, fw::Invocation& call);

}  // namespace brinkmoor::shell
