/*
 * Opens and connects loopback TCP sockets, waits on them and moves bytes over them under a time
 * limit. Sending and line reading go through one select-based wait before every transfer, so the
 * limit starts afresh at each step and does not bound the whole exchange. Failures travel as a
 * Winsock code in a PlatformError; a time-out is a normal result of the waits but becomes
 * WSAETIMEDOUT in send_all and read_line.
 */
#include "desktop-shell/src/core/loopback.h"

#include <utility>

#include "platform/loopback_socket.h"

namespace brinkmoor::shell {

// Call it straight after the failing call: the next Winsock call on this thread may replace the
// code.
PlatformError socket_error() { return PlatformError::os_error(static_cast<uint32_t>(::WSAGetLastError())); }

PlatformResult<UniqueSocket> listen_loopback() {
  if (!ensure_winsock_started()) return std::unexpected(PlatformError::os_error(WSANOTINITIALISED));
  // Not inheritable, so a child process started by the shell cannot keep the port open after the
  // shell closes it.
  UniqueSocket listener(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!listener) return std::unexpected(socket_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialisation, which makes bind pick a free one; local_port
  // reads it back.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return std::unexpected(socket_error());
  }
  return listener;
}

PlatformResult<uint16_t> local_port(SOCKET socket) {
  sockaddr_in address{};
  int size = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::unexpected(socket_error());
  return ntohs(address.sin_port);
}

namespace {

// A failed connect is reported by Windows in the error set, not the write set, so both directions
// watch that set too. Windows ignores the first argument of select.
PlatformResult<WaitResult> wait_for(SOCKET socket, bool write, std::chrono::milliseconds limit) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  fd_set errors;
  FD_ZERO(&errors);
  FD_SET(socket, &errors);
  timeval tv = select_timeval(limit);
  const int n = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, &tv);
  if (n == SOCKET_ERROR) return std::unexpected(socket_error());
  if (n == 0) return WaitResult::TimedOut;
  if (FD_ISSET(socket, &errors)) {
    int code = 0;
    int size = sizeof code;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size);
    // An error event without a pending code still has to fail, so it is given WSAECONNREFUSED.
    return std::unexpected(PlatformError::os_error(static_cast<uint32_t>(code != 0 ? code : WSAECONNREFUSED)));
  }
  return WaitResult::Ready;
}

}  // namespace

PlatformResult<WaitResult> wait_readable(SOCKET socket, std::chrono::milliseconds limit) {
  return wait_for(socket, false, limit);
}
PlatformResult<WaitResult> wait_writable(SOCKET socket, std::chrono::milliseconds limit) {
  return wait_for(socket, true, limit);
}

PlatformResult<UniqueSocket> connect_loopback(bool ipv6, uint16_t port, std::chrono::milliseconds limit) {
  auto socket = connect_loopback_socket(port, ipv6, limit);
  if (!socket) return std::unexpected(PlatformError::os_error(static_cast<uint32_t>(socket.error())));
  return std::move(*socket);
}

PlatformResult<void> send_all(SOCKET socket, std::string_view bytes, std::chrono::milliseconds limit) {
  while (!bytes.empty()) {
    auto waited = wait_writable(socket, limit);
    if (!waited) return std::unexpected(waited.error());
    if (*waited == WaitResult::TimedOut) return std::unexpected(PlatformError::os_error(WSAETIMEDOUT));
    // The cap of 1 MiB keeps the size within int, and send may take fewer bytes than offered; the
    // loop goes on with the rest.
    const int n = ::send(socket, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)), 0);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return std::unexpected(socket_error());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

PlatformResult<std::string> read_line(SOCKET socket, std::chrono::milliseconds limit, size_t max_bytes) {
  std::string line;
  char buffer[8192];
  while (line.size() < max_bytes) {
    auto waited = wait_readable(socket, limit);
    if (!waited) return std::unexpected(waited.error());
    if (*waited == WaitResult::TimedOut) return std::unexpected(PlatformError::os_error(WSAETIMEDOUT));
    // Peeks first, then takes the bytes up to the line feed, leaving later ones in the socket for
    // the next reader: with "ab\ncd" waiting, 3 bytes are taken and "cd" stays.
    const int n = ::recv(socket, buffer, sizeof buffer, MSG_PEEK);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return std::unexpected(socket_error());
    }
    // The peer closing is no error: what was gathered is returned without a line feed, possibly
    // empty.
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    const size_t lf = chunk.find('\n');
    const size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
    const int got = ::recv(socket, buffer, static_cast<int>(take), 0);
    if (got == SOCKET_ERROR) return std::unexpected(socket_error());
    line.append(buffer, static_cast<size_t>(got));
    if (lf != std::string_view::npos) break;
  }
  return line;
}

}  // namespace brinkmoor::shell
