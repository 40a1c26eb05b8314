#pragma once

// Loopback TCP for the activation protocol and the Web readiness probe. Waits use select, since
// socket time-out options are not honoured everywhere.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/handle.h"

namespace brinkmoor::shell {

PlatformError socket_error();

// A listener on 127.0.0.1 with a port the system chooses.
PlatformResult<UniqueSocket> listen_loopback();
PlatformResult<uint16_t> local_port(SOCKET socket);

// Connects to an IPv4 (127.0.0.1) or IPv6 (::1) loopback address within `limit`.
PlatformResult<UniqueSocket> connect_loopback(bool ipv6, uint16_t port, std::chrono::milliseconds limit);

enum class WaitResult { Ready, TimedOut };
PlatformResult<WaitResult> wait_readable(SOCKET socket, std::chrono::milliseconds limit);
PlatformResult<WaitResult> wait_writable(SOCKET socket, std::chrono::milliseconds limit);

// Sends everything, each wait for the socket bounded by `limit`.
PlatformResult<void> send_all(SOCKET socket, std::string_view bytes, std::chrono::milliseconds limit);
// Reads up to and including a line feed, or to the end of the stream, within `limit` per read.
PlatformResult<std::string> read_line(SOCKET socket, std::chrono::milliseconds limit, size_t max_bytes = 8192);

}  // namespace brinkmoor::shell
