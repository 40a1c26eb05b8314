#pragma once

// The apply transaction: one prepared update carried out on an installation, from the wait for
// the launcher it replaces to the final status record, with rollback and recovery on failure.

#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor::updater {

Result<void> apply_update(const Path& request_path);

}  // namespace brinkmoor::updater
