#pragma once

// Finding the "brinkmoor" message boxes another process shows (on the test session's virtual
// display), reading their text and pressing their OK button.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brinkmoor::testing {

// The process's "brinkmoor" boxes, each answered once as it comes, until the process exits (its
// exit code) or `limit` passes (none; the process is then terminated). Every box's text is added
// to `texts`.
std::optional<uint32_t> wait_answering_message_boxes(void* process, std::chrono::milliseconds limit,
                                                     std::vector<std::string>& texts);

}  // namespace brinkmoor::testing
