#pragma once

// The in-process backend: no browser; windows and web views are records. It does what it is
// told, records every call as a line ("navigate main http://..."), fails the operations a test
// scripts to fail and fires the events a test asks for.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop-shell/src/fw/app.h"
#include "desktop-shell/src/fw/backend.h"

namespace brinkmoor::shell::fw {

class FakeBackend final : public Backend {
 public:
  struct View {
    std::string window;  // the window a child view sits in; its own label for a window's view
    std::string url;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool resizable = true;
    double zoom = 1.0;
    std::vector<std::string> init_scripts;
    WebViewHandlers handlers;
    std::optional<LogicalRect> bounds;  // a child view's rectangle, as last set
    std::string user_agent;
    std::string title;
    LogicalSize inner_size;
    PhysicalPosition position{0, 0};
    PhysicalSize size{800, 600};
    bool fullscreen = false;
    std::optional<Theme> theme;
    std::optional<uint32_t> page_background;
    std::optional<std::pair<double, double>> opened_at;  // a window's position as created
    bool centered = false;
    bool within_work_area = false;
  };

  // Makes the next call of `operation` ("create_window", "navigate", "show", "eval", ...) on
  // `label` fail with `message`; "*" matches every label.
  void fail(const std::string& operation, const std::string& label, std::string message);
  [[nodiscard]] std::vector<std::string> calls() const;
  // The call record, kept alive beyond the backend (the app owns the backend).
  struct CallLog {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  [[nodiscard]] std::shared_ptr<CallLog> call_log() const { return log_; }
  [[nodiscard]] std::optional<View> view(const std::string& label) const;
  // Sets what a view reports as its URL without a navigation.
  void set_url(const std::string& label, std::string url);

  // What a window reports of its content area (default: 800 x 600 at scale 1), and what a view
  // reports of its history (default: neither way).
  void set_content_metrics(const std::string& window, Result<ContentMetrics> metrics);
  void set_history(const std::string& view, Result<HistoryState> state);
  // The HWND a window reports (default: none).
  void set_native_window(const std::string& window, void* hwnd);

  // Events, as the browser would raise them.
  void fire_title_change(const std::string& view, const std::string& title);
  // A download the view's page starts: `answer` gets the destination the app chose (none when
  // refused), on the main thread; and its end.
  void fire_download(const std::string& view, const std::string& url, std::optional<std::filesystem::path> proposed,
                     std::function<void(std::optional<std::filesystem::path>)> answer);
  void fire_download_finished(const std::string& view, const std::string& url, std::optional<std::filesystem::path> path,
                              bool succeeded);
  // A page of `opener` asks for a window on `url`; the answer is recorded as
  // "open_new_window <label> <url>" or "refuse_new_window <id>".
  void fire_new_window(const std::string& opener, const std::string& url, NewWindowRequest request = {});
  void fire_window_event(const std::string& label, WindowEvent event);
  void fire_page_load(const std::string& view, const std::string& url, PageLoadEvent event);
  void fire_web_message(const std::string& view, WebMessage message);
  // Moves and sizes a window as the user would (no event is raised).
  void place(const std::string& label, PhysicalPosition position, PhysicalSize size);
  // A page's bridge call; `reply` gets (ok, value).
  void page_call(const std::string& view, const std::string& frame_url, const std::string& name, Json args,
                 Reply::Sink reply, bool top_frame = true);
  // The same call as the page's message text {"id", "name", "args"}, read as a browser's is.
  void page_message(const std::string& view, const std::string& frame_url, std::string_view message, Reply::Sink reply);
  // Runs a closure on the app's main thread.
  void post(std::function<void()> task);

  void start(BackendEvents events, AssetLookup lookup) override;
  Result<void> create_window(const WindowConfig& config) override;
  Result<void> create_child_view(const std::string& window, const ChildViewConfig& config) override;
  [[nodiscard]] bool has_view(const std::string& label) const override;
  Result<void> window_op(const std::string& label, WindowOp op) override;
  Result<bool> window_query(const std::string& label, WindowQuery query) override;
  Result<void> set_resizable(const std::string& label, bool resizable) override;
  Result<void> request_close(const std::string& label) override;
  Result<std::string> view_url(const std::string& view) override;
  Result<void> navigate(const std::string& view, const std::string& url) override;
  Result<void> view_op(const std::string& view, ViewOp op) override;
  Result<void> eval(const std::string& view, const std::string& script) override;
  void eval_for_result(const std::string& view, const std::string& script, std::function<void(Result<Json>)> done) override;
  Result<void> set_zoom(const std::string& view, double factor) override;
  Result<void> set_view_bounds(const std::string& view, const LogicalRect& bounds) override;
  Result<void> set_view_visible(const std::string& view, bool visible) override;
  Result<void> answer_new_window(const std::string& pending_id, const WindowConfig* config) override;
  Result<ContentMetrics> content_metrics(const std::string& window) override;
  Result<void*> native_window(const std::string& window) override;
  Result<HistoryState> history_state(const std::string& view) override;
  // Queries fail as scripted ("window_position", "window_inner_size") without a call record.
  Result<PhysicalPosition> window_position(const std::string& label) override;
  Result<PhysicalSize> window_inner_size(const std::string& label) override;
  Result<void> set_window_position(const std::string& label, PhysicalPosition position) override;
  Result<void> set_window_inner_size(const std::string& label, PhysicalSize size) override;
  Result<void> set_fullscreen(const std::string& label, bool fullscreen) override;
  Result<void> set_window_theme(const std::string& label, std::optional<Theme> theme) override;
  void shutdown() override;

 private:
  // Records the call; returns the scripted failure, or the missing view's error.
  Result<void> record(const std::string& operation, const std::string& label, const std::string& detail,
                      bool needs_view = true);
  // The scripted failure of an operation, or `missing` when there is no such view (and that is
  // not null).
  Result<void> scripted(const std::string& operation, const std::string& label, const char* missing);
  // The events as started, for a call outside the lock.
  [[nodiscard]] BackendEvents current_events() const;

  mutable std::mutex mutex_;
  BackendEvents events_;
  AssetLookup assets_;
  std::map<std::string, View> views_;
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::map<std::string, Result<ContentMetrics>> metrics_;
  std::map<std::string, Result<HistoryState>> history_;
  std::map<std::string, void*> native_windows_;
  std::map<std::string, std::string> pending_windows_;  // id -> requested URL
  int next_pending_ = 0;
};

// Tray and menus that are records: what was set, what popped up; a test picks menu items.
class FakeSurfaces final : public ShellSurfaces {
 public:
  Result<void> set_tray(const TrayConfig& tray) override;
  void remove_tray() override;
  Result<void> popup_menu(const std::string& window, const Menu& menu, double x, double y,
                          std::function<void(const std::string& item_id)> chosen) override;
  [[nodiscard]] std::optional<TrayConfig> tray() const;
  [[nodiscard]] std::vector<std::string> popups() const;  // "window x,y item|item"
  // Makes set_tray fail with `message` from now on.
  void fail_tray(std::string message);

 private:
  mutable std::mutex mutex_;
  std::optional<TrayConfig> tray_;
  std::vector<std::string> popups_;
  std::optional<std::string> tray_failure_;
};

// Notifications that are records, with a scripted permission state.
class FakeNotifier final : public Notifier {
 public:
  Result<void> show(const Notification& notification) override;
  Result<std::string> permission_state() override;
  Result<std::string> request_permission() override;
  Result<void> on_click(std::function<void(const Notification&)> listener) override;
  [[nodiscard]] std::vector<Notification> shown() const;
  void set_permission(std::string state);
  // A click on a shown notification, as the system reports it.
  void click(const Notification& notification);

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> shown_;
  std::string permission_ = "granted";
  std::vector<std::function<void(const Notification&)>> listeners_;
};

// Dialogs that answer at once with `answer` and are recorded as "title: text".
DialogPresenter fake_dialog_presenter(std::shared_ptr<std::vector<std::string>> record, bool answer = true);

}  // namespace brinkmoor::shell::fw
