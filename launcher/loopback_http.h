#pragma once

// A small HTTP/1.1 client for requests from the launcher to endpoints on this machine: one fresh
// connection per request, closed by the request; one deadline for connecting, writing and
// reading; bounded header block and body. No host name resolution, TLS, proxy, redirects,
// keep-alive or content decoding: it connects only to the addresses it is given, and the
// validators below only ever produce 127.0.0.1 and ::1.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"

namespace brinkmoor::launcher {

// An IPv4 or IPv6 address with a port.
struct SocketAddress {
  bool ipv6 = false;
  std::array<uint8_t, 16> address{};  // IPv4 in the first four bytes
  uint16_t port = 0;

  static SocketAddress ipv4_loopback(uint16_t port);
  static SocketAddress ipv6_loopback(uint16_t port);
  [[nodiscard]] bool is_loopback() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "127.0.0.1:80" or "[::1]:80": the platform's plain socket-address grammar (dotted IPv4
// without leading zeros in the octets, bracketed IPv6, a decimal port); none when it is not one.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// An unsigned 64-bit number in `base` (10 or 16), with at most one leading '+': no other sign,
// no white space, nothing empty, no overflow.
std::optional<uint64_t> parse_unsigned(std::string_view text, int base);

// One connection attempt within `limit`: the connected socket (blocking again), or the failure,
// none when the attempt timed out. Starts Winsock when needed.
std::expected<UniqueSocket, std::optional<IoError>> connect_within(const SocketAddress& target,
                                                                  std::chrono::nanoseconds limit);

class LoopbackHttpError {
 public:
  // Declaration order is part of the type's contract.
  enum class Kind { InvalidUrl, InvalidHeaderValue, TimedOut, Connect, Io, InvalidResponse };

  // `reason` must be a string with static storage.
  static LoopbackHttpError invalid_url(const char* reason) { return {Kind::InvalidUrl, reason}; }
  static LoopbackHttpError invalid_header_value(const char* reason) { return {Kind::InvalidHeaderValue, reason}; }
  static LoopbackHttpError timed_out() { return {Kind::TimedOut, nullptr}; }
  static LoopbackHttpError connect(IoError error) { return {Kind::Connect, std::move(error)}; }
  static LoopbackHttpError io(IoError error) { return {Kind::Io, std::move(error)}; }
  static LoopbackHttpError invalid_response(const char* reason) { return {Kind::InvalidResponse, reason}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The fixed reason of InvalidUrl, InvalidHeaderValue and InvalidResponse (empty otherwise).
  [[nodiscard]] std::string_view reason() const { return reason_ ? reason_ : ""; }
  // The system error of Connect and Io.
  [[nodiscard]] const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // "invalid loopback URL: {}", "loopback HTTP request timed out", ...
  [[nodiscard]] std::string to_string() const;
  // The variant's name with its payload.
  [[nodiscard]] std::string debug() const;

 private:
  LoopbackHttpError(Kind kind, const char* reason) : kind_(kind), reason_(reason) {}
  LoopbackHttpError(Kind kind, IoError error) : kind_(kind), io_(std::move(error)) {}
  Kind kind_;
  const char* reason_ = nullptr;
  std::optional<IoError> io_;
};

template <typename T>
using LoopbackResult = std::expected<T, LoopbackHttpError>;

// The request borrows every field from the caller.
struct LoopbackRequest {
  std::span<const SocketAddress> addresses;  // tried in turn until one connects
  std::string_view host_header;
  std::string_view request_method;
  std::string_view request_target;  // begins with '/', sent unchanged
  std::optional<std::string_view> bearer_token;
  std::optional<std::string_view> body;  // sent as a JSON body when present, even empty
  uint64_t max_body_bytes = 0;            // after chunked decoding
  std::chrono::nanoseconds timeout{};     // for the whole request
};

struct LoopbackResponse {
  uint16_t status_code = 0;
  std::string body;
};

// Sends one request and reads its response; the status code is returned whatever it is.
LoopbackResult<LoopbackResponse> send_loopback_request(const LoopbackRequest& request);

// The exact bytes sent for a request (its checks passed).
std::string loopback_request_bytes(const LoopbackRequest& request);

struct LoopbackEndpoint {
  std::string host_header;     // the canonical authority
  std::string request_target;  // from the first '/' after the authority, query included
  SocketAddress socket_address;
};

// An askpass callback URL: http://127.0.0.1:<port>/... or http://[::1]:<port>/..., canonical.
LoopbackResult<LoopbackEndpoint> validate_askpass_url(std::string_view url);

struct LoginTarget {
  std::vector<SocketAddress> addresses;  // in the order to try
  std::string host_header;
  std::string local_token;
  uint16_t web_port = 0;
};

// The Web service's login URL: loopback or localhost with an explicit port, the root path and a
// `token=` query piece.
LoopbackResult<LoginTarget> validate_login_url(std::string_view url);

}  // namespace brinkmoor::launcher
