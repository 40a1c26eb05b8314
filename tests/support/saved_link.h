#pragma once

// What a saved shell link (.lnk) holds, read back through the shell's own link object.

#include <optional>
#include <string>

#include "platform/path_utils.h"

namespace brinkmoor::testing {

struct SavedLink {
  std::wstring path, arguments, working_directory, icon, description;
  int icon_index = -1;
};

// Loads the link file; none when it cannot be loaded.
std::optional<SavedLink> load_link(const Path& file);

}  // namespace brinkmoor::testing
