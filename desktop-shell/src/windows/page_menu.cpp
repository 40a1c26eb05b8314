/*
 * Builds the page's one-item context menu, shows it when the page asks and carries out the choice.
 * The menu is kept as app state, so build_reload_menu_item must run before the command can
 * succeed. The command passes its point to show_page_menu_at, whose callback ends in
 * report_reload_failure.
 */
#include "desktop-shell/src/windows/page_menu.h"

#include "desktop-shell/src/fw/command_args.h"
#include "desktop-shell/src/fw/command_tasks.h"
#include "platform/output.h"

namespace brinkmoor::shell {

fw::Result<void> build_reload_menu_item(fw::App& app, const fw::Window&) {
  auto menu = std::make_shared<PageMenu>();
  menu->menu.items.push_back(fw::MenuItem{std::string(kReloadPageId), "Reload"});
  (void)app.manage<PageMenu>(std::move(menu));
  return {};
}

fw::Result<void> show_page_menu_at(fw::App& app, Shell& shell, const std::string& window_label, double x, double y) {
  const PageMenu* menu = app.state<PageMenu>();
  if (!menu) return std::unexpected(std::string("the page menu has not been built"));
  // Page points grow with the zoom: at 150 percent, x = 100 becomes 150.
  const double factor = shell.zoom_percent() / 100.0;
  fw::App* a = &app;
  return app.surfaces().popup_menu(window_label, menu->menu, x * factor, y * factor,
                                   [a, window_label](const std::string& id) { report_reload_failure(*a, window_label, id); });
}

void report_reload_failure(fw::App& app, const std::string& window_label, std::string_view item_id) {
  if (item_id != kReloadPageId) return;
  auto view = app.get_webview(window_label);
  // A missing web view is turned into an error result, so both failures share the one message
  // below.
  auto reloaded = view ? view->reload() : fw::Result<void>(std::unexpected(std::string("webview not found")));
  if (!reloaded) (void)write_stderr("Brinkmoor: could not reload the desktop page: " + reloaded.error() + "\n");
}

bool invoke_page_menu_command(fw::App& app, Shell& shell, fw::Invocation& call) {
  if (call.name != "show_page_menu") return false;
  auto x = arg_number(call, "x");
  // A bad argument still returns true, because the command was recognised and has been answered.
  if (!x) return call.reply.reject(x.error()), true;
  auto y = arg_number(call, "y");
  if (!y) return call.reply.reject(y.error()), true;
  reply_null(call, show_page_menu_at(app, shell, call.window_label, *x, *y));
  return true;
}

}  // namespace brinkmoor::shell
