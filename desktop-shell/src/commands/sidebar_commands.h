#pragma once

// The sidebar browser's operations on the main window: the five page commands, the tabs' own
// web-view handlers and the events sent back to the page.

#include <expected>
#include <optional>
#include <string>

#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/fw/app.h"
#include "desktop-shell/src/windows/sidebar_webview.h"

namespace brinkmoor::shell {

using SidebarResult = std::expected<void, std::string>;

// Any thread; the view work runs on the main thread, which this waits for.
SidebarResult ensure_sidebar_browser(fw::App& app, Shell& shell, const std::string& tab_id, const SidebarBrowserBounds& bounds,
                                     const std::optional<std::string>& url);
// Main thread.
SidebarResult navigate_sidebar_browser(fw::App& app, Shell& shell, const std::string& tab_id, const std::string& url);
SidebarResult set_sidebar_bounds(fw::App& app, Shell& shell, const std::string& tab_id, const SidebarBrowserBounds& bounds);
SidebarResult apply_sidebar_nav_action(fw::App& app, Shell& shell, const std::string& tab_id, SidebarNavAction action);
SidebarResult close_sidebar_browser(fw::App& app, Shell& shell, const std::string& tab_id);

// Evaluates the event's dispatch script in the main window, on the main thread; dropped when
// the window is missing or the evaluation fails.
void emit_sidebar_browser_event(fw::App& app, const SidebarBrowserEvent& event);

// Handles the five sidebar commands; false for other names.
bool invoke_sidebar_command(fw::App& app, Shell& shell, fw::Invocation& call);

}  // namespace brinkmoor::shell
