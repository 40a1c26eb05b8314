#pragma once

// The test side of tests/support/http_peer.mjs: one scripted HTTP answer per scenario.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/handle.h"

namespace brinkmoor::testing {

class HttpPeerScenario {
 public:
  // Null when BRINKMOOR_TEST_HTTP_PEER is not set or the peer cannot be reached; `steps` is the
  // peer's JSON step list.
  static std::optional<HttpPeerScenario> start(const nlohmann::json& steps);
  [[nodiscard]] uint16_t port() const { return port_; }
  // The bytes of the request the server received, once the client has closed (bounded wait).
  std::optional<std::string> request(int timeout_ms = 10000);

 private:
  HttpPeerScenario(UniqueSocket control, uint16_t port) : control_(std::move(control)), port_(port) {}
  std::optional<std::string> read_line(int timeout_ms);
  UniqueSocket control_;
  uint16_t port_ = 0;
  std::string pending_;
};

}  // namespace brinkmoor::testing
