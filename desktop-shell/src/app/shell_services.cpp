/*
 * Connects the framework's app to the shell's own interfaces: it finds the managed Shell, wraps
 * the main window for placement, supplies the visibility record with callbacks and turns an
 * activation into a window call. The callbacks keep a plain pointer to the app, so the app has to
 * outlive the hooks and the spawner.
 */
#include "desktop-shell/src/app/shell_services.h"

#include <cstdlib>

#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/core/navigation.h"
#include "desktop-shell/src/core/readiness.h"
#include "platform/output.h"

namespace brinkmoor::shell {

Shell& shell_of(fw::App& app) {
  Shell* shell = app.state<Shell>();
  if (!shell) std::abort();
  return *shell;
}

BlockingSpawner blocking_spawner(fw::App& app) {
  fw::App* a = &app;
  return [a](std::function<void()> task) { (void)a->spawn_blocking(std::move(task)); };
}

VisibilityHooks visibility_hooks(fw::App& app) {
  fw::App* a = &app;
  // One control for "main", kept by the hooks; a framework window is only its label.
  auto control = std::make_shared<FwMainWindow>(fw::Window(app, kMainLabel));
  VisibilityHooks hooks;
  // The window is looked up on each call, so the answer turns null once "main" is gone. The
  // pointer stays valid only while a copy of the hooks lives.
  hooks.main_window = [a, control]() -> MainWindowControl* { return a->get_window(kMainLabel) ? control.get() : nullptr; };
  hooks.post_to_main = [a](std::function<void()> task) { return a->run_on_main_thread(std::move(task)).has_value(); };
  hooks.eval_in_main = [a](const std::string& script) {
    if (auto view = a->get_webview(kMainLabel)) (void)view->eval(script);
  };
  hooks.shutting_down = [a] { return shell_of(*a).shutting_down(); };
  hooks.spawn = blocking_spawner(app);
  return hooks;
}

void capture_main_window_state(fw::App& app) {
  Shell& shell = shell_of(app);
  auto window = app.get_window(kMainLabel);
  // Without a window, or once the store has been released at exit, there is nothing to record.
  if (!window || !shell.window_state) return;
  FwPlacementWindow placement(*window);
  capture_window_state(shell.window_state, placement);
}

void apply_activation(fw::App& app, const ActivationAction& action) {
  switch (action.kind) {
    case ActivationAction::Kind::Onboarding: show_onboarding_window(app); break;
    case ActivationAction::Kind::Show: show_desktop_window(app, std::nullopt); break;
    case ActivationAction::Kind::Route: show_desktop_window(app, action.route); break;
    case ActivationAction::Kind::Tray: break;
  }
}

}  // namespace brinkmoor::shell
