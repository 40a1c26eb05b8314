/*
 * Holds the rules and the registry behind the sidebar's browser tabs. Page input is parsed and
 * checked here: tab ids, addresses, navigation actions and the rectangle, which
 * compute_sidebar_bounds then converts from page units to the window's logical pixels.
 * SidebarBrowsers maps tab ids to web-view labels under a mutex and drops the least recently used
 * tab above the limit. It only hands labels back, and closing the web views is a separate step
 * done outside its lock. Events for the page are turned into a script that calls its dispatch
 * function.
 */
#include "desktop-shell/src/windows/sidebar_webview.h"

#include <algorithm>
#include <cmath>

#include "desktop-shell/src/app/page_events.h"
#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/core/navigation.h"
#include "desktop-shell/src/core/text_filters.h"
#include "desktop-shell/src/fw/app.h"
#include "platform/text.h"

namespace brinkmoor::shell {
namespace {

double round_half_away(double value) { return std::round(value); }

bool is_web_scheme(const Url& url) { return url.scheme == "http" || url.scheme == "https"; }

bool is_loopback_host(const UrlHost& host) {
  switch (host.kind) {
    case UrlHost::Kind::Domain: return ascii_lower(host.text) == "localhost";
    case UrlHost::Kind::Ipv4: return host.ipv4 == 0x7F000001;
    case UrlHost::Kind::Ipv6: return host.ipv6 == std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    default: return false;
  }
}

std::expected<double, std::string> bounds_number(const fw::Json& value, std::string_view member) {
  if (!value.is_number()) return std::unexpected("invalid type for `" + std::string(member) + "`, expected f64");
  return value.get<double>();
}

std::expected<std::optional<double>, std::string> optional_number(const fw::Json& value, std::string_view member) {
  if (value.is_null()) return std::optional<double>();
  auto number = bounds_number(value, member);
  if (!number) return std::unexpected(number.error());
  return std::optional<double>(*number);
}

}  // namespace

// Accepts an object with named members or an array in the order of kMembers. Both forms fill the
// same slots, and the checks below work on those alone.
std::expected<SidebarBrowserBounds, std::string> parse_sidebar_bounds(const fw::Json& value) {
  static constexpr std::array<std::string_view, 7> kMembers = {"x", "y", "width", "height", "visible", "viewportWidth",
                                                               "viewportHeight"};
  std::array<const fw::Json*, 7> slots{};
  if (value.is_array()) {
    // Only the two viewport sizes may be left off the end: five values leave both unset, six set
    // the width alone.
    if (value.size() < 5 || value.size() > 7)
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct SidebarBrowserBounds");
    for (size_t i = 0; i < value.size(); ++i) slots[i] = &value[i];
  } else if (value.is_object()) {
    // Unknown members match no slot and are ignored.
    for (const auto& [key, member] : value.items())
      for (size_t i = 0; i < kMembers.size(); ++i)
        if (key == kMembers[i]) slots[i] = &member;
  } else {
    return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected struct SidebarBrowserBounds");
  }
  SidebarBrowserBounds bounds;
  double* numbers[] = {&bounds.x, &bounds.y, &bounds.width, &bounds.height};
  for (size_t i = 0; i < 4; ++i) {
    if (!slots[i]) return std::unexpected("missing field `" + std::string(kMembers[i]) + "`");
    auto number = bounds_number(*slots[i], kMembers[i]);
    if (!number) return std::unexpected(number.error());
    *numbers[i] = *number;
  }
  if (!slots[4]) return std::unexpected(std::string("missing field `visible`"));
  if (!slots[4]->is_boolean()) return std::unexpected(std::string("invalid type for `visible`, expected a boolean"));
  bounds.visible = slots[4]->get<bool>();
  std::optional<double>* optionals[] = {&bounds.viewport_width, &bounds.viewport_height};
  for (size_t i = 5; i < 7; ++i) {
    // A missing viewport size and an explicit null both end as an empty optional.
    if (!slots[i]) continue;
    auto number = optional_number(*slots[i], kMembers[i]);
    if (!number) return std::unexpected(number.error());
    *optionals[i - 5] = *number;
  }
  return bounds;
}

// An empty result means the id is valid; otherwise the text is the error. The limit is 192 bytes.
std::optional<std::string> validate_sidebar_tab_id(std::string_view id) {
  if (id.empty() || id.size() > 192) return "Invalid sidebar browser tab id";
  for (const char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
                    c == ':' || c == '_';
    if (!ok) return "Sidebar browser tab id contains unsupported characters";
  }
  return std::nullopt;
}

// Refusals come before the general web rule, because the refused origins may themselves use http
// or https. `navigated` separates a new view's first blank page from a later move to about:blank,
// which is refused.
SidebarUrlClass classify_sidebar_url(const Url& url, const std::optional<Url>& web_url, bool navigated) {
  if (url.serialize() == "about:blank") return navigated ? SidebarUrlClass::Refused : SidebarUrlClass::InitialBlank;
  if (is_bundled_page_url(url)) return SidebarUrlClass::Refused;
  if (url.host) {
    const std::string host = ascii_lower(url.host->serialize());
    for (const std::string_view origin : {fw::kAssetOrigin, fw::kBridgeOrigin}) {
      // Skips past "://" to leave the host. Comparing hosts alone refuses these origins under
      // whatever scheme they are requested.
      const std::string_view origin_host = origin.substr(origin.find("://") + 3);
      if (host == origin_host) return SidebarUrlClass::Refused;
    }
  }
  if (web_url) {
    if (is_same_web_origin(url, *web_url)) return SidebarUrlClass::Refused;
    if (is_web_scheme(url) && is_web_scheme(*web_url) && url.host && web_url->host && is_loopback_host(*url.host) &&
        is_loopback_host(*web_url->host) && url.port_or_default() == web_url->port_or_default())
      return SidebarUrlClass::Refused;
  }
  if (is_web_scheme(url) && url.host && url.host->kind != UrlHost::Kind::Empty) return SidebarUrlClass::Allowed;
  return SidebarUrlClass::Refused;
}

std::expected<std::string, std::string> parse_sidebar_url(std::string_view text, const std::optional<std::string>& web_url) {
  const std::string trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty() || trimmed.size() > 16384) return std::unexpected(std::string("Sidebar browser URL is empty or too long"));
  auto url = parse_url(trimmed);
  if (!url) return std::unexpected(std::string("Invalid sidebar browser URL"));
  if (!url->username.empty() || !url->password.empty())
    return std::unexpected(std::string("Sidebar browser URLs cannot contain credentials"));
  std::optional<Url> web;
  if (web_url)
    if (auto parsed = parse_url(*web_url)) web = *parsed;
  // Passing true for `navigated` means about:blank is not accepted as an address to open.
  if (classify_sidebar_url(*url, web, true) != SidebarUrlClass::Allowed)
    return std::unexpected(std::string("Sidebar browser URL is not allowed"));
  // Callers get the parser's serialized form, which may differ from the text that was typed.
  return url->serialize();
}

std::expected<SidebarNavAction, std::string> parse_sidebar_nav_action(std::string_view action) {
  if (action == "back") return SidebarNavAction::Back;
  if (action == "forward") return SidebarNavAction::Forward;
  if (action == "reload") return SidebarNavAction::Reload;
  return std::unexpected("Unsupported sidebar browser action: " + std::string(action));
}

// Gives the rectangle in logical pixels, cut to the window, or none when nothing visible remains.
// Example: an inner width of 1600 at scale 2 is 800 logical pixels; with a viewport width of 400
// the factor is 2, so x = 100 and width = 50 give a left edge of 200 and a width of 100.
std::optional<fw::LogicalRect> compute_sidebar_bounds(const SidebarWindowMetrics& window, const SidebarBrowserBounds& b) {
  const double scale = window.scale && std::isfinite(*window.scale) && *window.scale > 0 ? *window.scale : 1.0;
  const double lw = window.inner_width / scale;
  const double lh = window.inner_height / scale;
  // A zoom of 0 counts as unset and gives 1; other values are held between 25 and 400 percent.
  const double zoom = window.zoom_percent == 0 ? 1.0 : std::clamp(window.zoom_percent / 100.0, 0.25, 4.0);
  if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height)) return std::nullopt;
  if (b.width <= 0 || b.height <= 0 || lw == 0 || lh == 0 || std::isinf(lw) || std::isinf(lh)) return std::nullopt;
  // Each axis prefers the ratio of the window to the reported viewport, and falls back to the zoom
  // when that size is absent, not finite or not positive.
  auto factor = [&](const std::optional<double>& viewport, double logical) {
    if (viewport && std::isfinite(*viewport) && *viewport > 0) return std::clamp(logical / *viewport, 0.25, 4.0);
    return zoom;
  };
  const double sx = factor(b.viewport_width, lw);
  const double sy = factor(b.viewport_height, lh);
  const double left = std::clamp(b.x * sx, 0.0, lw);
  const double top = std::clamp(b.y * sy, 0.0, lh);
  // The right edge is clamped by itself, so a part outside the window shortens the rectangle: at
  // factor 1, x = -20 and width = 100 give 0 to 80. Using `left` as the lower bound keeps the
  // width from going negative.
  const double right = std::clamp((b.x + b.width) * sx, left, lw);
  const double bottom = std::clamp((b.y + b.height) * sy, top, lh);
  if (right - left < 1 || bottom - top < 1) return std::nullopt;
  return fw::LogicalRect{round_half_away(left), round_half_away(top), std::max(1.0, round_half_away(right - left)),
                         std::max(1.0, round_half_away(bottom - top))};
}

fw::Json sidebar_event_json(const SidebarBrowserEvent& event) {
  fw::Json json = fw::Json::object();
  json["tabId"] = event.tab_id;
  json["kind"] = event.kind;
  // Unset members are left out of the object, so the page can tell "not reported" from false or an
  // empty text.
  if (event.url) json["url"] = *event.url;
  if (event.title) json["title"] = *event.title;
  if (event.loading) json["loading"] = *event.loading;
  if (event.can_go_back) json["canGoBack"] = *event.can_go_back;
  if (event.can_go_forward) json["canGoForward"] = *event.can_go_forward;
  if (event.error) json["error"] = *event.error;
  return json;
}

std::string sidebar_event_script(const SidebarBrowserEvent& event) {
  return page_dispatch_script("__brinkmoorDispatchSidebarBrowserEvent", sidebar_event_json(event));
}

// Looking a tab up also marks it as used, which protects it from eviction for longer. The result
// is a copy, so changing it does not change the registry.
std::optional<SidebarTab> SidebarBrowsers::touch(const std::string& tab_id) {
  std::lock_guard lock(mutex_);
  auto found = tabs_.find(tab_id);
  if (found == tabs_.end()) return std::nullopt;
  found->second.last_used = Clock::now();
  return found->second;
}

// Returns the id and label of each evicted tab; the caller has to close those web views, as the
// registry no longer knows them.
std::vector<std::pair<std::string, std::string>> SidebarBrowsers::insert(const std::string& tab_id, SidebarTab tab) {
  std::vector<std::pair<std::string, std::string>> evicted;
  std::lock_guard lock(mutex_);
  tab.last_used = Clock::now();
  tabs_[tab_id] = std::move(tab);
  while (tabs_.size() > kMaxSidebarTabs) {
    auto oldest = tabs_.end();
    // The tab just inserted is never chosen, even when clock values are equal. With a limit of at
    // least 1 there is another tab to pick whenever the loop runs, so `oldest` is valid below.
    for (auto it = tabs_.begin(); it != tabs_.end(); ++it)
      if (it->first != tab_id && (oldest == tabs_.end() || it->second.last_used < oldest->second.last_used)) oldest = it;
    evicted.emplace_back(oldest->first, oldest->second.label);
    tabs_.erase(oldest);
  }
  return evicted;
}

std::optional<SidebarTab> SidebarBrowsers::remove(const std::string& tab_id) {
  std::lock_guard lock(mutex_);
  auto found = tabs_.find(tab_id);
  if (found == tabs_.end()) return std::nullopt;
  SidebarTab tab = std::move(found->second);
  tabs_.erase(found);
  return tab;
}

std::vector<std::string> SidebarBrowsers::take_all() {
  std::map<std::string, SidebarTab> tabs;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the registry in one step under the lock, and the labels are then gathered
    // without it.
    tabs.swap(tabs_);
  }
  std::vector<std::string> labels;
  for (const auto& [id, tab] : tabs) labels.push_back(tab.label);
  return labels;
}

size_t SidebarBrowsers::size() const {
  std::lock_guard lock(mutex_);
  return tabs_.size();
}

std::shared_ptr<SidebarBrowsers> new_sidebar_browsers() { return std::make_shared<SidebarBrowsers>(); }

// Does nothing when the label has no web view. The view is hidden before it is closed, and
// failures of either step are ignored.
void close_sidebar_webview(fw::App& app, const std::string& label) {
  if (auto view = app.get_webview(label)) {
    (void)view->set_visible(false);
    (void)view->close();
  }
}

void close_all_sidebar_browsers(fw::App& app) {
  Shell* shell = app.state<Shell>();
  if (!shell) return;
  // The registry is already empty when the first view closes, and its lock is not held, so code
  // that runs during a close can use the registry.
  for (const auto& label : shell->sidebar_browsers->take_all()) close_sidebar_webview(app, label);
}

}  // namespace brinkmoor::shell
