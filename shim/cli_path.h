#pragma once

// The path checks on an official CLI candidate that the Shim and the tool proxy share.

#include <string>

#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor::shim {

// The canonical form of an installation's CLI, which must be a regular file.
PlatformResult<Path> canonical_cli_file(const Path& candidate);

// Refuses a candidate that is the Shim itself; otherwise its canonical form.
PlatformResult<Path> check_official_cli_path(const Path& shim, const Path& candidate);

PlatformResult<std::string> normalize_path_for_compare(const Path& path);

}  // namespace brinkmoor::shim
