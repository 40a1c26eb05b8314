/*
 * Opens TCP connections under a deadline by making the socket non-blocking for the connect alone
 * and waiting in select. The loopback function builds an IPv4 or IPv6 address and hands it to the
 * general function. That one starts Winsock itself, so callers need no set-up call first.
 */
#include "platform/loopback_socket.h"

#include <algorithm>

#include <ws2tcpip.h>

#include <mutex>

namespace brinkmoor {

bool ensure_winsock_started() {
  // The outcome of the one start is kept, so a failure is reported again to later callers and not
  // retried.
  static std::once_flag once;
  static int status = 0;
  std::call_once(once, [] {
    WSADATA data{};
    status = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  return status == 0;
}

timeval select_timeval(std::chrono::milliseconds limit) {
  // 2500 ms becomes 2 s and 500000 microseconds; -5 ms becomes zero, which makes select poll once.
  const int64_t ms = std::clamp<int64_t>(limit.count(), 0, INT32_MAX);
  return timeval{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
}

std::expected<UniqueSocket, int> connect_socket_within(const sockaddr* address, int length,
                                                       std::chrono::milliseconds timeout) {
  if (!ensure_winsock_started()) return std::unexpected(WSANOTINITIALISED);
  UniqueSocket socket(::WSASocketW(address->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket) return std::unexpected(::WSAGetLastError());
  u_long non_blocking = 1;
  // Lets connect return at once with WSAEWOULDBLOCK; a blocking connect would wait for the
  // system's own limit.
  if (::ioctlsocket(socket.get(), FIONBIO, &non_blocking) != 0) return std::unexpected(::WSAGetLastError());
  if (::connect(socket.get(), address, length) != 0) {
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return std::unexpected(error);
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket.get(), &writable);
    // Winsock reports a failed connect in the exception set, not the writable one, so without it a
    // refusal would look like a time-out.
    FD_SET(socket.get(), &failed);
    timeval wait = select_timeval(timeout);
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    if (ready == 0) return std::unexpected(WSAETIMEDOUT);
    if (ready < 0) return std::unexpected(::WSAGetLastError());
    int socket_error = 0;
    int size = sizeof socket_error;
    // SO_ERROR holds the real cause, which select does not return.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&socket_error), &size) != 0)
      return std::unexpected(::WSAGetLastError());
    if (socket_error != 0) return std::unexpected(socket_error);
    if (FD_ISSET(socket.get(), &failed) || !FD_ISSET(socket.get(), &writable)) return std::unexpected(WSAECONNREFUSED);
  }
  u_long blocking = 0;
  if (::ioctlsocket(socket.get(), FIONBIO, &blocking) != 0) return std::unexpected(::WSAGetLastError());
  return socket;
}

std::expected<UniqueSocket, int> connect_loopback_socket(uint16_t port, bool ipv6, std::chrono::milliseconds timeout) {
  // Zeroed and large enough for either family, so fields not set below, such as the IPv6 scope id,
  // are 0.
  sockaddr_storage storage{};
  int length = 0;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  return connect_socket_within(reinterpret_cast<const sockaddr*>(&storage), length, timeout);
}

}  // namespace brinkmoor
