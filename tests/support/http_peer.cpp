/*
 * Has a peer process serve scripted HTTP steps, talking to it over a loopback control connection
 * with one JSON text a line. start sends the steps and takes the server's port from the first line
 * of the answer; request then takes the received request from the next line. Both go through
 * read_line, which keeps bytes past a newline in pending_ for the following call.
 */
#include "support/http_peer.h"

#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>

namespace brinkmoor::testing {

std::optional<HttpPeerScenario> HttpPeerScenario::start(const nlohmann::json& steps) {
  const char* address = std::getenv("BRINKMOOR_TEST_HTTP_PEER");
  if (!address || !*address) return std::nullopt;
  const std::string text(address);
  // Only the part after the last colon is used, since the connection goes to the loopback address:
  // "localhost:8123" gives 8123.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  WSADATA data{};
  ::WSAStartup(MAKEWORD(2, 2), &data);
  UniqueSocket control(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!control) return std::nullopt;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<u_short>(std::atoi(text.c_str() + colon + 1)));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(control.get(), reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) return std::nullopt;
  // dump escapes newlines inside strings, so the one added here is the only raw newline and ends
  // the message.
  const std::string line = nlohmann::json{{"steps", steps}}.dump() + "\n";
  if (::send(control.get(), line.data(), static_cast<int>(line.size()), 0) != static_cast<int>(line.size()))
    return std::nullopt;
  HttpPeerScenario scenario(std::move(control), 0);
  auto answer = scenario.read_line(10000);
  if (!answer) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which is_object rejects.
  const auto json = nlohmann::json::parse(*answer, nullptr, false);
  if (!json.is_object() || !json.contains("port")) return std::nullopt;
  scenario.port_ = json["port"].get<uint16_t>();
  return scenario;
}

std::optional<std::string> HttpPeerScenario::request(int timeout_ms) {
  auto line = read_line(timeout_ms);
  if (!line) return std::nullopt;
  const auto json = nlohmann::json::parse(*line, nullptr, false);
  if (!json.is_object() || !json.contains("request")) return std::nullopt;
  return json["request"].get<std::string>();
}

std::optional<std::string> HttpPeerScenario::read_line(int timeout_ms) {
  // One deadline covers the whole line, so data trickling in does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pending_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(control_.get(), &readable);
    // 2500 ms becomes 2 s and 500000 µs.
    timeval wait{static_cast<long>(left.count() / 1000), static_cast<long>((left.count() % 1000) * 1000)};
    if (::select(0, &readable, nullptr, nullptr, &wait) <= 0) return std::nullopt;
    char buffer[4096];
    const int got = ::recv(control_.get(), buffer, sizeof(buffer), 0);
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(got));
  }
  const size_t end = pending_.find('\n');
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return line;
}

}  // namespace brinkmoor::testing
