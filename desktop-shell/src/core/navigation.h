#pragma once

// URL rules of the shell's windows: what a window may show or open, which pages may talk to the
// shell, what a log may keep of a URL; the page script's configuration; the answer to a page's
// request for a dropped folder's path. Pure functions, except open_external_url.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/url.h"

namespace brinkmoor::shell {

inline constexpr std::string_view kLoadingPagePath = "/loading.html";
inline constexpr std::string_view kOnboardingPagePath = "/onboarding.html";

enum class NewWindowTarget { External, Preview, WebUi, Refused };
enum class NavigationTarget { BuiltinPage, WebUi, PreviewMedia, External, Refused };

bool is_loopback_http_url(std::string_view text);
// On the built-in page origin (context::kBuiltinPageOrigin).
bool is_bundled_page_url(const Url& url);
Url bundled_page_url(std::string_view path_with_query);
std::string bundled_page_url_text(std::string_view path_with_query);
bool is_same_web_origin(const Url& url, const Url& web_url);
bool is_blob_of_web_origin(const Url& url, const Url& web_url);
bool is_preview_media_path(std::string_view path);
bool is_root_relative_route(std::string_view route);
// Turns a copy of the login URL into the Web UI URL for `route`, keeping the login token.
void web_ui_url_for_route(Url& url, std::string_view route);
// The same on text: the login URL unchanged when it does not parse or the route is refused.
std::string web_ui_url_for_route(const std::string& login_url, std::string_view route);

NewWindowTarget classify_new_window_url(const Url& url, const std::optional<Url>& web_url);
NavigationTarget classify_navigation(const Url& url, const std::optional<Url>& web_url);
// The same on text: a URL that does not parse is refused; an unparsable Web URL counts as none.
NavigationTarget classify_navigation(const std::string& url, const std::optional<std::string>& web_url);

// Opens the URL in the user's browser on a thread of its own and returns at once.
void open_external_url(Url url);

std::string redact_url_for_log(std::string_view text);

// The page script's configuration object, compact, keys in byte order.
std::string init_script_config(uint16_t initial_zoom_percent, std::string_view boot_id);
// `page_script` is the fixed page script text, ending with "__brinkmoorDesktopShellInit(".
std::string build_init_script(std::string_view page_script, uint16_t initial_zoom_percent, std::string_view boot_id);

// The id of a `PathRequest` message ({"brinkmoorDroppedPath": id}), or none when invalid.
std::optional<uint64_t> parse_path_request(std::string_view message);
std::string settle_dropped_path(uint64_t id, const std::optional<std::wstring>& path);
// The answer script for a page's web message, or none when the message gets no answer: only a
// valid `PathRequest` from a page of the active Web origin is answered.
std::optional<std::string> answer_path_request(std::string_view source_url, std::string_view message,
                                               const std::optional<Url>& web_url,
                                               const std::optional<std::wstring>& dropped_path);

// application/x-www-form-urlencoded pairs of a query.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);

// Unicode White_Space.
bool is_white_space(uint32_t c);
// The same as parse_form_pairs.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

}  // namespace brinkmoor::shell
