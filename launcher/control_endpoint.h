#pragma once

// The Desktop Controller's control endpoint on loopback: reserving its ports and nonce, and the
// ATTACH exchange a second launcher makes with it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/wait.h"

namespace brinkmoor::launcher {

struct AttachmentEndpoints {
  std::string renderer_cdp_endpoint;            // "http://127.0.0.1:{port}"
  std::vector<std::wstring> desktop_arguments;  // the remote-debugging address and port switches
  std::string nonce;
  uint16_t control_port = 0;
};

// Two distinct free loopback ports (remote debugging, control) and a fresh nonce.
Result<AttachmentEndpoints> reserve_attachment_endpoints();

enum class AttachOutcome { Accepted, NotAttached };

// One ATTACH exchange with the Controller on 127.0.0.1:`port`, within `deadline`.
Result<AttachOutcome> attach_to_controller(uint16_t port, std::string_view nonce, Clock::time_point deadline);

// Whether something accepts connections on 127.0.0.1:`port`; nothing is sent.
bool control_endpoint_is_listening(uint16_t port, std::chrono::milliseconds timeout);

// The reply word after its trailing white space is removed: "ready" attaches, "failed" and
// "rejected" are errors, anything else means "try again later".
Result<AttachOutcome> interpret_attach_reply(std::string_view reply);

}  // namespace brinkmoor::launcher
