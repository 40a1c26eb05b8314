#pragma once

// The desktop shell as `brinkmoor app` opens it (run_app_command is declared with the other
// handlers in commands.h).

#include <optional>

#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

// Over SSH or without a shell: the Web UI (onboarding fails instead); otherwise the shell, after
// the background Web service for a plain start or the update guard for onboarding.
Result<void> open_desktop_shell(std::optional<Path> desktop_shell, bool onboarding);

}  // namespace brinkmoor::launcher
