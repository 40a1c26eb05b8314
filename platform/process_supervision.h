#pragma once

// Supervised child trees in kill-on-close jobs, detached spawns, and the atomic file replace.

#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor {

// Moves `source` over `target` (replace existing, write through), retrying every 10 ms for up
// to 2 s while the system reports access denied, a sharing violation or a lock violation.
PlatformResult<void> replace_file(const Path& source, const Path& target);

}  // namespace brinkmoor
