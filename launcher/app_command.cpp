// `brinkmoor app`: opens the desktop shell, or its launch chooser with `--onboarding`, and
// falls back to the Web UI where no shell can be shown.

#include "launcher/app_command.h"

#include "launcher/commands.h"
#include "launcher/desktop_shell_control.h"
#include "launcher/startup_record.h"
#include "launcher/terminal_io.h"
#include "launcher/update_state.h"
#include "platform/data_directory.h"

namespace brinkmoor::launcher {

// SSH is tested before the shell path, so a remote session gets the Web UI even where a shell is
// installed. Both fallbacks pass `true` and run the full `web` command.
Result<void> open_desktop_shell(std::optional<Path> desktop_shell, bool onboarding) {
  if (in_ssh_session()) {
    if (onboarding) return std::unexpected(Error("Desktop shell onboarding requires a graphical session"));
    return open_web_instead(LaunchOptions{}, true);
  }
  if (!desktop_shell) {
    if (onboarding) return std::unexpected(Error("The brinkmoor desktop shell is required for onboarding"));
    return open_web_instead(LaunchOptions{}, true);
  }
  const auto data_dir = data_directory();
  if (!data_dir) return std::unexpected(Error("User data directory is unavailable"));
  if (onboarding) {
    if (auto guard = ensure_no_update_installing(*data_dir); !guard) return guard;
    return start_desktop_shell(*desktop_shell, *data_dir, ShellStartMode::Onboarding);
  }
  // With `false` the Web service starts in the background. Its error is returned before the shell
  // is started, so a plain start never shows the shell after a failed request for the service.
  if (auto web = open_web_instead(LaunchOptions{}, false); !web) return web;
  return start_desktop_shell(*desktop_shell, *data_dir, ShellStartMode::None);
}

Result<void> run_app_command(std::optional<Path> desktop_shell, bool onboarding) {
  if (auto opened = open_desktop_shell(std::move(desktop_shell), onboarding); !opened) return opened;
  if (onboarding) push_startup_stage("Desktop Shell onboarding launched");
  // Reached only when the shell or its Web fallback opened. The onboarding stage is pushed before
  // the record is written, and the call below, given no reason, opens no console but joins the
  // background Web start.
  write_startup_record(StartupOutcome::Ready);
  (void)complete_launch_diagnostics(std::nullopt);
  return {};
}

}  // namespace brinkmoor::launcher
