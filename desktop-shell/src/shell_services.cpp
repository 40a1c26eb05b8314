/*
 * Carries out what the tray menu, an activation or a quit asks for. Launcher work is handed to the
 * blocking spawner with a shared hold on the LauncherLink, and error dialogs are posted back to
 * the main thread. The gate and the visibility hooks give other code the same routes into the app.
 * Tasks and hooks capture the app by address, so it must outlive them.
 */
#include "desktop-shell/src/shell_services.h"

#include <cstdlib>

#include "desktop-shell/src/core/launcher.h"
#include "desktop-shell/src/core/navigation.h"
#include "desktop-shell/src/core/readiness.h"
#include "desktop-shell/src/shell_state.h"
#include "desktop-shell/src/shell_window.h"
#include "platform/output.h"

namespace brinkmoor::shell {

namespace {

// Aborts when no Shell is managed, so callers get a valid reference. It must therefore not be
// reached before the app has been given its state.
Shell& shell_of(fw::App& app) {
  Shell* shell = app.state<Shell>();
  if (!shell) std::abort();
  return *shell;
}

void show_error(fw::App& app, std::string text, std::function<void(bool)> done = {}) {
  app.show_dialog(fw::MessageDialog{"Brinkmoor", std::move(text), fw::MessageDialog::Kind::Error, fw::MessageDialog::Buttons::Ok},
                  std::move(done));
}

// Runs a launcher subcommand in the background; a failure goes to standard error.
void run_in_background(fw::App& app, LauncherArgs args) {
  // Copying the shared pointer here keeps the link alive until the task ends, without the task
  // touching the Shell.
  auto link = shell_of(app).launcher_link;
  blocking_spawner(app)([link, args = std::move(args)] {
    if (auto ran = run_launcher(*link, args); !ran) write_stderr("Brinkmoor: " + ran.error() + "\n");
  });
}

// "ask-default" sends native-shell with false; the two entries that fix a default send their
// surface with true.
void tray_set_default(fw::App& app, const wchar_t* surface, const wchar_t* completed) {
  run_in_background(app, {L"launch-prefs", L"set", L"--surface", surface, L"--onboarding-completed", completed});
}

void tray_open_vexal_desktop(fw::App& app) {
  auto link = shell_of(app).launcher_link;
  blocking_spawner(app)([link] {
    // Two different negatives follow: a failed query is written to standard error, while a
    // successful "no" ends quietly.
    auto installed = query_launch_preferences(*link);
    if (!installed) {
      write_stderr("Brinkmoor: " + installed.error() + "\n");
      return;
    }
    if (!*installed) return;
    if (auto launched = launch_desktop_app(*link); !launched) write_stderr("Brinkmoor: " + launched.error() + "\n");
  });
}

void tray_open_web(fw::App& app) {
  auto link = shell_of(app).launcher_link;
  fw::App* a = &app;
  blocking_spawner(app)([a, link] {
    auto ready = ensure_web_service_ready(*link);
    if (ready) return open_external_url(ready->login_url);
    // The text is copied because the result dies with this task, perhaps before the dialog is
    // shown.
    std::string message = ready.error();
    (void)a->run_on_main_thread([a, message] { show_error(*a, message); });
  });
}

void tray_check_updates(fw::App& app) {
  fw::App* a = &app;
  app.show_dialog(fw::MessageDialog{"Brinkmoor", "Check for Brinkmoor updates now?", fw::MessageDialog::Kind::Info,
                                    fw::MessageDialog::Buttons::OkCancel},
                  [a](bool ok) {
                    // Cancel ends here. OK hops to the main thread to read the Shell, then to a
                    // blocking task for the update, and back to the main thread if that failed. A
                    // successful update shows no dialog here.
                    if (!ok) return;
                    (void)a->run_on_main_thread([a] {
                      auto link = shell_of(*a).launcher_link;
                      blocking_spawner(*a)([a, link] {
                        auto updated = run_launcher_update(*link);
                        if (updated) return;
                        std::string message = updated.error();
                        (void)a->run_on_main_thread([a, message] { show_error(*a, message); });
                      });
                    });
                  });
}

}  // namespace

// The lock is held while posting, so close() cannot slip in between the null test and the use of
// the app. True means the framework accepted the task, not that it has run.
bool MainThreadGate::post(std::function<void(fw::App&)> task) {
  std::lock_guard lock(mutex_);
  if (!app_) return false;
  fw::App* a = app_;
  return a->run_on_main_thread([a, task = std::move(task)] { task(*a); }).has_value();
}

// Once this returns, later posts give false. Tasks already accepted are not withdrawn and still
// hold the app's address.
void MainThreadGate::close() {
  std::lock_guard lock(mutex_);
  app_ = nullptr;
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
  // The window is looked up on each call, so callers get null once it is gone although the control
  // object lives on. The pointer belongs to the hook and must not be kept beyond it.
  hooks.main_window = [a, control]() -> MainWindowControl* { return a->get_window(kMainLabel) ? control.get() : nullptr; };
  hooks.post_to_main = [a](std::function<void()> task) { return a->run_on_main_thread(std::move(task)).has_value(); };
  hooks.eval_in_main = [a](const std::string& script) {
    // Without a main web view the script is dropped.
    if (auto view = a->get_webview(kMainLabel)) (void)view->eval(script);
  };
  hooks.shutting_down = [a] { return shell_of(*a).shutting_down(); };
  hooks.spawn = blocking_spawner(app);
  return hooks;
}

void capture_main_window_state(fw::App& app) {
  Shell& shell = shell_of(app);
  auto window = app.get_window(kMainLabel);
  // Nothing is captured when the window is already gone or no window_state has been set.
  if (!window || !shell.window_state) return;
  FwPlacementWindow placement(*window);
  capture_window_state(shell.window_state, placement);
}

void apply_activation(fw::App& app, const ActivationAction& action) {
  switch (action.kind) {
    case ActivationAction::Kind::Onboarding: show_onboarding_window(app); break;
    case ActivationAction::Kind::Show: show_desktop_window(app, std::nullopt); break;
    case ActivationAction::Kind::Route: show_desktop_window(app, action.route); break;
    // A tray activation asks for no window, so whatever is on screen stays as it is.
    case ActivationAction::Kind::Tray: break;
  }
}

// An unknown id does nothing. "connect" passes a fragment route, a form that
// is_root_relative_route accepts.
void handle_tray_menu_event(fw::App& app, std::string_view id) {
  if (id == "show") show_desktop_window(app, std::nullopt);
  else if (id == "official") tray_open_vexal_desktop(app);
  else if (id == "web") tray_open_web(app);
  else if (id == "onboarding") show_onboarding_page(app);
  else if (id == "connect") show_desktop_window(app, std::string("/#connect-devices"));
  else if (id == "native-default") tray_set_default(app, L"native-shell", L"true");
  else if (id == "official-default") tray_set_default(app, L"vexal-desktop", L"true");
  else if (id == "ask-default") tray_set_default(app, L"native-shell", L"false");
  else if (id == "console") run_in_background(app, {L"console"});
  else if (id == "update") tray_check_updates(app);
  else if (id == "quit") tray_quit(app);
}

void tray_quit(fw::App& app) {
  Shell& shell = shell_of(app);
  auto link = shell.launcher_link;
  // A quit chosen again after shutting_down is set does nothing, so services are not stopped
  // twice.
  if (!link || link->shutting_down.load()) return;
  fw::App* a = &app;
  // The ready record goes before `stop` starts; `stop` never waits behind the run lock.
  blocking_spawner(app)([a, link] {
    auto quit = quit_services(*link, [a] {
      Shell& s = shell_of(*a);
      if (s.ready) s.ready->retract_shell_ready();
    });
    // The result has two layers. An empty outer value leaves the app running; an inner success
    // exits with 0. An inner error is shown first, and the app exits with 1 when that dialog
    // closes, whatever the answer.
    if (!quit) return;
    if (*quit) return a->exit(0);
    std::string message = quit->error();
    (void)a->run_on_main_thread([a, message] { show_error(*a, message, [a](bool) { a->exit(1); }); });
  });
}

}  // namespace brinkmoor::shell
