/*
 * Opens loopback listeners on ports the system picks, and finds a free port by opening one
 * briefly.
 */
#include "support/loopback_ports.h"

#include <winsock2.h>

namespace brinkmoor::testing {

UniqueSocket listen_on_loopback(uint16_t& port, int backlog) {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  // Not inheritable, so a child process cannot keep the port open.
  UniqueSocket socket(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, which asks bind for any free port; getsockname reads back the choice.
  int length = sizeof address;
  if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), backlog) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return UniqueSocket();
  }
  port = ntohs(address.sin_port);
  return socket;
}

uint16_t unused_loopback_port() {
  uint16_t port = 0;
  // The returned temporary is destroyed here, closing the listener.
  listen_on_loopback(port, 1);
  return port;
}

}  // namespace brinkmoor::testing
