#pragma once

// The page commands that work through the launcher and the Web readiness record: get_state,
// choose_surface, ensure_web_access, open_web_browser, open_console, vexal_desktop_installed
// and open_vexal_desktop.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-shell/src/core/launcher.h"
#include "desktop-shell/src/fw/app.h"
#include "desktop-shell/src/shell_state.h"
#include "desktop-shell/src/shell_window.h"

namespace brinkmoor::shell {

inline constexpr std::string_view kVexalDesktopNotInstalled =
    "Vexal Desktop is not installed / \xE6\x9C\xAA\xE5\xAE\x89\xE8\xA3\x85\xE5\xAE\x98\xE6\x96\xB9 Vexal Desktop";
inline constexpr std::string_view kCannotOpenBrowser = "Could not open the system browser: ";

// The `surface` argument: "native-shell" or "vexal-desktop", else the reader's message.
std::expected<Surface, std::string> parse_surface(const fw::Json& value);

// The preference check and launch behind open_vexal_desktop and the tray's item.
LauncherResult open_vexal_desktop_now(LauncherLink& link);
// choose_surface's launcher work. Vexal Desktop is stored as the default before its launch; a
// launch that fails leaves the stored choice in place.
LauncherResult store_surface_choice(LauncherLink& link, Surface surface, bool remember);

// Runs the seven commands as asynchronous tasks; false for other names.
bool invoke_page_command(fw::App& app, Shell& shell, fw::Invocation& call);

}  // namespace brinkmoor::shell
