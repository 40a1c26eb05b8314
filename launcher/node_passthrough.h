#pragma once

// Commands carried out by the installation's Node.js scripts: the delegated commands run the
// Host Runtime in its delegation-CLI mode, `console` and `update` run the console server.

#include <span>
#include <string>
#include <string_view>

#include "platform/path_utils.h"

namespace brinkmoor::launcher {

// brinkmoor-distribution.json beside the console script says "distribution": "npm" with
// "schemaVersion" the integer 1.
bool is_npm_distribution(const Path& console_script);

}  // namespace brinkmoor::launcher
