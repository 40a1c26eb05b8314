#pragma once

// Sidebar browser tabs: child views of the main window over the Web UI, without the page
// bridge. The URL admission rule, page bounds to view rectangles, the tab registry with its
// least-recently-used eviction, and the event record sent to the page.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-shell/src/fw/fw.h"
#include "platform/url.h"

namespace brinkmoor::shell {

inline constexpr size_t kMaxSidebarTabs = 8;
// The browser profile of every sidebar tab, in the data directory: third-party sites keep
// their cookies and storage apart from the Web UI's.
inline constexpr const char* kSidebarProfile = "sidebar-browser-profile";

struct SidebarBrowserBounds {
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
  std::optional<double> viewport_width;
  std::optional<double> viewport_height;
};
// From an object by member name or an array of five to seven elements.
std::expected<SidebarBrowserBounds, std::string> parse_sidebar_bounds(const fw::Json& value);

std::optional<std::string> validate_sidebar_tab_id(std::string_view id);

enum class SidebarUrlClass { Allowed, InitialBlank, Refused };
SidebarUrlClass classify_sidebar_url(const Url& url, const std::optional<Url>& web_url, bool navigated);
// The normalised URL a tab may load, or the page's message.
std::expected<std::string, std::string> parse_sidebar_url(std::string_view text, const std::optional<std::string>& web_url);

enum class SidebarNavAction { Back, Forward, Reload };
std::expected<SidebarNavAction, std::string> parse_sidebar_nav_action(std::string_view action);

// What the main window reports for the conversion.
struct SidebarWindowMetrics {
  std::optional<double> scale;         // the window's scale factor, when readable
  double inner_width = 0;              // physical pixels
  double inner_height = 0;
  uint16_t zoom_percent = 100;
};
// The view's rectangle in the main window's logical pixels, or none (the view is hidden).
std::optional<fw::LogicalRect> compute_sidebar_bounds(const SidebarWindowMetrics& window, const SidebarBrowserBounds& bounds);

struct SidebarBrowserEvent {
  std::string tab_id;
  std::string kind;  // "state", "openTab", "closed"
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<bool> loading;
  std::optional<bool> can_go_back;
  std::optional<bool> can_go_forward;
  std::optional<std::string> error;
};
fw::Json sidebar_event_json(const SidebarBrowserEvent& event);
std::string sidebar_event_script(const SidebarBrowserEvent& event);

struct SidebarTab {
  std::string label;
  std::chrono::steady_clock::time_point last_used;
  std::shared_ptr<std::atomic<bool>> navigated;
};

// The tab registry: at most eight tabs; view labels "sidebar-browser-N", never reused.
class SidebarBrowsers {
 public:
  using Clock = std::chrono::steady_clock;
  // The tab's label, its use time set to now; none when it is not registered.
  std::optional<SidebarTab> touch(const std::string& tab_id);
  std::string next_label() { return "sidebar-browser-" + std::to_string(next_id_.fetch_add(1)); }
  // Inserts a tab and evicts the least recently used others beyond the limit: (tab id, label)
  // of each evicted tab, in the order removed.
  std::vector<std::pair<std::string, std::string>> insert(const std::string& tab_id, SidebarTab tab);
  std::optional<SidebarTab> remove(const std::string& tab_id);
  // Empties the registry and returns every tab's label.
  std::vector<std::string> take_all();
  [[nodiscard]] size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SidebarTab> tabs_;
  std::atomic<uint64_t> next_id_{1};
};

std::shared_ptr<SidebarBrowsers> new_sidebar_browsers();

// Hides and closes one tab's view.
void close_sidebar_webview(fw::App& app, const std::string& label);
// Closes every tab without events.
void close_all_sidebar_browsers(fw::App& app);

}  // namespace brinkmoor::shell
