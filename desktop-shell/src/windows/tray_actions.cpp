/*
 * Carries out the tray's clicks and menu choices. Items that show a window call the shell
 * directly, while launcher work goes through run_background_item, which spawns a task, waits there
 * for the blocking operation and reports a failure in a dialog. The update and quit items spawn
 * tasks of their own, because they also act on success. These tasks share the launcher link, whose
 * shutting_down flag is set by the quit item and keeps later background failures quiet.
 */
#include "desktop-shell/src/windows/tray_actions.h"

#include <functional>

#include "desktop-shell/src/app/shell_services.h"
#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/app/system_open.h"
#include "desktop-shell/src/core/launcher.h"
#include "desktop-shell/src/core/readiness.h"
#include "desktop-shell/src/fw/command_tasks.h"

namespace brinkmoor::shell {

namespace {

// Shows a "Brinkmoor" dialog from any thread without waiting for it.
void show_message(fw::App& app, fw::MessageDialog::Kind kind, std::string text, std::function<void(bool)> done = {}) {
  // The closure may run after this function has returned, so it owns the text and the callback and
  // holds the app by pointer; the app must outlive it.
  fw::App* a = &app;
  (void)app.run_on_main_thread([a, kind, text = std::move(text), done = std::move(done)] {
    a->show_dialog(fw::MessageDialog{"Brinkmoor", text, kind, fw::MessageDialog::Buttons::Ok}, done);
  });
}

using ItemOperation = std::function<LauncherResult(LauncherLink&)>;

// A background item: the operation on the blocking pool; its failure in an error dialog unless
// the shell is shutting down.
void run_background_item(fw::App& app, ItemOperation operation) {
  auto link = shell_of(app).launcher_link;
  fw::App* a = &app;
  app.spawn([a, link, operation = std::move(operation)] {
    auto done = await_blocking_result(*a, kLauncherTaskFailed, [link, operation] { return operation(*link); });
    // The flag is read after the operation has ended, so a quit chosen while it ran also silences
    // its failure. A success shows nothing.
    if (!done && !link->shutting_down.load()) show_message(*a, fw::MessageDialog::Kind::Error, done.error());
  });
}

// The lambda keeps the bare pointers and runs after this returns, so callers must pass string
// literals or text that lives as long.
void set_default_surface(fw::App& app, const wchar_t* surface, const wchar_t* completed) {
  run_background_item(app, [surface, completed](LauncherLink& link) {
    return run_launcher(link, {L"launch-prefs", L"set", L"--surface", surface, L"--onboarding-completed", completed});
  });
}

}  // namespace

std::string update_question(std::string_view locale) {
  if (tray_language_for_locale(locale) == TrayLanguage::Chinese)
    return "\xE6\xA3\x80\xE6\x9F\xA5\xE5\xB9\xB6\xE5\xAE\x89\xE8\xA3\x85\xE5\x8F\xAF\xE7\x94\xA8\xE7\x9A\x84 Brinkmoor "
           "\xE6\x9B\xB4\xE6\x96\xB0\xEF\xBC\x9F";
  return "Check for and install available Brinkmoor updates?";
}

void tray_open_vexal_desktop(fw::App& app) { run_background_item(app, open_vexal_desktop_now); }

void tray_open_web(fw::App& app) {
  run_background_item(app, [](LauncherLink& link) -> LauncherResult {
    // The service must be ready first, because the address to open comes from its result. If it is
    // not, no browser is started and its error becomes the dialog text.
    auto web = ensure_web_service_ready(link);
    if (!web) return std::unexpected(web.error());
    return open_in_system(web->login_url_text, kCannotOpenBrowser);
  });
}

void tray_set_default_native(fw::App& app) { set_default_surface(app, L"native-shell", L"true"); }
void tray_set_default_vexal_desktop(fw::App& app) { set_default_surface(app, L"vexal-desktop", L"true"); }
// Differs from the native default only in the second value: both send native-shell, but this one
// marks onboarding as not completed.
void tray_set_default_ask(fw::App& app) { set_default_surface(app, L"native-shell", L"false"); }

void tray_open_console(fw::App& app) {
  run_background_item(app, [](LauncherLink& link) { return run_launcher(link, {L"console"}); });
}

void tray_check_updates(fw::App& app) {
  Shell& shell = shell_of(app);
  // Once shutdown has begun, no question is asked. Otherwise this only asks, and the update itself
  // starts in on_update_confirmed.
  if (shell.shutting_down()) return;
  fw::App* a = &app;
  app.show_dialog(fw::MessageDialog{"Brinkmoor", update_question(shell.locale), fw::MessageDialog::Kind::Info,
                                    fw::MessageDialog::Buttons::OkCancel},
                  [a](bool ok) { on_update_confirmed(*a, ok); });
}

void on_update_confirmed(fw::App& app, bool ok) {
  if (!ok) return;
  auto link = shell_of(app).launcher_link;
  fw::App* a = &app;
  app.spawn([a, link] {
    auto updated = await_blocking_result(*a, kLauncherTaskFailed, [link] { return run_launcher_update(*link); });
    if (!updated) return show_message(*a, fw::MessageDialog::Kind::Error, updated.error());
    // An empty text is a success with nothing to tell, so no dialog appears.
    if (!updated->empty()) show_message(*a, fw::MessageDialog::Kind::Info, *updated);
  });
}

void tray_quit(fw::App& app) {
  Shell& shell = shell_of(app);
  auto link = shell.launcher_link;
  // exchange returns the old value, so the first call goes on and a second Quit returns here.
  if (!link || link->shutting_down.exchange(true)) return;
  // Before `stop` runs, so that it leaves this shell to exit by itself.
  if (shell.ready) shell.ready->retract_shell_ready();
  fw::App* a = &app;
  app.spawn([a, link] {
    auto stopped = await_blocking_result(*a, kLauncherTaskFailed, [link] { return run_launcher(*link, {L"stop"}); });
    if (stopped) return a->exit(0);
    // show_message does not wait, so the exit sits in the dialog's callback; exiting right after
    // the call could end the process before the error is read.
    show_message(*a, fw::MessageDialog::Kind::Error, stopped.error(), [a](bool) { a->exit(1); });
  });
}

void handle_tray_icon_click(fw::App& app, TrayIconEvent event) {
  if (event == TrayIconEvent::LeftButtonUp) show_desktop_window(app, std::nullopt);
}

// Ids are matched by exact text and an unknown one does nothing, so an id changed in the menu must
// change here too.
void handle_tray_menu_event(fw::App& app, std::string_view id) {
  if (id == "show") show_desktop_window(app, std::nullopt);
  else if (id == "official") tray_open_vexal_desktop(app);
  else if (id == "web") tray_open_web(app);
  else if (id == "onboarding") show_onboarding_page(app);
  else if (id == "connect") show_desktop_window(app, std::string("/#connect-devices"));
  else if (id == "native-default") tray_set_default_native(app);
  else if (id == "official-default") tray_set_default_vexal_desktop(app);
  else if (id == "ask-default") tray_set_default_ask(app);
  else if (id == "console") tray_open_console(app);
  else if (id == "update") tray_check_updates(app);
  else if (id == "quit") tray_quit(app);
}

}  // namespace brinkmoor::shell
