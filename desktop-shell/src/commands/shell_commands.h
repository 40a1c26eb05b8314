#pragma once

// The command bridge of the main window: the 37 command names, argument decoding and dispatch.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "desktop-shell/src/fw/app.h"
#include "desktop-shell/src/fw/command_args.h"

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

// The main window's command handler; false for names outside the table.
bool invoke_shell_command(fw::App& app, fw::Invocation& call);

}  // namespace brinkmoor::shell
