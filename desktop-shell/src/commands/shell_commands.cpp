/*
 * Routes a command call from a page to the code that answers it. invoke_shell_command requires the
 * Shell state and a name from the table, then offers the call to each command group in turn until
 * one returns true, and handles retry, shortcut_recording_set and the plain window commands
 * itself. True means the call was taken over, even when its answer is a rejection; false means no
 * handler here claimed it.
 */
#include "desktop-shell/src/commands/shell_commands.h"

#include <algorithm>
#include <cmath>

#include "desktop-shell/src/app/shell_services.h"
#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/commands/diagnostic_commands.h"
#include "desktop-shell/src/commands/download_commands.h"
#include "desktop-shell/src/commands/notification_commands.h"
#include "desktop-shell/src/commands/page_commands.h"
#include "desktop-shell/src/commands/sidebar_commands.h"
#include "desktop-shell/src/commands/zoom_commands.h"
#include "desktop-shell/src/core/window_commands.h"
#include "desktop-shell/src/fw/command_tasks.h"
#include "desktop-shell/src/windows/page_menu.h"

namespace brinkmoor::shell {

bool is_shell_command(std::string_view name) {
  return std::find(kShellCommands.begin(), kShellCommands.end(), name) != kShellCommands.end();
}

namespace {

// Each branch answers and then yields true through the comma operator, so a rejected call still
// counts as handled and is not offered elsewhere.
bool invoke_window_command(fw::App& app, Shell& shell, fw::Invocation& call) {
  const std::string& name = call.name;
  // Reads only the shared zoom state, so it is answered before the lookup below can reject a call
  // whose window is gone.
  if (name == "window_zoom_get") return reply_json_text(call, window_zoom_get(shell.zoom)), true;
  auto window = app.get_window(call.window_label);
  if (!window) return call.reply.reject("no window " + call.window_label), true;
  FwMainWindow control(*window);
  if (name == "window_close") return reply_null(call, window_close(control)), true;
  if (name == "window_minimize") {
    // Only the main window's minimizing refreshes the shared visibility state; for another window
    // the callback does nothing.
    const bool is_main = call.window_label == kMainLabel;
    auto visibility = shell.visibility;
    auto hooks = visibility_hooks(app);
    return reply_null(call, window_minimize(control, [&] {
             if (is_main) refresh_window_visibility(visibility, hooks);
           })),
           true;
  }
  if (name == "window_start_dragging") return reply_null(call, window_start_dragging(control)), true;
  if (name == "window_toggle_maximize") return reply_value(call, window_toggle_maximize(control)), true;
  if (name == "window_chrome_state") return reply_json_text(call, window_chrome_state(control)), true;
  if (name == "window_visibility_get") return reply_json_text(call, window_visibility_get(*shell.visibility, control)), true;
  if (name == "window_set_theme") {
    auto theme = arg_string(call, "theme");
    if (!theme) return call.reply.reject(theme.error()), true;
    return reply_null(call, window_set_theme(control, call.view_label == kMainLabel, shell.theme, *theme)), true;
  }
  return false;
}

}  // namespace

bool invoke_shell_command(fw::App& app, fw::Invocation& call) {
  Shell* shell = app.state<Shell>();
  if (!shell || !is_shell_command(call.name)) return false;
  // A group may move the call into a task before it returns true, so the call must not be read
  // again once one of them has accepted it.
  if (invoke_download_command(app, *shell, call) || invoke_sidebar_command(app, *shell, call) ||
      invoke_page_command(app, *shell, call) ||
      invoke_zoom_command(app, *shell, call) || invoke_diagnostic_command(app, *shell, call) ||
      invoke_notification_command(app, *shell, call) || invoke_page_menu_command(app, *shell, call))
    return true;
  if (call.name == "retry") {
    retry(app, *shell);
    call.reply.resolve(nullptr);
    return true;
  }
  if (call.name == "shortcut_recording_set") {
    auto active = arg_bool(call, "active");
    if (!active) return call.reply.reject(active.error()), true;
    if (auto refused = ensure_main_window_command(call, *shell)) return call.reply.reject(*refused), true;
    call.reply.resolve(nullptr);
    return true;
  }
  // window_zoom_set and window_zoom_step share this prefix but were already taken by
  // invoke_zoom_command above.
  if (call.name.starts_with("window_")) return invoke_window_command(app, *shell, call);
  return false;
}

}  // namespace brinkmoor::shell
