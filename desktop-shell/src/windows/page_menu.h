#pragma once

// The main window's context menu, PageMenu: one item, "Reload", popped up at a point of the
// page through the framework's native menus.

#include <string>
#include <string_view>

#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

inline constexpr std::string_view kReloadPageId = "reload-page";

struct PageMenu {
  fw::Menu menu;
};

// Called for every main window the shell builds; the first menu stays for later windows.
fw::Result<void> build_reload_menu_item(fw::App& app, const fw::Window& window);
// Pops the menu up in the window at the page point (x, y) in CSS pixels, scaled by the zoom.
fw::Result<void> show_page_menu_at(fw::App& app, Shell& shell, const std::string& window_label, double x, double y);
// A chosen item: "reload-page" reloads the window's web view; other ids do nothing.
void report_reload_failure(fw::App& app, const std::string& window_label, std::string_view item_id);

// The synchronous command show_page_menu; false for other names.
bool invoke_page_menu_command(fw::App& app, Shell& shell, fw::Invocation& call);

}  // namespace brinkmoor::shell
