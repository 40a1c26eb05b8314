#pragma once

// Finding the "brinkmoor" message box another process shows (on the test session's virtual
// display), reading its text and pressing its OK button.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brinkmoor::testing {

// The text of a message box captioned "brinkmoor" that process `pid` shows, once it is shown,
// after pressing OK on it; none when no such box appeared within `limit`.
std::optional<std::string> dismiss_message_box(uint32_t pid, std::chrono::milliseconds limit);

// The process's boxes, answered as they come, until it exits (its exit code) or `limit` passes
// (none; the process is then terminated). Every box's text is added to `texts`.
std::optional<uint32_t> wait_answering_message_boxes(void* process, std::chrono::milliseconds limit,
                                                     std::vector<std::string>& texts);

}  // namespace brinkmoor::testing
