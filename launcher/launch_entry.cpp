/*
 * Decides which surface a launch ends in: the desktop app through run_launch_driver, the Web
 * fallback, or the shell through open_app. An explicit launch looks for an installation and goes
 * straight to launch_desktop_or_web; the default action first weighs SSH, the saved preferences
 * and the installed shell, and calls its surfaces through a DefaultActionCalls table. A failed
 * discovery does not end either path: the error travels on inside the installation result, where
 * later steps read it to choose between Web and the launch driver.
 */
#include "launcher/launch_entry.h"

#include <cstdio>

#include "launcher/autostart_command.h"
#include "launcher/commands.h"
#include "launcher/install_layout.h"
#include "launcher/launch_driver.h"
#include "launcher/launch_preferences.h"
#include "launcher/startup_record.h"
#include "launcher/terminal_io.h"
#include "platform/data_directory.h"
#include "platform/environment.h"
#include "platform/output.h"

namespace brinkmoor::launcher {
namespace {

// Only exactly "0" turns the Web service of a launch off.
bool web_service_on() { return !env_equals(L"BRINKMOOR_WEB_SERVICE", L"0"); }

std::optional<Path> install_root_of(const Result<DesktopInstallation>& installation) {
  if (!installation) return std::nullopt;
  return installation->install_root;
}

// Only the platform kind NotFound counts as absent. An error of another kind, or without a
// platform part, gives false, so launch_desktop_or_web passes it to the launch driver instead of
// opening Web.
bool is_not_installed(const Result<DesktopInstallation>& installation) {
  if (installation) return false;
  const PlatformError* platform = installation.error().platform();
  return platform != nullptr && platform->is(PlatformError::Kind::NotFound);
}

}  // namespace

Result<void> run_launch_command(LaunchOptions options) {
  refresh_autostart();
  ensure_launch_console(options);
  // The empty error is a placeholder; both branches below replace it before it is read.
  Result<DesktopInstallation> installation = std::unexpected(Error(std::string()));
  if (options.windows_direct) {
    auto found = discover_appx_installation();
    installation = found ? Result<DesktopInstallation>(std::move(*found))
                         : Result<DesktopInstallation>(std::unexpected(Error(found.error())));
  } else {
    installation = discover_desktop_installation(options.custom_install);
  }
  return launch_desktop_or_web(std::move(options), std::move(installation), false);
}

Result<void> launch_desktop_or_web(LaunchOptions options, Result<DesktopInstallation> installation, bool ask_first) {
  // Under update recovery the shared Host comes before either surface, and its failure ends the
  // launch. The install root is empty when discovery failed.
  if (options.update_recovery) {
    if (auto ensured = ensure_shared_host_for_launch(options, install_root_of(installation)); !ensured) {
      return ensured;
    }
  }
  const bool web_on = web_service_on();
  if (!options.windows_direct && web_on && is_not_installed(installation)) {
    write_stdout("Vexal Desktop is not installed; opening Web instead\n");
    const bool interactive = is_interactive_launch();
    // options and installation are still whole here, so when Web cannot open, the driver runs
    // after all and receives the NotFound error inside installation.
    if (auto opened = open_web_instead(options, !interactive); !opened) {
      write_stderr("Web startup failed: " + opened.error().message() + "\n");
      return run_launch_driver(std::move(options), std::move(installation), ask_first);
    }
    if (interactive && !options.update_recovery) start_persistent_tray();
    write_startup_record(StartupOutcome::Ready);
    (void)complete_launch_diagnostics(std::nullopt);
    // The ready line comes after the startup record, and a failed write makes the command fail
    // although Web is already open.
    if (auto written = write_standard_output("ready\n"); !written) return std::unexpected(Error(written.error()));
    return {};
  }
  if (web_on) start_background_web_ensure(options, install_root_of(installation));
  // The result is held rather than returned at once, so that finish_background_web_ensure runs
  // after a failed launch as well as a successful one.
  auto result = run_launch_driver(std::move(options), std::move(installation), ask_first);
  finish_background_web_ensure(false);
  return result;
}

DefaultActionCalls launcher_default_action_calls() {
  return DefaultActionCalls{run_app_command, launch_desktop_or_web, [] { return run_services_command("web", {}); }};
}

Result<void> run_default_action_with(bool start_menu, const DefaultActionCalls& calls) {
  // Checked first, so an SSH session gets neither the shortcut prompt nor a look at preferences or
  // installations. The Ready record is written only once open_web has succeeded.
  if (in_ssh_session()) {
    if (auto web = calls.open_web(); !web) return web;
    write_startup_record(StartupOutcome::Ready);
    return {};
  }
  if (!start_menu) maybe_prompt_for_shortcuts();
  LaunchOptions options;
  refresh_autostart();
  ensure_launch_console(options);
  const auto data_dir = data_directory();
  if (!data_dir) return std::unexpected(Error("User data directory is unavailable"));
  auto preferences = read_preferences_file(*data_dir);
  if (!preferences) return std::unexpected(std::move(preferences.error()));
  Result<DesktopInstallation> installation = std::unexpected(Error(std::string()));
  if (auto found = discover_installation()) {
    installation = std::move(*found);
  } else {
    installation = std::unexpected(Error(found.error()));
  }
  auto layout = current_install_layout();
  if (!layout) return std::unexpected(Error(std::move(layout.error())));

  std::optional<Surface> surface;
  // A saved default counts only after onboarding is completed; until then the user is handled as
  // having made no choice.
  if (*preferences && (*preferences)->onboardingCompleted) surface = (*preferences)->defaultDesktopSurface;
  const std::optional<Path>& shell = layout->desktop_shell;
  const bool found = installation.has_value();

  if (!surface) {
    if (shell) return calls.open_app(shell, true);
    // Any discovery error counts as not found here, unlike is_not_installed. The choice is saved
    // before Web opens, so the next run finds NativeShell as its surface and goes directly to
    // open_app; if saving fails, nothing is opened.
    if (!found) {
      Preferences chosen;
      chosen.defaultDesktopSurface = Surface::NativeShell;
      chosen.onboardingCompleted = true;
      chosen.version = 1;
      if (auto written = write_preferences_file(chosen, *data_dir); !written) return written;
      write_stderr("Vexal Desktop is not installed; opening Web instead\n");
      return calls.open_app(std::nullopt, false);
    }
    return calls.launch(std::move(options), std::move(installation), start_menu);
  }
  if (*surface == Surface::NativeShell) return calls.open_app(shell, false);
  if (found) return calls.launch(std::move(options), std::move(installation), start_menu);
  write_stderr(std::string("Your default Vexal Desktop could not be found; opening ") +
               (shell ? "the brinkmoor desktop shell" : "Web") + " instead\n");
  return calls.open_app(shell, false);
}

Result<void> run_default_action(bool start_menu) {
  return run_default_action_with(start_menu, launcher_default_action_calls());
}

}  // namespace brinkmoor::launcher
