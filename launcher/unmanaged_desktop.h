#pragma once

// Ending a Vexal Desktop that runs outside this launcher's supervision, before it is started
// again under supervision.

#include "platform/error.h"
#include "platform/installation.h"

namespace brinkmoor::launcher {

// Terminates every process of the installation's desktop executable, after checking that each
// still runs that executable, and waits (about 10 s at most) until none is left.
Result<void> restart_unmanaged_desktop(const DesktopInstallation& installation);

}  // namespace brinkmoor::launcher
