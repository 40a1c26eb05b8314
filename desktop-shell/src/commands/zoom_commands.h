#pragma once

// window_zoom_set and window_zoom_step: asynchronous, one at a time in the order of the calls,
// the calling web view's zoom changed outside the zoom state's lock, the save in the background
// only when the percent changed.

#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

bool invoke_zoom_command(fw::App& app, Shell& shell, fw::Invocation& call);

}  // namespace brinkmoor::shell
