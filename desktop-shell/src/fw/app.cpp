/*
 * Runs the shell's main thread: a task queue, a Windows message loop, and tables of windows and
 * views kept by label over a Backend. Backend events become tasks through `post`, and `drain` runs
 * them in order, woken by an event in the run loop or by a message to a message-only window inside
 * a modal loop. Page calls pass the access check in `on_bridge_call` before they reach the command
 * handler, and their Reply answers at most once. Callbacks that may outlive the App reach it
 * through the AppGate, which is closed when the run ends.
 */
#include "desktop-shell/src/fw/app.h"

#include <windows.h>

#include "platform/json_record.h"
#include "platform/output.h"
#include "platform/text.h"

namespace brinkmoor::shell::fw {

// ---- asset origin ----

std::string asset_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Leading slashes are dropped first, so "img/a.png" and "/img/a.png" give the same URL with a
  // single slash after the origin.
  return std::string(kAssetOrigin) + "/" + std::string(path);
}

std::optional<std::string> asset_path_of(std::string_view url) {
  if (!url.starts_with(kAssetOrigin)) return std::nullopt;
  std::string_view rest = url.substr(kAssetOrigin.size());
  if (rest.empty()) return std::string("/");
  // The origin must end where the path begins; a longer host or a port that merely starts with the
  // same text is no asset URL.
  if (rest.front() != '/') return std::nullopt;
  // The origin followed by "/a/b.js?v=1#top" gives "/a/b.js"; without a query or fragment
  // `find_first_of` returns npos and the whole rest stays.
  rest = rest.substr(0, rest.find_first_of("?#"));
  return std::string(rest);
}

// ---- replies ----

struct Reply::State {
  std::string command;
  Sink sink;
  // Set by `exchange`, so that of several copies of a Reply answering from different threads just
  // the first reaches the sink.
  std::atomic<bool> answered{false};
  ~State() {
    // Runs when the last copy of the Reply is dropped. A handler that forgets to answer thus still
    // gives its caller a rejection, on whichever thread let go of that copy.
    if (!answered.exchange(true) && sink) sink(false, Json("Command " + command + " was not answered"));
  }
};

Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

void Reply::resolve(Json value) const {
  if (state_ && !state_->answered.exchange(true) && state_->sink) state_->sink(true, std::move(value));
}

void Reply::reject(std::string message) const {
  if (state_ && !state_->answered.exchange(true) && state_->sink) state_->sink(false, Json(std::move(message)));
}

// A default-made Reply has no state and counts as answered, since nobody waits for it.
bool Reply::answered() const { return !state_ || state_->answered.load(); }

// ---- dialogs and the unavailable defaults ----

DialogPresenter system_dialog_presenter() {
  return [](const MessageDialog& dialog, std::function<void(bool)> done) {
    // The message box blocks until it is closed, so it gets a thread of its own and the main loop
    // goes on. `done` is called on that thread; `App::show_dialog` brings the answer back to the
    // main thread.
    std::thread([dialog, done = std::move(done)] {
      UINT flags = (dialog.kind == MessageDialog::Kind::Error ? MB_ICONERROR : MB_ICONINFORMATION) |
                   (dialog.buttons == MessageDialog::Buttons::OkCancel ? MB_OKCANCEL : MB_OK) | MB_SETFOREGROUND;
      const int answer = ::MessageBoxW(nullptr, widen(dialog.text).c_str(), widen(dialog.title).c_str(), flags);
      // Cancel, closing an OK/Cancel box and a box that could not be shown all count as false.
      if (done) done(answer == IDOK);
    }).detach();
  };
}

namespace {

class UnavailableNotifier final : public Notifier {
 public:
  Result<void> show(const Notification&) override { return std::unexpected("desktop notifications are not available"); }
  // The permission queries succeed with "denied", while showing a notification and registering for
  // clicks report an error.
  Result<std::string> permission_state() override { return std::string("denied"); }
  Result<std::string> request_permission() override { return std::string("denied"); }
  Result<void> on_click(std::function<void(const Notification&)>) override {
    return std::unexpected("desktop notifications are not available");
  }
};

class UnavailableSurfaces final : public ShellSurfaces {
 public:
  Result<void> set_tray(const TrayConfig&) override { return std::unexpected("the tray icon is not available"); }
  void remove_tray() override {}
  Result<void> popup_menu(const std::string&, const Menu&, double, double, std::function<void(const std::string&)>) override {
    return std::unexpected("menus are not available");
  }
};

// Only the top frame of these views gets the bridge.
bool view_may_call(std::string_view label) { return label == "main" || label == "extension"; }

}  // namespace

// ---- the app ----

App::App(std::unique_ptr<Backend> backend, AppConfig config) : backend_(std::move(backend)), config_(std::move(config)) {
  // Dialogs, notifier, surfaces, assets and access are filled in here, so the rest of the class
  // calls them without a null check.
  if (!config_.dialogs) config_.dialogs = system_dialog_presenter();
  if (!config_.notifier) config_.notifier = std::make_shared<UnavailableNotifier>();
  if (!config_.surfaces) config_.surfaces = std::make_shared<UnavailableSurfaces>();
  if (!config_.assets) config_.assets = [](std::string_view) { return std::optional<Asset>(); };
  // Without an access rule every bridge command is refused.
  if (!config_.access) config_.access = [](std::string_view, std::string_view, std::string_view) { return false; };
  // An auto-reset event, at first not set: one wait consumes it, and a set made before the wait
  // begins is not lost.
  wake_event_.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (config_.window_icon) window_icon_ = icon_from_pixels(*config_.window_icon);
  gate_ = std::make_shared<AppGate>(*this);
}

// `run` closes the gate at its end as well; this covers an App that never ran. Closing twice does
// no harm.
App::~App() { gate_->close(); }

// Returns false once the gate is closed, and the task is then dropped. From another thread the
// lock is held while the task is queued, so `close` cannot finish, and the App cannot go away, in
// the middle of it.
bool AppGate::post(std::function<void(App&)> task) {
  std::unique_lock lock(mutex_);
  if (!app_) return false;
  App* app = app_;
  if (app->on_main_thread()) {
    // The main thread is the one that closes the gate: the task may use the gate itself.
    lock.unlock();
    task(*app);
    return true;
  }
  return app->run_on_main_thread([app, task = std::move(task)] { task(*app); }).has_value();
}

bool AppGate::exit(int code) {
  // The lock can stay held here because `App::exit` just sets flags and the event and runs no task
  // that could come back to the gate.
  std::lock_guard lock(mutex_);
  if (!app_) return false;
  app_->exit(code);
  return true;
}

void AppGate::close() {
  std::lock_guard lock(mutex_);
  app_ = nullptr;
}

// False before `run` begins and after it ends, so work handed over before the run is queued even
// on the thread that will run it.
bool App::on_main_thread() const { return running_ && std::this_thread::get_id() == main_thread_; }

namespace {

constexpr wchar_t kWakeWindowClass[] = L"BrinkmoorShellWake";
constexpr UINT kWakeMessage = WM_APP + 1;

}  // namespace

// Wakes in two ways: the event ends the wait in `run`, and the message is dispatched by a modal
// loop, such as that of a menu or a window being dragged, which does not look at the event.
void App::post(std::function<void()> task) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(task));
  post_wake_message();
  ::SetEvent(wake_event_.get());
}

// Call with `queue_mutex_` held; it guards the window handle and the pending flag. A failed
// PostMessageW leaves the flag false, so the next task tries again.
void App::post_wake_message() {
  // One wake message at a time is enough: it serves the whole queue.
  if (wake_window_ && !wake_message_pending_)
    wake_message_pending_ = ::PostMessageW(wake_window_.get(), kWakeMessage, 0, 0) != FALSE;
}

LRESULT CALLBACK App::wake_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kWakeMessage) {
    if (auto* app = reinterpret_cast<App*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
      {
        std::lock_guard lock(app->queue_mutex_);
        // Cleared before draining: a task posted while `drain` runs then sends a new message and
        // cannot be left behind.
        app->wake_message_pending_ = false;
      }
      app->drain();
    }
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

void App::open_wake_window() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &App::wake_window_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kWakeWindowClass;
  // The class outlives a run, so a second run in the same process finds it registered and goes on
  // with it.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
  // Without the window the loop still serves the queue; only modal loops then hold it.
  UniqueWindow window(::CreateWindowExW(0, kWakeWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr));
  if (!window) return;
  ::SetWindowLongPtrW(window.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // The handle is published after the App pointer has been stored in the window, so no wake
  // message can arrive before the procedure can find its App.
  std::lock_guard lock(queue_mutex_);
  wake_window_ = std::move(window);
  // Tasks posted before the window was there get their message too.
  if (!queue_.empty()) post_wake_message();
}

void App::close_wake_window() {
  // Declared before the lock and so destroyed after it: the window goes away with the queue mutex
  // already released.
  UniqueWindow window;
  std::lock_guard lock(queue_mutex_);
  window = std::move(wake_window_);
  wake_message_pending_ = false;
}

// On the main thread the task runs at once, ahead of tasks already queued; from elsewhere success
// means that it was queued, not that it has run.
Result<void> App::run_on_main_thread(std::function<void()> task) {
  if (ended_) return std::unexpected("the event loop has ended");
  if (on_main_thread()) {
    task();
    return {};
  }
  post(std::move(task));
  return {};
}

void App::spawn(std::function<void()> task) { async_.submit(std::move(task)); }

void App::exit(int code) {
  std::lock_guard lock(exit_mutex_);
  // The first request wins; later calls cannot change the exit code.
  if (exit_requested_) return;
  // The code is stored before the flag, since the loop reads it as soon as it sees the flag.
  exit_code_ = code;
  exit_requested_ = true;
  ::SetEvent(wake_event_.get());
}

// Each task is removed from the queue before it runs, and runs without the lock, so it may post
// others. Calls can nest: when a task opens a modal loop, the wake message drains the later tasks
// while that one is still on the stack, and none runs twice.
void App::drain() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
  }
}

int App::run(RunEventHandler on_run_event) {
  // Set before `running_`, because `on_main_thread` compares the thread id once that flag is true.
  main_thread_ = std::this_thread::get_id();
  running_ = true;
  open_wake_window();
  BackendEvents events;
  // The backend may raise these events on its own threads. Every callback below just queues its
  // work, so window, bridge and view handlers run on the main thread in the order of arrival.
  events.post = [this](std::function<void()> task) { post(std::move(task)); };
  events.window_event = [this](std::string label, WindowEvent event) {
    post([this, label = std::move(label), event] { on_window_event(label, event); });
  };
  events.bridge_call = [this](BridgeCall call) {
    post([this, call = std::move(call)]() mutable { on_bridge_call(std::move(call)); });
  };
  events.page_load = [this](std::string view, std::string url, PageLoadEvent event) {
    post([this, view = std::move(view), url = std::move(url), event] { call_handler(view, &WebViewHandlers::page_load, url, event); });
  };
  events.title_changed = [this](std::string view, std::string title) {
    post([this, view = std::move(view), title = std::move(title)] { call_handler(view, &WebViewHandlers::title_changed, title); });
  };
  events.download_requested = [this](std::string view, std::string url, std::optional<std::filesystem::path> proposed,
                                     std::function<void(std::optional<std::filesystem::path>)> answer) {
    post([this, view = std::move(view), url = std::move(url), proposed = std::move(proposed), answer = std::move(answer)] {
      // The requester waits for `answer`, which is called from the queued task with what the
      // view's handler returned.
      answer(call_handler(view, &WebViewHandlers::download_requested, url, proposed));
    });
  };
  events.download_finished = [this](std::string view, std::string url, std::optional<std::filesystem::path> path, bool succeeded) {
    post([this, view = std::move(view), url = std::move(url), path = std::move(path), succeeded] {
      call_handler(view, &WebViewHandlers::download_finished, url, path, succeeded);
    });
  };
  events.new_window_request = [this](std::string opener, std::string pending_id, std::string url, NewWindowRequest request) {
    post([this, opener = std::move(opener), pending_id = std::move(pending_id), url = std::move(url), request] {
      on_new_window_request(opener, pending_id, url, request);
    });
  };
  events.web_message = [this](std::string view, WebMessage message) {
    post([this, view = std::move(view), message = std::move(message)] { call_handler(view, &WebViewHandlers::web_message, message); });
  };
  events.permission_request = [this](std::string view, std::string kind, std::function<void(PermissionDecision)> answer) {
    post([this, view = std::move(view), kind = std::move(kind), answer = std::move(answer)] {
      auto handlers = handlers_of(view);
      // A view that is gone or has no permission handler still gets an answer, so the request does
      // not hang.
      if (!handlers || !handlers->permission) return answer(PermissionDecision::Default);
      WebView web_view(*this, view);
      answer(handlers->permission(web_view, kind));
    });
  };
  // The backend starts before the setup hook, which can then already create windows through it.
  backend_->start(std::move(events), config_.assets);

  if (setup_) {
    if (auto done = setup_(*this); !done) {
      write_stderr("Failed to setup app: error encountered during setup hook: " + done.error() + "\n");
      // A failed setup ends the run with 101 and sends no Ready, ExitRequested or Exit event.
      ended_ = true;
      running_ = false;
      gate_->close();
      close_wake_window();
      backend_->shutdown();
      return 101;
    }
  }
  if (on_run_event) on_run_event(*this, RunEvent{RunEventKind::Ready, 0});
  while (!exit_requested_) {
    drain();
    // A drained task may have asked for the exit; the loop then ends without another wait.
    if (exit_requested_) break;
    HANDLE wake = wake_event_.get();
    // Sleeps until the event is set or a window message arrives. MWMO_INPUTAVAILABLE also returns
    // for input that is already in the queue but was seen by an earlier peek, which would
    // otherwise not end the wait.
    const DWORD woke = ::MsgWaitForMultipleObjectsEx(1, &wake, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_OBJECT_0 + 1) {
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
  }
  const int code = exit_code_;
  if (on_run_event) {
    on_run_event(*this, RunEvent{RunEventKind::ExitRequested, code});
    on_run_event(*this, RunEvent{RunEventKind::Exit, code});
  }
  // Tasks queued by the exit handlers still run while the App is whole.
  drain();
  // New main-thread work is refused first, then the gate is closed, which waits for a post under
  // way; the backend goes last because the steps before it may still need it.
  ended_ = true;
  running_ = false;
  gate_->close();
  close_wake_window();
  config_.surfaces->remove_tray();
  backend_->shutdown();
  return code;
}

Result<Window> App::create_window(WindowConfig config) {
  {
    std::lock_guard lock(views_mutex_);
    if (windows_.contains(config.label)) return std::unexpected("a window with the label `" + config.label + "` already exists");
  }
  // Called without `views_mutex_`. The label is entered in the tables after success, so a failed
  // creation leaves it free for another try.
  if (auto made = backend_->create_window(config); !made) return std::unexpected(made.error());
  if (window_icon_)
    if (auto native = backend_->native_window(config.label)) {
      // The window may belong to another process; a hung one is not waited for.
      const auto icon = reinterpret_cast<LPARAM>(window_icon_.get());
      // Each of the two sends waits at most 1000 ms, and gives up early on a window that does not
      // respond.
      for (const WPARAM size : {ICON_BIG, ICON_SMALL})
        ::SendMessageTimeoutW(static_cast<HWND>(*native), WM_SETICON, size, icon, SMTO_ABORTIFHUNG, 1000, nullptr);
    }
  std::lock_guard lock(views_mutex_);
  windows_.insert(config.label);
  view_handlers_[config.label] = config.handlers;
  // A window's own view has the window's label; child views map to the label of their parent.
  view_windows_[config.label] = config.label;
  return Window(*this, config.label);
}

std::optional<Window> App::get_window(const std::string& label) {
  std::lock_guard lock(views_mutex_);
  if (!windows_.contains(label)) return std::nullopt;
  return Window(*this, label);
}

std::optional<WebView> App::get_webview(const std::string& label) {
  std::lock_guard lock(views_mutex_);
  if (!view_handlers_.contains(label)) return std::nullopt;
  return WebView(*this, label);
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(views_mutex_);
  return {windows_.begin(), windows_.end()};
}

// Returns a copy, so that the handler runs without the lock and may itself create or close views,
// which take the same mutex.
std::optional<WebViewHandlers> App::handlers_of(const std::string& view) const {
  std::lock_guard lock(views_mutex_);
  auto it = view_handlers_.find(view);
  if (it == view_handlers_.end()) return std::nullopt;
  return it->second;
}

// A dialog may be answered after the run (the system's message box on its own thread).
void App::show_dialog(const MessageDialog& dialog, std::function<void(bool ok)> done) {
  // The callback holds the gate and not the App. If the run has ended when the user answers, the
  // gate refuses the post and `done` is not called.
  config_.dialogs(dialog, [gate = gate_, done = std::move(done)](bool ok) {
    if (done) (void)gate->post([done, ok](App&) { done(ok); });
  });
}

void App::on_window_event(const std::string& label, WindowEvent event) {
  if (event.kind == WindowEventKind::Destroyed) {
    std::lock_guard lock(views_mutex_);
    windows_.erase(label);
    view_handlers_.erase(label);
    std::erase_if(view_windows_, [&](const auto& entry) { return entry.second == label; });
  }
  // Runs after the lock is released; for a destroyed window `get_window` already finds nothing
  // under its label.
  if (window_events_) window_events_(*this, label, event);
  // An unprevented close closes the window; the backend then reports it destroyed.
  if (event.kind == WindowEventKind::CloseRequested && !event.close_prevented) (void)backend_->view_op(label, ViewOp::Close);
}

// Reads a page's message. Anything but an object with an "id" gives none; a "name" that is not a
// string is ignored, and "id" is taken as it stands, whatever its JSON type.
std::optional<BridgePayload> read_bridge_payload(std::string_view text) {
  std::vector<json::KeyPath> repeated;
  auto parsed = json::parse_noting_repeated_keys(text, repeated);
  if (!parsed || !parsed->is_object() || !parsed->contains("id")) return std::nullopt;
  BridgePayload payload;
  payload.id = (*parsed)["id"];
  if (auto name = parsed->find("name"); name != parsed->end() && name->is_string()) payload.name = name->get<std::string>();
  if (auto args = parsed->find("args"); args != parsed->end()) payload.args = *args;
  for (const auto& path : repeated) {
    // Only repeats inside "args" name an argument: ["args", argument, ...].
    if (path.size() < 2 || path[0] != "args") continue;
    // Pairs the argument with the key that was repeated: ["args", "file", "name"] gives "file" and
    // "name", and a repeat of the argument itself, ["args", "file"], gives "file" twice.
    payload.repeated_keys.emplace(path[1], path.back());
  }
  return payload;
}

void App::on_bridge_call(BridgeCall call) {
  Invocation invocation;
  invocation.name = std::move(call.name);
  // Arguments that are not an object become an empty one, so handlers can look up keys without
  // checking the type.
  invocation.args = call.args.is_object() ? std::move(call.args) : Json::object();
  invocation.view_label = call.view_label;
  {
    std::lock_guard lock(views_mutex_);
    auto it = view_windows_.find(call.view_label);
    // A view missing from the table stands for its own window.
    invocation.window_label = it == view_windows_.end() ? call.view_label : it->second;
  }
  invocation.page_url = call.frame_url;
  invocation.repeated_keys = std::move(call.repeated_keys);
  // Made before the access check, so that a refusal reaches the page as a rejected reply as well.
  invocation.reply = Reply(invocation.name, std::move(call.reply));
  if (!call.top_frame || !view_may_call(call.view_label) ||
      !config_.access(invocation.name, invocation.view_label, invocation.page_url)) {
    invocation.reply.reject("Command " + invocation.name + " not allowed by ACL");
    return;
  }
  const bool handled = commands_ && commands_(*this, invocation);
  // Has no effect if the handler had already answered, since the first answer counts.
  if (!handled) invocation.reply.reject("Command " + invocation.name + " not found");
}

// ---- windows and web views ----

Result<void> Window::show() const { return app_->backend().window_op(label_, WindowOp::Show); }
Result<void> Window::hide() const { return app_->backend().window_op(label_, WindowOp::Hide); }
Result<void> Window::set_focus() const { return app_->backend().window_op(label_, WindowOp::Focus); }
Result<void> Window::unminimize() const { return app_->backend().window_op(label_, WindowOp::Unminimize); }
Result<void> Window::minimize() const { return app_->backend().window_op(label_, WindowOp::Minimize); }
Result<void> Window::maximize() const { return app_->backend().window_op(label_, WindowOp::Maximize); }
Result<void> Window::unmaximize() const { return app_->backend().window_op(label_, WindowOp::Unmaximize); }
Result<void> Window::start_dragging() const { return app_->backend().window_op(label_, WindowOp::StartDragging); }
Result<void> Window::set_resizable(bool resizable) const { return app_->backend().set_resizable(label_, resizable); }
// Asks for the close as the user's close button would: the window event handler sees it first and
// can prevent it. Success therefore means that the request was handled, not that the window is
// gone.
Result<void> Window::close() const {
  if (!app_->get_window(label_)) return std::unexpected("window not found");
  WindowEvent event{WindowEventKind::CloseRequested};
  app_->on_window_event(label_, event);
  return {};
}
Result<bool> Window::is_visible() const { return app_->backend().window_query(label_, WindowQuery::Visible); }
Result<bool> Window::is_minimized() const { return app_->backend().window_query(label_, WindowQuery::Minimized); }
Result<bool> Window::is_maximized() const { return app_->backend().window_query(label_, WindowQuery::Maximized); }
Result<bool> Window::is_fullscreen() const { return app_->backend().window_query(label_, WindowQuery::Fullscreen); }
Result<WebView> Window::add_child_webview(ChildViewConfig config) const {
  if (auto made = app_->backend().create_child_view(label_, config); !made) return std::unexpected(made.error());
  // Entered once the backend has made the view. The window label kept here is what a bridge call
  // from this view reports as its window.
  std::lock_guard lock(app_->views_mutex_);
  app_->view_handlers_[config.label] = config.handlers;
  app_->view_windows_[config.label] = label_;
  return WebView(*app_, config.label);
}

Result<std::string> WebView::url() const { return app_->backend().view_url(label_); }
Result<void> WebView::navigate(const std::string& url) const { return app_->backend().navigate(label_, url); }
Result<void> WebView::reload() const { return app_->backend().view_op(label_, ViewOp::Reload); }
Result<void> WebView::go_back() const { return app_->backend().view_op(label_, ViewOp::GoBack); }
Result<void> WebView::go_forward() const { return app_->backend().view_op(label_, ViewOp::GoForward); }
Result<void> WebView::eval(const std::string& script) const { return app_->backend().eval(label_, script); }
// The result comes back on the main thread through the gate; if the run has ended by then, `done`
// is not called.
void WebView::eval_for_result(const std::string& script, std::function<void(Result<Json>)> done) const {
  app_->backend().eval_for_result(label_, script, [gate = app_->gate(), done = std::move(done)](Result<Json> value) {
    (void)gate->post([done, value = std::move(value)](App&) { done(value); });
  });
}
Result<void> WebView::set_zoom(double factor) const { return app_->backend().set_zoom(label_, factor); }
Result<void> WebView::set_bounds(const LogicalRect& bounds) const { return app_->backend().set_view_bounds(label_, bounds); }
Result<void> WebView::set_visible(bool visible) const { return app_->backend().set_view_visible(label_, visible); }
Result<void> WebView::close() const {
  auto closed = app_->backend().view_op(label_, ViewOp::Close);
  // When the backend fails to close the view, its entries stay, so it can still be found and
  // closed again.
  if (closed) {
    std::lock_guard lock(app_->views_mutex_);
    app_->view_handlers_.erase(label_);
    app_->view_windows_.erase(label_);
  }
  return closed;
}

}  // namespace brinkmoor::shell::fw
