#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace brinkmoor {

// The broker identifier of a native Harness: 1 to 64 of [a-z0-9-], starting with a letter.
PlatformResult<std::string> native_harness_broker_id(std::string_view harness_id);

}  // namespace brinkmoor
