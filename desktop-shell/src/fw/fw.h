#pragma once

// The shell's own web-view framework: the application with its managed state, event loop and
// task pools, windows and their web views, the command bridge and the asset origin. A backend
// (the in-process fake, or a Chromium-family browser driven over the DevTools protocol) does
// the rendering; everything above it speaks only this API.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brinkmoor::shell::fw {

using Json = nlohmann::ordered_json;

// Errors of the framework are plain texts: they reach pages and standard error as they stand.
template <typename T>
using Result = std::expected<T, std::string>;

struct Asset {
  std::string bytes;
  std::string mime_type;
  std::optional<std::string> csp;
};
// Looks up a path under the asset origin (leading "/", no query or fragment).
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;
// Whether `command` may be called from a frame at `url` in the view labelled `view_label`.
using AccessCheck = std::function<bool(std::string_view command, std::string_view view_label, std::string_view url)>;

// The private origin of the embedded assets, and the origin the CSP names for the bridge.
inline constexpr std::string_view kAssetOrigin = "http://app.brinkmoor.localhost";
inline constexpr std::string_view kBridgeOrigin = "http://ipc.brinkmoor.localhost";
// The page-side bridge object and the attribute that marks a document which has it.
inline constexpr std::string_view kBridgeGlobal = "__brinkmoorHost";
inline constexpr std::string_view kBridgeMarkerAttribute = "data-brinkmoor-host";

// The URL of an embedded asset: the path without its leading "/" characters, under the origin.
std::string asset_url(std::string_view path);
// The path of an asset URL ("/loading.html" for ".../loading.html?x=1"), none for other URLs.
std::optional<std::string> asset_path_of(std::string_view url);

// What a web view first shows.
struct WebViewUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value;  // App: the asset path; External: the URL
  static WebViewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebViewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
  [[nodiscard]] std::string resolve() const { return kind == Kind::App ? asset_url(value) : value; }
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct LogicalRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// A window's content area: its inner size in physical pixels and, when readable, its scale
// factor (physical pixels per logical pixel).
struct ContentMetrics {
  double width = 0;
  double height = 0;
  std::optional<double> scale;
};
struct HistoryState {
  bool can_go_back = false;
  bool can_go_forward = false;
};

// Window geometry in physical pixels: the frame's outer position, the client area's size.
struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
};
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
enum class Theme { Light, Dark };  // none: follow the system

// A message a page posted through `chrome.webview.postMessage` or
// `postMessageWithAdditionalObjects`, as the browser reported it.
struct WebMessageObject {
  enum class Kind { File, Other };
  Kind kind = Kind::Other;
  Result<std::string> path = std::string();  // File: its path on this machine, or why it is unknown
};
struct WebMessage {
  std::string source_url;                                // the frame URL the browser reports
  std::optional<std::string> text;                       // none when the page posted a value that is no string
  std::optional<std::vector<WebMessageObject>> objects;  // none when the page sent none
};

enum class PageLoadEvent { Started, Finished };
enum class PermissionDecision { Allow, Deny, Default };
enum class NewWindowResponse { Deny, Allow };

class App;
class WebView;
class Window;
struct WindowConfig;

// What a page's request for a new window asks of the window.
struct NewWindowRequest {
  std::optional<std::pair<double, double>> position;  // logical screen pixels
  std::optional<LogicalSize> size;                    // inner size
};
// The window a page's new-window request waits for. Opening it answers the request with that
// window, which then loads the request's content; a request never opened is refused.
class PendingNewWindow {
 public:
  PendingNewWindow(App& app, std::string pending_id) : app_(&app), pending_id_(std::move(pending_id)) {}
  Result<Window> open(const WindowConfig& config);
  [[nodiscard]] bool opened() const { return opened_; }
  [[nodiscard]] const std::string& pending_id() const { return pending_id_; }

 private:
  App* app_;
  std::string pending_id_;
  bool opened_ = false;
};

struct WebViewHandlers {
  // Every navigation of the top document; false cancels it.
  std::function<bool(const std::string& url)> navigation;
  std::function<NewWindowResponse(const std::string& url, const std::string& features)> new_window;
  std::function<void(WebView& view, const std::string& url, PageLoadEvent event)> page_load;
  std::function<PermissionDecision(WebView& view, const std::string& kind)> permission;
  // A download the page starts; false cancels it.
  std::function<bool(WebView& view, const std::string& url)> download;
  // The document's title changed.
  std::function<void(WebView& view, const std::string& title)> title_changed;
  // A download the page starts by itself: the file it is saved as, or none to refuse it; then
  // its end, with the file written (when known).
  std::function<std::optional<std::filesystem::path>(WebView& view, const std::string& url,
                                                     const std::optional<std::filesystem::path>& proposed)>
      download_requested;
  std::function<void(WebView& view, const std::string& url, const std::optional<std::filesystem::path>& path, bool succeeded)>
      download_finished;
  // Takes the place of new_window when set: the request's target may be opened as a window.
  std::function<void(const std::string& url, const NewWindowRequest& request, PendingNewWindow& target)> open_window;
  // A web message of the top document.
  std::function<void(WebView& view, const WebMessage& message)> web_message;
};

struct WindowConfig {
  std::string label;
  WebViewUrl url;
  std::string title;
  std::string user_agent;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  // Where the window opens (logical screen pixels); without one, centred on its screen when
  // `centered`, else where the system puts it.
  std::optional<std::pair<double, double>> position;
  bool centered = false;
  bool within_work_area = false;  // the window's size and place kept inside its screen's work area
  std::optional<Theme> theme;     // none: the system's
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool focused = true;
  bool drag_drop = true;
  // 0xRRGGBB: what the page shows where it paints nothing (default: the browser's white).
  std::optional<uint32_t> page_background;
  // Scripts run at document creation in the top frame only.
  std::vector<std::string> init_scripts;
  WebViewHandlers handlers;
};

struct ChildViewConfig {
  std::string label;
  WebViewUrl url;
  // A browser profile of its own (the folder of that name beside the app's); empty: the app's.
  std::string profile;
  LogicalRect bounds;
  std::string user_agent;
  std::vector<std::string> init_scripts;
  WebViewHandlers handlers;
};

enum class WindowEventKind { Resized, Moved, CloseRequested, Destroyed, Focused, ScaleFactorChanged, DragDrop, ThemeChanged };
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  bool focused = false;         // Focused: gained (true) or lost (false)
  bool close_prevented = false; // CloseRequested: set by prevent_close()
  void prevent_close() { close_prevented = true; }
};

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  int exit_code = 0;
};

// One page call of a command. The reply is sent exactly once; an invocation dropped unanswered
// rejects the page's call with "Command {} was not answered".
class Reply {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  Reply() = default;
  explicit Reply(std::string command, Sink sink);
  void resolve(Json value) const;
  void reject(std::string message) const;
  [[nodiscard]] bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string name;
  Json args = Json::object();
  std::string view_label;
  std::string window_label;
  std::string page_url;  // the frame URL the browser reports, never one the page supplies
  Reply reply;
  std::map<std::string, std::string> repeated_keys;  // argument name -> a key it repeats
};
// Returns false when it does not know the command: the bridge then answers "Command {} not found".
using CommandHandler = std::function<bool(App& app, Invocation& call)>;
using WindowEventHandler = std::function<void(App& app, const std::string& window_label, WindowEvent& event)>;
using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;
using SetupHook = std::function<Result<void>(App& app)>;

// A web view, by label. Every call may come from any thread.
class WebView {
 public:
  WebView(App& app, std::string label) : app_(&app), label_(std::move(label)) {}
  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] App& app() const { return *app_; }
  [[nodiscard]] Result<std::string> url() const;
  Result<void> navigate(const std::string& url) const;
  Result<void> reload() const;
  Result<void> eval(const std::string& script) const;
  // Evaluates in the top frame, awaiting a promise; `done` gets the value, on the main thread.
  void eval_for_result(const std::string& script, std::function<void(Result<Json>)> done) const;
  Result<void> set_zoom(double factor) const;
  Result<void> go_back() const;
  Result<void> go_forward() const;
  Result<void> set_bounds(const LogicalRect& bounds) const;
  Result<void> set_visible(bool visible) const;
  Result<void> close() const;
  [[nodiscard]] Result<HistoryState> history_state() const;

 private:
  App* app_;
  std::string label_;
};

// A window, by label; its main web view has the same label. Calls are made on the main thread.
class Window {
 public:
  Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}
  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] WebView webview() const { return WebView(*app_, label_); }
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> set_focus() const;
  Result<void> unminimize() const;
  Result<void> minimize() const;
  Result<void> maximize() const;
  Result<void> unmaximize() const;
  Result<void> set_resizable(bool resizable) const;
  Result<void> start_dragging() const;
  // Asks the window to close: the close request goes through the window event handler first.
  Result<void> close() const;
  [[nodiscard]] Result<bool> is_visible() const;
  [[nodiscard]] Result<bool> is_minimized() const;
  [[nodiscard]] Result<bool> is_maximized() const;
  [[nodiscard]] Result<bool> is_fullscreen() const;
  [[nodiscard]] Result<PhysicalPosition> outer_position() const;
  [[nodiscard]] Result<PhysicalSize> inner_size() const;
  Result<void> set_outer_position(PhysicalPosition position) const;
  Result<void> set_inner_size(PhysicalSize size) const;
  Result<void> set_fullscreen(bool fullscreen) const;
  Result<void> set_theme(std::optional<Theme> theme) const;
  Result<WebView> add_child_webview(ChildViewConfig config) const;
  [[nodiscard]] Result<ContentMetrics> content_metrics() const;
  // The window's HWND, when it is a native window of this desktop.
  [[nodiscard]] Result<void*> native_handle() const;

 private:
  App* app_;
  std::string label_;
};

}  // namespace brinkmoor::shell::fw
