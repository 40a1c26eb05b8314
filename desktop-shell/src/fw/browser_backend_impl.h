#pragma once

// The browser backend's one class, shared by the files that implement it: targets and their
// sessions (browser_targets), windows and their geometry (browser_windows), the browser process
// (browser_process), the asset origin (browser_interception), the page bridge (browser_bridge),
// downloads (browser_downloads) and the windows' native handles (browser_native_window).

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop-shell/src/fw/browser_backend.h"
#include "desktop-shell/src/fw/browser_native_window.h"
#include "desktop-shell/src/fw/browser_page_hooks.h"

namespace brinkmoor::shell::fw {

inline constexpr const char* kBindingName = "__brinkmoorHostSend";

// Runs a step that reads the browser's replies: a reply of an unexpected shape fails it.
template <typename Step>
Result<void> reading_replies(const char* failure, Step step) {
  try {
    return step();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string(failure));
  }
}

// A navigation the app started, until the browser answered: refused (why) or under way.
struct NavigationWaiter {
  std::mutex mutex;
  std::condition_variable settled_cv;
  std::optional<Result<void>> outcome;
  void settle(Result<void> result) {
    std::lock_guard lock(mutex);
    if (!outcome) outcome = std::move(result);
    settled_cv.notify_all();
  }
};

struct View {
  std::string label;
  std::string target_id;
  std::string session_id;
  std::string url;
  std::string resolved_start;
  bool bridge = false;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool navigation_requested = false;  // since the last load: a beforeunload then is a navigation
  bool closing = false;               // a close the app asked for
  double zoom = 1.0;
  WindowConfig config;
  std::map<long long, std::pair<std::string, bool>> contexts;  // context id -> (frame id, default world)
  HWND hwnd = nullptr;
  std::string title;
  std::string loading_url;     // the top document being requested
  LogicalSize frame;           // the window's size beyond its page
  std::optional<Json> placement;  // bounds for a window hidden by minimizing, set when it shows
  std::shared_ptr<NavigationWaiter> navigation_waiter;
  bool reset_history = false;  // until the first document loads: drop the blank page's entry
  // A child view: the window it is kept over, and its rectangle in that window's client area.
  std::string parent;
  LogicalRect child_bounds;
};

class BrowserBackend final : public Backend {
 public:
  explicit BrowserBackend(BrowserLauncher launcher) : launcher_(std::move(launcher)) {}
  // The browser of another profile, whose views are child views kept over `host`'s windows.
  BrowserBackend(BrowserLauncher launcher, std::string profile, BrowserBackend& host)
      : launcher_(std::move(launcher)), profile_(std::move(profile)), host_(&host) {}
  ~BrowserBackend() override { shutdown(); }

  void start(BackendEvents events, AssetLookup lookup) override;
  Result<void> create_window(const WindowConfig& config) override;
  // A child view is a window of its own without the bridge, owned by its parent window and
  // kept over the parent's client area.
  Result<void> create_child_view(const std::string& window, const ChildViewConfig& config) override;
  bool has_view(const std::string& label) const override;
  Result<void> window_op(const std::string& label, WindowOp op) override;
  Result<bool> window_query(const std::string& label, WindowQuery query) override;
  Result<void> set_resizable(const std::string& label, bool resizable) override;
  Result<void> request_close(const std::string& label) override;
  Result<std::string> view_url(const std::string& label) override;
  Result<void> navigate(const std::string& label, const std::string& url) override;
  Result<void> view_op(const std::string& label, ViewOp op) override;
  Result<void> eval(const std::string& label, const std::string& script) override;
  void eval_for_result(const std::string& label, const std::string& script, std::function<void(Result<Json>)> done) override;
  Result<void> set_zoom(const std::string& label, double factor) override;
  Result<void> set_view_bounds(const std::string& label, const LogicalRect& bounds) override;
  Result<void> set_view_visible(const std::string& label, bool visible) override;
  Result<void> answer_new_window(const std::string& pending_id, const WindowConfig* config) override;
  Result<ContentMetrics> content_metrics(const std::string& label) override;
  Result<HistoryState> history_state(const std::string& label) override;
  Result<void*> native_window(const std::string& label) override;
  Result<PhysicalPosition> window_position(const std::string& label) override;
  Result<PhysicalSize> window_inner_size(const std::string& label) override;
  Result<void> set_window_position(const std::string& label, PhysicalPosition position) override;
  Result<void> set_window_inner_size(const std::string& label, PhysicalSize size) override;
  Result<void> set_fullscreen(const std::string& label, bool fullscreen) override;
  Result<void> set_window_theme(const std::string& label, std::optional<Theme> theme) override;
  // The session stays until the backend goes: calls made after this fail at once.
  void shutdown() override;

 private:
  struct Download {
    std::string view;
    std::string url;
    std::optional<std::filesystem::path> destination;  // none: not decided yet (a refusal ends it)
    std::optional<bool> ended;                         // the browser's outcome, when it came first
  };

  std::shared_ptr<View> find(const std::string& label) const;
  std::shared_ptr<View> find_by_session(const std::string& session_id) const;
  std::shared_ptr<View> find_by_target(const std::string& target_id) const;
  std::vector<std::shared_ptr<View>> children_of(const std::string& parent) const;
  bool parent_hidden(const View& parent) const;
  void show_native(View& view, bool show);
  // A child view shows while it is wanted and its parent shows.
  void show_child(View& child, bool parent_shown);
  // Puts a child view over its parent's client area at its rectangle (logical pixels).
  void place_child(View& view);
  // One hook on the browser's process reports its windows' moves: a top-level window raises
  // Moved and its child views follow it.
  void follow_parent_moves(View& parent);
  static void CALLBACK on_location_change(HWINEVENTHOOK, DWORD, HWND hwnd, LONG object, LONG, DWORD, DWORD);
  void on_download_begin(const Json& params);
  void on_download_progress(const Json& params);
  // Moves a finished download from the staging folder to its destination (never over a file)
  // and tells the app.
  void finish_download(const std::string& guid, bool completed);
  // At the end: the browser cancels the downloads under way, and once it has closed, what any
  // of them left in the staging folder goes.
  void cancel_downloads();
  void remove_staged_downloads();
  // The features of window.open() as the app reads them.
  static NewWindowRequest window_request(const Json& params);
  // Pairs the windows an opener's pages opened with the requests that opened them, in order,
  // and hands each pair to the app. Called under the lock.
  void pair_window_requests(const std::string& opener);
  Result<void> ensure_browser();
  Result<void> open_target(const std::shared_ptr<View>& view);
  // Gives an attached, waiting target its scripts, binding and asset serving, and lets it run.
  Result<void> prepare_target(const std::shared_ptr<View>& view);
  void apply_zoom(View& view);
  Result<Json> window_bounds(View& view);
  std::string window_state_of(View& view);
  Result<void> set_window_bounds(View& view, Json bounds);
  // [innerWidth, innerHeight, outerWidth, outerHeight, devicePixelRatio] of the view's page.
  Result<Json> page_metrics(View& view, std::chrono::steady_clock::duration deadline = DevToolsSession::kDefaultDeadline);
  // Sets the bounds of a target's window without waiting for the browser.
  void post_window_bounds(const std::string& target_id, Json bounds);
  // On Windows the browser's window is handled by its HWND: the top-level window of the
  // browser process whose bounds the protocol reports.
  void find_hwnd(View& view);
  void on_event(const std::string& method, const Json& params, const std::string& session_id);
  void on_target_destroyed(const std::string& target_id);
  void on_request_paused(const std::shared_ptr<View>& view, const Json& params);
  void on_binding(const std::shared_ptr<View>& view, const Json& params);
  // Whether an execution context of the view is its top document's own world, and the view's URL.
  std::pair<bool, std::string> caller_of(const View& view, long long context) const;
  // A page's web message or window.close(), from its top document only.
  void on_page_post(const std::shared_ptr<View>& view, const Json& params);
  // Lets the pages that no window claimed go on (the browser's own first tab), once no window
  // is being created.
  void release_unclaimed();
  // Lets a page that waits before running go without showing anything.
  void discard_held_target(const std::string& target_id, const std::string& session_id);
  std::filesystem::path staged_download(const std::string& guid) const;
  void set_window_state(View& view, const char* state) { post_window_bounds(view.target_id, {{"windowState", state}}); }

  // The browser of `profile` (created on first use) and the one that holds `label`, if another.
  BrowserBackend& nested_for(const std::string& profile);
  BrowserBackend* nested_owner(const std::string& label) const;
  // A window that child views are kept over: this browser's, or the host's for a nested one.
  std::shared_ptr<View> parent_view(const std::string& label) const;
  BrowserBackend& parent_owner() { return host_ ? *host_ : *this; }
  // Every child view kept over `parent`, in this browser and the nested ones.
  void for_each_child(const std::string& parent, const std::function<void(BrowserBackend&, View&)>& step);

  Result<void> claim_window(View& view);
  Result<void> start_navigation(View& view, const char* method, Json params);
  Result<void> open_popup(View& view, const View& opener);
  bool is_own_popup(const View& opener, const Json& params) const;
  // Applies the view's permission decisions to the origin of `url`.
  void apply_permissions(View& view, const std::string& url);
  // Gives a new window its size as an inner size, its place and its screen's limits.
  void place_window(const std::shared_ptr<View>& view);

  BrowserLauncher launcher_;
  const std::string profile_;       // empty: the app's own
  BrowserBackend* const host_ = nullptr;
  mutable std::mutex nested_mutex_;
  std::map<std::string, std::unique_ptr<BrowserBackend>> nested_;  // by profile
  std::vector<std::unique_ptr<DevToolsSession>> ended_sessions_;  // a nested browser's, once it ended
  // The browser's first window (target, session) until a window takes it.
  std::optional<std::pair<std::string, std::string>> first_window_;
  bool first_seen_ = false;
  // The popup open_popup waits for: its opener's target, then the popup's target and session.
  std::mutex popup_mutex_;
  std::string popup_opener_;
  std::string popup_target_;
  std::string popup_session_;
  std::condition_variable attach_cv_;
  std::map<std::string, std::string> attached_;  // auto-attached target -> its session, until claimed
  int creating_ = 0;                             // windows whose target is being created
  BackendEvents events_;
  AssetLookup assets_;
  std::mutex start_mutex_;
  mutable std::mutex mutex_;
  std::unique_ptr<DevToolsSession> session_;
  BrowserConnection browser_;
  std::map<std::string, std::shared_ptr<View>> views_;
  std::atomic<bool> stopped_{false};
  HWINEVENTHOOK move_hook_ = nullptr;
  struct PendingWindow {
    std::string target_id;
    std::string session_id;
    std::string url;
  };
  // Windows opened by pages that may open them, until the app answers: the targets and the
  // window.open() requests of each opener, paired in order.
  std::map<std::string, std::deque<std::pair<std::string, std::string>>> opened_targets_;
  std::map<std::string, std::deque<std::pair<std::string, NewWindowRequest>>> window_opens_;
  std::map<std::string, PendingWindow> held_windows_;
  std::map<std::string, Download> downloads_;  // by the browser's download id
  // The threads that open a window again after its page went (on_target_destroyed): none starts
  // once the backend has stopped, and its end joins them.
  std::mutex reopen_mutex_;
  std::vector<std::thread> reopening_;
  static inline std::atomic<BrowserBackend*> following_{nullptr};
};

}  // namespace brinkmoor::shell::fw
