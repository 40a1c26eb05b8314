#pragma once

// Where the suite keeps its state.

#include <optional>

#include "platform/path_utils.h"

namespace brinkmoor {

// BRINKMOOR_DATA_DIR when set and absolute; else `.brinkmoor` in an absolute USERPROFILE;
// else none. Creates nothing.
std::optional<Path> data_directory();

// The per-user state folder `brinkmoor` under an absolute LOCALAPPDATA (runtime descriptor,
// launcher lock, updates, taskbar cache); none when LOCALAPPDATA is unusable.
std::optional<Path> user_state_directory();

// `.brinkmoor` in an absolute USERPROFILE, whatever BRINKMOOR_DATA_DIR says.
std::optional<Path> profile_data_directory();

}  // namespace brinkmoor
