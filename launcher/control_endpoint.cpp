/*
 * Reserves loopback ports for a desktop launch and speaks the client side of the one-line ATTACH
 * protocol. The reservation binds two listeners on ports the system picks, reads the numbers back,
 * closes both and returns them with a random nonce. The exchange connects, sends the nonce,
 * collects one reply line under a time limit and hands it to the interpreter, which turns the word
 * into an outcome or an error. Silence, a refused connection or an unknown word counts as not
 * attached, so a caller can try again, while errors mean that trying again is not expected to
 * help.
 */
#include "launcher/control_endpoint.h"

#include "launcher/loopback_http.h"

#include <winsock2.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "launcher/desktop_attachment.h"
#include "platform/crypto.h"
#include "platform/handle.h"
#include "platform/text.h"

namespace brinkmoor::launcher {

using namespace std::chrono_literals;

namespace {

// Winsock is started once for the process, and the static status keeps the result: if the start
// failed, later calls report that same error instead of trying again.
Result<void> ensure_winsock() {
  static std::once_flag once;
  static int status = 0;
  std::call_once(once, [] {
    WSADATA data{};
    status = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (status != 0) return std::unexpected(Error(PlatformError::os_error(static_cast<uint32_t>(status))));
  return {};
}

Error socket_error() { return Error(PlatformError::os_error(static_cast<uint32_t>(::WSAGetLastError()))); }

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

Result<UniqueSocket> bind_loopback_listener() {
  // Without the no-inherit flag, a child process started meanwhile could hold a copy of the socket
  // and keep the port bound after the listener here is closed.
  UniqueSocket listener(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!listener) return std::unexpected(socket_error());
  // Port 0 asks the system for a free port; local_port reads back which one it chose.
  const sockaddr_in address = loopback_address(0);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(socket_error());
  }
  if (::listen(listener.get(), SOMAXCONN) != 0) return std::unexpected(socket_error());
  return listener;
}

Result<uint16_t> local_port(const UniqueSocket& socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(socket_error());
  }
  return ntohs(address.sin_port);
}

DWORD timeout_millis(Clock::duration d) {
  // Zero would mean "no timeout" to the socket options.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // The conversion to milliseconds truncates, so 0.4 ms becomes 0 and is raised to 1. The upper
  // bound keeps a very long duration from wrapping in the DWORD.
  return static_cast<DWORD>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

timeval timeval_of(Clock::duration d) {
  // A negative duration becomes zero, which makes select poll and return at once. For example, 2.5
  // s gives 2 seconds and 500000 microseconds.
  const auto us = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0);
  return timeval{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
}

// Whether the socket has data (or its end) within the timeout.
Result<bool> wait_readable(const UniqueSocket& socket, Clock::duration timeout) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket.get(), &readable);
  timeval wait = timeval_of(timeout);
  // Winsock ignores the first argument, so 0 is fine here. The end of the stream also counts as
  // readable, and the following recv then returns 0.
  const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
  if (ready == SOCKET_ERROR) return std::unexpected(socket_error());
  return ready > 0;
}

// A connected socket to 127.0.0.1:port, or none when the connection failed within the timeout.
std::optional<UniqueSocket> connect_loopback(uint16_t port, Clock::duration timeout) {
  auto socket = connect_within(SocketAddress::ipv4_loopback(port), timeout);
  if (!socket) return std::nullopt;
  return std::move(*socket);
}

Result<void> set_socket_timeout(const UniqueSocket& socket, int option, Clock::duration timeout) {
  const DWORD ms = timeout_millis(timeout);
  if (::setsockopt(socket.get(), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
    return std::unexpected(socket_error());
  }
  return {};
}

// Never negative: a deadline already passed gives exactly zero, which callers compare against to
// stop.
Clock::duration remaining_until(Clock::time_point deadline) {
  const auto now = Clock::now();
  return now >= deadline ? Clock::duration::zero() : deadline - now;
}

// The most a reply line may hold; the longest real reply is one short word.
constexpr size_t kReplyLineLimit = 8 * 1024;

}  // namespace

Result<AttachmentEndpoints> reserve_attachment_endpoints() {
  if (auto ready = ensure_winsock(); !ready) return std::unexpected(ready.error());
  auto debugging = bind_loopback_listener();
  if (!debugging) return std::unexpected(debugging.error());
  auto control = bind_loopback_listener();
  if (!control) return std::unexpected(control.error());
  auto debugging_port = local_port(*debugging);
  if (!debugging_port) return std::unexpected(debugging_port.error());
  auto control_port = local_port(*control);
  if (!control_port) return std::unexpected(control_port.error());
  // Both listeners stay bound until both port numbers are known, so the system cannot hand out the
  // same port twice. Closing them frees the ports for the programs that will listen there.
  control->reset();
  debugging->reset();

  // The nonce has to pass validate_runtime_descriptor when it is published, which accepts exactly
  // 32 lowercase hexadecimal characters.
  auto nonce = random_hex(16);
  if (!nonce) return std::unexpected(Error(nonce.error()));
  const std::string port = std::to_string(*debugging_port);
  AttachmentEndpoints endpoints;
  endpoints.renderer_cdp_endpoint = "http://127.0.0.1:" + port;
  endpoints.desktop_arguments = {L"--remote-debugging-address=127.0.0.1", L"--remote-debugging-port=" + widen(port)};
  endpoints.nonce = std::move(*nonce);
  endpoints.control_port = *control_port;
  return endpoints;
}

Result<AttachOutcome> interpret_attach_reply(std::string_view reply) {
  // Only the end is trimmed: "ready\r\n" becomes "ready", while " ready" keeps its leading space
  // and counts as not attached. An empty reply ends up there too.
  while (!reply.empty() && std::string_view(" \t\r\n\v\f").find(reply.back()) != std::string_view::npos) {
    reply.remove_suffix(1);
  }
  if (reply == "ready") return AttachOutcome::Accepted;
  if (reply == "failed") return std::unexpected(Error("Desktop Controller could not restore the running Desktop"));
  if (reply == "rejected") return std::unexpected(Error("Desktop Controller rejected the attachment nonce"));
  return AttachOutcome::NotAttached;
}

Result<AttachOutcome> attach_to_controller(uint16_t port, std::string_view nonce, Clock::time_point deadline) {
  auto remaining = remaining_until(deadline);
  if (remaining == Clock::duration::zero()) return AttachOutcome::NotAttached;
  // Connecting may use at most 2 s of the time left. With 6 s to the deadline and 1 s spent
  // connecting, the window for the exchange below is 5 s; it never exceeds 10 s.
  auto socket = connect_loopback(port, std::min<Clock::duration>(remaining, 2s));
  if (!socket) return AttachOutcome::NotAttached;

  remaining = remaining_until(deadline);
  if (remaining == Clock::duration::zero()) return AttachOutcome::NotAttached;
  const Clock::duration window = std::min<Clock::duration>(remaining, 10s);
  const auto window_start = Clock::now();
  const auto window_end = window_start + window;

  if (auto r = set_socket_timeout(*socket, SO_SNDTIMEO, std::min<Clock::duration>(window, 2s)); !r) {
    return std::unexpected(r.error());
  }
  const std::string request = "ATTACH " + std::string(nonce) + "\n";
  // send may take only part of the request, so the loop continues from the first unsent byte.
  for (size_t sent = 0; sent < request.size();) {
    const int n = ::send(socket->get(), request.data() + sent, static_cast<int>(request.size() - sent), 0);
    if (n == SOCKET_ERROR) return std::unexpected(socket_error());
    sent += static_cast<size_t>(n);
  }

  std::string line;
  char buffer[512];
  for (;;) {
    // The whole reply must arrive within the window, not each piece of it.
    const auto left = remaining_until(window_end);
    if (left == Clock::duration::zero()) return AttachOutcome::NotAttached;
    if (auto r = set_socket_timeout(*socket, SO_RCVTIMEO, left); !r) return std::unexpected(r.error());
    // Wine does not time out a blocking receive by itself; wait for data with the same limit.
    auto readable = wait_readable(*socket, left);
    if (!readable) return std::unexpected(readable.error());
    if (!*readable) return AttachOutcome::NotAttached;
    const int n = ::recv(socket->get(), buffer, sizeof buffer, 0);
    if (n == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      // A peer that is slow or drops the connection may be starting or shutting down, so these
      // codes ask for another attempt. Other socket errors are returned as they are.
      if (error == WSAETIMEDOUT || error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAEWOULDBLOCK) {
        return AttachOutcome::NotAttached;
      }
      return std::unexpected(Error(PlatformError::os_error(static_cast<uint32_t>(error))));
    }
    // The peer closed its side. What has arrived is still interpreted, so "ready" without a
    // newline is accepted.
    if (n == 0) break;
    const std::string_view piece(buffer, static_cast<size_t>(n));
    const size_t newline = piece.find('\n');
    // Keeps the text up to and including the first newline and drops whatever follows it in the
    // same piece.
    line.append(piece.substr(0, newline == std::string_view::npos ? piece.size() : newline + 1));
    if (newline != std::string_view::npos) break;
    // Checked after the newline test, so a line that is completed by its last piece may pass the
    // limit by up to one buffer of 512 bytes.
    if (line.size() > kReplyLineLimit) return AttachOutcome::NotAttached;
  }
  // The widened text is thrown away; the conversion serves only to check that the reply is valid
  // UTF-8.
  if (!widen_strict(line)) {
    return std::unexpected(attachment_error(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return interpret_attach_reply(line);
}

// The temporary socket closes as soon as the answer is known, so the listener sees a connection
// that ends without a request.
bool control_endpoint_is_listening(uint16_t port, std::chrono::milliseconds timeout) {
  return connect_loopback(port, timeout).has_value();
}

}  // namespace brinkmoor::launcher
