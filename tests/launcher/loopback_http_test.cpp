/*
 * Tests the loopback HTTP client in two layers. The URL validators are pure functions, checked by
 * tables that pair a URL with its exact error text or null. send_loopback_request is then run
 * against a scripted Linux peer: a test sets the raw reply, sends a request, and compares either
 * the parsed response or the bytes the peer received. The last tests cover how several addresses
 * are tried, where a refusal moves on to the next one and a timeout ends the request.
 */
#include "launcher/loopback_http.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include "support/linux_peer.h"
#include "support/linux_peer_test.h"
#include "support/loopback_ports.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using brinkmoor::testing::LinuxPeer;
using brinkmoor::testing::listen_on_loopback;
using brinkmoor::testing::unused_loopback_port;

// --- URL validation ---

struct UrlCase {
  const char* url;
  const char* error;  // the reason, or null when the URL is accepted
};

TEST(ValidateAskpassUrl, AcceptsOnlyCanonicalLoopbackUrls) {
  // Port 65536 does not fit 16 bits and fails as a bad authority, while 0 parses and gets its own
  // message. ":080" and the long form of ::1 name acceptable endpoints, but are refused because
  // they are not written in the canonical way. The scheme is matched in lower case, and a name
  // such as localhost is not accepted even though it usually means loopback.
  const UrlCase cases[] = {
      {"http://127.0.0.1:8080/ask?x=1", nullptr},
      {"http://[::1]:9/cb/path?q=a&b=c", nullptr},
      {"", "URL is empty or exceeds size limit"},
      {"http://127.0.0.1:80/ask#frag", "URL contains forbidden control characters, whitespace, or fragment"},
      {"http://127.0.0.1:80/a b", "URL contains forbidden control characters, whitespace, or fragment"},
      {"http://127.0.0.1:80/a\x7f", "URL contains forbidden control characters, whitespace, or fragment"},
      {"HTTP://127.0.0.1:80/ask", "URL must use http:// scheme"},
      {"https://127.0.0.1:80/ask", "URL must use http:// scheme"},
      {"http://127.0.0.1:80", "URL must include a path starting with /"},
      {"http://user@127.0.0.1:80/", "URL must not contain credentials"},
      {"http://localhost:80/", "URL authority must be 127.0.0.1:<port> or [::1]:<port>"},
      {"http://127.0.0.1/", "URL authority must be 127.0.0.1:<port> or [::1]:<port>"},
      {"http://127.0.0.1:65536/", "URL authority must be 127.0.0.1:<port> or [::1]:<port>"},
      {"http://127.0.0.1:+80/", "URL authority must be 127.0.0.1:<port> or [::1]:<port>"},
      {"http://127.0.0.1:0/", "URL port must be non-zero"},
      {"http://127.0.0.2:80/", "URL host must be 127.0.0.1 or [::1]"},
      {"http://[::2]:80/", "URL host must be 127.0.0.1 or [::1]"},
      {"http://127.0.0.1:080/", "URL authority must be canonical 127.0.0.1:<port> or [::1]:<port>"},
      {"http://[0:0:0:0:0:0:0:1]:80/", "URL authority must be canonical 127.0.0.1:<port> or [::1]:<port>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto endpoint = validate_askpass_url(c.url);
    // A null error marks an accepted URL. The streamed message is evaluated on failure alone, so
    // error() is not called on a result that holds a value.
    if (c.error == nullptr) {
      EXPECT_TRUE(endpoint.has_value()) << endpoint.error().to_string();
    } else {
      ASSERT_FALSE(endpoint.has_value());
      EXPECT_EQ(endpoint.error().kind(), LoopbackHttpError::Kind::InvalidUrl);
      EXPECT_EQ(endpoint.error().to_string(), std::string("invalid loopback URL: ") + c.error);
    }
  }
  // The prefix has 20 characters, so this URL is 4116 long and otherwise well formed; length is
  // the sole reason to refuse it.
  EXPECT_FALSE(validate_askpass_url("http://127.0.0.1:80/" + std::string(4096, 'a')).has_value());

  const auto v6 = validate_askpass_url("http://[::1]:9/cb/path?q=a&b=c").value();
  // The host header keeps the brackets and the port, and the request target keeps the query.
  EXPECT_EQ(v6.host_header, "[::1]:9");
  EXPECT_EQ(v6.request_target, "/cb/path?q=a&b=c");
  EXPECT_EQ(v6.socket_address, SocketAddress::ipv6_loopback(9));
}

TEST(ValidateLoginUrl, AcceptsLoopbackAndLocalhostRootsWithAToken) {
  // These rules differ from the askpass ones: surrounding spaces are trimmed, and localhost is
  // accepted in any case, even with a plus before the port. Numeric hosts must still be canonical,
  // so ":007" fails. The parameter name must be exactly "token", so "xtoken" does not count, and
  // an empty first token is refused even when a filled one follows.
  const UrlCase cases[] = {
      {"  http://127.0.0.1:7/?token=abc  ", nullptr},
      {"http://LocalHost:+7/?a=1&token=t1&token=t2", nullptr},
      {"http://[::1]:7/?token=abc", nullptr},
      {"", "loginUrl is empty or exceeds size limit"},
      {"http://127.0.0.1:7/?token=a b", "loginUrl contains forbidden characters"},
      {"http://127.0.0.1:7/?token=a#b", "loginUrl contains forbidden characters"},
      {"Http://127.0.0.1:7/?token=a", "loginUrl must use http://"},
      {"http://127.0.0.1:7?token=a", "loginUrl must include a root path"},
      {"http://u:p@127.0.0.1:7/?token=a", "loginUrl must not contain credentials"},
      {"http://127.0.0.1:0/?token=a", "loginUrl port must be non-zero"},
      {"http://10.0.0.1:7/?token=a", "loginUrl must target a loopback address"},
      {"http://127.0.0.1:007/?token=a", "loginUrl authority must be canonical loopback"},
      {"http://example.com:7/?token=a", "loginUrl must target 127.0.0.1, [::1], or localhost with an explicit port"},
      {"http://localhost/?token=a", "loginUrl must target 127.0.0.1, [::1], or localhost with an explicit port"},
      {"http://localhost:0/?token=a", "loginUrl port is invalid"},
      {"http://localhost:70000/?token=a", "loginUrl port is invalid"},
      {"http://127.0.0.1:7/", "loginUrl does not contain a local authentication token"},
      {"http://127.0.0.1:7/ui?token=a", "loginUrl must target the root path"},
      {"http://127.0.0.1:7/?tok=a&xtoken=b", "loginUrl does not contain a local authentication token"},
      {"http://127.0.0.1:7/?token=&token=b", "loginUrl does not contain a local authentication token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto target = validate_login_url(c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(target.has_value()) << target.error().to_string();
    } else {
      ASSERT_FALSE(target.has_value());
      EXPECT_EQ(target.error().kind(), LoopbackHttpError::Kind::InvalidUrl);
      EXPECT_EQ(target.error().to_string(), std::string("invalid loopback URL: ") + c.error);
    }
  }

  const auto plain = validate_login_url("  http://127.0.0.1:7/?token=abc  ").value();
  // A numeric host gives one address to try.
  EXPECT_EQ(plain.addresses, std::vector{SocketAddress::ipv4_loopback(7)});
  EXPECT_EQ(plain.host_header, "127.0.0.1:7");
  EXPECT_EQ(plain.local_token, "abc");
  EXPECT_EQ(plain.web_port, 7);

  const auto local = validate_login_url("http://LocalHost:+7/?a=1&token=t1&token=t2").value();
  // localhost stands for both loopback addresses, IPv4 first, and the client tries them in this
  // order.
  EXPECT_EQ(local.addresses, (std::vector{SocketAddress::ipv4_loopback(7), SocketAddress::ipv6_loopback(7)}));
  // The host header is rebuilt in lower case and without the plus, not copied from the URL.
  EXPECT_EQ(local.host_header, "localhost:7");
  // The first of several tokens is taken.
  EXPECT_EQ(local.local_token, "t1");
  EXPECT_EQ(local.web_port, 7);
}

// --- Requests ---

const std::string kPlainReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Builds a plain GET that tests then adjust. The addresses arrive as a span, which owns nothing,
// so the caller's array has to live until the request has been sent.
LoopbackRequest get_request(std::span<const SocketAddress> addresses, std::chrono::nanoseconds timeout = 5s) {
  LoopbackRequest request;
  request.addresses = addresses;
  request.host_header = "127.0.0.1";
  request.request_method = "GET";
  request.request_target = "/";
  // A small limit, so that tests can reach it exactly with a short body.
  request.max_body_bytes = 16;
  request.timeout = timeout;
  return request;
}

TEST(SendLoopbackRequest, RefusesBadRequestsBeforeConnecting) {
  // Nothing listens on this port. A bad request that got as far as connecting would end in a
  // connect error and not in the text the table expects.
  const SocketAddress nowhere[] = {SocketAddress::ipv4_loopback(unused_loopback_port())};
  struct Case {
    const char* name;
    // Spoils one field of an otherwise valid request, so the error can come from that field alone.
    std::function<void(LoopbackRequest&)> edit;
    const char* error;
  };
  // The NUL row passes an explicit length of 2, since a plain string literal would end at the NUL
  // and leave a valid "/". An empty token is refused too, and is not treated as no token.
  const Case cases[] = {
      {"no address", [](LoopbackRequest& r) { r.addresses = {}; },
       "invalid loopback URL: no loopback address to connect to"},
      {"CR in host", [](LoopbackRequest& r) { r.host_header = "a\rb"; },
       "invalid HTTP header value: request line or host header contains forbidden characters"},
      {"LF in method", [](LoopbackRequest& r) { r.request_method = "GET\n"; },
       "invalid HTTP header value: request line or host header contains forbidden characters"},
      {"NUL in target", [](LoopbackRequest& r) { r.request_target = std::string_view("/\0", 2); },
       "invalid HTTP header value: request line or host header contains forbidden characters"},
      {"empty token", [](LoopbackRequest& r) { r.bearer_token = ""; },
       "invalid HTTP header value: bearer token is empty or contains forbidden characters"},
      {"LF in token", [](LoopbackRequest& r) { r.bearer_token = "a\nb"; },
       "invalid HTTP header value: bearer token is empty or contains forbidden characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackRequest request = get_request(nowhere);
    c.edit(request);
    const auto response = send_loopback_request(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().to_string(), c.error);
  }
}

// Connects the client helpers to the peer started by LinuxPeerTest; address_ points at the peer's
// IPv4 port.
class LoopbackPeerTest : public testing::LinuxPeerTest {
 protected:
  void SetUp() override {
    LinuxPeerTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to stop by itself
    // before it uses peer_.
    if (IsSkipped()) return;
    address_[0] = SocketAddress::ipv4_loopback(peer_->port());
  }

  // Sends a GET to the peer with the body limit and timeout a test wants to probe.
  LoopbackResult<LoopbackResponse> send_get(uint64_t max_body = 16, std::chrono::nanoseconds timeout = 5s) {
    LoopbackRequest request = get_request(address_, timeout);
    request.max_body_bytes = max_body;
    return send_loopback_request(request);
  }

  // An array of one, because requests take a list of addresses.
  SocketAddress address_[1];
};

TEST_F(LoopbackPeerTest, SendsExactlyTheRequestBytes) {
  ASSERT_TRUE(peer_->script_all({{"raw", kPlainReply}}));
  // The port differs from run to run, so the host header and the expected text are both built from
  // it.
  const std::string host = "127.0.0.1:" + std::to_string(peer_->port());
  LoopbackRequest request = get_request(address_);
  request.host_header = host;
  request.request_method = "POST";
  request.request_target = "/ask?x=1";
  request.bearer_token = "tok-1";
  // This body is 14 bytes long, which is the Content-Length expected below.
  request.body = R"({"prompt":"p"})";
  const auto response = send_loopback_request(request);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->status_code, 200);
  EXPECT_EQ(response->body, "ok");
  // The whole request is compared as one string, so header order, spacing and the blank line all
  // count. If the peer saw no request, "none" appears in the failure.
  EXPECT_EQ(peer_->next_request().value_or("none"),
            "POST /ask?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer_->port()) +
                "\r\nAuthorization: Bearer tok-1\r\nContent-Type: application/json\r\nContent-Length: 14\r\n"
                "Connection: close\r\n\r\n{\"prompt\":\"p\"}");

  // A body that is present but empty still declares its type and length; no token, no header.
  request.bearer_token.reset();
  request.body = "";
  // The script set at the top still applies, so the peer answers this second request in the same
  // way.
  const auto empty = send_loopback_request(request);
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_EQ(peer_->next_request().value_or("none"),
            "POST /ask?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer_->port()) +
                "\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Runs one scripted reply per row and checks the body and status, or the exact error. The rows
// cover the three ways a body can end: by length, by chunks, or by the close of the connection.
TEST_F(LoopbackPeerTest, FramesEachScriptedReply) {
  struct Case {
    const char* name;
    // Instructions for the peer: "raw" and "hex" give bytes to send, "fill" adds that many "x"
    // characters, "keepOpen" leaves the connection open afterwards, and "hang" sends no answer. An
    // array under "raw" is sent in pieces, "gapMs" apart.
    json::Value reply;
    std::string body;   // the expected body when `error` is empty
    std::string error;  // the expected error text
    // Checked on success alone; an error row leaves it at the default.
    uint16_t status = 200;
  };
  // Ends with the blank line after the headers, so a row appends chunk data directly.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string sized16 = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n";
  // Adds the prefix shared by the errors about a malformed or oversized response; the timeout row
  // spells out its own text.
  const auto bad = [](const char* reason) { return std::string("invalid loopback HTTP response: ") + reason; };
  // Chunked framing wins over Content-Length: 99, and the body is "Wiki" plus "pedia", 9 bytes.
  // Chunk sizes are hexadecimal, so "A" announces 10 bytes. At the limit, a (10) plus 6 makes 16
  // and passes, while a plus 7 makes 17 and fails. Bytes after a complete sized body are dropped,
  // and equal repeated lengths are accepted where different ones are not. The row in pieces splits
  // a size line and a chunk's data, so the parser has to carry on across reads.
  const Case cases[] = {
      {"ten bytes for a length of 5", {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789"}}, "01234", ""},
      {"sized body read without waiting for the close",
       {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"}, {"keepOpen", true}}, "abc", ""},
      {"no reason phrase", {{"raw", "HTTP/1.0 204\r\nContent-Length: 0\r\n\r\n"}}, "", "", 204},
      {"leading plus and a repeated equal length",
       {{"raw", "HTTP/1.1 200 OK\r\ncontent-length: +2\r\nContent-Length: 2\r\n\r\nhi"}}, "hi", ""},
      {"negative length", {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}}, "", bad("invalid Content-Length header")},
      {"length list", {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nhi"}}, "", bad("invalid Content-Length header")},
      {"conflicting lengths", {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi!"}}, "",
       bad("conflicting Content-Length headers")},
      {"until close", {{"raw", "HTTP/1.1 500 Oops\r\nX-A: b\r\n\r\n"}, {"fill", 16}}, std::string(16, 'x'), "", 500},
      {"chunked with an extension, over a length, no trailer, connection kept open",
       {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n"
                "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\n"},
        {"keepOpen", true}},
       "Wikipedia", ""},
      {"chunked in pieces", {{"raw", json::Value::array({chunked + "3\r", "\nab", "c\r\nA\r\n0123456789\r\n0\r\n\r\n"})},
                             {"gapMs", 30}},
       "abc0123456789", ""},
      {"chunk size not hexadecimal", {{"raw", chunked + "zz\r\n"}}, "", bad("invalid chunk size")},
      {"chunk size with a minus", {{"raw", chunked + "-1\r\n"}}, "", bad("invalid chunk size")},
      {"chunk data without its CRLF", {{"raw", chunked + "3\r\nabcXY"}}, "", bad("missing CRLF after chunk data")},
      {"close inside chunk data", {{"raw", chunked + "5\r\nab"}}, "", bad("unexpected EOF inside chunked response")},
      {"close inside a size line", {{"raw", chunked + "5"}}, "", bad("unexpected EOF reading chunk size")},
      {"size line too long", {{"raw", chunked}, {"fill", 1100}, {"keepOpen", true}}, "", bad("chunk size line is too long")},
      {"size line not UTF-8", {{"raw", chunked}, {"hex", "ff0d0a"}}, "", bad("chunk size line is not UTF-8")},
      {"HTTP/2", {{"raw", "HTTP/2 200\r\n\r\n"}}, "", bad("unsupported HTTP version")},
      {"two-digit status", {{"raw", "HTTP/1.1 20 OK\r\n\r\n"}}, "", bad("invalid HTTP status code")},
      {"no status code", {{"raw", "HTTP/1.1\r\n\r\n"}}, "", bad("missing HTTP status code")},
      {"empty status line", {{"raw", " \t\r\n\r\n"}}, "", bad("empty HTTP status line")},
      {"header line without colon", {{"raw", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n"}}, "", bad("malformed HTTP header line")},
      {"headers not UTF-8", {{"raw", "HTTP/1.1 200 OK\r\nX-A: "}, {"hex", "ff0d0a0d0a"}}, "",
       bad("response headers are not valid UTF-8")},
      {"close inside the headers", {{"raw", "HTTP/1.1 200 OK\r\nContent-Le"}}, "",
       bad("unexpected EOF before end of HTTP headers")},
      {"headers over 64 KiB", {{"raw", "HTTP/1.1 200 OK\r\nX-Big: "}, {"fill", 70000}, {"keepOpen", true}}, "",
       bad("response headers exceed limit")},
      {"close before the length is complete", {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}}, "",
       bad("unexpected EOF while reading response body")},
      // A body of exactly the limit passes in each framing; one byte more fails.
      {"sized at the limit", {{"raw", sized16}, {"fill", 16}}, std::string(16, 'x'), ""},
      {"sized over the limit", {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n"}, {"fill", 17}}, "",
       bad("response body exceeds limit")},
      {"chunked at the limit", {{"raw", chunked + "a\r\n0123456789\r\n6\r\nabcdef\r\n0\r\n\r\n"}}, "0123456789abcdef", ""},
      {"chunked over the limit", {{"raw", chunked + "a\r\n0123456789\r\n7\r\nabcdefg\r\n0\r\n\r\n"}}, "",
       bad("response body exceeds limit")},
      {"until close over the limit", {{"raw", "HTTP/1.1 200 OK\r\n\r\n"}, {"fill", 17}}, "", bad("response body exceeds limit")},
      {"never answers", {{"hang", true}}, "", "loopback HTTP request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer_->script_all(c.reply));
    // The limit of 16 is what the boundary rows are built around. Rows with keepOpen must finish
    // by framing or by an error: a client that waited for the close would run into the 1500 ms
    // timeout.
    const auto response = send_get(16, 1500ms);
    // An empty error text marks success, since an empty body is a valid result, as in the 204 row.
    if (c.error.empty()) {
      ASSERT_TRUE(response.has_value()) << response.error().to_string();
      EXPECT_EQ(response->status_code, c.status);
      EXPECT_EQ(response->body, c.body);
    } else {
      // If the request succeeds by surprise, the body that was accepted is printed.
      ASSERT_FALSE(response.has_value()) << response->body;
      EXPECT_EQ(response.error().to_string(), c.error);
    }
  }
}

TEST_F(LoopbackPeerTest, TriesTheNextAddressOnlyAfterARefusal) {
  ASSERT_TRUE(peer_->script_all({{"raw", kPlainReply}}));
  // The first port refuses at once, so an answer proves that the client moved on to the second
  // address.
  const SocketAddress refused_then_peer[] = {SocketAddress::ipv4_loopback(unused_loopback_port()), address_[0]};
  const auto response = send_loopback_request(get_request(refused_then_peer));
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->body, "ok");

  // With no address left after the refusals, the request ends in a connect error.
  const SocketAddress all_refused[] = {SocketAddress::ipv4_loopback(unused_loopback_port()),
                                       SocketAddress::ipv4_loopback(unused_loopback_port())};
  const auto failed = send_loopback_request(get_request(all_refused));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), LoopbackHttpError::Kind::Connect);
  // Just the prefix is compared, as the cause after it is left open.
  EXPECT_TRUE(failed.error().to_string().starts_with("loopback HTTP connect failed: ")) << failed.error().to_string();

  // localhost in a login URL: 127.0.0.1 refuses, ::1 answers.
  if (peer_->port6() == 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const auto target = validate_login_url("http://localhost:" + std::to_string(peer_->port6()) + "/?token=t").value();
  LoopbackRequest request = get_request(target.addresses);
  request.host_header = target.host_header;
  // Requests queue up at the peer, so the earlier one has to be taken off before the next call can
  // return the IPv6 one. The refused attempts in between did not reach the peer.
  ASSERT_TRUE(peer_->next_request().has_value());  // the refused-then-answered request
  const auto over_v6 = send_loopback_request(request);
  ASSERT_TRUE(over_v6.has_value()) << over_v6.error().to_string();
  EXPECT_EQ(over_v6->body, "ok");
  const std::string seen = peer_->next_request().value_or("");
  // The Host header stays "localhost" with the port, whichever address answered.
  EXPECT_TRUE(seen.starts_with("GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(peer_->port6()) + "\r\n"))
      << seen;
}

// A stalled connect must use up the request's time and end it, unlike a refusal, which leads on to
// the next address.
TEST_F(LoopbackPeerTest, ATimedOutConnectEndsTheRequest) {
  // A listener that never accepts, with its queue full: a further connection is neither accepted
  // nor refused.
  uint16_t port = 0;
  // Port 0 asks the system for a free port; port holds the chosen one afterwards. The backlog of 0
  // keeps the queue as short as the system allows.
  const UniqueSocket listener = listen_on_loopback(port, 0);
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // Keeps the sockets open until the test ends; closing them could make room in the queue.
  std::vector<UniqueSocket> queued;
  // Several connections, since even a backlog of 0 may let some through before the queue is full.
  for (int i = 0; i < 4; ++i) {
    queued.emplace_back(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    // Non-blocking, so connect returns at once even when the queue is full. Its result is not
    // checked, because a connection still pending is as useful here as a completed one.
    u_long non_blocking = 1;
    ::ioctlsocket(queued.back().get(), FIONBIO, &non_blocking);
    ::connect(queued.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ASSERT_TRUE(peer_->script_all({{"raw", kPlainReply}}));
  // The second address would answer with "ok", so wrongly moving on would show up as a success.
  const SocketAddress stalled_then_peer[] = {SocketAddress::ipv4_loopback(port), address_[0]};
  const auto started = std::chrono::steady_clock::now();
  const auto response = send_loopback_request(get_request(stalled_then_peer, 800ms));
  ASSERT_FALSE(response.has_value()) << response->body;
  EXPECT_EQ(response.error().to_string(), "loopback HTTP request timed out");
  const auto waited = std::chrono::steady_clock::now() - started;
  // The timeout is 800 ms. The lower bound allows 100 ms for timer inaccuracy and shows that the
  // client really waited; the upper one shows that it did not hang on the system's own connect
  // timeout.
  EXPECT_GE(waited, 700ms);
  EXPECT_LT(waited, 3s);
  // Waits a little longer, so that a late connection to the peer would be noticed too.
  EXPECT_FALSE(peer_->has_request_waiting(300ms)) << "the address after the timed-out one was tried";
}

}  // namespace
}  // namespace brinkmoor::launcher
