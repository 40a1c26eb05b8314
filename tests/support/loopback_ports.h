#pragma once

// Loopback sockets for tests: a listener on a free port, and a port that nobody listens on.

#include <cstdint>

#include "platform/handle.h"

namespace brinkmoor::testing {

// A socket listening on 127.0.0.1 at a free port (written to `port`); invalid when the system
// refuses. Starts Winsock.
UniqueSocket listen_on_loopback(uint16_t& port, int backlog = SOMAXCONN);

// A 127.0.0.1 port that nobody listens on now (also free for a server to take).
uint16_t unused_loopback_port();

}  // namespace brinkmoor::testing
