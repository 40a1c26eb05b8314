/*
 * Carries messages to a relay over a TCP socket, ending each with a NUL byte on the way out and
 * handing back raw chunks on the way in. connect() yields the only instances, already connected.
 * close() depends on another thread still calling receive_bytes(), because that is where the
 * peer's end is noticed and signalled.
 */
#include "tests/browser/socket_transport.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

namespace brinkmoor::shell::testing {

fw::Result<std::unique_ptr<SocketTransport>> SocketTransport::connect(const std::string& address) {
  // A function-local static runs WSAStartup once per process, even with concurrent callers; a
  // failed start is remembered too.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return std::unexpected("winsock did not start");
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected("relay address must be host:port: " + address);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1) return std::unexpected("bad relay host: " + address);
  UniqueSocket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!s || ::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return std::unexpected("could not reach the browser relay at " + address);
  return std::unique_ptr<SocketTransport>(new SocketTransport(std::move(s)));
}

fw::Result<void> SocketTransport::send(const std::string& message) {
  // Held across the whole loop, since one message may take several ::send calls and another
  // thread's bytes must not land between them.
  std::lock_guard lock(write_mutex_);
  std::string framed = message;
  framed.push_back('\0');
  for (size_t sent = 0; sent < framed.size();) {
    const int n = ::send(socket_.get(), framed.data() + sent, static_cast<int>(framed.size() - sent), 0);
    if (n <= 0) return std::unexpected("the browser connection closed");
    sent += static_cast<size_t>(n);
  }
  return {};
}

fw::Result<std::string> SocketTransport::receive_bytes() {
  char buffer[65536];
  // Chunks follow TCP, not message bounds: one may hold part of a message or several.
  const int n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
  if (n <= 0) {
    {
      std::lock_guard lock(end_mutex_);
      peer_ended_ = true;
    }
    ended_.notify_all();
    return std::unexpected("the browser connection closed");
  }
  return std::string(buffer, static_cast<size_t>(n));
}

void SocketTransport::close() {
  ::shutdown(socket_.get(), SD_SEND);
  {
    std::unique_lock lock(end_mutex_);
    // The predicate covers a peer that ended before the wait began; after ten seconds close() goes
    // on regardless.
    ended_.wait_for(lock, std::chrono::seconds(10), [this] { return peer_ended_; });
  }
  ::shutdown(socket_.get(), SD_BOTH);
}

}  // namespace brinkmoor::shell::testing
