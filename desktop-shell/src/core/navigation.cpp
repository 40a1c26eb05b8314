/*
 * Sorts URLs by origin and path into what a window may show, preview, hand to the browser or
 * refuse, and builds the scripts and answers that the shell gives to its pages. Text is parsed
 * first and the decisions are taken on the parsed URL; text that does not parse is refused, left
 * unchanged or redacted, depending on the function. The two classifiers share the same origin and
 * media path tests but differ in what they allow on the Web origin. A request for a dropped path
 * passes the origin check before its message is read.
 */
#include "desktop-shell/src/core/navigation.h"

#include <array>
#include <thread>

#include "desktop-shell/src/context/identity.h"
#include "desktop-shell/src/core/text_filters.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"
#include "platform/text.h"
#include "platform/windows_desktop.h"

namespace brinkmoor::shell {

namespace {

bool is_http_scheme(const Url& url) { return url.scheme == "http" || url.scheme == "https"; }

std::optional<Url> parse(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  return std::move(*url);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes '+' to a space and %XX to one byte. An incomplete or non-hexadecimal escape is kept as
// it stands, so "%41+b%" gives "A b%".
std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "/" followed by the route's query and fragment as a URL on the given origin.
std::optional<Url> resolve_route(std::string_view route) {
  std::string text = "http://127.0.0.1";
  text += route;
  return parse(text);
}

std::string origin_and_path(const Url& url) {
  std::string out = url.scheme + "://";
  if (url.host) out += url.host->serialize();
  if (url.port) out += ":" + std::to_string(*url.port);
  out += url.path_string();
  return out;
}

}  // namespace

// Splits before decoding, so an encoded '&' or '=' stays inside its name or value. Order and
// duplicates are kept and empty pieces dropped: "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c,
// x=y).
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(form_decode(name), form_decode(value));
  }
  return pairs;
}

bool is_loopback_http_url(std::string_view text) {
  auto url = parse(text);
  if (!url || !is_http_scheme(*url) || !url->host) return false;
  switch (url->host->kind) {
    case UrlHost::Kind::Domain:
      return ascii_iequals(url->host->text, "localhost");
    case UrlHost::Kind::Ipv4:
      return (url->host->ipv4 >> 24) == 127;
    case UrlHost::Kind::Ipv6:
      return url->host->ipv6 == std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    default:
      return false;
  }
}

bool is_bundled_page_url(const Url& url) { return context::is_builtin_page_origin(url); }

std::string bundled_page_url_text(std::string_view path_with_query) {
  return std::string(context::kBuiltinPageOrigin) + std::string(path_with_query);
}

// The parse result is used unchecked, so the argument must form a valid URL when appended to the
// built-in origin.
Url bundled_page_url(std::string_view path_with_query) { return *parse_url(bundled_page_url_text(path_with_query)); }

// A URL carrying a user name or password does not count as the Web origin, even when scheme, host
// and port agree.
bool is_same_web_origin(const Url& url, const Url& web_url) {
  if (!is_http_scheme(url) || !url.username.empty() || !url.password.empty()) return false;
  return same_origin(url, web_url);
}

bool is_blob_of_web_origin(const Url& url, const Url& web_url) {
  if (url.scheme != "blob") return false;
  auto inner = parse(url.path_string());
  return inner && is_same_web_origin(*inner, web_url);
}

// The order matters: the listed API routes are accepted before the rest of "/api/" is turned down,
// and the extension is looked at last. "/api/x.png" is therefore no media path, while "/a/b.PNG"
// is one.
bool is_preview_media_path(std::string_view path) {
  static constexpr std::string_view kExact[] = {"/api/file", "/api/remote-peer/file", "/api/workspace-file/media",
                                                "/api/workspace-file/video", "/api/brinkmoor/groups/image"};
  static constexpr std::string_view kMedia[] = {"png", "jpg", "jpeg", "gif", "bmp", "ico", "svg", "webp",
                                                "avif", "mp4", "m4v", "mov", "ogv", "webm", "mp3"};
  for (auto exact : kExact) {
    if (path == exact) return true;
  }
  if (path.starts_with("/role-avatars/")) return true;
  if (path.starts_with("/harness-icons/") && path != "/harness-icons/presentation.json") return true;
  if (path.starts_with("/api/")) return false;
  // Takes the last segment alone, so a dot in a folder name, as in "/a.b/c", is not read as an
  // extension.
  const std::string_view segment = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == segment.size()) return false;
  const std::string ext = ascii_lower(segment.substr(dot + 1));
  for (auto media : kMedia) {
    if (ext == media) return true;
  }
  return false;
}

bool is_root_relative_route(std::string_view route) {
  if (route.empty() || route.size() > 2048) return false;
  // The path must be exactly "/", with at most a query or fragment behind it: "/?view=2" passes,
  // "/settings" and "//host" do not.
  if (route.size() == 1 ? route != "/" : !(route.starts_with("/?") || route.starts_with("/#"))) return false;
  for (char32_t c : decode_utf8(route)) {
    // URL parsers drop tabs and line breaks and read a backslash as a slash in http URLs, so the
    // parsed route could differ from the text checked above.
    if (is_control_char(c) || is_filter_whitespace(c) || c == '\\') return false;
  }
  auto resolved = resolve_route(route);
  if (!resolved || !resolved->host || resolved->host->serialize() != "127.0.0.1" || resolved->path_string() != "/") {
    return false;
  }
  if (resolved->query) {
    for (const auto& [name, value] : parse_form_pairs(*resolved->query)) {
      // The login token is added by web_ui_url_for_route, so a route may not bring its own. Names
      // are compared after decoding and without case: "/?Token=x" and "/?tok%65n=x" are both
      // refused.
      if (ascii_iequals(name, "token")) return false;
    }
  }
  return true;
}

// Replaces query and fragment and keeps the rest of the URL. With the query "token=abc&x=1" and
// the route "/?view=2#top" the query becomes "view=2&token=abc" and the fragment "top"; x is
// dropped. A refused route leaves the URL untouched.
void web_ui_url_for_route(Url& url, std::string_view route) {
  if (!is_root_relative_route(route)) return;
  auto resolved = resolve_route(route);
  if (!resolved) return;
  // The first token must be read before the query is overwritten below.
  std::optional<std::string> token;
  if (url.query) {
    for (const auto& [name, value] : parse_form_pairs(*url.query)) {
      if (name == "token") {
        token = value;
        break;
      }
    }
  }
  url.query = resolved->query;
  if (token) {
    std::string query = url.query.value_or("");
    if (!query.empty()) query += "&";
    query += form_urlencode({{"token", *token}});
    url.query = std::move(query);
  }
  url.fragment = resolved->fragment;
}

std::string web_ui_url_for_route(const std::string& login_url, std::string_view route) {
  auto url = parse(login_url);
  if (!url || !is_root_relative_route(route)) return login_url;
  web_ui_url_for_route(*url, route);
  return url->serialize();
}

// On the Web origin, a path that is neither media nor one of the three listed pages is refused and
// does not fall through to the browser. Without a Web URL, http and https addresses outside the
// built-in origin are External.
NewWindowTarget classify_new_window_url(const Url& url, const std::optional<Url>& web_url) {
  if (is_bundled_page_url(url)) return NewWindowTarget::Refused;
  if (web_url) {
    if (is_blob_of_web_origin(url, *web_url)) return NewWindowTarget::Preview;
    if (is_same_web_origin(url, *web_url)) {
      const std::string path = url.path_string();
      if (is_preview_media_path(path)) return NewWindowTarget::Preview;
      if (path == "/" || path == "/index.html" || path == "/extensions") return NewWindowTarget::WebUi;
      return NewWindowTarget::Refused;
    }
  }
  return is_http_scheme(url) ? NewWindowTarget::External : NewWindowTarget::Refused;
}

// Looser than the new window rule on the Web origin: a path that is not preview media counts as
// the Web UI. On the built-in origin just the loading and onboarding pages may be shown.
NavigationTarget classify_navigation(const Url& url, const std::optional<Url>& web_url) {
  if (is_bundled_page_url(url)) {
    const std::string path = url.path_string();
    return path == kLoadingPagePath || path == kOnboardingPagePath ? NavigationTarget::BuiltinPage
                                                                   : NavigationTarget::Refused;
  }
  if (web_url) {
    if (is_blob_of_web_origin(url, *web_url)) return NavigationTarget::PreviewMedia;
    if (is_same_web_origin(url, *web_url)) {
      return is_preview_media_path(url.path_string()) ? NavigationTarget::PreviewMedia : NavigationTarget::WebUi;
    }
  }
  return is_http_scheme(url) ? NavigationTarget::External : NavigationTarget::Refused;
}

NavigationTarget classify_navigation(const std::string& url, const std::optional<std::string>& web_url) {
  auto parsed = parse(url);
  if (!parsed) return NavigationTarget::Refused;
  std::optional<Url> web;
  if (web_url) {
    if (auto w = parse(*web_url)) web = std::move(*w);
  }
  return classify_navigation(*parsed, web);
}

void open_external_url(Url url) {
  // The text is made on the calling thread and owned by the detached one, so nothing of the
  // caller's is used after the return.
  std::thread([text = url.serialize()] {
    if (!open_with_shell(widen(text))) std::fputs("Brinkmoor: could not open the system browser\n", stderr);
  }).detach();
}

std::string redact_url_for_log(std::string_view text) {
  if (text.empty()) return {};
  // Checked before parsing, so an oversized text is not parsed at all.
  if (text.size() > 16384) return "[redacted]";
  auto url = parse(text);
  if (!url || !is_http_scheme(*url)) return "[redacted]";
  return collect_printable(origin_and_path(*url), 2048);
}

std::string init_script_config(uint16_t initial_zoom_percent, std::string_view boot_id) {
  json::Value ladder = json::Value::array();
  for (uint16_t rung : {50, 67, 75, 80, 90, 100, 110, 125, 150, 175, 200}) ladder.push_back(rung);
  json::Value config = json::Value::object();
  config["appOrigin"] = std::string(context::kBuiltinPageOrigin);
  config["bootId"] = std::string(boot_id);
  config["initialZoomPercent"] = initial_zoom_percent;
  config["isMacos"] = false;
  config["isWindows"] = true;
  config["loading"] = std::string(kLoadingPagePath);
  config["onboarding"] = std::string(kOnboardingPagePath);
  config["sidebarBrowserVersion"] = 1;
  config["supportsSidebarBrowser"] = true;
  config["zoomLadder"] = std::move(ladder);
  return json::dump_compact(config);
}

// The page script ends inside an open call: the configuration becomes its argument, and the tail
// closes the call and the function around it.
std::string build_init_script(std::string_view page_script, uint16_t initial_zoom_percent, std::string_view boot_id) {
  std::string script(page_script);
  script += init_script_config(initial_zoom_percent, boot_id);
  script += ");\n})();\n";
  return script;
}

std::optional<uint64_t> parse_path_request(std::string_view message) {
  auto value = json::parse_strict(message);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("brinkmoorDroppedPath");
  // A negative or fractional id, or one given as a string, makes the message invalid.
  if (it == value->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// Gives a script for any id; a missing or refused path is sent as an empty string. An accepted
// path is sent as received, with its trailing separators.
std::string settle_dropped_path(uint64_t id, const std::optional<std::wstring>& path) {
  std::string text;
  if (path && is_valid_utf16(*path) && is_absolute_windows_path(*path) && path->size() <= 4096) {
    bool clean = true;
    for (wchar_t c : *path) clean = clean && c >= 0x20 && c != 0x7F;
    // The last component must be a name: not a bare root, not "..".
    std::wstring_view rest = *path;
    while (!rest.empty() && (rest.back() == L'\\' || rest.back() == L'/')) rest.remove_suffix(1);
    const size_t sep = rest.find_last_of(L"\\/");
    const std::wstring_view last = sep == std::wstring_view::npos ? rest : rest.substr(sep + 1);
    // "C:\work\app\" passes with the name "app". "C:\" is cut to "C:", which has no separator, and
    // is refused. For a network path, the first separator after the leading two must not be the
    // last one, so "\\server\share" is refused as a root and "\\server\share\dir" passes.
    const bool named = !last.empty() && last != L".." && last != L"." && last.find(L':') == std::wstring_view::npos &&
                       sep != std::wstring_view::npos && !(rest.starts_with(L"\\\\") && rest.find_first_of(L"\\/", 2) == sep);
    if (clean && named) text = narrow(*path);
  }
  return "window.__brinkmoorSettleDroppedPath?.(" + std::to_string(id) + ", " + json::dump_compact(json::Value(text)) +
         ");";
}

// Without a valid id there is nothing to address, so no script is made. With a valid id but no
// path, the page still gets an answer, carrying an empty string.
std::optional<std::string> answer_path_request(std::string_view source_url, std::string_view message,
                                               const std::optional<Url>& web_url,
                                               const std::optional<std::wstring>& dropped_path) {
  if (!web_url || !is_loopback_http_url(source_url)) return std::nullopt;
  auto source = parse(source_url);
  if (!source || !is_same_web_origin(*source, *web_url)) return std::nullopt;
  auto id = parse_path_request(message);
  if (!id) return std::nullopt;
  std::optional<std::wstring> path = dropped_path;
  if (path && path->empty()) path.reset();
  return settle_dropped_path(*id, path);
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) { return parse_form_pairs(query); }

}  // namespace brinkmoor::shell
