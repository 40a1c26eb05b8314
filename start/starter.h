#pragma once

// brinkmoor-start: the windowless entry of the taskbar shortcut, autostart and the updater. It
// starts brinkmoor.exe from its own folder with the arguments of the entry point and shows an
// error message box when that fails.

#include <span>
#include <string>

#include "platform/error.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"

namespace brinkmoor::start {

// brinkmoor.exe beside `own_path`, resolved, as a command started without a window.
PlatformResult<PreparedCommand> sibling_launcher_command(const Path& own_path);
// The same beside the running program.
PlatformResult<PreparedCommand> sibling_launcher_command();

// `--autostart`: `brinkmoor web --background`, waited for; its exit code, 1 when it could not
// be run.
int run_autostart();
// `--console`: `brinkmoor console`, its output collected; a failure is shown in a box. 0.
int run_console();
// Anything else: `brinkmoor --start-menu`, not waited for; a failure is shown in a box. 0.
int run_start_menu();

// Only the first argument counts.
int start_main(std::span<const std::wstring> args);

}  // namespace brinkmoor::start
