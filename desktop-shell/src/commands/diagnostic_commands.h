#pragma once

// startup_diagnostic_report and list_system_fonts, the Web UI's start-up error log and its font
// list; both do their work on the blocking pool.

#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

bool invoke_diagnostic_command(fw::App& app, Shell& shell, fw::Invocation& call);

}  // namespace brinkmoor::shell
