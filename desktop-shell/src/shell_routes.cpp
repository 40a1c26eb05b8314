/*
 * Decides which URLs the shell accepts and builds the ones it navigates to. A route is checked by
 * its characters and then by resolving it against a loopback URL; the same resolver later helps
 * put an accepted route onto the login URL. Navigation is classified by the built-in host first,
 * then the Web UI's origin, then the plain web schemes. No state is kept between calls.
 */
#include "desktop-shell/src/shell_routes.h"

#include <array>

#include "desktop-shell/src/fw/fw.h"
#include "platform/text.h"

namespace brinkmoor::shell {

namespace {

constexpr std::string_view kBuiltinHost = "app.brinkmoor.localhost";

// Decodes UTF-8 leniently into scalar values; invalid bytes read as U+FFFD.
template <typename F>
void for_each_scalar(std::string_view text, F f) {
  // The lead byte's top bits choose a length of 1 to 4. A sequence cut short by the end of the
  // text stays U+FFFD and advances one byte. For C2 85 the result is (2 << 6) | 5 = 0x85.
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 6 && i + 1 < text.size()) { cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F); len = 2; }
    else if ((c >> 4) == 14 && i + 2 < text.size()) { cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F); len = 3; }
    else if ((c >> 3) == 30 && i + 3 < text.size()) { cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F); len = 4; }
    f(cp);
    i += len;
  }
}

// Resolves a route ("/", "/?..." or "/#...") against an absolute URL's path.
std::expected<Url, std::string> resolve_route(const Url& base, std::string_view route) {
  Url copy = base;
  copy.path = {""};
  copy.query.reset();
  copy.fragment.reset();
  return parse_url(copy.serialize() + std::string(route.substr(1)));
}

}  // namespace

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// An escape without two hex digits is kept as written: "a%20b+c" gives "a b c", while "%zz" and a
// final "%4" stay unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') out += ' ';
    else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += text[i];
  }
  return out;
}

// Splitting comes before decoding, so an encoded "&" or "=" stays inside its value.
// "a=1&&b=x%3Dy&c" gives (a, 1), (b, x=y) and (c, empty). Order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    pairs.emplace_back(percent_decode(part.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1)));
  }
  return pairs;
}

std::string bundled_page_url(std::string_view path_with_query) {
  return std::string(fw::kAssetOrigin) + std::string(path_with_query);
}

// Credentials or an explicit port make the match fail, even when the host is right.
bool is_bundled_page_url(const Url& url) {
  return url.username.empty() && url.password.empty() && url.scheme == "http" && url.host &&
         url.host->serialize() == kBuiltinHost && !url.port;
}

bool is_same_web_origin(const Url& url, const Url& web_url) {
  if (url.scheme != "http" && url.scheme != "https") return false;
  // An origin consists of scheme, host and port, so credentials need this test of their own.
  if (!url.username.empty() || !url.password.empty()) return false;
  return same_origin(url, web_url);
}

bool is_preview_media_path(std::string_view path) {
  static constexpr std::array<std::string_view, 5> api = {"/api/file", "/api/remote-peer/file", "/api/workspace-file/media",
                                                          "/api/workspace-file/video", "/api/brinkmoor/groups/image"};
  for (auto p : api)
    if (path == p) return true;
  if (path.starts_with("/role-avatars/")) return true;
  if (path.starts_with("/harness-icons/") && path != "/harness-icons/presentation.json") return true;
  // This must follow the exact API paths above and precede the extension test, or "/api/x.png"
  // would pass as media by its ending.
  if (path.starts_with("/api/")) return false;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the segment.
  // "/a/Photo.PNG" is compared as "png"; "/a/file." is refused.
  const std::string_view segment = path.substr(path.rfind('/') + 1);
  const size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == segment.size()) return false;
  const std::string ext = ascii_lower(segment.substr(dot + 1));
  static constexpr std::array<std::string_view, 15> media = {"png", "jpg", "jpeg", "gif", "bmp", "ico", "svg", "webp",
                                                             "avif", "mp4", "m4v", "mov", "ogv", "webm", "mp3"};
  for (auto m : media)
    if (ext == m) return true;
  return false;
}

// Accepts "/" alone, or "/?" and "/#" with anything the later tests allow, up to 2048 bytes.
// "/settings" and "//host" are refused.
bool is_root_relative_route(std::string_view route) {
  if (route.empty() || route.size() > 2048) return false;
  if (route.size() == 1 ? route != "/" : !(route.starts_with("/?") || route.starts_with("/#"))) return false;
  bool clean = true;
  // The raw text is scanned before URL parsing, which could strip or rewrite these characters.
  for_each_scalar(route, [&](uint32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_white_space(c) || c == '\\') clean = false;
  });
  if (!clean) return false;
  auto base = parse_url("http://127.0.0.1/");
  auto resolved = resolve_route(*base, route);
  if (!resolved || !resolved->host || resolved->host->serialize() != "127.0.0.1" || resolved->path_string() != "/") return false;
  // The login URL supplies the token, so a route may not bring one. Names are compared after
  // decoding and without case: "/?T%6Fken=x" is refused.
  if (resolved->query)
    for (const auto& [name, value] : query_pairs(*resolved->query))
      if (ascii_iequals(name, "token")) return false;
  return true;
}

std::string web_ui_url_for_route(const std::string& login_url, std::string_view route) {
  if (!is_root_relative_route(route)) return login_url;
  auto url = parse_url(login_url);
  if (!url) return login_url;
  auto resolved = resolve_route(*url, route);
  if (!resolved) return login_url;
  // The first token is the one part of the login query that survives. It was decoded by
  // query_pairs, so it is encoded again when appended.
  std::optional<std::string> token;
  if (url->query)
    for (const auto& [name, value] : query_pairs(*url->query))
      if (name == "token") {
        token = value;
        break;
      }
  std::string query = resolved->query.value_or("");
  if (token) query += (query.empty() ? "" : "&") + form_urlencode({{"token", *token}});
  url->query = query.empty() && !resolved->query ? std::nullopt : std::optional<std::string>(query);
  if (!token && !resolved->query) url->query.reset();
  url->fragment = resolved->fragment;
  return url->serialize();
}

// The order of tests matters: an unknown page on the built-in host must end as Refused before the
// http test could call it External.
NavigationTarget classify_navigation(const std::string& text, const std::optional<std::string>& web_url) {
  auto url = parse_url(text);
  if (!url) return NavigationTarget::Refused;
  if (is_bundled_page_url(*url)) {
    const std::string path = url->path_string();
    return path == "/loading.html" || path == "/onboarding.html" ? NavigationTarget::BuiltinPage : NavigationTarget::Refused;
  }
  if (web_url) {
    if (auto web = parse_url(*web_url)) {
      if (url->scheme == "blob") {
        // A blob URL carries its creator's URL as its path, so that inner URL is tested. A blob of
        // another origin falls through to Refused.
        if (auto inner = parse_url(url->path_string()); inner && is_same_web_origin(*inner, *web)) return NavigationTarget::PreviewMedia;
      } else if (is_same_web_origin(*url, *web)) {
        return is_preview_media_path(url->path_string()) ? NavigationTarget::PreviewMedia : NavigationTarget::WebUi;
      }
    }
  }
  if (url->scheme == "http" || url->scheme == "https") return NavigationTarget::External;
  return NavigationTarget::Refused;
}

}  // namespace brinkmoor::shell
