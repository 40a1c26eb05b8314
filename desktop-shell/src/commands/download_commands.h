#pragma once

// The page commands of workspace downloads: download_start, download_cancel, download_reveal.

#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

// Handles the three download commands as asynchronous tasks; false for other names.
bool invoke_download_command(fw::App& app, Shell& shell, fw::Invocation& call);

}  // namespace brinkmoor::shell
