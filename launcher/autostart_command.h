#pragma once

// `brinkmoor autostart on|off|status`, and the refresh at start that keeps an existing Run value
// pointing at the running installation.

#include <span>
#include <string>

#include "platform/error.h"
#include "platform/path_utils.h"
#include "platform/windows_autostart.h"

namespace brinkmoor::launcher {

// What the Run value should start for the running launcher.
Result<AutostartTarget> autostart_target();
// The same for a given launcher executable.
Result<AutostartTarget> autostart_target_for(const Path& launcher_executable);

// "on", "off" or "invalid ...; run `brinkmoor` again to repair"; never fails.
std::string autostart_status();

// The words after `autostart`.
Result<void> run_autostart_command(std::span<const std::string> args);
Result<void> run_autostart_command_for(std::span<const std::string> args, const Path& launcher_executable);

// Rewrites an existing Run value that names another installation; never turns autostart on.
// A failure is printed as a warning on standard error and the caller goes on.
void refresh_autostart();
// The refresh for a given launcher executable, with its failure returned instead of printed.
Result<void> refresh_autostart_for(const Path& launcher_executable);

}  // namespace brinkmoor::launcher
