#pragma once

// Entering a single-threaded COM apartment for the length of a scope.

#include <string_view>

#include "platform/error.h"
#include "platform/handle.h"

namespace brinkmoor {

// Enters the single-threaded apartment on the calling thread, balanced when the result is
// dropped. A thread that is already in the multithreaded apartment stays there and is used as
// it is (the objects the suite uses work from either). Any other failure is Invalid, composed
// as "<context>: <message> (0x...)".
PlatformResult<ComApartment> enter_sta_apartment(std::string_view context);

}  // namespace brinkmoor
