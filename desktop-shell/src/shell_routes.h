#pragma once

// The URL rules the shell's spine needs: built-in page URLs, the route rule, the Web UI URL for
// a route, and the Web origin tests of the command guards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/url.h"

namespace brinkmoor::shell {

// The built-in page URL for a path such as "/loading.html" followed by the caller's query.
std::string bundled_page_url(std::string_view path_with_query);
bool is_bundled_page_url(const Url& url);
bool is_same_web_origin(const Url& url, const Url& web_url);
bool is_preview_media_path(std::string_view path);
bool is_root_relative_route(std::string_view route);
// The login URL turned into the Web UI URL for `route` (unchanged when the route is refused).
std::string web_ui_url_for_route(const std::string& login_url, std::string_view route);

// Unicode White_Space.
bool is_white_space(uint32_t c);
// application/x-www-form-urlencoded decoding of one name or value, and of a whole query.
std::string percent_decode(std::string_view text);
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

enum class NavigationTarget { BuiltinPage, WebUi, PreviewMedia, External, Refused };
NavigationTarget classify_navigation(const std::string& url, const std::optional<std::string>& web_url);

}  // namespace brinkmoor::shell
