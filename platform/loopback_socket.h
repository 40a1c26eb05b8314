#pragma once

// A TCP connection to this computer's loopback interface, made within a time limit.

#include <chrono>
#include <cstdint>
#include <expected>

#include <winsock2.h>

#include "platform/handle.h"

namespace brinkmoor {

// Starts Winsock once per process; false when it cannot start.
bool ensure_winsock_started();

// The wait `select` takes for `limit`: never negative, and at most INT32_MAX milliseconds (about
// 24 days), so that no long limit overflows the 32-bit fields of a timeval.
timeval select_timeval(std::chrono::milliseconds limit);

// Connects a TCP socket to `address` within `timeout`. The socket is blocking and not inherited
// by child processes. The error is the Winsock error code (WSAETIMEDOUT on time-out).
std::expected<UniqueSocket, int> connect_socket_within(const sockaddr* address, int length,
                                                       std::chrono::milliseconds timeout);

// Connects to 127.0.0.1 (or ::1) at `port` within `timeout`. The socket is blocking and not
// inherited by child processes. The error is the Winsock error code (WSAETIMEDOUT on time-out).
std::expected<UniqueSocket, int> connect_loopback_socket(uint16_t port, bool ipv6, std::chrono::milliseconds timeout);

}  // namespace brinkmoor
