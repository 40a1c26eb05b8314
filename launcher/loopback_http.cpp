/*
 * Sends one HTTP request to a loopback address and returns the whole response, and checks the URLs
 * that such requests are built from. The validators turn a URL into addresses, a host header and a
 * path or token. A request is then checked, connected to the first address that accepts, written
 * out and read back. One deadline covers connecting, sending and receiving together. The response
 * reader collects the headers first, then picks one of three ways to find the end of the body.
 */
#include "launcher/loopback_http.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/handle.h"
#include "platform/loopback_socket.h"
#include "platform/text.h"
#include "platform/url.h"

namespace brinkmoor::launcher {

using Clock = std::chrono::steady_clock;

// --- Addresses ---

SocketAddress SocketAddress::ipv4_loopback(uint16_t port) {
  // Addresses are held in network order, with IPv4 in the first four bytes: 127, 0, 0, 1.
  SocketAddress a;
  a.address[0] = 127;
  a.address[3] = 1;
  a.port = port;
  return a;
}

SocketAddress SocketAddress::ipv6_loopback(uint16_t port) {
  SocketAddress a;
  a.ipv6 = true;
  a.address[15] = 1;
  a.port = port;
  return a;
}

bool SocketAddress::is_loopback() const {
  const SocketAddress same = ipv6 ? ipv6_loopback(port) : ipv4_loopback(port);
  return address == same.address;
}

// std::from_chars takes no plus sign, so a single one is removed first. The whole text has to be
// used up, so "12x", "0x1f" in base 16 and a number beyond 64 bits all give nothing.
std::optional<uint64_t> parse_unsigned(std::string_view text, int base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

// Stricter than parse_unsigned, which lets a leading plus through; empty text fails as well.
bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal port; leading zeros parse (the canonical checks refuse them later).
std::optional<uint16_t> parse_port_digits(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  const auto value = parse_unsigned(text, 10);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

// Reads exactly four parts. The last round takes everything that is left, so "1.2.3.4.5" fails on
// "4.5", which is not all digits. A part such as "01" is refused, since some parsers read a
// leading zero as octal.
std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<uint8_t, 4> octets{};
  for (size_t i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    // This always holds a value here, because the part has been checked to be one to three digits.
    const uint64_t value = *parse_unsigned(part, 10);
    if (value > 255) return std::nullopt;
    octets[i] = static_cast<uint8_t>(value);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return octets;
}

}  // namespace

// Takes "[v6]:port" or "a.b.c.d:port" and looks up no names, so "localhost:80" gives nothing.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress result;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // The closing bracket is included in what is parsed, and anything in brackets that is not IPv6
    // is refused.
    auto host = parse_host(text.substr(0, close + 1), false);
    if (!host || host->kind != UrlHost::Kind::Ipv6) return std::nullopt;
    result.ipv6 = true;
    // Each 16-bit group becomes two bytes, high byte first. For ::1 the last group is 0x0001, so
    // byte 14 is 0 and byte 15 is 1.
    for (size_t i = 0; i < 8; ++i) {
      result.address[2 * i] = static_cast<uint8_t>(host->ipv6[i] >> 8);
      result.address[2 * i + 1] = static_cast<uint8_t>(host->ipv6[i] & 0xff);
    }
    port_text = text.substr(close + 2);
  } else {
    // Splitting at the first colon sends any further one into the port text, where the digit check
    // refuses it.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto octets = parse_ipv4(text.substr(0, colon));
    if (!octets) return std::nullopt;
    std::copy(octets->begin(), octets->end(), result.address.begin());
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port_digits(port_text);
  if (!port) return std::nullopt;
  result.port = *port;
  return result;
}

// --- Errors ---

std::string LoopbackHttpError::to_string() const {
  // Connect and Io errors read the stored I/O error, so those two kinds must be built with one;
  // the other kinds carry a reason or nothing.
  switch (kind_) {
    case Kind::InvalidUrl: return "invalid loopback URL: " + std::string(reason());
    case Kind::InvalidHeaderValue: return "invalid HTTP header value: " + std::string(reason());
    case Kind::TimedOut: return "loopback HTTP request timed out";
    case Kind::Connect: return "loopback HTTP connect failed: " + io_->to_string();
    case Kind::Io: return "loopback HTTP I/O failed: " + io_->to_string();
    case Kind::InvalidResponse: return "invalid loopback HTTP response: " + std::string(reason());
  }
  return {};
}

// Names the kind with its payload in quotes; a quote inside the reason is not escaped.
std::string LoopbackHttpError::debug() const {
  switch (kind_) {
    case Kind::InvalidUrl: return "InvalidUrl(\"" + std::string(reason()) + "\")";
    case Kind::InvalidHeaderValue: return "InvalidHeaderValue(\"" + std::string(reason()) + "\")";
    case Kind::TimedOut: return "TimedOut";
    case Kind::Connect: return "Connect(" + io_->debug() + ")";
    case Kind::Io: return "Io(" + io_->debug() + ")";
    case Kind::InvalidResponse: return "InvalidResponse(\"" + std::string(reason()) + "\")";
  }
  return {};
}

namespace {

// --- Sockets ---

constexpr size_t kReadBufferBytes = 4096;
constexpr size_t kHeaderLimit = 65536;
constexpr size_t kChunkSizeLineLimit = 1024;
constexpr size_t kChunkCompactAt = 8192;

LoopbackHttpError invalid(const char* reason) { return LoopbackHttpError::invalid_response(reason); }

// Has to be called right after the failing socket call, since a later one can replace the thread's
// last error.
IoError last_socket_error() { return IoError::from_os(static_cast<uint32_t>(::WSAGetLastError())); }

// Fixes one end time at construction, so each step gets only what earlier steps left. With a 5 s
// timeout and 2 s spent connecting, 3 s remain for sending and receiving.
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds timeout) {
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    // The timeout is compared with the room left on the clock before it is added; a huge one would
    // otherwise overflow and land in the past.
    at_ = timeout >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(timeout);
  }
  // The time left, zero once the deadline has passed.
  [[nodiscard]] Clock::duration left() const {
    const auto now = Clock::now();
    return now >= at_ ? Clock::duration::zero() : at_ - now;
  }

 private:
  Clock::time_point at_;
};

// The socket timeouts take whole milliseconds, rounded up; zero would mean none.
DWORD timeout_millis(Clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  // A remainder of 0.2 ms becomes 1 ms, and a very distant deadline is cut to INT32_MAX
  // milliseconds, about 24.8 days, so that it fits the option.
  return static_cast<DWORD>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

bool set_timeout(const UniqueSocket& socket, int option, Clock::duration left) {
  const DWORD ms = timeout_millis(left);
  return ::setsockopt(socket.get(), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

enum class Readiness { Ready, TimedOut, Failed };

// Wine does not time out blocking sends and receives by their socket options, so every
// operation first waits with select for the time left.
Readiness wait_for(const UniqueSocket& socket, bool write, Clock::duration left) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket.get(), &set);
  timeval wait = select_timeval(std::chrono::ceil<std::chrono::milliseconds>(left));
  // Winsock ignores the first argument. The set holds a single socket, so a positive count means
  // that socket is ready.
  const int ready = ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &wait);
  if (ready == SOCKET_ERROR) return Readiness::Failed;
  return ready > 0 ? Readiness::Ready : Readiness::TimedOut;
}

// Connecting and transferring both use this to tell a lapsed wait from a real socket failure.
bool is_timeout_code(int code) { return code == WSAEWOULDBLOCK || code == WSAETIMEDOUT; }

// The storage has room for either family, and the length says how many of its bytes count.
struct NativeAddress {
  sockaddr_storage storage{};
  int length = 0;
};

NativeAddress to_sockaddr(const SocketAddress& a) {
  NativeAddress out;
  if (a.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port);
    // The address bytes are already in network order and are copied as they are; only the port
    // needs htons.
    std::copy(a.address.begin(), a.address.end(), reinterpret_cast<uint8_t*>(&in6->sin6_addr));
    out.length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(a.port);
    std::copy(a.address.begin(), a.address.begin() + 4, reinterpret_cast<uint8_t*>(&in4->sin_addr));
    out.length = sizeof(sockaddr_in);
  }
  return out;
}

}  // namespace

// There are three outcomes: a connected socket, an empty error when the time ran out, and an I/O
// error for any other failure. Callers have to test the inner optional before reading it.
std::expected<UniqueSocket, std::optional<IoError>> connect_within(const SocketAddress& target,
                                                                  std::chrono::nanoseconds limit) {
  const NativeAddress address = to_sockaddr(target);
  auto socket = connect_socket_within(reinterpret_cast<const sockaddr*>(&address.storage), address.length,
                                      std::chrono::ceil<std::chrono::milliseconds>(limit));
  if (socket) return std::move(*socket);
  if (is_timeout_code(socket.error())) return std::unexpected(std::nullopt);
  return std::unexpected(IoError::from_os(static_cast<uint32_t>(socket.error())));
}

namespace {

LoopbackResult<UniqueSocket> connect_first(std::span<const SocketAddress> addresses, const Deadline& deadline) {
  std::optional<IoError> last;
  for (const SocketAddress& address : addresses) {
    const auto left = deadline.left();
    if (left == Clock::duration::zero()) return std::unexpected(LoopbackHttpError::timed_out());
    auto socket = connect_within(address, left);
    if (socket) {
      // This turns off the delay that gathers small writes. The request works without it, so the
      // result is ignored.
      const BOOL on = TRUE;
      (void)::setsockopt(socket->get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      return std::move(*socket);
    }
    if (!socket.error()) return std::unexpected(LoopbackHttpError::timed_out());
    last = std::move(*socket.error());
  }
  // An error is present here: check_request refuses an empty address list, and each round that
  // reaches the end of the loop has stored one.
  return std::unexpected(LoopbackHttpError::connect(std::move(*last)));
}

// One send or receive within the deadline: the socket's own timeout is set to the time left,
// and select waits for it as well. Interrupted calls are retried.
LoopbackResult<size_t> transfer_before(const UniqueSocket& socket, bool write, char* data, size_t size,
                                       const Deadline& deadline) {
  // Winsock counts are ints, so a larger size is cut here and the caller's loop sends or reads the
  // rest.
  const int count = static_cast<int>(std::min<size_t>(size, INT32_MAX));
  for (;;) {
    const auto left = deadline.left();
    if (left == Clock::duration::zero()) return std::unexpected(LoopbackHttpError::timed_out());
    if (!set_timeout(socket, write ? SO_SNDTIMEO : SO_RCVTIMEO, left)) {
      return std::unexpected(LoopbackHttpError::io(last_socket_error()));
    }
    const Readiness ready = wait_for(socket, write, left);
    if (ready == Readiness::Failed) return std::unexpected(LoopbackHttpError::io(last_socket_error()));
    // The wait may end a little apart from the deadline, so the loop goes round and lets the
    // deadline decide.
    if (ready == Readiness::TimedOut) continue;
    const int n = write ? ::send(socket.get(), data, count, 0) : ::recv(socket.get(), data, count, 0);
    // Zero is passed on as success; for a receive it means the peer has closed its side.
    if (n != SOCKET_ERROR) return static_cast<size_t>(n);
    const int code = ::WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (is_timeout_code(code)) return std::unexpected(LoopbackHttpError::timed_out());
    return std::unexpected(LoopbackHttpError::io(IoError::from_os(static_cast<uint32_t>(code))));
  }
}

// One send may take only part of the bytes, so this repeats from where the last one stopped. The
// text is taken by value because the transfer function, shared with receiving, needs a writable
// pointer.
LoopbackResult<void> write_all_before(const UniqueSocket& socket, std::string bytes, const Deadline& deadline) {
  for (size_t done = 0; done < bytes.size();) {
    auto sent = transfer_before(socket, true, bytes.data() + done, bytes.size() - done, deadline);
    if (!sent) return std::unexpected(sent.error());
    // Without this check a send that accepts nothing would repeat until the deadline.
    if (*sent == 0) {
      return std::unexpected(LoopbackHttpError::io(
          IoError::composed(IoErrorKind::WriteZero, "connection closed while writing request")));
    }
    done += *sent;
  }
  return {};
}

// Reads the response of one connection through one fixed buffer.
class ResponseReader {
 public:
  ResponseReader(const UniqueSocket& socket, const Deadline& deadline, uint64_t max_body)
      : socket_(socket), deadline_(deadline), max_body_(max_body) {}

  LoopbackResult<LoopbackResponse> read();

 private:
  // One receive of at most `want` bytes into the buffer; zero means the peer closed.
  LoopbackResult<size_t> read_some(size_t want);
  LoopbackResult<std::string> read_body_until_close(std::string body);
  LoopbackResult<std::string> read_sized_body(std::string body, uint64_t length);
  LoopbackResult<std::string> read_chunked_body(std::string pending);

  // The socket and the deadline are only referred to, so both have to outlive the reader.
  const UniqueSocket& socket_;
  const Deadline& deadline_;
  uint64_t max_body_;
  std::array<char, kReadBufferBytes> buffer_{};
};

LoopbackResult<size_t> ResponseReader::read_some(size_t want) {
  return transfer_before(socket_, false, buffer_.data(), std::min(want, buffer_.size()), deadline_);
}

bool is_status_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Runs of whitespace count as one separator, so no piece is empty. The pieces point into the line
// and last only as long as its buffer.
std::vector<std::string_view> split_status_line(std::string_view line) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_status_space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_status_space(line[i])) ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  return pieces;
}

// Stops at the largest value instead of wrapping, so a chunk size of ffffffffffffffff still
// compares as over the limit.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Collects bytes up to the blank line, reads the status and the two headers that frame the body,
// then hands any bytes already received past the blank line to the matching body reader.
LoopbackResult<LoopbackResponse> ResponseReader::read() {
  std::string head;
  size_t end = std::string::npos;
  for (;;) {
    auto n = read_some(buffer_.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(invalid("unexpected EOF before end of HTTP headers"));
    // The blank line can be split between two reads, "\r\n\r" and then "\n", so the search starts
    // three bytes before the new data.
    const size_t searched = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(buffer_.data(), *n);
    if (head.size() >= 4) end = head.find("\r\n\r\n", searched);
    if (end != std::string::npos) break;
    // This is tested after the search, so the headers may pass the limit by up to one read if
    // their end arrives in it.
    if (head.size() > kHeaderLimit) return std::unexpected(invalid("response headers exceed limit"));
  }
  const std::string_view header_text(head.data(), end);
  if (!widen_strict(header_text)) return std::unexpected(invalid("response headers are not valid UTF-8"));
  std::string rest = head.substr(end + 4);

  LoopbackResponse response;
  std::optional<uint64_t> content_length;
  bool chunked = false;
  size_t line_start = 0;
  bool status_line = true;
  // With "<=" an empty head still runs one round and is reported as an empty status line.
  while (line_start <= header_text.size()) {
    size_t line_end = header_text.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = header_text.size();
    const std::string_view line = header_text.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (status_line) {
      status_line = false;
      const auto pieces = split_status_line(line);
      if (pieces.empty()) return std::unexpected(invalid("empty HTTP status line"));
      if (pieces[0] != "HTTP/1.1" && pieces[0] != "HTTP/1.0") return std::unexpected(invalid("unsupported HTTP version"));
      // The reason phrase after the code is not needed, so "HTTP/1.1 200" alone is accepted.
      if (pieces.size() < 2) return std::unexpected(invalid("missing HTTP status code"));
      const std::string_view code = pieces[1];
      if (code.size() != 3 || !all_digits(code)) return std::unexpected(invalid("invalid HTTP status code"));
      response.status_code = static_cast<uint16_t>(*parse_unsigned(code, 10));
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(invalid("malformed HTTP header line"));
    const std::string_view name = trim_ascii_whitespace(line.substr(0, colon));
    const std::string_view value = trim_ascii_whitespace(line.substr(colon + 1));
    if (ascii_iequals(name, "content-length")) {
      const auto length = parse_unsigned(value, 10);
      if (!length) return std::unexpected(invalid("invalid Content-Length header"));
      // The same length given twice is accepted; two different ones leave the end of the body
      // unclear and are refused.
      if (content_length && *content_length != *length) {
        return std::unexpected(invalid("conflicting Content-Length headers"));
      }
      content_length = length;
    } else if (ascii_iequals(name, "transfer-encoding")) {
      // The value is a comma-separated list, so "gzip, chunked" is split and each entry compared
      // without its surrounding spaces.
      for (size_t start = 0; start <= value.size();) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        if (ascii_iequals(trim_ascii_whitespace(value.substr(start, comma - start)), "chunked")) chunked = true;
        start = comma + 1;
      }
    }
  }

  LoopbackResult<std::string> body;
  // Chunked framing wins over Content-Length, as HTTP requires. With neither, the body ends when
  // the peer closes.
  if (chunked) {
    body = read_chunked_body(std::move(rest));
  } else if (content_length) {
    if (*content_length > max_body_) return std::unexpected(invalid("response body exceeds limit"));
    body = read_sized_body(std::move(rest), *content_length);
  } else {
    body = read_body_until_close(std::move(rest));
  }
  if (!body) return std::unexpected(body.error());
  response.body = std::move(*body);
  return response;
}

LoopbackResult<std::string> ResponseReader::read_body_until_close(std::string body) {
  // The bytes that came along with the headers have not been measured yet, so they are checked
  // before any more are read.
  if (body.size() > max_body_) return std::unexpected(invalid("response body exceeds limit"));
  for (;;) {
    auto n = read_some(buffer_.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return body;
    if (saturating_add(body.size(), *n) > max_body_) return std::unexpected(invalid("response body exceeds limit"));
    body.append(buffer_.data(), *n);
  }
}

LoopbackResult<std::string> ResponseReader::read_sized_body(std::string body, uint64_t length) {
  // Does not run at all when the body arrived with the headers. Each read asks for no more than is
  // missing, so it cannot go past the stated length.
  while (body.size() < length) {
    const uint64_t missing = length - body.size();
    auto n = read_some(static_cast<size_t>(std::min<uint64_t>(missing, buffer_.size())));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(invalid("unexpected EOF while reading response body"));
    body.append(buffer_.data(), *n);
  }
  // Can only shorten: with a length of 5 and 8 bytes already received behind the headers, the last
  // 3 are dropped.
  body.resize(static_cast<size_t>(length));
  return body;
}

// Pending holds raw bytes and position marks the first one not yet decoded; body collects the
// chunk data alone. Each round handles one size line, its data and the line break after it, until
// a chunk of size zero.
LoopbackResult<std::string> ResponseReader::read_chunked_body(std::string pending) {
  const uint64_t buffered_limit = saturating_add(max_body_, kHeaderLimit);
  size_t position = 0;
  std::string body;
  const auto read_more = [&](const char* eof_reason) -> LoopbackResult<void> {
    auto n = read_some(buffer_.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(invalid(eof_reason));
    pending.append(buffer_.data(), *n);
    return {};
  };
  for (;;) {
    size_t line_end = pending.find("\r\n", position);
    while (line_end == std::string::npos) {
      // Counts only the bytes after position, so chunks already decoded do not use up the limit
      // for this line.
      if (pending.size() - position > kChunkSizeLineLimit) return std::unexpected(invalid("chunk size line is too long"));
      if (auto more = read_more("unexpected EOF reading chunk size"); !more) return std::unexpected(more.error());
      line_end = pending.find("\r\n", position);
    }
    std::string_view size_line(pending.data() + position, line_end - position);
    if (!widen_strict(size_line)) return std::unexpected(invalid("chunk size line is not UTF-8"));
    // A chunk extension is cut off before the hexadecimal size is read, so "1a;x=y" gives 26.
    if (const size_t semicolon = size_line.find(';'); semicolon != std::string_view::npos) {
      size_line = size_line.substr(0, semicolon);
    }
    const auto size = parse_unsigned(trim_ascii_whitespace(size_line), 16);
    if (!size) return std::unexpected(invalid("invalid chunk size"));
    // Trailers after the last chunk are left unread, since the connection serves only this one
    // response.
    if (*size == 0) return body;
    // The announced size is checked before any of its data is awaited.
    if (saturating_add(body.size(), *size) > max_body_) return std::unexpected(invalid("response body exceeds limit"));

    // The chunk is no larger than the body limit just checked, so it fits in a size_t.
    const size_t chunk = static_cast<size_t>(*size);
    // The two extra bytes are the line break after the data. For "5\r\nhello\r\n" at position 0,
    // the line ends at 1, the data starts at 3, 7 bytes are needed and the next position is 10.
    const uint64_t needed = saturating_add(*size, 2);
    size_t data_start = line_end + 2;
    // Bytes already decoded are dropped before more are read, which keeps pending near the size of
    // one chunk. The data start then moves to zero with them.
    if (pending.size() - data_start < needed) {
      pending.erase(0, data_start);
      data_start = 0;
    }
    while (pending.size() - data_start < needed) {
      if (auto more = read_more("unexpected EOF inside chunked response"); !more) return std::unexpected(more.error());
      if (pending.size() - data_start > buffered_limit) return std::unexpected(invalid("chunked response exceeds limit"));
    }
    body.append(pending, data_start, chunk);
    if (pending.compare(data_start + chunk, 2, "\r\n") != 0) return std::unexpected(invalid("missing CRLF after chunk data"));
    position = data_start + chunk + 2;
    // Erasing moves all the bytes behind it, so many small chunks are decoded before the space is
    // reclaimed.
    if (position >= kChunkCompactAt) {
      pending.erase(0, position);
      position = 0;
    }
  }
}

bool has_forbidden_header_byte(std::string_view text) {
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once.
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// These values are written into the request as they are, and a CR or LF in one would end its line
// early and begin another header. The address list must not be empty, which connect_first relies
// on.
LoopbackResult<void> check_request(const LoopbackRequest& request) {
  if (request.addresses.empty()) return std::unexpected(LoopbackHttpError::invalid_url("no loopback address to connect to"));
  if (has_forbidden_header_byte(request.host_header) || has_forbidden_header_byte(request.request_method) ||
      has_forbidden_header_byte(request.request_target)) {
    return std::unexpected(
        LoopbackHttpError::invalid_header_value("request line or host header contains forbidden characters"));
  }
  if (request.bearer_token && (request.bearer_token->empty() || has_forbidden_header_byte(*request.bearer_token))) {
    return std::unexpected(
        LoopbackHttpError::invalid_header_value("bearer token is empty or contains forbidden characters"));
  }
  return {};
}

}  // namespace

// Expects values that check_request has accepted, since nothing is escaped here. "Connection:
// close" makes the server end the connection, and a response without a length is read until that
// happens.
std::string loopback_request_bytes(const LoopbackRequest& request) {
  std::string bytes;
  bytes.reserve(256 + (request.body ? request.body->size() : 0));
  bytes.append(request.request_method).append(" ").append(request.request_target).append(" HTTP/1.1\r\n");
  bytes.append("Host: ").append(request.host_header).append("\r\n");
  if (request.bearer_token) bytes.append("Authorization: Bearer ").append(*request.bearer_token).append("\r\n");
  if (request.body) {
    bytes.append("Content-Type: application/json\r\n");
    bytes.append("Content-Length: ").append(std::to_string(request.body->size())).append("\r\n");
  }
  bytes.append("Connection: close\r\n\r\n");
  if (request.body) bytes.append(*request.body);
  return bytes;
}

LoopbackResult<LoopbackResponse> send_loopback_request(const LoopbackRequest& request) {
  if (auto checked = check_request(request); !checked) return std::unexpected(checked.error());
  // The clock starts before connecting, so all the addresses tried share the one timeout with the
  // transfer.
  const Deadline deadline(request.timeout);
  auto socket = connect_first(request.addresses, deadline);
  if (!socket) return std::unexpected(socket.error());
  if (auto written = write_all_before(*socket, loopback_request_bytes(request), deadline); !written) {
    return std::unexpected(written.error());
  }
  return ResponseReader(*socket, deadline, request.max_body_bytes).read();
}

// --- URL validation ---

namespace {

bool has_forbidden_url_byte(std::string_view url) {
  return std::ranges::any_of(url, [](char c) {
    // A plain char can be signed, and bytes from 0x80 up would then count as below 0x21. As
    // unsigned values they pass.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x21 || byte == 0x7f || c == '#';
  });
}

// Writes the loopback host for the family whatever the address bytes are, so callers check
// is_loopback first.
std::string canonical_authority(const SocketAddress& address) {
  return (address.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(address.port);
}

constexpr size_t kUrlLimit = 4096;
constexpr std::string_view kHttpScheme = "http://";

}  // namespace

// Each check relies on the ones before it: the scheme is known before it is cut off, and the
// authority ends at the first slash. Names are not accepted, so localhost is refused here.
LoopbackResult<LoopbackEndpoint> validate_askpass_url(std::string_view url) {
  using E = LoopbackHttpError;
  if (url.empty() || url.size() > kUrlLimit) return std::unexpected(E::invalid_url("URL is empty or exceeds size limit"));
  if (has_forbidden_url_byte(url)) {
    return std::unexpected(E::invalid_url("URL contains forbidden control characters, whitespace, or fragment"));
  }
  if (!url.starts_with(kHttpScheme)) return std::unexpected(E::invalid_url("URL must use http:// scheme"));
  const std::string_view rest = url.substr(kHttpScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected(E::invalid_url("URL must include a path starting with /"));
  const std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return std::unexpected(E::invalid_url("URL must not contain credentials"));
  const auto address = parse_socket_address(authority);
  if (!address) return std::unexpected(E::invalid_url("URL authority must be 127.0.0.1:<port> or [::1]:<port>"));
  if (address->port == 0) return std::unexpected(E::invalid_url("URL port must be non-zero"));
  if (!address->is_loopback()) return std::unexpected(E::invalid_url("URL host must be 127.0.0.1 or [::1]"));
  if (authority != canonical_authority(*address)) {
    return std::unexpected(E::invalid_url("URL authority must be canonical 127.0.0.1:<port> or [::1]:<port>"));
  }
  return LoopbackEndpoint{std::string(authority), std::string(rest.substr(slash)), *address};
}

// Accepts a literal loopback address or localhost, always with a port, and only the root path with
// a token in its query. Spaces around the URL are trimmed before the byte check, so a trailing
// newline does no harm.
LoopbackResult<LoginTarget> validate_login_url(std::string_view url) {
  using E = LoopbackHttpError;
  url = trim_ascii_whitespace(url);
  if (url.empty() || url.size() > kUrlLimit) return std::unexpected(E::invalid_url("loginUrl is empty or exceeds size limit"));
  if (has_forbidden_url_byte(url)) return std::unexpected(E::invalid_url("loginUrl contains forbidden characters"));
  if (!url.starts_with(kHttpScheme)) return std::unexpected(E::invalid_url("loginUrl must use http://"));
  const std::string_view rest = url.substr(kHttpScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected(E::invalid_url("loginUrl must include a root path"));
  const std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(E::invalid_url("loginUrl must not contain credentials"));
  }

  LoginTarget target;
  if (const auto address = parse_socket_address(authority)) {
    if (address->port == 0) return std::unexpected(E::invalid_url("loginUrl port must be non-zero"));
    if (!address->is_loopback()) return std::unexpected(E::invalid_url("loginUrl must target a loopback address"));
    if (authority != canonical_authority(*address)) {
      return std::unexpected(E::invalid_url("loginUrl authority must be canonical loopback"));
    }
    target.addresses = {*address};
    target.host_header = std::string(authority);
    target.web_port = address->port;
  } else {
    // This branch is reached when the authority is not a literal address with a valid port, so
    // localhost in any letter case is all that is left to accept.
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || !ascii_iequals(authority.substr(0, colon), "localhost")) {
      return std::unexpected(
          E::invalid_url("loginUrl must target 127.0.0.1, [::1], or localhost with an explicit port"));
    }
    // This parser lets a leading zero or plus through, but the host header is rebuilt from the
    // number, so "localhost:080" is sent as "localhost:80".
    const auto port = parse_unsigned(authority.substr(colon + 1), 10);
    if (!port || *port == 0 || *port > 65535) return std::unexpected(E::invalid_url("loginUrl port is invalid"));
    target.web_port = static_cast<uint16_t>(*port);
    // The name is not looked up; both loopback addresses are listed, and IPv4 is tried first when
    // connecting.
    target.addresses = {SocketAddress::ipv4_loopback(target.web_port), SocketAddress::ipv6_loopback(target.web_port)};
    target.host_header = "localhost:" + std::to_string(target.web_port);
  }

  const std::string_view after_slash = rest.substr(slash + 1);
  const size_t question = after_slash.find('?');
  if (question == std::string_view::npos) {
    return std::unexpected(E::invalid_url("loginUrl does not contain a local authentication token"));
  }
  // The question mark has to follow the slash directly: "/?token=abc" gives 0, while
  // "/login?token=abc" gives 5 and is refused.
  if (question != 0) return std::unexpected(E::invalid_url("loginUrl must target the root path"));
  std::string_view query = after_slash.substr(question + 1);
  // The first piece that starts with "token=" wins, so "a=1&token=abc" yields "abc". The value is
  // kept as written, without percent-decoding.
  for (;;) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("token=")) {
      target.local_token = std::string(piece.substr(6));
      break;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // An empty "token=" also stops the search, so it fails here even if a later piece carries a
  // value.
  if (target.local_token.empty()) {
    return std::unexpected(E::invalid_url("loginUrl does not contain a local authentication token"));
  }
  return target;
}

}  // namespace brinkmoor::launcher
