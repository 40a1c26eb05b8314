/*
 * Parses URL text into a Url, writes it back in normalized form, compares origins and encodes form
 * data. parse_url cleans the input, reads the scheme, and lets that scheme decide how the
 * authority, host and path are read; query and fragment come last. One position runs through these
 * steps, each leaving it at the delimiter where the next begins. Components are stored already
 * percent-encoded, so serialize joins them without encoding again. Failures come back as message
 * strings, and no state outlives a call.
 */
#include "platform/url.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "platform/text.h"

namespace brinkmoor {
namespace {

using Host = UrlHost;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The character must have passed ascii_hex. Setting bit 0x20 folds upper case to lower, so 'F' and
// 'f' both give 15.
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Names which printable characters a component must escape. SpecialQuery extends Query by the
// apostrophe, Path extends Query, and Userinfo extends Path.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Control and non-ASCII bytes are in all the sets. '%' is in none, so escapes already present in
// the input are kept rather than encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

void percent_encode_into(std::string& out, unsigned char c, EncodeSet set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  // Room for '%', two hex digits and the terminator.
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", c);
  out += buf;
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  std::string out;
  for (const char c : s) percent_encode_into(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it is. Decoded output is not scanned
    // again, so "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && ascii_hex(s[i + 1]) && ascii_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied to the decoded ASCII form of a domain. '%' is refused here, while an opaque host may
// keep it.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The result has at least one part, even for empty input, so callers may use back() unchecked.
// Empty parts are kept: "a..b" gives "a", "" and "b". The views point into the input.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find('.');
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Decides whether a domain has to be an IPv4 address. One trailing dot is ignored and the last
// label alone counts, so "example.1" goes to parse_ipv4 and fails there instead of passing as a
// name.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    // A bare "0x" counts as a number too, since there are no digits left to fail the test.
    return std::all_of(last.begin() + 2, last.end(), ascii_hex);
  }
  return false;
}

// A 0x prefix selects hexadecimal and another leading zero octal: "010" is 8, while "08" has no
// value. A lone "0" stays decimal.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Reached for a bare "0x", which stands for zero.
  if (s.empty()) return 0;
  uint64_t value = 0;
  for (const char c : s) {
    int d;
    if (radix == 16 && ascii_hex(c)) {
      d = hex_value(c);
    } else if (ascii_digit(c) && (c - '0') < radix) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // The cap keeps long inputs from overflowing 64 bits, yet stays above the largest limit
    // parse_ipv4 tests, 256^4.
    if (value > 0xFFFFFFFFFull) value = 0xFFFFFFFFFull;  // saturate: already out of range
  }
  return value;
}

std::expected<uint32_t, std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid URL: IPv4 address has too many parts");
  std::vector<uint64_t> numbers;
  for (const std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected("invalid URL: invalid IPv4 address");
    numbers.push_back(*n);
  }
  // Each part before the last fills one byte; the last one fills all the bytes that remain.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid URL: IPv4 address part out of range");
  }
  const size_t n = numbers.size();
  // With n parts the last may use 5 - n bytes. "127.1" has two parts, so its limit is 256^3, and
  // the result is 127 * 256^3 + 1, which is 127.0.0.1.
  uint64_t limit = 1;
  for (size_t i = 0; i < 5 - n; ++i) limit *= 256;
  if (numbers.back() >= limit) return std::unexpected("invalid URL: IPv4 address out of range");
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < n; ++i) {
    uint64_t factor = 1;
    for (size_t k = 0; k < 3 - i; ++k) factor *= 256;
    ipv4 += numbers[i] * factor;
  }
  return static_cast<uint32_t>(ipv4);
}

// Takes the text between the brackets. piece is the next 16-bit slot to fill, p the read position,
// and compress the slot index just after "::", if one was seen.
std::expected<std::array<uint16_t, 8>, std::string> parse_ipv6(std::string_view input) {
  const auto fail = [] { return std::unexpected(std::string("invalid URL: invalid IPv6 address")); };
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Yields -1 past the end, so lookahead needs no separate bounds checks.
  const auto at = [&](size_t k) -> int { return k < input.size() ? static_cast<unsigned char>(input[k]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    // A leading "::" is consumed whole here, as the loop expects each piece to take its own
    // separator.
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros ambiguous.
      if (compress) return fail();
      ++p;
      // "::" takes up one slot, which stays zero; the final shift adds the rest.
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && at(p) != -1 && ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      // The digits before the dot were read as hexadecimal, so p goes back to read them again as
      // decimal.
      p -= length;
      // An embedded IPv4 address fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (at(p) == -1 || !ascii_digit(static_cast<char>(at(p)))) return fail();
        while (at(p) != -1 && ascii_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "01" is invalid here, unlike in
            // parse_ipv4.
            return fail();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        // Two decimal parts share a piece: 192.168 becomes 192 * 256 + 168 = 0xC0A8. piece moves
        // on after the second and fourth part.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end has no piece after it. In "1::" another colon follows, and the
      // next turn of the loop handles it.
      if (at(p) == -1) return fail();
    } else if (at(p) != -1) {
      return fail();
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, and leaves zeros in between.
    // For "1::2", compress is 2 and piece is 3, so one swap takes the 2 from slot 2 to slot 7.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be written out.
    return fail();
  }
  return address;
}

// UTS #46 ToASCII for a domain; ASCII input is only lower-cased.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii_lower(domain);
  const std::wstring wide = widen(domain);
  // This call returns the needed length, without a terminator because the source length is
  // explicit; the next one fills the buffer.
  const int n = ::IdnToAscii(IDN_ALLOW_UNASSIGNED, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0);
  if (n <= 0) return std::unexpected("invalid URL: invalid international domain name");
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::IdnToAscii(IDN_ALLOW_UNASSIGNED, wide.c_str(), static_cast<int>(wide.size()), out.data(), n);
  return ascii_lower(narrow(out));
}

}  // namespace

std::string UrlHost::serialize() const {
  switch (kind) {
    case Kind::Domain:
    case Kind::Opaque:
      return text;
    case Kind::Empty:
      return "";
    case Kind::Ipv4: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF,
                    ipv4 & 0xFF);
      return buf;
    }
    case Kind::Ipv6: {
      // Compress the first longest run of two or more zero pieces.
      int best = -1, best_len = 1;
      for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && ipv6[static_cast<size_t>(j)] == 0) ++j;
        // best_len starts at 1, so a single zero piece is not compressed; the strict comparison
        // keeps the first of equally long runs.
        if (j - i > best_len) {
          best = i;
          best_len = j - i;
        }
        i = j == i ? i + 1 : j;
      }
      std::string out = "[";
      for (int i = 0; i < 8; ++i) {
        if (i == best) {
          // The piece before the run has already written its colon, so one more completes "::"; at
          // the start both are needed. 2001:db8:0:0:0:0:0:1 comes out as 2001:db8::1.
          out += i == 0 ? "::" : ":";
          i += best_len - 1;
          continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", ipv6[static_cast<size_t>(i)]);
        out += buf;
        if (i != 7) out += ':';
      }
      return out + "]";
    }
  }
  return "";
}

// Besides supplying ports, this list defines the special schemes together with "file", and limits
// which schemes same_origin accepts.
std::optional<uint16_t> default_port_for_scheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

static bool special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port_for_scheme(scheme).has_value();
}

bool Url::is_special() const { return special_scheme(scheme); }

std::optional<uint16_t> Url::port_or_default() const { return port ? port : default_port_for_scheme(scheme); }

std::string Url::path_string() const {
  // An opaque path is kept as a single element and gets no leading slash.
  if (opaque_path) return path.empty() ? "" : path.front();
  std::string out;
  for (const std::string& segment : path) out += "/" + segment;
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  // A host that is present but empty still writes "//", which gives file URLs their three slashes.
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->serialize();
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
    // Without this prefix a path whose first segment is empty would begin with "//" and be read
    // back as an authority. The path of "web:/.//x" is an empty segment and "x", and it is written
    // out as "web:/.//x" again.
    out += "/.";
  }
  out += path_string();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// The caller sets opaque for schemes that are not special. Such a host is checked and escaped but
// not decoded, lower-cased or tried as IPv4. Brackets mean IPv6 in both modes.
std::expected<UrlHost, std::string> parse_host(std::string_view input, bool opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected("invalid URL: unclosed IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(v6.error());
    UrlHost host;
    host.kind = UrlHost::Kind::Ipv6;
    host.ipv6 = *v6;
    return host;
  }
  if (opaque) {
    for (const char c : input) {
      if (c != '%' && forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return std::unexpected("invalid URL: forbidden host code point");
      }
    }
    UrlHost host;
    host.kind = input.empty() ? UrlHost::Kind::Empty : UrlHost::Kind::Opaque;
    host.text = percent_encode(input, EncodeSet::C0);
    return host;
  }
  // The round trip through UTF-16 replaces invalid UTF-8 left by percent-decoding with U+FFFD.
  const std::string domain = narrow(widen(percent_decode(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  if (ascii->empty()) return std::unexpected("invalid URL: empty host");
  // The check comes after decoding, so an escaped delimiter such as "%2F" is refused as well.
  for (const char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected("invalid URL: forbidden host code point");
    }
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    UrlHost host;
    host.kind = UrlHost::Kind::Ipv4;
    host.ipv4 = *v4;
    return host;
  }
  UrlHost host;
  host.kind = UrlHost::Kind::Domain;
  host.text = *ascii;
  return host;
}

namespace {

// Accepts "C:" and, unless normalized_only is set, also "C|".
bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && ascii_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// Escaped dots count as dots, so "%2E" cannot keep a segment from being resolved.
bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Parses a path (starting after the authority or scheme) into url.path; stops at '?' or '#'.
size_t parse_path(Url& url, std::string_view s, size_t p) {
  const bool special = url.is_special();
  std::string buffer;
  for (;; ++p) {
    // The end is tracked by a flag, so a NUL character in the text is not mistaken for it.
    const bool end = p >= s.size();
    const char c = end ? '\0' : s[p];
    if (end || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
      const bool slash = !end && (c == '/' || (special && c == '\\'));
      // Dot segments are resolved as each segment closes: "a/./b/../c" leaves "a" and "c".
      if (double_dot(buffer)) {
        shorten_path(url);
        // A closing ".." still names a folder, so an empty last segment keeps the trailing slash:
        // "/a/b/.." becomes "/a/".
        if (!slash) url.path.emplace_back();
      } else if (single_dot(buffer) && !slash) {
        url.path.emplace_back();
      } else if (!single_dot(buffer)) {
        // Only the first segment of a file path can be a drive; "C|" is stored as "C:", the form
        // shorten_path recognizes.
        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
        url.path.push_back(buffer);
      }
      buffer.clear();
      // p is left on '?', '#' or the end for parse_url to continue from.
      if (!slash) return p;
      continue;
    }
    percent_encode_into(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
  }
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // Tabs and line breaks are removed before any parsing, so they cannot split a scheme, host or
  // escape. All later positions refer to this cleaned copy.
  std::string input;
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  const std::string_view s = input;

  Url url;
  size_t p = 0;
  if (s.empty() || !ascii_alpha(s[0])) return std::unexpected("invalid URL: missing scheme");
  while (p < s.size() && (ascii_alpha(s[p]) || ascii_digit(s[p]) || s[p] == '+' || s[p] == '-' || s[p] == '.')) ++p;
  if (p >= s.size() || s[p] != ':') return std::unexpected("invalid URL: missing scheme");
  url.scheme = ascii_lower(s.substr(0, p));
  ++p;
  // Depends on url.scheme being set just above. For special schemes a backslash counts as a slash
  // from here on.
  const bool special = url.is_special();
  const auto is_slash = [&](size_t k) { return k < s.size() && (s[k] == '/' || (special && s[k] == '\\')); };

  bool has_authority = false;
  if (url.scheme == "file") {
    if (is_slash(p) && is_slash(p + 1)) {
      p += 2;
      size_t end = p;
      while (end < s.size() && s[end] != '/' && s[end] != '\\' && s[end] != '?' && s[end] != '#') ++end;
      const std::string_view host_text = s.substr(p, end - p);
      url.host = UrlHost{};
      // file://C:/x: the drive letter starts the path, the host stays empty.
      if (!is_windows_drive_letter(host_text)) {
        if (!host_text.empty()) {
          auto host = parse_host(host_text, false);
          if (!host) return std::unexpected(host.error());
          if (!(host->kind == UrlHost::Kind::Domain && host->text == "localhost")) url.host = *host;
        }
        p = end;
      }
    } else {
      url.host = UrlHost{};
    }
    // parse_path expects to start after the leading slash; leaving it would add an empty first
    // segment.
    if (is_slash(p)) ++p;
    p = parse_path(url, s, p);
  } else if (special || (p + 1 < s.size() && s[p] == '/' && s[p + 1] == '/')) {
    if (special) {
      while (is_slash(p)) ++p;
    } else {
      p += 2;
    }
    has_authority = true;
  } else if (p < s.size() && s[p] == '/') {
    p = parse_path(url, s, p + 1);
  } else {
    // With no slash after the scheme, as in "mailto:x", the rest up to '?' or '#' is one string,
    // without segments or dot handling.
    url.opaque_path = true;
    std::string opaque;
    while (p < s.size() && s[p] != '?' && s[p] != '#') {
      percent_encode_into(opaque, static_cast<unsigned char>(s[p]), EncodeSet::C0);
      ++p;
    }
    url.path.push_back(opaque);
  }

  if (has_authority) {
    size_t end = p;
    while (end < s.size() && s[end] != '/' && !(special && s[end] == '\\') && s[end] != '?' && s[end] != '#') ++end;
    std::string_view authority = s.substr(p, end - p);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      // The first colon separates name from password; later ones belong to the password and are
      // escaped. Without a colon, substr takes the whole text as the name.
      const size_t colon = userinfo.find(':');
      url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::unexpected("invalid URL: missing host");
    }
    size_t colon = std::string_view::npos;
    // Colons inside brackets belong to an IPv6 address and do not start the port.
    bool in_brackets = false;
    for (size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      if (authority[k] == ']') in_brackets = false;
      if (authority[k] == ':' && !in_brackets) {
        colon = k;
        break;
      }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty() && (special || colon != std::string_view::npos || !url.username.empty())) {
      return std::unexpected("invalid URL: missing host");
    }
    auto host = parse_host(host_text, !special);
    if (!host) return std::unexpected(host.error());
    url.host = *host;
    if (colon != std::string_view::npos) {
      const std::string_view port_text = authority.substr(colon + 1);
      // A colon with nothing after it means no port was given.
      if (!port_text.empty()) {
        uint32_t value = 0;
        for (const char c : port_text) {
          if (!ascii_digit(c)) return std::unexpected("invalid URL: invalid port");
          value = value * 10 + static_cast<uint32_t>(c - '0');
          // Checking after each digit keeps value small, so a long run of digits cannot overflow.
          if (value > 65535) return std::unexpected("invalid URL: port out of range");
        }
        if (default_port_for_scheme(url.scheme) != value) url.port = static_cast<uint16_t>(value);
      }
    }
    p = end;
    if (is_slash(p)) {
      p = parse_path(url, s, p + 1);
    } else if (special) {
      url.path.emplace_back();
    }
  }

  if (p < s.size() && s[p] == '?') {
    ++p;
    std::string query;
    const EncodeSet set = special ? EncodeSet::SpecialQuery : EncodeSet::Query;
    while (p < s.size() && s[p] != '#') percent_encode_into(query, static_cast<unsigned char>(s[p++]), set);
    // Set even when nothing follows the '?', so an empty query differs from a missing one and
    // serialize writes the '?' back.
    url.query = query;
  }
  if (p < s.size() && s[p] == '#') {
    ++p;
    std::string fragment;
    while (p < s.size()) percent_encode_into(fragment, static_cast<unsigned char>(s[p++]), EncodeSet::Fragment);
    url.fragment = fragment;
  }
  return url;
}

bool same_origin(const Url& a, const Url& b) {
  // Schemes without a default port, "file" among them, match no origin, not even that of an
  // identical URL.
  if (!default_port_for_scheme(a.scheme) || a.scheme != b.scheme) return false;
  // Comparing effective ports makes a missing port equal to the scheme's default.
  return a.host == b.host && a.port_or_default() == b.port_or_default();
}

// Joins pairs in the given order and keeps duplicates and empty values. The pair "a b" and "c&d"
// becomes "a+b=c%26d".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  const auto encode = [](std::string_view s) {
    std::string out;
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (ascii_alpha(ch) || ascii_digit(ch) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(ch);
      } else if (c == ' ') {
        // Since '+' stands for a space, a real plus sign takes the branch below and becomes "%2B".
        out.push_back('+');
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  };
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += '&';
    out += encode(pairs[i].first) + "=" + encode(pairs[i].second);
  }
  return out;
}

}  // namespace brinkmoor
