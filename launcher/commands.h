#pragma once

// The handlers the launcher's entry dispatches to, and the operations of the service and
// desktop integration commands that the entry calls. Every handler returns success or one
// error whose display text the entry prints as "brinkmoor launcher: {}".

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "launcher/autostart_command.h"
#include "launcher/desktop_environment.h"
#include "launcher/helper_commands.h"
#include "launcher/installation_report.h"
#include "launcher/launch_options.h"
#include "launcher/launch_preferences.h"
#include "launcher/macos_commands.h"
#include "launcher/resume_appx_command.h"
#include "platform/error.h"
#include "platform/installation.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

// --- Launch --------------------------------------------------------------------------------

// `brinkmoor` with no argument, or with exactly `--start-menu`.
Result<void> run_default_action(bool start_menu);
Result<void> run_launch_command(LaunchOptions options);
// The launch entry shared by `launch` and the default action: the Shared Host for an update
// recovery, the Web fallback when Vexal Desktop is not installed, the supervised launch.
Result<void> launch_desktop_or_web(LaunchOptions options, Result<DesktopInstallation> installation, bool ask_first);

// --- Services, console and delegated commands ----------------------------------------------

// `web`, `stop`, `status` or `stop-for-update` with the arguments after the word.
Result<void> run_services_command(std::string_view command, std::span<const std::string> args);
Result<void> run_web_service_command(std::span<const std::string> args);
Result<void> run_host_command(std::span<const std::string> args);
// All arguments, the command word included.
Result<void> run_delegation_cli(std::span<const std::string> args);
Result<void> run_internal_command(std::span<const std::string> args);
// "open" for `console`, "update" for `update`.
Result<void> run_console_action(std::string_view action);

// Starts the diagnostics console for an interactive launch; failures stay inside.
void ensure_launch_console(const LaunchOptions& options);
// The process-wide interactive-launch mark, stored once.
void set_interactive_launch(bool interactive);
bool is_interactive_launch();
// Shows a failed start through this launch's diagnostics console, if it holds one: true when
// it did. Joins the background Web ensure either way.
bool complete_launch_diagnostics(std::optional<std::string_view> reason);
// Stops this launch's diagnostics console at the end of a successful launch.
void release_launch_console();

// Whether this build carries the Web service and the Shared Host; without them a launch behaves
// as with BRINKMOOR_WEB_SERVICE "0".
bool web_service_available();
Result<void> ensure_shared_host_for_launch(const LaunchOptions& options, const std::optional<Path>& install_root);
// Starts the Web service in the background (the full `web` command when not interactive).
Result<void> open_web_instead(const LaunchOptions& options, bool not_interactive);
void start_background_web_ensure(const LaunchOptions& options, const std::optional<Path>& install_root);
void finish_background_web_ensure(bool print_address);
// Starts the desktop shell in tray mode; a failure is only a warning.
void start_persistent_tray();

// --- Desktop integration commands ----------------------------------------------------------

Result<void> run_app_command(std::optional<Path> desktop_shell, bool onboarding);
void maybe_prompt_for_shortcuts();
Result<void> ensure_no_update_installing(const Path& data_dir);
Result<void> start_desktop_shell_and_wait(const Path& desktop_shell, const Path& data_dir);
Result<void> run_shortcut_command(std::span<const std::string> args);
// Creates or updates the managed taskbar shortcut for the desktop app's executable.
Result<void> sync_taskbar_shortcut(const Path& desktop_executable);

// Hands a prepared update that waits for this launcher to its updater. `handed_off` (empty at
// first, kept by the caller across calls) receives the canonical request path of the update
// handed over. The Shared Host supervisor passes its data directory; the launch driver none.
Result<void> hand_off_pending_update(std::optional<Path>& handed_off, const std::optional<Path>& data_dir);
// Whether an active update waits for this launcher to exit.
Result<bool> pending_update_for_launcher();

}  // namespace brinkmoor::launcher
