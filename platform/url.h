#pragma once

// A URL parser that follows the WHATWG URL standard (absolute URLs, no base URL), with its
// host parser and serialisers.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brinkmoor {

struct UrlHost {
  enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };
  Kind kind = Kind::Empty;
  std::string text;                 // Domain (ASCII, lower-case) or Opaque
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};

  // The host as the standard serialises it (IPv6 in brackets).
  [[nodiscard]] std::string serialize() const;
  friend bool operator==(const UrlHost&, const UrlHost&) = default;
};

struct Url {
  std::string scheme;               // lower-case, without ':'
  std::string username;
  std::string password;
  std::optional<UrlHost> host;
  std::optional<uint16_t> port;     // none when absent or the scheme's default
  bool opaque_path = false;
  std::vector<std::string> path;    // segments; one element holds an opaque path
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  [[nodiscard]] bool is_special() const;
  [[nodiscard]] std::string serialize() const;   // the href
  [[nodiscard]] std::string path_string() const;
  // The port, or the scheme's default port.
  [[nodiscard]] std::optional<uint16_t> port_or_default() const;
};

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<uint16_t> default_port_for_scheme(std::string_view scheme);

// Parses an absolute URL. The error text is short and fixed ("invalid URL: ...").
std::expected<Url, std::string> parse_url(std::string_view input);

// The standard's host parser (special hosts unless `opaque`).
std::expected<UrlHost, std::string> parse_host(std::string_view input, bool opaque);

// Whether two URLs have the same tuple origin (scheme, host, port with defaults).
bool same_origin(const Url& a, const Url& b);

// application/x-www-form-urlencoded serialisation of name/value pairs.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace brinkmoor
