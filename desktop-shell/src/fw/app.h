#pragma once

// The application: managed state by type, the handlers, the main-thread event loop with its
// queue, the task pools and the command bridge.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <typeindex>

#include "desktop-shell/src/fw/backend.h"
#include "desktop-shell/src/fw/fw.h"
#include "desktop-shell/src/fw/task_pool.h"
#include "platform/handle.h"
#include "platform/icon_pixels.h"

namespace brinkmoor::shell::fw {

// A message dialog; shown without blocking the main thread.
struct MessageDialog {
  enum class Kind { Info, Error };
  enum class Buttons { Ok, OkCancel };
  std::string title;
  std::string text;
  Kind kind = Kind::Info;
  Buttons buttons = Buttons::Ok;
};
// Shows a dialog and calls back (on any thread) with true for OK.
using DialogPresenter = std::function<void(const MessageDialog&, std::function<void(bool ok)>)>;
// The system's message box, on a thread of its own.
DialogPresenter system_dialog_presenter();

struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> tag;
  std::vector<std::pair<std::string, std::string>> extra;  // key and value as JSON text
};
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<void> show(const Notification& notification) = 0;
  virtual Result<std::string> permission_state() = 0;    // "granted", "denied" or "default"
  virtual Result<std::string> request_permission() = 0;
  // Adds a click listener, called with the clicked notification on a thread of the notifier's
  // choosing; fails when the notifier cannot report clicks.
  virtual Result<void> on_click(std::function<void(const Notification&)> listener) = 0;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
};
struct Menu {
  std::vector<MenuItem> items;
};
struct TrayConfig {
  std::string id;
  std::string tooltip;
  Menu menu;
  std::function<void(App&, const std::string& item_id)> menu_event;
  std::function<void(App&, bool left_button_up)> icon_event;
};
// Shows tray icons and pops menus up; the fake records them.
class ShellSurfaces {
 public:
  virtual ~ShellSurfaces() = default;
  virtual Result<void> set_tray(const TrayConfig& tray) = 0;
  virtual void remove_tray() = 0;
  virtual Result<void> popup_menu(const std::string& window, const Menu& menu, double x, double y,
                                  std::function<void(const std::string& item_id)> chosen) = 0;
};

struct AppConfig {
  AssetLookup assets;
  AccessCheck access;
  DialogPresenter dialogs;                    // default: the system's message box
  std::shared_ptr<Notifier> notifier;         // default: notifications unavailable
  std::shared_ptr<ShellSurfaces> surfaces;    // default: tray and menus unavailable
  std::optional<IconPixels> window_icon;      // given to every window that has a native handle
};

// Lets threads that the app does not join reach it while its loop runs: the run closes the gate
// when its loop has ended, and from then on every use fails and does nothing. A use under way
// holds the close back until it has returned, so nothing that passed the gate outlives the app.
class AppGate {
 public:
  explicit AppGate(App& app) : app_(&app) {}
  AppGate(const AppGate&) = delete;
  AppGate& operator=(const AppGate&) = delete;
  // Runs `task` with the app on the main thread (at once when called there); false once closed.
  bool post(std::function<void(App&)> task);
  // Ends the app's loop with `code`; false once closed.
  bool exit(int code);
  void close();

 private:
  std::mutex mutex_;
  App* app_;
};

class App {
 public:
  App(std::unique_ptr<Backend> backend, AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Managed state, one value per type, alive as long as the app.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }
  template <typename T>
  [[nodiscard]] T* state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  void set_setup(SetupHook hook) { setup_ = std::move(hook); }
  void set_command_handler(CommandHandler handler) { commands_ = std::move(handler); }
  void set_window_event_handler(WindowEventHandler handler) { window_events_ = std::move(handler); }

  // Runs the event loop on this thread: the setup hook first, then events until exit().
  // Returns the exit code; 101 when the setup hook failed (no exit events are then raised).
  int run(RunEventHandler on_run_event);
  // Ends the loop with `code`; from any thread. The first call's code counts.
  void exit(int code);
  // The gate of the threads the app does not join; closed once the loop has ended.
  [[nodiscard]] std::shared_ptr<AppGate> gate() const { return gate_; }

  // Runs `task` on the main thread: inline when called there, queued from other threads;
  // fails once the loop has ended.
  Result<void> run_on_main_thread(std::function<void()> task);
  [[nodiscard]] bool on_main_thread() const;
  // An asynchronous task (command bodies), and blocking work awaited through the future.
  void spawn(std::function<void()> task);
  template <typename F>
  auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F&>> {
    auto job = std::make_shared<std::packaged_task<std::invoke_result_t<F&>()>>(std::move(work));
    auto future = job->get_future();
    blocking_.submit([job] { (*job)(); });
    return future;
  }

  Result<Window> create_window(WindowConfig config);
  [[nodiscard]] std::optional<Window> get_window(const std::string& label);
  [[nodiscard]] std::optional<WebView> get_webview(const std::string& label);
  [[nodiscard]] std::vector<std::string> window_labels() const;

  void show_dialog(const MessageDialog& dialog, std::function<void(bool ok)> done = {});
  [[nodiscard]] Notifier& notifier() { return *config_.notifier; }
  [[nodiscard]] ShellSurfaces& surfaces() { return *config_.surfaces; }
  [[nodiscard]] Backend& backend() { return *backend_; }

 private:
  friend class Window;
  friend class WebView;
  void post(std::function<void()> task);
  void drain();
  // The wake window: a message-only window of the main thread whose message serves the queue
  // where only messages are dispatched (a menu's or a window's modal loop).
  void open_wake_window();
  void close_wake_window();
  void post_wake_message();  // with queue_mutex_ held
  static LRESULT CALLBACK wake_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void on_window_event(const std::string& label, WindowEvent event);
  void on_bridge_call(BridgeCall call);
  void on_new_window_request(const std::string& opener, const std::string& pending_id, const std::string& url,
                             const NewWindowRequest& request);
  friend class PendingNewWindow;
  [[nodiscard]] std::optional<WebViewHandlers> handlers_of(const std::string& view) const;
  // Calls a view's handler with the view and `args`; a view without that handler gets nothing
  // done (and an empty answer).
  template <typename Handler, typename... Args>
  auto call_handler(const std::string& view, Handler WebViewHandlers::*handler, const Args&... args) {
    using Answer = std::invoke_result_t<const Handler&, WebView&, const Args&...>;
    auto handlers = handlers_of(view);
    if (!handlers || !((*handlers).*handler)) return Answer();
    WebView web_view(*this, view);
    return ((*handlers).*handler)(web_view, args...);
  }

  std::unique_ptr<Backend> backend_;
  AppConfig config_;
  UniqueIcon window_icon_;
  SetupHook setup_;
  CommandHandler commands_;
  WindowEventHandler window_events_;

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;

  mutable std::mutex views_mutex_;
  std::map<std::string, WebViewHandlers> view_handlers_;
  std::map<std::string, std::string> view_windows_;  // web view -> the window it sits in
  std::set<std::string> windows_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  UniqueHandle wake_event_;  // signalled with every post, so the loop also serves window messages
  UniqueWindow wake_window_;              // guarded by queue_mutex_
  bool wake_message_pending_ = false;     // guarded by queue_mutex_
  std::thread::id main_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};
  std::mutex exit_mutex_;  // the first exit's code is stored before the loop can see the request
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
  std::shared_ptr<AppGate> gate_;

  // Ended in this order (members go in reverse): the asynchronous tasks, which await blocking
  // work, before the blocking pool that runs it.
  TaskPool blocking_{64};
  TaskPool async_{8};
};

}  // namespace brinkmoor::shell::fw
