/*
 * Operations that change a view pass through record, which logs the attempt and then asks scripted
 * for a planned failure or a missing-view error; only on success is the entry in views_ changed.
 * Both steps take their own locks, so record must run before the caller locks mutex_, which is not
 * recursive. The fire_ methods copy the handlers under the lock and call them after releasing it,
 * so a handler can call straight back into the backend. Until start supplies handlers, fired
 * events do nothing. The surfaces, notifier and dialog presenter keep similar records of their
 * own.
 */
#include "desktop-shell/src/fw/fake_backend.h"

namespace brinkmoor::shell::fw {

namespace {
// The name is both the first word of the log line and the operation key that fail matches, so
// changing one changes what tests must script and expect.
const char* window_op_name(WindowOp op) {
  switch (op) {
    case WindowOp::Show: return "show";
    case WindowOp::Hide: return "hide";
    case WindowOp::Focus: return "focus";
    case WindowOp::Unminimize: return "unminimize";
    case WindowOp::Minimize: return "minimize";
    case WindowOp::Maximize: return "maximize";
    case WindowOp::Unmaximize: return "unmaximize";
    case WindowOp::StartDragging: return "start_dragging";
  }
  return "?";
}
// As with window operations, these names serve as log words and as keys for fail.
const char* view_op_name(ViewOp op) {
  switch (op) {
    case ViewOp::Reload: return "reload";
    case ViewOp::GoBack: return "go_back";
    case ViewOp::GoForward: return "go_forward";
    case ViewOp::Close: return "close";
  }
  return "?";
}

// A new window's view, as its config describes it.
FakeBackend::View window_view(const WindowConfig& config, const std::string& url) {
  // The values are positional and must follow the order of View's fields. The requested position
  // goes to opened_at and the requested size to inner_size, while the physical position and size
  // start at 0,0 and 800 x 600 whatever the config says.
  return FakeBackend::View{config.label,        url,          config.visible, false, false, config.resizable, 1.0,
                           config.init_scripts, config.handlers, std::nullopt, config.user_agent, config.title,
                           config.inner_size,   PhysicalPosition{0, 0}, PhysicalSize{800, 600}, false, config.theme,
                           config.page_background, config.position, config.centered, config.within_work_area};
}
}  // namespace

void FakeBackend::fail(const std::string& operation, const std::string& label, std::string message) {
  std::lock_guard lock(mutex_);
  // One failure is held for each operation and label pair; scripting the pair again before it is
  // used replaces the message.
  failures_[{operation, label}] = std::move(message);
}

std::vector<std::string> FakeBackend::calls() const {
  // The log has its own mutex because it can outlive the backend, so mutex_ plays no part here.
  std::lock_guard lock(log_->mutex);
  return log_->lines;
}

std::optional<FakeBackend::View> FakeBackend::view(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(label);
  if (it == views_.end()) return std::nullopt;
  return it->second;
}

void FakeBackend::set_url(const std::string& label, std::string url) {
  std::lock_guard lock(mutex_);
  // An unknown label gets a new default entry here, after which has_view reports it.
  views_[label].url = std::move(url);
}

Result<void> FakeBackend::record(const std::string& operation, const std::string& label, const std::string& detail,
                                 bool needs_view) {
  {
    // The log lock is released before scripted takes mutex_, so the two are not nested. The line
    // is written before the outcome is known, so failed attempts appear in the log too.
    std::lock_guard log_lock(log_->mutex);
    // An empty detail adds no trailing space: hiding "main" logs "hide main".
    log_->lines.push_back(operation + " " + label + (detail.empty() ? "" : " " + detail));
  }
  // A null second message turns the view check off, which creation, new-window answers and
  // shutdown need because their label names no existing view.
  return scripted(operation, label, needs_view ? "webview not found" : nullptr);
}

void FakeBackend::start(BackendEvents events, AssetLookup lookup) {
  std::lock_guard lock(mutex_);
  events_ = std::move(events);
  assets_ = std::move(lookup);
}

Result<void> FakeBackend::create_window(const WindowConfig& config) {
  const std::string url = config.url.resolve();
  // The view does not exist yet, so only a scripted failure can stop this. Creating a label again
  // replaces its whole entry.
  if (auto r = record("create_window", config.label, url, false); !r) return r;
  std::lock_guard lock(mutex_);
  views_[config.label] = window_view(config, url);
  return {};
}

Result<void> FakeBackend::create_child_view(const std::string& window, const ChildViewConfig& config) {
  const std::string url = config.url.resolve();
  // The log line reads label, parent window, then URL. The parent is not looked up, so an unknown
  // window name is accepted.
  if (auto r = record("create_child_view", config.label, window + " " + url, false); !r) return r;
  std::lock_guard lock(mutex_);
  // Positional like window_view, but a child starts visible, takes its bounds from the config and
  // stores its parent's label in window.
  views_[config.label] = View{window, url, true, false, false, true, 1.0, config.init_scripts, config.handlers, config.bounds,
                              config.user_agent, {}, {}, {0, 0}, {800, 600}, false, std::nullopt, std::nullopt, std::nullopt, false, false};
  return {};
}

bool FakeBackend::has_view(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return views_.contains(label);
}

Result<void> FakeBackend::window_op(const std::string& label, WindowOp op) {
  if (auto r = record(window_op_name(op), label, ""); !r) return r;
  std::lock_guard lock(mutex_);
  // record has already found the label, so indexing reaches the existing entry.
  View& v = views_[label];
  // The flags are independent: minimizing a maximized window leaves maximized set, so both queries
  // then answer true. Focus and dragging leave only their log line.
  switch (op) {
    case WindowOp::Show: v.visible = true; break;
    case WindowOp::Hide: v.visible = false; break;
    case WindowOp::Unminimize: v.minimized = false; break;
    case WindowOp::Minimize: v.minimized = true; break;
    case WindowOp::Maximize: v.maximized = true; break;
    case WindowOp::Unmaximize: v.maximized = false; break;
    case WindowOp::Focus:
    case WindowOp::StartDragging: break;
  }
  return {};
}

// Answers from the entry alone; unlike window_position, it consults no scripted failure.
Result<bool> FakeBackend::window_query(const std::string& label, WindowQuery query) {
  std::lock_guard lock(mutex_);
  auto it = views_.find(label);
  if (it == views_.end()) return std::unexpected("window not found");
  switch (query) {
    case WindowQuery::Visible: return it->second.visible;
    case WindowQuery::Minimized: return it->second.minimized;
    case WindowQuery::Maximized: return it->second.maximized;
    case WindowQuery::Fullscreen: return it->second.fullscreen;
  }
  return false;
}

Result<void> FakeBackend::set_resizable(const std::string& label, bool resizable) {
  if (auto r = record("set_resizable", label, resizable ? "true" : "false"); !r) return r;
  std::lock_guard lock(mutex_);
  views_[label].resizable = resizable;
  return {};
}

Result<void> FakeBackend::request_close(const std::string& label) {
  if (auto r = record("request_close", label, ""); !r) return r;
  // Only the event is raised and the view stays. It goes away when something, such as the handler,
  // calls view_op with Close.
  fire_window_event(label, WindowEvent{WindowEventKind::CloseRequested});
  return {};
}

Result<std::string> FakeBackend::view_url(const std::string& view) {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  if (it == views_.end()) return std::unexpected("webview not found");
  return it->second.url;
}

Result<void> FakeBackend::navigate(const std::string& view, const std::string& url) {
  if (auto r = record("navigate", view, url); !r) return r;
  std::lock_guard lock(mutex_);
  views_[view].url = url;
  return {};
}

Result<void> FakeBackend::view_op(const std::string& view, ViewOp op) {
  if (auto r = record(view_op_name(op), view, ""); !r) return r;
  // Close is the only operation here that changes state; reload and history moves are just logged.
  if (op == ViewOp::Close) {
    {
      std::lock_guard lock(mutex_);
      // Erased before Destroyed is raised, so a handler that asks has_view gets false. The inner
      // scope frees mutex_ for the event.
      views_.erase(view);
    }
    fire_window_event(view, WindowEvent{WindowEventKind::Destroyed});
  }
  return {};
}

Result<void> FakeBackend::eval(const std::string& view, const std::string& script) {
  return record("eval", view, script);
}

void FakeBackend::eval_for_result(const std::string& view, const std::string& script,
                                  std::function<void(Result<Json>)> done) {
  // Logged and keyed as "eval", so a failure scripted for eval hits whichever of the two methods
  // is called next. The callback runs on the calling thread before this returns, with JSON null on
  // success.
  auto r = record("eval", view, script);
  if (!r) return done(std::unexpected(r.error()));
  done(Json(nullptr));
}

Result<void> FakeBackend::set_zoom(const std::string& view, double factor) {
  // std::to_string gives six decimals, so a factor of 1.5 is logged as "1.500000".
  if (auto r = record("set_zoom", view, std::to_string(factor)); !r) return r;
  std::lock_guard lock(mutex_);
  views_[view].zoom = factor;
  return {};
}

Result<void> FakeBackend::set_view_bounds(const std::string& view, const LogicalRect& bounds) {
  // Logged numbers lose their fraction: x 10.7, y 20, width 300 and height 200 give "10,20
  // 300x200". The stored bounds keep the exact values.
  const auto n = [](double v) { return std::to_string(static_cast<long long>(v)); };
  if (auto r = record("set_bounds", view, n(bounds.x) + "," + n(bounds.y) + " " + n(bounds.width) + "x" + n(bounds.height)); !r)
    return r;
  std::lock_guard lock(mutex_);
  views_[view].bounds = bounds;
  return {};
}

void FakeBackend::set_content_metrics(const std::string& window, Result<ContentMetrics> metrics) {
  std::lock_guard lock(mutex_);
  // insert_or_assign replaces an earlier answer without needing a default-constructed Result.
  metrics_.insert_or_assign(window, std::move(metrics));
}

void FakeBackend::set_history(const std::string& view, Result<HistoryState> state) {
  std::lock_guard lock(mutex_);
  history_.insert_or_assign(view, std::move(state));
}

Result<ContentMetrics> FakeBackend::content_metrics(const std::string& window) {
  std::lock_guard lock(mutex_);
  // A set answer wins even if the window does not exist; the view check guards only the default.
  if (auto it = metrics_.find(window); it != metrics_.end()) return it->second;
  if (!views_.contains(window)) return std::unexpected("window not found");
  return ContentMetrics{800, 600, 1.0};
}

void FakeBackend::set_native_window(const std::string& window, void* hwnd) {
  std::lock_guard lock(mutex_);
  native_windows_[window] = hwnd;
}

Result<void*> FakeBackend::native_window(const std::string& window) {
  std::lock_guard lock(mutex_);
  // Both the handle and the view must exist. A handle may be set before its window is created, and
  // it stops being reported once the view is closed.
  if (auto it = native_windows_.find(window); it != native_windows_.end() && views_.contains(window)) return it->second;
  return std::unexpected("the window has no native handle");
}

Result<HistoryState> FakeBackend::history_state(const std::string& view) {
  std::lock_guard lock(mutex_);
  // The view is checked first here, so unlike content_metrics a set answer is not given for a
  // missing view.
  if (!views_.contains(view)) return std::unexpected("webview not found");
  if (auto it = history_.find(view); it != history_.end()) return it->second;
  return HistoryState{};
}

void FakeBackend::fire_new_window(const std::string& opener, const std::string& url, NewWindowRequest request) {
  BackendEvents events;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    events = events_;
    // Ids count up from "pending-1". The request is stored before the handler runs, so the handler
    // can answer it at once.
    id = "pending-" + std::to_string(++next_pending_);
    pending_windows_[id] = url;
  }
  if (events.new_window_request) events.new_window_request(opener, id, url, request);
}

Result<void> FakeBackend::answer_new_window(const std::string& pending_id, const WindowConfig* config) {
  std::string url;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_windows_.find(pending_id);
    if (it == pending_windows_.end()) return std::unexpected("no such new-window request");
    url = it->second;
  }
  // A null config refuses the request. Failures are keyed by the new window's label when opening
  // but by the pending id when refusing.
  auto r = config ? record("open_new_window", config->label, url, false) : record("refuse_new_window", pending_id, "", false);
  // Returning here keeps the request pending, so it can be answered again after a scripted
  // failure. A successful answer removes it, and a second one then gets the error above.
  if (!r) return r;
  std::lock_guard lock(mutex_);
  pending_windows_.erase(pending_id);
  // The view opens on the URL the page asked for, not on the one in the config.
  if (config) views_[config->label] = window_view(*config, url);
  return {};
}

void FakeBackend::fire_download(const std::string& view, const std::string& url, std::optional<std::filesystem::path> proposed,
                                std::function<void(std::optional<std::filesystem::path>)> answer) {
  const BackendEvents events = current_events();
  // Without a handler, answer is never called.
  if (events.download_requested) events.download_requested(view, url, std::move(proposed), std::move(answer));
}

void FakeBackend::fire_download_finished(const std::string& view, const std::string& url, std::optional<std::filesystem::path> path,
                                         bool succeeded) {
  const BackendEvents events = current_events();
  if (events.download_finished) events.download_finished(view, url, std::move(path), succeeded);
}

void FakeBackend::fire_title_change(const std::string& view, const std::string& title) {
  const BackendEvents events = current_events();
  if (events.title_changed) events.title_changed(view, title);
}

Result<void> FakeBackend::set_view_visible(const std::string& view, bool visible) {
  // The log and failure key is "set_visible", not the method's name. It sets the same flag as the
  // Show and Hide window operations.
  if (auto r = record("set_visible", view, visible ? "true" : "false"); !r) return r;
  std::lock_guard lock(mutex_);
  views_[view].visible = visible;
  return {};
}

// The line is "shutdown app". A scripted failure would be used up but not reported, and the views
// stay as they were.
void FakeBackend::shutdown() { (void)record("shutdown", "app", "", false); }

void FakeBackend::fire_window_event(const std::string& label, WindowEvent event) {
  const BackendEvents events = current_events();
  if (events.window_event) events.window_event(label, event);
}

void FakeBackend::fire_page_load(const std::string& view, const std::string& url, PageLoadEvent event) {
  BackendEvents events;
  {
    std::lock_guard lock(mutex_);
    events = events_;
    // Only Started moves the recorded URL, and it does so before the event, so a handler that
    // calls view_url sees the new address.
    if (auto it = views_.find(view); it != views_.end() && event == PageLoadEvent::Started) it->second.url = url;
  }
  if (events.page_load) events.page_load(view, url, event);
}

// Hands ready-made arguments to the handler and lets the test choose the frame; page_message
// starts from text and reports the top frame.
void FakeBackend::page_call(const std::string& view, const std::string& frame_url, const std::string& name, Json args,
                            Reply::Sink reply, bool top_frame) {
  const BackendEvents events = current_events();
  if (events.bridge_call) events.bridge_call(BridgeCall{view, frame_url, top_frame, name, std::move(args), std::move(reply)});
}

void FakeBackend::page_message(const std::string& view, const std::string& frame_url, std::string_view message,
                               Reply::Sink reply) {
  auto payload = read_bridge_payload(message);
  // Text that cannot be read as a payload is dropped, and reply is not called.
  if (!payload) return;
  const BackendEvents events = current_events();
  if (events.bridge_call)
    events.bridge_call(BridgeCall{view, frame_url, true, std::move(payload->name), std::move(payload->args), std::move(reply),
                                  std::move(payload->repeated_keys)});
}

void FakeBackend::post(std::function<void()> task) {
  const BackendEvents events = current_events();
  // Without a post handler the task is dropped, not run here.
  if (events.post) events.post(std::move(task));
}

Result<void> FakeSurfaces::set_tray(const TrayConfig& tray) {
  std::lock_guard lock(mutex_);
  // The failure stays in force, unlike one scripted with FakeBackend::fail, and a tray set earlier
  // is kept.
  if (tray_failure_) return std::unexpected(*tray_failure_);
  tray_ = tray;
  return {};
}

void FakeSurfaces::remove_tray() {
  std::lock_guard lock(mutex_);
  tray_.reset();
}

// The choice callback is unnamed because it is not called; only the popup is recorded. Items
// "open" and "quit" at 10,20 in "main" give "main 10.000000,20.000000 open|quit".
Result<void> FakeSurfaces::popup_menu(const std::string& window, const Menu& menu, double x, double y,
                                      std::function<void(const std::string&)>) {
  std::string items;
  for (const auto& item : menu.items) items += (items.empty() ? "" : "|") + item.id;
  std::lock_guard lock(mutex_);
  popups_.push_back(window + " " + std::to_string(x) + "," + std::to_string(y) + " " + items);
  return {};
}

std::optional<TrayConfig> FakeSurfaces::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<std::string> FakeSurfaces::popups() const {
  std::lock_guard lock(mutex_);
  return popups_;
}

void FakeSurfaces::fail_tray(std::string message) {
  std::lock_guard lock(mutex_);
  tray_failure_ = std::move(message);
}

Result<void> FakeNotifier::show(const Notification& notification) {
  std::lock_guard lock(mutex_);
  // Recorded whatever the permission state is.
  shown_.push_back(notification);
  return {};
}

Result<std::string> FakeNotifier::permission_state() {
  std::lock_guard lock(mutex_);
  return permission_;
}

// Asking changes nothing: the answer is the state last set, "granted" by default.
Result<std::string> FakeNotifier::request_permission() { return permission_state(); }

Result<void> FakeNotifier::on_click(std::function<void(const Notification&)> listener) {
  std::lock_guard lock(mutex_);
  // Listeners add up in order of registration, and nothing removes them.
  listeners_.push_back(std::move(listener));
  return {};
}

std::vector<Notification> FakeNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void FakeNotifier::set_permission(std::string state) {
  std::lock_guard lock(mutex_);
  permission_ = std::move(state);
}

void FakeNotifier::click(const Notification& notification) {
  std::vector<std::function<void(const Notification&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    // Working on a copy lets a listener register another or call shown without deadlock; one added
    // during a click first hears the next. The notification is not checked against shown_.
    listeners = listeners_;
  }
  for (auto& l : listeners) l(notification);
}

DialogPresenter fake_dialog_presenter(std::shared_ptr<std::vector<std::string>> record, bool answer) {
  // Shared so that copies of the presenter use one mutex. It guards only the append below, so code
  // that reads the vector elsewhere does not hold it.
  auto mutex = std::make_shared<std::mutex>();
  return [record, answer, mutex](const MessageDialog& dialog, std::function<void(bool)> done) {
    {
      std::lock_guard lock(*mutex);
      record->push_back(dialog.title + ": " + dialog.text);
    }
    // Runs before the presenter returns and outside the lock, so the callback may open another
    // dialog.
    if (done) done(answer);
  };
}

}  // namespace brinkmoor::shell::fw

namespace brinkmoor::shell::fw {

BackendEvents FakeBackend::current_events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

Result<void> FakeBackend::scripted(const std::string& operation, const std::string& label, const char* missing) {
  std::lock_guard lock(mutex_);
  // The exact label is tried before "*", and each call uses up at most one entry. With navigate
  // scripted for both "main" and "*", the first navigate of "main" gets its own message, the
  // second gets the "*" one, and the third goes through if the view exists.
  for (const auto& key : {std::pair{operation, label}, std::pair{operation, std::string("*")}}) {
    if (auto it = failures_.find(key); it != failures_.end()) {
      // Moved out first, because erasing the entry destroys the string.
      std::string message = std::move(it->second);
      failures_.erase(it);
      return std::unexpected(std::move(message));
    }
  }
  // Checked last, so a scripted failure takes precedence over a missing view.
  if (missing && !views_.contains(label)) return std::unexpected(std::string(missing));
  return {};
}

void FakeBackend::fire_web_message(const std::string& view, WebMessage message) {
  const BackendEvents events = current_events();
  if (events.web_message) events.web_message(view, std::move(message));
}

void FakeBackend::place(const std::string& label, PhysicalPosition position, PhysicalSize size) {
  std::lock_guard lock(mutex_);
  // As in set_url, an unknown label gets a new entry.
  views_[label].position = position;
  views_[label].size = size;
}

Result<PhysicalPosition> FakeBackend::window_position(const std::string& label) {
  // Calls scripted directly instead of record, which keeps queries out of the log while still
  // letting a test make them fail.
  if (auto r = scripted("window_position", label, "window not found"); !r) return std::unexpected(r.error());
  std::lock_guard lock(mutex_);
  return views_[label].position;
}

Result<PhysicalSize> FakeBackend::window_inner_size(const std::string& label) {
  if (auto r = scripted("window_inner_size", label, "window not found"); !r) return std::unexpected(r.error());
  std::lock_guard lock(mutex_);
  return views_[label].size;
}

Result<void> FakeBackend::set_window_position(const std::string& label, PhysicalPosition position) {
  // The key is "set_position", and moving to 10,-20 logs "10,-20". No window event is raised for
  // the move.
  if (auto r = record("set_position", label, std::to_string(position.x) + "," + std::to_string(position.y)); !r) return r;
  std::lock_guard lock(mutex_);
  views_[label].position = position;
  return {};
}

Result<void> FakeBackend::set_window_inner_size(const std::string& label, PhysicalSize size) {
  // Keyed as "set_inner_size". It changes size, the value window_inner_size reports, and leaves
  // the config's inner_size field alone.
  if (auto r = record("set_inner_size", label, std::to_string(size.width) + "x" + std::to_string(size.height)); !r) return r;
  std::lock_guard lock(mutex_);
  views_[label].size = size;
  return {};
}

Result<void> FakeBackend::set_fullscreen(const std::string& label, bool fullscreen) {
  if (auto r = record("set_fullscreen", label, fullscreen ? "true" : "false"); !r) return r;
  std::lock_guard lock(mutex_);
  views_[label].fullscreen = fullscreen;
  return {};
}

Result<void> FakeBackend::set_window_theme(const std::string& label, std::optional<Theme> theme) {
  // Keyed as "set_theme". No theme means following the system, logged as "system" and stored as an
  // empty optional.
  if (auto r = record("set_theme", label, !theme ? "system" : *theme == Theme::Dark ? "dark" : "light"); !r) return r;
  std::lock_guard lock(mutex_);
  views_[label].theme = theme;
  return {};
}

}  // namespace brinkmoor::shell::fw
