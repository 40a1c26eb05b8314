#pragma once

// The page commands that work through the launcher and the Web readiness record: get_state,
// choose_surface, ensure_web_access, open_web_browser, open_console, vexal_desktop_installed
// and open_vexal_desktop.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/core/launcher.h"
#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

// The `surface` argument: "native-shell" or "vexal-desktop", else the reader's message.
std::expected<Surface, std::string> parse_surface(const fw::Json& value);

// choose_surface's launcher work. Vexal Desktop is stored as the default before its launch; a
// launch that fails leaves the stored choice in place.
LauncherResult store_surface_choice(LauncherLink& link, Surface surface, bool remember);

// Runs the seven commands as asynchronous tasks; false for other names.
bool invoke_page_command(fw::App& app, Shell& shell, fw::Invocation& call);

}  // namespace brinkmoor::shell
