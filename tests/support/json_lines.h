#pragma once

// Reading the logs the stand-ins append to: one JSON text a line.

#include <vector>

#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::testing {

// The file's lines as JSON values, in order; lines that do not parse (a line still being
// written) are left out, and a missing file has none.
std::vector<json::Value> read_json_lines(const Path& file);

}  // namespace brinkmoor::testing
