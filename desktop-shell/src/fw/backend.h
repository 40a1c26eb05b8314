#pragma once

// What a rendering backend does for the application. The app calls it from the main thread,
// except the web-view calls marked "any thread"; the backend reports what happens through the
// BackendEvents it was started with, from any thread (the app moves every report to the main
// thread).

#include <functional>
#include <map>
#include <string>

#include "desktop-shell/src/fw/fw.h"

namespace brinkmoor::shell::fw {

enum class WindowOp { Show, Hide, Focus, Unminimize, Minimize, Maximize, Unmaximize, StartDragging };
enum class WindowQuery { Visible, Minimized, Maximized, Fullscreen };
enum class ViewOp { Reload, GoBack, GoForward, Close };

// A page's call on the bridge, as the backend received it.
struct BridgeCall {
  std::string view_label;
  std::string frame_url;
  bool top_frame = true;
  std::string name;
  Json args;
  Reply::Sink reply;
  // Arguments that hold a repeated key, by name, with that key.
  std::map<std::string, std::string> repeated_keys = {};
};

// A bridge message {"id", "name", "args"} as a page sent it; none when it is not such an object.
struct BridgePayload {
  Json id;
  std::string name;
  Json args = Json::object();
  std::map<std::string, std::string> repeated_keys;
};
std::optional<BridgePayload> read_bridge_payload(std::string_view text);

struct BackendEvents {
  std::function<void(std::string label, WindowEvent event)> window_event;
  std::function<void(BridgeCall call)> bridge_call;
  std::function<void(std::string view, std::string url, PageLoadEvent event)> page_load;
  std::function<void(std::string view, std::string title)> title_changed;
  // A download a view's page starts, answered with its destination (none refuses it), and its end.
  std::function<void(std::string view, std::string url, std::optional<std::filesystem::path> proposed,
                     std::function<void(std::optional<std::filesystem::path>)> answer)>
      download_requested;
  std::function<void(std::string view, std::string url, std::optional<std::filesystem::path> path, bool succeeded)> download_finished;
  // A page of `opener` asks for a new window, held as `pending_id` until it is answered.
  std::function<void(std::string opener, std::string pending_id, std::string url, NewWindowRequest request)> new_window_request;
  std::function<void(std::string view, WebMessage message)> web_message;
  // The view's decision on a permission (by the app's kind name), answered on the main thread.
  std::function<void(std::string view, std::string kind, std::function<void(PermissionDecision)> answer)> permission_request;
  // Runs a closure on the main thread (the app's queue).
  std::function<void(std::function<void()>)> post;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called once before any other call; `lookup` serves the asset origin.
  virtual void start(BackendEvents events, AssetLookup lookup) = 0;
  virtual Result<void> create_window(const WindowConfig& config) = 0;
  virtual Result<void> create_child_view(const std::string& window, const ChildViewConfig& config) = 0;
  [[nodiscard]] virtual bool has_view(const std::string& label) const = 0;
  virtual Result<void> window_op(const std::string& label, WindowOp op) = 0;
  virtual Result<bool> window_query(const std::string& label, WindowQuery query) = 0;
  virtual Result<void> set_resizable(const std::string& label, bool resizable) = 0;
  // The window's own close request (a close button that is not the page's).
  virtual Result<void> request_close(const std::string& label) = 0;
  // Any thread:
  virtual Result<std::string> view_url(const std::string& view) = 0;
  virtual Result<void> navigate(const std::string& view, const std::string& url) = 0;
  virtual Result<void> view_op(const std::string& view, ViewOp op) = 0;
  virtual Result<void> eval(const std::string& view, const std::string& script) = 0;
  virtual void eval_for_result(const std::string& view, const std::string& script, std::function<void(Result<Json>)> done) = 0;
  virtual Result<void> set_zoom(const std::string& view, double factor) = 0;
  virtual Result<void> set_view_bounds(const std::string& view, const LogicalRect& bounds) = 0;
  virtual Result<void> set_view_visible(const std::string& view, bool visible) = 0;
  // Answers a held new-window request: opens its content as the window `config` describes, or
  // (config null) refuses it.
  virtual Result<void> answer_new_window(const std::string& pending_id, const WindowConfig* config) = 0;
  virtual Result<ContentMetrics> content_metrics(const std::string& window) = 0;
  // The window's native handle (an HWND); main thread.
  virtual Result<void*> native_window(const std::string& window) = 0;
  virtual Result<HistoryState> history_state(const std::string& view) = 0;
  // Geometry, full screen and theme of a window (main thread); a backend without them refuses.
  virtual Result<PhysicalPosition> window_position(const std::string& label);
  virtual Result<PhysicalSize> window_inner_size(const std::string& label);
  virtual Result<void> set_window_position(const std::string& label, PhysicalPosition position);
  virtual Result<void> set_window_inner_size(const std::string& label, PhysicalSize size);
  virtual Result<void> set_fullscreen(const std::string& label, bool fullscreen);
  virtual Result<void> set_window_theme(const std::string& label, std::optional<Theme> theme);
  // Ends everything the backend started (browser processes included); called once at exit.
  virtual void shutdown() = 0;
};

}  // namespace brinkmoor::shell::fw
