/*
 * Decides what happens when a page asks for a new window or a preview tries to navigate, and
 * builds the preview windows. A request from the main window is classified against the active web
 * address and then becomes a preview, a navigation of the main window, a page in the user's
 * browser or nothing. Each preview carries its own address and the web address known when it was
 * opened, and its handlers judge later navigations by these two values. Titles come from the
 * address, with a localized default.
 */
#include "desktop-shell/src/windows/preview_window.h"

#include <array>

#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/app/user_agent.h"
#include "desktop-shell/src/core/navigation.h"
#include "desktop-shell/src/core/text_filters.h"
#include "desktop-shell/src/downloads/download_names.h"
#include "platform/output.h"
#include "platform/text.h"

namespace brinkmoor::shell {
namespace {

constexpr std::string_view kTitleSuffix = " \xE2\x80\x94 Brinkmoor";

// The match is on the lowercased prefix, so "zh", "zh-CN" and "ZH-TW" all get the Chinese title;
// other locales, and an empty one, get the English title.
std::string default_title(std::string_view locale) {
  const std::string lower = ascii_lower(locale);
  if (lower.starts_with("zh")) return "\xE5\x9B\xBE\xE7\x89\x87\xE9\xA2\x84\xE8\xA7\x88" + std::string(kTitleSuffix);
  return "Image Preview" + std::string(kTitleSuffix);
}

// File routes name the file in their "path" query parameter, so the last part of the URL path
// would only give a route word such as "file". Other web addresses use their last non-empty path
// segment.
std::optional<std::string> title_candidate(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  const std::string path = url.path_string();
  static constexpr std::array<std::string_view, 4> kFileRoutes = {"/api/file", "/api/remote-peer/file",
                                                                  "/api/workspace-file/media", "/api/workspace-file/video"};
  for (const auto route : kFileRoutes) {
    if (path != route) continue;
    if (!url.query) return std::nullopt;
    for (const auto& [name, value] : query_pairs(*url.query)) {
      if (name != "path") continue;
      std::string last;
      size_t start = 0;
      // The loop runs one step past the last character so that the end of the value closes the
      // final part. Empty parts do not replace `last`: "a/b/" gives "b", and "C:\pics\cat.png"
      // gives "cat.png".
      for (size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == '/' || value[i] == '\\') {
          if (i > start) last = value.substr(start, i - start);
          start = i + 1;
        }
      }
      // The first "path" parameter decides; a later one is not tried when this one holds no name.
      if (last.empty()) return std::nullopt;
      return last;
    }
    return std::nullopt;
  }
  if (path == "/api/brinkmoor/groups/image") return std::nullopt;
  for (auto it = url.path.rbegin(); it != url.path.rend(); ++it) {
    if (it->empty()) continue;
    // A segment that cannot be decoded is used as it stands.
    if (auto decoded = percent_decode_name(*it)) return *decoded;
    return *it;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> sanitize_display_text(std::string_view text) {
  // Unprintable characters go first, so that spaces they were hiding at the ends are trimmed too;
  // the length limit applies to what is left.
  const std::string name = collect_prefix_chars(trim_unicode_whitespace(collect_printable(text)), 80);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::string preview_window_title(std::string_view url, std::string_view locale) {
  if (auto parsed = parse_url(url))
    if (auto candidate = title_candidate(*parsed))
      if (auto name = sanitize_display_text(*candidate)) return *name + std::string(kTitleSuffix);
  return default_title(locale);
}

// The order of the checks matters. The preview's own address may share the web service's origin,
// so it is accepted before that origin is refused, and the origin is refused before the general
// http and https rule, which would otherwise send it to the browser.
PreviewNavigation classify_preview_url(std::string_view target, std::string_view own_url,
                                       const std::optional<std::string>& web_url) {
  auto url = parse_url(target);
  // A target that does not parse can only be compared as raw text.
  if (!url) return target == own_url ? PreviewNavigation::Stay : PreviewNavigation::Refused;
  const std::string text = url->serialize();
  if (text == "about:blank" || text == own_url) return PreviewNavigation::Stay;
  if (is_bundled_page_url(*url)) return PreviewNavigation::Refused;
  if (web_url)
    if (auto web = parse_url(*web_url); web && is_same_web_origin(*url, *web)) return PreviewNavigation::Refused;
  if (url->scheme == "http" || url->scheme == "https") return PreviewNavigation::External;
  return PreviewNavigation::Refused;
}

PreviewSlot next_preview_label(const std::vector<std::string>& open_labels, std::atomic<uint64_t>& counter) {
  size_t open = 0;
  // Only labels with the preview prefix count towards the limit, so the main window and others do
  // not use up places.
  for (const auto& label : open_labels)
    if (label.starts_with(kPreviewLabelPrefix)) ++open;
  if (open >= kMaxPreviewWindows)
    return {std::nullopt, "Brinkmoor: refused to open another preview window (limit " + std::to_string(kMaxPreviewWindows) +
                              " reached)"};
  // fetch_add returns the value before the increment: a counter at 1 gives "preview-1" and moves
  // to 2. Numbers of closed windows are not handed out again.
  return {std::string(kPreviewLabelPrefix) + std::to_string(counter.fetch_add(1)), {}};
}

namespace {

std::atomic<uint64_t> preview_counter{1};

// A preview window never opens a window; other sites open in the user's browser.
void handle_preview_new_window(const std::string& target, const std::optional<std::string>& web_url) {
  auto url = parse_url(target);
  if (!url || (url->scheme != "http" && url->scheme != "https") || is_bundled_page_url(*url)) return;
  if (web_url)
    if (auto web = parse_url(*web_url); web && is_same_web_origin(*url, *web)) return;
  open_external_url(std::move(*url));
}

// Only Stay returns true. An external address is opened in the browser and still returns false, so
// the preview keeps its own page.
bool handle_preview_navigation(const std::string& target, const std::string& own_url, const std::optional<std::string>& web_url) {
  switch (classify_preview_url(target, own_url, web_url)) {
    case PreviewNavigation::Stay: return true;
    case PreviewNavigation::External:
      if (auto url = parse_url(target)) open_external_url(std::move(*url));
      return false;
    case PreviewNavigation::Refused: return false;
  }
  return false;
}

}  // namespace

void open_preview_window(fw::App& app, fw::PendingNewWindow& target, const std::string& url,
                         const fw::NewWindowRequest& request, const std::optional<std::string>& web_url,
                         std::string_view locale, std::optional<fw::Theme> theme) {
  const PreviewSlot slot = next_preview_label(app.window_labels(), preview_counter);
  if (!slot.label) {
    write_stderr(slot.refusal + "\n");
    return;
  }
  fw::WindowConfig config;
  config.label = *slot.label;
  config.url = fw::WebViewUrl::external(url);
  config.title = preview_window_title(url, locale);
  config.user_agent = shell_user_agent();
  config.inner_size = request.size.value_or(fw::LogicalSize{960, 720});
  config.min_inner_size = fw::LogicalSize{320, 240};
  config.within_work_area = true;
  // The window is centred only when the request names no position of its own.
  config.centered = !request.position;
  config.theme = theme;
  config.position = request.position;
  // The addresses are captured by value because the handler runs long after this call's references
  // are gone.
  config.handlers.navigation = [url, web_url](const std::string& next) { return handle_preview_navigation(next, url, web_url); };
  config.handlers.open_window = [web_url](const std::string& next, const fw::NewWindowRequest&, fw::PendingNewWindow&) {
    handle_preview_new_window(next, web_url);
  };
  if (auto opened = target.open(config); !opened) write_stderr("Brinkmoor: could not open preview window: " + opened.error() + "\n");
}

void handle_main_new_window(fw::App& app, const std::string& url, const fw::NewWindowRequest& request,
                            fw::PendingNewWindow& target) {
  Shell* shell = app.state<Shell>();
  auto parsed = parse_url(url);
  if (!shell || !parsed) return;
  NewWindowTarget decision = NewWindowTarget::Refused;
  std::optional<std::string> web_url;
  {
    // The lock covers reading the page state and deciding, so the address and the page kind belong
    // to the same moment. It is released before a window is opened or the main window navigates.
    std::lock_guard lock(shell->page_mutex);
    web_url = shell->page_state.active_web_url;
    std::optional<Url> web;
    if (web_url)
      if (auto w = parse_url(*web_url)) web = *w;
    decision = classify_new_window_url(*parsed, web);
    const bool on_web_ui = shell->page_state.page.kind == MainPage::Kind::WebUi;
    // Previews and Web UI navigations are honoured only while the main window shows the Web UI;
    // external addresses are not affected by this check.
    if ((decision == NewWindowTarget::Preview || decision == NewWindowTarget::WebUi) && !on_web_ui) decision = NewWindowTarget::Refused;
  }
  switch (decision) {
    case NewWindowTarget::Preview: {
      std::optional<fw::Theme> theme;
      {
        std::lock_guard lock(shell->theme.mutex);
        // The theme stays empty for System, so the preview is given no fixed theme.
        if (shell->theme.value != WindowTheme::System) theme = shell->theme.value == WindowTheme::Dark ? fw::Theme::Dark : fw::Theme::Light;
      }
      return open_preview_window(app, target, url, request, web_url, shell->locale, theme);
    }
    case NewWindowTarget::WebUi: return navigate_desktop_window(app, url);
    case NewWindowTarget::External: return open_external_url(std::move(*parsed));
    case NewWindowTarget::Refused: return;
  }
}

}  // namespace brinkmoor::shell
