#pragma once

// What the tray icon's menu items and clicks do: the shell's own surfaces at once, launcher work
// in the background with its failures in message dialogs, the update question and the quit.

#include <string>
#include <string_view>

#include "desktop-shell/src/core/tray.h"
#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

// On the main thread; both return at once.
void handle_tray_menu_event(fw::App& app, std::string_view item_id);
void handle_tray_icon_click(fw::App& app, TrayIconEvent event);

void tray_open_vexal_desktop(fw::App& app);
void tray_open_web(fw::App& app);
void tray_set_default_native(fw::App& app);
void tray_set_default_vexal_desktop(fw::App& app);
void tray_set_default_ask(fw::App& app);
void tray_open_console(fw::App& app);
void tray_check_updates(fw::App& app);
void on_update_confirmed(fw::App& app, bool ok);
// Runs once per process: the ready record goes, then `stop`; the app exits with 0, or with 1
// once the dialog of a failed stop is closed.
void tray_quit(fw::App& app);

// The update question in the language of the UI locale.
std::string update_question(std::string_view locale);

}  // namespace brinkmoor::shell
