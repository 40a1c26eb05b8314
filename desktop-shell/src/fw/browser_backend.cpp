/*
 * Implements the shell's Backend by driving a separate browser process over the DevTools protocol,
 * with Win32 calls on its windows where a native handle was found. The first window launches the
 * browser; each window or child view is then a page target that is created paused, attached, given
 * its scripts, bindings and request interception, and only then allowed to run. Browser messages
 * come back through one dispatcher, which updates the view records and passes loads, closes,
 * downloads, bridge calls and new windows to the app's callbacks. The view, download and
 * pending-window maps are shared between callers and that dispatcher under one mutex. The rest
 * builds the page-side bridge script and a launcher that starts the browser on a pair of inherited
 * pipes.
 */
#include "desktop-shell/src/fw/browser_backend.h"

#include "desktop-shell/src/fw/browser_page_hooks.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>
#include <map>
#include <mutex>

#include "platform/environment.h"
#include "platform/output.h"
#include "platform/prepared_command.h"
#include "platform/text.h"

namespace brinkmoor::shell::fw {

namespace {

// bridge_page_script() spells this name out in its own text, so the two must change together, or
// the page script finds no function and installs no bridge.
constexpr const char* kBindingName = "__brinkmoorHostSend";

// Packs three bytes into 24 bits and emits them as four six-bit digits, with '=' for the digits
// that have no input byte. The single byte "A" (65) gives digits 16 and 16 and then padding, so
// "QQ==".
std::string base64(std::string_view bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 1 byte reserves 4 characters, and 9 bytes reserve 12.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended over the
    // other bits of the group.
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? table[n & 63] : '=';
  }
  return out;
}

// Wraps a script so that it runs in the top frame only.
std::string top_frame_only(const std::string& script) {
  // The line break before the closing brace matters: without it a script ending in a // comment
  // would swallow the brace.
  return "if (window === window.top) {\n" + script + "\n}\n";
}

// A top-frame script that takes the binding `name`; the other frames lose the binding.
std::string binding_script(const char* name, const std::string& script) {
  // The delete comes first, so a subframe has already lost the name when the page's own scripts
  // start; the rest of the text then does nothing there.
  return "if (window !== window.top) { try { delete globalThis." + std::string(name) + "; } catch (_) {} }\n" + top_frame_only(script);
}

// Runs a step that reads the browser's replies: a reply of an unexpected shape fails it.
template <typename Step>
Result<void> reading_replies(const char* failure, Step step) {
  try {
    // The JSON library throws when value() meets something that is not an object or get() meets
    // the wrong type. Only what the step throws while it runs is caught here, not what a callback
    // throws later.
    return step();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string(failure));
  }
}

// A close of the window reaches the page as beforeunload; the handler makes it cancelable.
constexpr const char* kCloseGuardScript =
    "window.addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });";

// What the backend knows of one page target. Records are held by shared_ptr, so a caller that
// looked one up can go on using it after the map has dropped it.
struct View {
  std::string label;
  // Doubles as the id of the page's top frame: event handlers compare frame ids with it to tell
  // the top document from subframes.
  std::string target_id;
  // Addresses commands to this page; the Target and Browser commands are sent with an empty
  // session instead.
  std::string session_id;
  std::string url;
  // The address the target is created with, and the fallback when the window has to be reopened
  // before a URL was recorded.
  std::string resolved_start;
  bool bridge = false;
  // For a child view this is what was asked for, which can be true while a hidden parent keeps it
  // off the screen.
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool navigation_requested = false;  // since the last load: a beforeunload then is a navigation
  bool closing = false;               // a close the app asked for
  // Kept because the zoom is a style on the document, so a newly loaded document has to be given
  // it again.
  double zoom = 1.0;
  WindowConfig config;
  std::map<long long, std::pair<std::string, bool>> contexts;  // context id -> (frame id, default world)
  // Null when no matching native window was found; the methods then work through the protocol and
  // the flags above.
  HWND hwnd = nullptr;
  // The last title reported, used to drop target updates that changed something else.
  std::string title;
  // A child view: the window it is kept over, and its rectangle in that window's client area.
  std::string parent;
  LogicalRect child_bounds;
};

// Most methods look a view up, change its fields under mutex_ and talk to the browser after
// releasing it. The mutex is not recursive, so find(), children_of(), view_url() and the other
// helpers that lock it must be called without it held.
class BrowserBackend final : public Backend {
 public:
  explicit BrowserBackend(BrowserLauncher launcher) : launcher_(std::move(launcher)) {}
  ~BrowserBackend() override { shutdown(); }

  // Must run before the first window is created: from then on browser events call these functions
  // without further checks on most of them.
  void start(BackendEvents events, AssetLookup lookup) override {
    events_ = std::move(events);
    assets_ = std::move(lookup);
  }

  Result<void> create_window(const WindowConfig& config) override {
    if (auto started = ensure_browser(); !started) return started;
    auto view = std::make_shared<View>();
    view->label = config.label;
    view->config = config;
    // Only these two labels get the command bridge; other windows and child views have just the
    // message binding.
    view->bridge = config.label == "main" || config.label == "extension";
    view->resolved_start = config.url.resolve();
    return reading_replies("could not create the window: the browser sent an unexpected reply", [&] { return open_target(view); });
  }

  // A child view is a window of its own without the bridge, owned by its parent window and
  // kept over the parent's client area.
  Result<void> create_child_view(const std::string& window, const ChildViewConfig& config) override {
    auto parent = find(window);
    if (!parent) return std::unexpected("window not found");
    // The label is the key of the view map, so a second view under it would replace the first
    // record.
    if (find(config.label)) return std::unexpected("a webview with the label `" + config.label + "` already exists");
    auto view = std::make_shared<View>();
    view->label = config.label;
    view->parent = window;
    view->child_bounds = config.bounds;
    view->config.label = config.label;
    view->config.url = config.url;
    view->config.user_agent = config.user_agent;
    view->config.init_scripts = config.init_scripts;
    view->config.handlers = config.handlers;
    view->config.decorations = false;
    // Decides whether prepare_target() shows or hides the new window, so a view created under a
    // hidden or minimized parent does not appear by itself.
    view->config.visible = !parent_hidden(*parent);
    // An empty rectangle still asks for a window of 1 by 1, as a window cannot be created with no
    // size.
    view->config.inner_size = {std::max(1.0, config.bounds.width), std::max(1.0, config.bounds.height)};
    view->resolved_start = config.url.resolve();
    if (auto opened = reading_replies("could not create the webview: the browser sent an unexpected reply", [&] { return open_target(view); });
        !opened)
      return opened;
    {
      // Preparing the target ran a show or hide that left this flag at the parent's state. It is
      // set back to the wish, so that showing the parent later brings the child up too.
      std::lock_guard lock(mutex_);
      view->visible = true;  // as asked; shown once its parent is
    }
    if (view->hwnd) {
      // find_hwnd() left a sizing frame on this undecorated window; a child has to go without it,
      // since its rectangle is set by the app and not by dragging.
      LONG_PTR style = ::GetWindowLongPtrW(view->hwnd, GWL_STYLE);
      ::SetWindowLongPtrW(view->hwnd, GWL_STYLE, (style & ~static_cast<LONG_PTR>(WS_CAPTION | WS_THICKFRAME)) | WS_POPUP);
      // A tool window has no taskbar button and is left out of Alt+Tab, while the app-window style
      // would force a button.
      LONG_PTR ex = ::GetWindowLongPtrW(view->hwnd, GWL_EXSTYLE);
      ::SetWindowLongPtrW(view->hwnd, GWL_EXSTYLE, (ex | WS_EX_TOOLWINDOW) & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW));
      // For a top-level window this index sets the owner, not a parent. Windows keeps an owned
      // window above its owner and hides it when the owner is minimized.
      if (parent->hwnd) ::SetWindowLongPtrW(view->hwnd, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(parent->hwnd));
    }
    // Done after the style changes, so the final rectangle is applied to a window that no longer
    // has a frame.
    place_child(*view);
    return {};
  }

  bool has_view(const std::string& label) const override {
    std::lock_guard lock(mutex_);
    return views_.contains(label);
  }

  // Acts on the native window when there is one and otherwise asks the browser for a window state.
  // The flags are updated in both cases, because queries and child views rely on them when there
  // is no handle.
  Result<void> window_op(const std::string& label, WindowOp op) override {
    auto view = find(label);
    if (!view) return std::unexpected("window not found");
    switch (op) {
      case WindowOp::Show:
      case WindowOp::Hide: {
        const bool show = op == WindowOp::Show;
        show_native(*view, show);
        {
          // Without a native handle, hiding is done by minimizing, so a show has to clear the
          // minimized flag as well.
          std::lock_guard lock(mutex_);
          view->visible = show;
          if (show) view->minimized = false;
        }
        // The child views go and come with the window they are kept over.
        for (const auto& child : children_of(label)) show_child(*child, show);
        return {};
      }
      case WindowOp::Focus:
        if (view->hwnd) ::SetForegroundWindow(view->hwnd);
        // The native call raises the window, while this one makes the page the browser's active
        // target; it is also all that happens when there is no handle.
        session_->call("Target.activateTarget", {{"targetId", view->target_id}}, {}, {});
        return {};
      // Both restore the window, but only Unmaximize drops the maximized flag: a window minimized
      // while maximized still counts as maximized after Unminimize.
      case WindowOp::Unminimize:
      case WindowOp::Unmaximize:
        if (view->hwnd) ::ShowWindow(view->hwnd, SW_RESTORE);
        else set_window_state(*view, "normal");
        { std::lock_guard lock(mutex_); view->minimized = false; if (op == WindowOp::Unmaximize) view->maximized = false; }
        return {};
      case WindowOp::Minimize:
        if (view->hwnd) ::ShowWindow(view->hwnd, SW_MINIMIZE);
        else set_window_state(*view, "minimized");
        { std::lock_guard lock(mutex_); view->minimized = true; }
        return {};
      case WindowOp::Maximize:
        if (view->hwnd) ::ShowWindow(view->hwnd, SW_MAXIMIZE);
        else set_window_state(*view, "maximized");
        { std::lock_guard lock(mutex_); view->maximized = true; }
        return {};
      case WindowOp::StartDragging:
        // Dragging works by releasing the mouse capture and posting a press on the title bar,
        // which starts Windows' own move loop; that needs a real window.
        if (!view->hwnd) return std::unexpected("dragging is not available for this window");
        ::ReleaseCapture();
        ::PostMessageW(view->hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
        return {};
    }
    return {};
  }

  Result<bool> window_query(const std::string& label, WindowQuery query) override {
    auto view = find(label);
    if (!view) return std::unexpected("window not found");
    // Asked before the lock is taken, since it waits for a browser reply and event handling needs
    // the same mutex meanwhile.
    if (query == WindowQuery::Fullscreen) return window_state_of(*view) == "fullscreen";
    std::lock_guard lock(mutex_);
    switch (query) {
      // A native window is asked directly, because the user can minimize, maximize or restore it
      // without a call passing through window_op().
      case WindowQuery::Visible: return view->hwnd ? ::IsWindowVisible(view->hwnd) != FALSE : view->visible;
      case WindowQuery::Minimized: return view->hwnd ? ::IsIconic(view->hwnd) != FALSE : view->minimized;
      case WindowQuery::Maximized: return view->hwnd ? ::IsZoomed(view->hwnd) != FALSE : view->maximized;
      // Answered before the switch; the case is there only to make the switch complete.
      case WindowQuery::Fullscreen: return false;
    }
    return false;
  }

  Result<void> set_resizable(const std::string& label, bool resizable) override {
    auto view = find(label);
    if (!view) return std::unexpected("window not found");
    if (view->hwnd) {
      LONG_PTR style = ::GetWindowLongPtrW(view->hwnd, GWL_STYLE);
      // Only the sizing border is touched, so the other style bits survive. Without a native
      // handle nothing is changed.
      style = resizable ? (style | WS_THICKFRAME) : (style & ~static_cast<LONG_PTR>(WS_THICKFRAME));
      ::SetWindowLongPtrW(view->hwnd, GWL_STYLE, style);
    }
    return {};
  }

  Result<void> request_close(const std::string& label) override {
    if (!find(label)) return std::unexpected("window not found");
    // Nothing is closed here: the app hears the same event as for a close button and ends the
    // window itself through view_op() if it agrees.
    events_.window_event(label, WindowEvent{WindowEventKind::CloseRequested});
    return {};
  }

  Result<std::string> view_url(const std::string& label) override {
    auto view = find(label);
    if (!view) return std::unexpected("webview not found");
    std::lock_guard lock(mutex_);
    return view->url;
  }

  Result<void> navigate(const std::string& label, const std::string& url) override {
    auto view = find(label);
    if (!view) return std::unexpected("webview not found");
    {
      std::lock_guard lock(mutex_);
      // Set before the command goes out. Leaving the page can raise its beforeunload guard, and
      // on_event() accepts that dialog only while this flag is up; otherwise it would take the
      // navigation for a close.
      view->navigation_requested = true;
    }
    // Sent without waiting, so success means that the view exists, not that the page loaded.
    session_->call("Page.navigate", {{"url", url}}, view->session_id, {});
    return {};
  }

  Result<void> view_op(const std::string& label, ViewOp op) override {
    auto view = find(label);
    if (!view) return std::unexpected("webview not found");
    switch (op) {
      case ViewOp::Reload: {
        std::lock_guard lock(mutex_);
        // A reload leaves the document like a navigation does, so the close guard must be told in
        // the same way.
        view->navigation_requested = true;
      }
        session_->call("Page.reload", Json::object(), view->session_id, {});
        return {};
      case ViewOp::GoBack:
      case ViewOp::GoForward:
        // Runs in the page as history.back() or history.forward(), so at the end of the history
        // nothing happens and no error comes back.
        return eval(label, op == ViewOp::GoBack ? "history.back()" : "history.forward()");
      case ViewOp::Close: {
        std::lock_guard lock(mutex_);
        // Must be set before the target is closed: on_target_destroyed() takes a target that
        // vanishes without it for an unexpected close and opens the window again.
        view->closing = true;
      }
        session_->call("Target.closeTarget", {{"targetId", view->target_id}}, {}, {});
        return {};
    }
    return {};
  }

  Result<void> eval(const std::string& label, const std::string& script) override {
    auto view = find(label);
    if (!view) return std::unexpected("webview not found");
    // No callback is given, so an exception in the script goes unreported; eval_for_result() is
    // the variant that reports it.
    session_->call("Runtime.evaluate", {{"expression", script}}, view->session_id, {});
    return {};
  }

  void eval_for_result(const std::string& label, const std::string& script, std::function<void(Result<Json>)> done) override {
    auto view = find(label);
    if (!view) return done(std::unexpected("webview not found"));
    // Awaiting the promise yields its settled value, and returning by value gives plain JSON in
    // place of a handle to an object in the page.
    session_->call("Runtime.evaluate", {{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}},
                   view->session_id, [done](Result<Json> r) {
                     if (!r) return done(std::unexpected(r.error()));
                     // A script that throws is still a successful protocol reply, so the exception
                     // has to be looked for separately.
                     if (r->contains("exceptionDetails"))
                       return done(std::unexpected(member(*r, "exceptionDetails").value("text", std::string("script failed"))));
                     // A result such as undefined carries no value, and the caller then receives
                     // null.
                     done(member(*r, "result").value("value", Json(nullptr)));
                   });
  }

  Result<void> set_zoom(const std::string& label, double factor) override {
    auto view = find(label);
    if (!view) return std::unexpected("webview not found");
    {
      std::lock_guard lock(mutex_);
      // Stored as well as applied, because the next load event applies the stored factor to the
      // new document.
      view->zoom = factor;
    }
    apply_zoom(*view);
    return {};
  }

  Result<void> set_view_bounds(const std::string& label, const LogicalRect& bounds) override {
    auto view = find(label);
    if (!view) return std::unexpected("webview not found");
    // Only a child view has a rectangle inside another window; top-level windows are moved and
    // sized through the window methods.
    if (view->parent.empty()) return std::unexpected("webview `" + label + "` is not a child webview");
    {
      std::lock_guard lock(mutex_);
      view->child_bounds = bounds;
    }
    place_child(*view);
    return {};
  }
  Result<void> set_view_visible(const std::string& label, bool visible) override {
    auto view = find(label);
    if (!view) return std::unexpected("webview not found");
    // A top-level window goes through window_op(), which also carries its child views along.
    if (view->parent.empty()) return window_op(label, visible ? WindowOp::Show : WindowOp::Hide);
    {
      std::lock_guard lock(mutex_);
      // Records the wish even while the parent is hidden; show_child() combines the two, so the
      // view appears once both allow it.
      view->visible = visible;
    }
    auto parent = find(view->parent);
    show_child(*view, !parent || !parent_hidden(*parent));
    return {};
  }

  Result<void> answer_new_window(const std::string& pending_id, const WindowConfig* config) override {
    PendingWindow pending;
    {
      std::lock_guard lock(mutex_);
      auto it = held_windows_.find(pending_id);
      if (it == held_windows_.end()) return std::unexpected("the new-window request is gone");
      // Copied and erased in one locked step, so a request can be answered once; a second answer
      // finds nothing and fails.
      pending = it->second;
      held_windows_.erase(it);
    }
    if (!config) {
      session_->call("Target.closeTarget", {{"targetId", pending.target_id}}, {}, {});
      return {};
    }
    auto view = std::make_shared<View>();
    view->label = config->label;
    view->config = *config;
    // The popup's target already exists and is attached and paused, so this takes the place of
    // open_target() and goes straight to preparing it.
    view->target_id = pending.target_id;
    view->session_id = pending.session_id;
    view->resolved_start = pending.url;
    view->url = pending.url;
    // The first load counts as a navigation until its load event lowers the flag.
    view->navigation_requested = true;
    auto prepared = reading_replies("the browser sent an unexpected reply", [&] { return prepare_target(view); });
    if (!prepared) {
      {
        // prepare_target() registers the view before its first command. It is removed before the
        // target is closed, so that the destroy event finds no view and does not reopen the
        // window.
        std::lock_guard lock(mutex_);
        views_.erase(view->label);
      }
      session_->call("Target.closeTarget", {{"targetId", pending.target_id}}, {}, {});
      return prepared;
    }
    // The browser sized the window from the request; the config's size is what counts.
    post_window_bounds(view->target_id,
                       {{"width", static_cast<int>(config->inner_size.width)}, {"height", static_cast<int>(config->inner_size.height)}});
    return {};
  }

  Result<ContentMetrics> content_metrics(const std::string& label) override {
    auto view = find(label);
    if (!view) return std::unexpected("window not found");
    if (view->hwnd) {
      RECT client{};
      // The client area excludes the frame, and on a native window Windows reports it without
      // involving the page.
      if (!::GetClientRect(view->hwnd, &client)) return std::unexpected(windows_error_message(::GetLastError()));
      const UINT dpi = ::GetDpiForWindow(view->hwnd);
      ContentMetrics metrics{static_cast<double>(client.right - client.left), static_cast<double>(client.bottom - client.top), {}};
      // Windows counts 96 dots per inch as a scale of 1, so 144 gives 1.5.
      if (dpi) metrics.scale = dpi / 96.0;
      return metrics;
    }
    auto page = page_metrics(*view, std::chrono::seconds(5));
    if (!page) return std::unexpected(page.error());
    // The page reports CSS pixels: a width of 800 at a ratio of 1.5 is 1200 physical pixels.
    const double ratio = (*page)[4].get<double>();
    return ContentMetrics{(*page)[0].get<double>() * ratio, (*page)[1].get<double>() * ratio, ratio};
  }

  Result<HistoryState> history_state(const std::string& label) override {
    auto view = find(label);
    if (!view) return std::unexpected("webview not found");
    auto r = session_->call_sync("Page.getNavigationHistory", Json::object(), view->session_id, std::chrono::seconds(5));
    if (!r) return std::unexpected(r.error());
    const long long current = r->value("currentIndex", 0LL);
    const auto entries = r->contains("entries") && (*r)["entries"].is_array() ? static_cast<long long>((*r)["entries"].size()) : 0LL;
    // With three entries, index 1 allows both directions and index 2 only going back. A reply
    // without entries gives index 0 and count 0, so neither.
    return HistoryState{current > 0, current + 1 < entries};
  }

  Result<void*> native_window(const std::string& label) override {
    auto view = find(label);
    if (!view) return std::unexpected("window not found");
    std::lock_guard lock(mutex_);
    if (!view->hwnd) return std::unexpected("the window has no native handle");
    return static_cast<void*>(view->hwnd);
  }

  Result<PhysicalPosition> window_position(const std::string& label) override {
    auto view = find(label);
    if (!view) return std::unexpected("window not found");
    if (view->hwnd) return hwnd_outer_position(view->hwnd);
    auto bounds = window_bounds(*view);
    if (!bounds) return std::unexpected(bounds.error());
    return PhysicalPosition{bounds->value("left", 0), bounds->value("top", 0)};
  }

  Result<PhysicalSize> window_inner_size(const std::string& label) override {
    auto view = find(label);
    if (!view) return std::unexpected("window not found");
    if (view->hwnd) return hwnd_client_size(view->hwnd);
    auto page = page_metrics(*view);
    if (!page) return std::unexpected(page.error());
    const double ratio = (*page)[4].get<double>();
    // Rounded to the nearest pixel, as a fractional ratio rarely gives a whole number.
    return PhysicalSize{static_cast<uint32_t>(std::lround((*page)[0].get<double>() * ratio)),
                        static_cast<uint32_t>(std::lround((*page)[1].get<double>() * ratio))};
  }

  Result<void> set_window_position(const std::string& label, PhysicalPosition position) override {
    auto view = find(label);
    if (!view) return std::unexpected("window not found");
    if (view->hwnd) return hwnd_set_outer_position(view->hwnd, position);
    return set_window_bounds(*view, {{"left", position.x}, {"top", position.y}});
  }

  Result<void> set_window_inner_size(const std::string& label, PhysicalSize size) override {
    auto view = find(label);
    if (!view) return std::unexpected("window not found");
    if (view->hwnd) return hwnd_set_client_size(view->hwnd, size);
    // The frame around the page keeps its size.
    auto page = page_metrics(*view);
    if (!page) return std::unexpected(page.error());
    // A ratio of zero would divide by zero below, so it is read as 1.
    const double ratio = (*page)[4].get<double>() > 0 ? (*page)[4].get<double>() : 1.0;
    const double frame_width = (*page)[2].get<double>() - (*page)[0].get<double>();
    const double frame_height = (*page)[3].get<double>() - (*page)[1].get<double>();
    // The request is in physical pixels, the browser's bounds in CSS-sized ones including the
    // frame. With an outer width of 816, an inner width of 800 and a ratio of 1.5, asking for 1200
    // gives 800 + 16 = 816.
    return set_window_bounds(*view, {{"width", std::lround(size.width / ratio + frame_width)},
                                     {"height", std::lround(size.height / ratio + frame_height)}});
  }

  Result<void> set_fullscreen(const std::string& label, bool fullscreen) override {
    auto view = find(label);
    if (!view) return std::unexpected("window not found");
    // Goes through the browser even when there is a native handle, as does the matching query, so
    // both see the same state.
    return set_window_bounds(*view, {{"windowState", fullscreen ? "fullscreen" : "normal"}});
  }

  Result<void> set_window_theme(const std::string& label, std::optional<Theme> theme) override {
    auto view = find(label);
    if (!view) return std::unexpected("window not found");
    // Themes the native frame; the page itself follows only through the emulated
    // prefers-color-scheme below.
    if (view->hwnd) hwnd_set_theme(view->hwnd, theme);
    auto done = session_->call_sync(
        "Emulation.setEmulatedMedia",
        {{"features", Json::array({{{"name", "prefers-color-scheme"}, {"value", color_scheme_of(theme)}}})}}, view->session_id);
    if (!done) return std::unexpected(done.error());
    return {};
  }

  // The session stays until the backend goes: calls made after this fail at once.
  void shutdown() override {
    // The first call wins, so the destructor can call this again after an explicit shutdown. From
    // here on on_event() drops what the browser sends.
    if (stopped_.exchange(true)) return;
    if (move_hook_) {
      ::UnhookWinEvent(move_hook_);
      // Clearing both means a location callback that still arrives finds no backend and returns.
      move_hook_ = nullptr;
      following_.store(nullptr);
    }
    // No window was ever created, so there is no browser to end.
    if (!session_) return;
    // The polite request goes first, while the session is still open to carry it. With up to 3
    // seconds for the reply and 3 for the process to exit, a hanging browser is terminated after
    // about 6.
    if (session_->open()) (void)session_->call_sync("Browser.close", Json::object(), {}, std::chrono::seconds(3));
    if (browser_.process && ::WaitForSingleObject(browser_.process.get(), 3000) != WAIT_OBJECT_0)
      ::TerminateProcess(browser_.process.get(), 1);
    session_->close();
  }

 private:
  std::shared_ptr<View> find(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second;
  }
  // Events name a session and not a label, so this walks the views; null means that the session
  // belongs to a page that is not a view.
  std::shared_ptr<View> find_by_session(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    for (auto& [label, v] : views_)
      if (v->session_id == session_id) return v;
    return nullptr;
  }
  std::shared_ptr<View> find_by_target(const std::string& target_id) const {
    std::lock_guard lock(mutex_);
    for (auto& [label, v] : views_)
      if (v->target_id == target_id) return v;
    return nullptr;
  }

  // Returns a snapshot that owns its views, so callers can place or show each child after the lock
  // is gone; those calls take the lock themselves.
  std::vector<std::shared_ptr<View>> children_of(const std::string& parent) const {
    std::vector<std::shared_ptr<View>> children;
    std::lock_guard lock(mutex_);
    for (auto& [label, v] : views_)
      if (v->parent == parent) children.push_back(v);
    return children;
  }

  bool parent_hidden(const View& parent) const {
    // A minimized native window still has its visible style, which is why both are asked.
    if (parent.hwnd) return !::IsWindowVisible(parent.hwnd) || ::IsIconic(parent.hwnd);
    std::lock_guard lock(mutex_);
    return !parent.visible || parent.minimized;
  }

  void show_native(View& view, bool show) {
    // Shows without activating, so bringing up a view does not take the keyboard focus. Without a
    // handle, minimized stands in for hidden.
    if (view.hwnd) ::ShowWindow(view.hwnd, show ? SW_SHOWNOACTIVATE : SW_HIDE);
    else set_window_state(view, show ? "normal" : "minimized");
  }

  // A child view shows while it is wanted and its parent shows.
  void show_child(View& child, bool parent_shown) {
    bool shown = parent_shown;
    {
      std::lock_guard lock(mutex_);
      shown = shown && child.visible;
    }
    // Placed before it is shown, because the parent may have moved while the child was hidden.
    if (shown) place_child(child);
    show_native(child, shown);
  }

  // Puts a child view over its parent's client area at its rectangle (logical pixels).
  void place_child(View& view) {
    auto parent = find(view.parent);
    // The parent may have been destroyed in the meantime; the child then stays where it is.
    if (!parent) return;
    LogicalRect b;
    {
      std::lock_guard lock(mutex_);
      b = view.child_bounds;
    }
    if (view.hwnd && parent->hwnd) {
      // The parent's client corner in screen coordinates, which leaves out its title bar and
      // border.
      POINT origin{0, 0};
      ::ClientToScreen(parent->hwnd, &origin);
      // The parent's DPI sets the scale: at 144 a rectangle starting at x = 100 lies 150 pixels
      // right of the client corner. A failed query returns 0 and is read as a scale of 1.
      const UINT dpi = ::GetDpiForWindow(parent->hwnd);
      const double scale = dpi ? dpi / 96.0 : 1.0;
      const auto px = [scale](double v) { return static_cast<int>(std::lround(v * scale)); };
      ::SetWindowPos(view.hwnd, nullptr, origin.x + px(b.x), origin.y + px(b.y), std::max(1, px(b.width)), std::max(1, px(b.height)),
                     SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOOWNERZORDER);
      // The flags above leave activation and stacking alone, so following a parent does not steal
      // the focus or reorder windows.
      return;
    }
    // Without native windows the browser places them: the parent's window origin plus the rectangle.
    const std::string parent_target = parent->target_id;
    // The callback gets copies of the target id and the rectangle, as the view may be gone when
    // the reply arrives.
    const std::string child_target = view.target_id;
    session_->call("Browser.getWindowForTarget", {{"targetId", parent_target}}, {}, [this, child_target, b](Result<Json> p) {
      if (!p) return;
      // Here the rectangle is added unscaled: a window at left 100 and a view at x = 20 give 120.
      const Json& pb = member(*p, "bounds");
      post_window_bounds(child_target, {{"left", pb.value("left", 0) + static_cast<int>(std::lround(b.x))},
                                        {"top", pb.value("top", 0) + static_cast<int>(std::lround(b.y))},
                                        {"width", std::max(1, static_cast<int>(std::lround(b.width)))},
                                        {"height", std::max(1, static_cast<int>(std::lround(b.height)))}});
    });
  }

  // One hook on the browser's process reports its windows' moves: a top-level window raises
  // Moved and its child views follow it.
  void follow_parent_moves(View& parent) {
    std::lock_guard lock(mutex_);
    // One hook covers the whole process, so the first parent with a handle installs it and later
    // ones find it there.
    if (move_hook_ || !parent.hwnd) return;
    DWORD pid = 0;
    const DWORD thread = ::GetWindowThreadProcessId(parent.hwnd, &pid);
    if (!thread) return;
    // Set before the hook is installed, so that the first callback already finds the backend. An
    // out-of-context hook calls back on the thread that installed it, and only while that thread
    // handles messages.
    following_.store(this);
    move_hook_ = ::SetWinEventHook(EVENT_OBJECT_LOCATIONCHANGE, EVENT_OBJECT_LOCATIONCHANGE, nullptr, &BrowserBackend::on_location_change,
                                   pid, 0, WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
  }

  static void CALLBACK on_location_change(HWINEVENTHOOK, DWORD, HWND hwnd, LONG object, LONG, DWORD, DWORD) {
    BrowserBackend* self = following_.load();
    // Location changes are also reported for things such as the caret; only those of a window
    // itself count.
    if (!self || object != OBJID_WINDOW || !hwnd) return;
    std::string parent;
    {
      // Matches top-level views only, so the moves that place_child() makes are not reported as
      // moves of a window. The label is copied out because the calls below lock again.
      std::lock_guard lock(self->mutex_);
      for (auto& [label, v] : self->views_)
        if (v->hwnd == hwnd && v->parent.empty()) parent = label;
    }
    if (parent.empty()) return;
    self->events_.window_event(parent, WindowEvent{WindowEventKind::Moved});
    for (const auto& child : self->children_of(parent)) self->place_child(*child);
  }

  // Two things must come together before a download is finished: the app's destination and the
  // browser's outcome. Either can be first, and whichever comes second calls finish_download().
  struct Download {
    std::string view;
    std::string url;
    std::optional<std::filesystem::path> destination;  // none: not decided yet (a refusal ends it)
    std::optional<bool> ended;                         // the browser's outcome, when it came first
  };

  void on_download_begin(const Json& params) {
    const std::string guid = params.value("guid", std::string());
    // Matches by frame id, which equals a target id only for a top frame; a download from
    // elsewhere finds no view and is cancelled.
    auto view = find_by_target(params.value("frameId", std::string()));
    if (guid.empty()) return;
    if (!view) {
      session_->call("Browser.cancelDownload", {{"guid", guid}}, {}, {});
      return;
    }
    const std::string url = params.value("url", std::string());
    const std::string suggested = params.value("suggestedFilename", std::string());
    {
      std::lock_guard lock(mutex_);
      // Recorded before the app is asked, so a small download that ends in the meantime finds its
      // entry and leaves its outcome there.
      downloads_[guid] = Download{view->label, url, std::nullopt, std::nullopt};
    }
    std::optional<std::filesystem::path> proposed;
    if (!suggested.empty()) proposed = std::filesystem::path(widen(suggested));
    events_.download_requested(view->label, url, proposed, [this, guid](std::optional<std::filesystem::path> destination) {
      std::optional<bool> ended;
      {
        std::lock_guard lock(mutex_);
        auto it = downloads_.find(guid);
        if (it == downloads_.end()) return;
        // The outcome is read and the destination stored under one lock, so a progress event falls
        // either before both or after both and the download is finished once.
        ended = it->second.ended;
        if (destination) it->second.destination = destination;
        else downloads_.erase(it);
      }
      if (!destination) {
        // A refused download the browser already ended sits in staging; any other it stops.
        if (ended) ::DeleteFileW(staged_download(guid).c_str());
        else session_->call("Browser.cancelDownload", {{"guid", guid}}, {}, {});
        return;
      }
      // The browser was done first, so no further event will come and the finishing has to happen
      // here. Otherwise on_download_progress() does it.
      if (ended) finish_download(guid, *ended);
    });
  }

  void on_download_progress(const Json& params) {
    const std::string guid = params.value("guid", std::string());
    const std::string state = params.value("state", std::string());
    // Reports of a transfer still under way are ignored; these two states are the final ones.
    if (state != "completed" && state != "canceled") return;
    {
      std::lock_guard lock(mutex_);
      auto it = downloads_.find(guid);
      if (it == downloads_.end()) return;
      if (!it->second.destination) {
        // No answer from the app yet: the outcome is kept for its callback to pick up.
        it->second.ended = state == "completed";
        return;
      }
    }
    finish_download(guid, state == "completed");
  }

  // The browser is told to name files by download id rather than by suggested name, so the id
  // alone leads to the file.
  std::filesystem::path staged_download(const std::string& guid) const { return browser_.download_folder / widen(guid); }

  // Moves a finished download from the staging folder to its destination (never over a file)
  // and tells the app.
  void finish_download(const std::string& guid, bool completed) {
    Download download;
    {
      std::lock_guard lock(mutex_);
      auto it = downloads_.find(guid);
      if (it == downloads_.end()) return;
      // Taking the entry out under the lock means that a second call for the same download finds
      // nothing and returns.
      download = it->second;
      downloads_.erase(it);
    }
    const std::filesystem::path staged = staged_download(guid);
    bool moved = false;
    if (completed && download.destination)
      moved = ::MoveFileExW(staged.c_str(), download.destination->c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) != 0;
    // The move fails when the destination already exists, as no replace flag is given. The staged
    // copy is then deleted, as it is after a cancelled download, and the app is told that the
    // download did not succeed.
    if (!moved) ::DeleteFileW(staged.c_str());
    events_.download_finished(download.view, download.url, download.destination, moved);
  }

  // The features of window.open() as the app reads them.
  static NewWindowRequest window_request(const Json& params) {
    NewWindowRequest request;
    std::map<std::string, double> values;
    if (params.contains("windowFeatures") && params["windowFeatures"].is_array())
      for (const auto& feature : params["windowFeatures"]) {
        if (!feature.is_string()) continue;
        const std::string text = feature.get<std::string>();
        const size_t eq = text.find('=');
        // A feature without a value, such as "noopener", says nothing about size or position.
        if (eq == std::string::npos) continue;
        char* end = nullptr;
        const std::string value = text.substr(eq + 1);
        const double number = std::strtod(value.c_str(), &end);
        // Keeps a value that starts with a finite number, so "width=400px" counts as 400 and
        // "width=auto" is dropped. Names are lowercased, which makes "screenX" match below.
        if (end != value.c_str() && std::isfinite(number)) values[ascii_lower(text.substr(0, eq))] = number;
      }
    // Half a size is no size: with only a width, the request carries none.
    if (values.contains("width") && values.contains("height")) request.size = LogicalSize{values["width"], values["height"]};
    // "left" is preferred to "screenx", and "top" to "screeny". The pointers stay valid because a
    // std::map does not move its elements.
    const double* left = values.contains("left") ? &values["left"] : values.contains("screenx") ? &values["screenx"] : nullptr;
    const double* top = values.contains("top") ? &values["top"] : values.contains("screeny") ? &values["screeny"] : nullptr;
    if (left && top) request.position = std::pair{*left, *top};
    return request;
  }

  // Pairs the windows an opener's pages opened with the requests that opened them, in order,
  // and hands each pair to the app. Called under the lock.
  void pair_window_requests(const std::string& opener) {
    auto& targets = opened_targets_[opener];
    auto& opens = window_opens_[opener];
    // The target and its window.open() arrive as separate events in either order. With two targets
    // and one open, the first pair goes out and the second target waits for its own.
    while (!targets.empty() && !opens.empty()) {
      PendingWindow pending{targets.front().first, targets.front().second, opens.front().first};
      const NewWindowRequest request = opens.front().second;
      targets.pop_front();
      opens.pop_front();
      // The target id serves as the pending id, which is what answer_new_window() looks up; the
      // entry has to exist before the app hears of it.
      held_windows_[pending.target_id] = pending;
      // Runs with mutex_ held, so the receiver must pass the request on to another turn and not
      // answer it from inside this call.
      events_.new_window_request(opener, pending.target_id, pending.url, request);
    }
  }

  Result<void> ensure_browser() {
    // A lock of its own: launching waits for browser replies, and events arriving meanwhile need
    // mutex_.
    std::lock_guard lock(start_mutex_);
    // The browser is launched once. If it has closed, creating a window fails from then on rather
    // than starting another.
    if (session_) return session_->open() ? Result<void>() : std::unexpected(std::string("the browser has closed"));
    auto started = launcher_();
    if (!started) return std::unexpected(started.error());
    browser_.process = std::move(started->process);
    browser_.process_id = started->process_id;
    browser_.download_folder = started->download_folder;
    browser_.browser_path = started->browser_path;
    session_ = std::make_unique<DevToolsSession>(
        std::move(started->transport),
        [this](const std::string& method, const Json& params, const std::string& session_id) { on_event(method, params, session_id); },
        [] {});
    // Discovery brings the created, changed and destroyed events that popups, titles and closes
    // depend on.
    if (auto discover = session_->call_sync("Target.setDiscoverTargets", {{"discover", true}}); !discover)
      return std::unexpected("the browser did not start: " + discover.error());
    // New pages are attached by themselves and start paused, which gives prepare_target() time to
    // work. Flat mode carries the page sessions over the same connection, told apart by session
    // id.
    if (auto attach = session_->call_sync("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true},
                                                                    {"flatten", true}, {"filter", Json::array({{{"type", "page"}}})}});
        !attach)
      return std::unexpected("the browser did not start: " + attach.error());
    // Downloads land under their id in the staging folder, reported as they go.
    if (!browser_.download_folder.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(browser_.download_folder, ec);
      // The launcher can supply a mapping for how the browser names this folder; without one the
      // path is passed as it is.
      const std::string folder =
          browser_.browser_path ? browser_.browser_path(browser_.download_folder) : narrow(browser_.download_folder.native());
      session_->call("Browser.setDownloadBehavior", {{"behavior", "allowAndName"}, {"downloadPath", folder}, {"eventsEnabled", true}}, {}, {});
    }
    return {};
  }

  Result<void> open_target(const std::shared_ptr<View>& view) {
    const WindowConfig& c = view->config;
    // The new page waits for us (auto-attach) so that its scripts, binding and asset serving are
    // in place before its first document, which it loads as its only history entry.
    {
      std::lock_guard lock(mutex_);
      view->navigation_requested = true;
    }
    {
      std::lock_guard lock(mutex_);
      // Raised before the target is created: its attach event may come ahead of the reply, and
      // release_unclaimed() would otherwise let the page run before it is prepared.
      ++creating_;
    }
    // Wrapped in a lambda so that its early error returns still reach the code below that lowers
    // the counter.
    auto claim = [&]() -> Result<void> {
      auto created = session_->call_sync("Target.createTarget", {{"url", view->resolved_start}, {"newWindow", true},
                                                                  {"width", static_cast<int>(c.inner_size.width)},
                                                                  {"height", static_cast<int>(c.inner_size.height)}});
      if (!created) return std::unexpected("could not create the window: " + created.error());
      view->target_id = created->value("targetId", std::string());
      std::unique_lock lock(mutex_);
      // The attach event may already have come or still be on its way; on_event() files it under
      // the target id and signals this wait, which gives up after 10 seconds.
      if (!attach_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return attached_.contains(view->target_id); }))
        return std::unexpected(std::string("could not create the window: the browser did not attach it"));
      view->session_id = attached_[view->target_id];
      attached_.erase(view->target_id);
      return {};
    };
    auto claimed = claim();
    {
      std::lock_guard lock(mutex_);
      --creating_;
    }
    // Called on failure too, since pages that attached while the counter was up were held back
    // until now.
    release_unclaimed();
    if (!claimed) return claimed;
    return prepare_target(view);
  }

  // Gives an attached, waiting target its scripts, binding and asset serving, and lets it run.
  Result<void> prepare_target(const std::shared_ptr<View>& view) {
    const WindowConfig& c = view->config;
    {
      std::lock_guard lock(mutex_);
      // Registered before the first command, as enabling the domains makes the browser send
      // events, such as the existing script contexts, that are matched to a view by session.
      views_[view->label] = view;
    }
    const std::string& sid = view->session_id;
    std::string scripts = kCloseGuardScript;
    for (const auto& s : c.init_scripts) scripts += "\n" + s;
    // The binding reaches every frame; only the top frame keeps it, inside the bridge.
    std::string all_frames = top_frame_only(scripts);
    // Each binding script is put in front of what is there. The bridge thus takes its send
    // function and deletes the global name before the init scripts run.
    if (view->bridge) all_frames = binding_script(kBindingName, bridge_page_script()) + all_frames;
    all_frames = binding_script(kPostBindingName, page_post_script()) + all_frames;
    // Only requests to the asset origin and document loads are paused; the latter let the app
    // judge where the top page goes. The remaining requests pass without a round trip.
    const Json steps[] = {
        {{"m", "Page.enable"}, {"p", Json::object()}},
        {{"m", "Runtime.enable"}, {"p", Json::object()}},
        {{"m", "Fetch.enable"},
         {"p", {{"patterns", Json::array({{{"urlPattern", std::string(kAssetOrigin) + "/*"}, {"requestStage", "Request"}},
                                           {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}})}}}},
        {{"m", "Page.addScriptToEvaluateOnNewDocument"}, {"p", {{"source", all_frames}}}},
    };
    if (view->bridge) {
      // The bindings are added before the steps below, so the functions that the injected scripts
      // look for exist when the first document starts.
      if (auto bound = session_->call_sync("Runtime.addBinding", {{"name", kBindingName}}, sid); !bound)
        return std::unexpected("could not create the window: " + bound.error());
    }
    if (auto bound = session_->call_sync("Runtime.addBinding", {{"name", kPostBindingName}}, sid); !bound)
      return std::unexpected("could not create the window: " + bound.error());
    // Waited for one by one, so the target is not resumed after a step that failed.
    for (const auto& step : steps) {
      if (auto done = session_->call_sync(step["m"], step["p"], sid); !done)
        return std::unexpected("could not create the window: " + done.error());
    }
    if (!c.user_agent.empty()) session_->call("Emulation.setUserAgentOverride", {{"userAgent", c.user_agent}}, sid, {});
    // Has to come before the show or hide, which acts on the native handle if one is found.
    find_hwnd(*view);
    if (c.visible) (void)window_op(view->label, WindowOp::Show);
    else (void)window_op(view->label, WindowOp::Hide);
    // The page has been paused since it was attached and loads its first document only from here.
    session_->call("Runtime.runIfWaitingForDebugger", Json::object(), sid, {});
    apply_zoom(*view);
    return {};
  }

  void apply_zoom(View& view) {
    // The page's CSS zoom stands in for the browser zoom, which the protocol does not reach.
    const std::string factor = std::to_string(view.zoom);
    // The check on documentElement covers a document that has no root element yet; the load event
    // applies the zoom again in that case.
    session_->call("Runtime.evaluate",
                   {{"expression", "document.documentElement && (document.documentElement.style.zoom = '" + factor + "')"}},
                   view.session_id, {});
  }

  Result<Json> window_bounds(View& view) {
    auto window = session_->call_sync("Browser.getWindowForTarget", {{"targetId", view.target_id}});
    if (!window) return std::unexpected(window.error());
    return member(*window, "bounds");
  }

  std::string window_state_of(View& view) {
    auto bounds = window_bounds(view);
    // A failed query gives an empty state, so a window that cannot be asked counts as not full
    // screen.
    return bounds ? bounds->value("windowState", std::string()) : std::string();
  }

  Result<void> set_window_bounds(View& view, Json bounds) {
    // Bounds are set by the browser's window id, which has to be looked up from the target first.
    auto window = session_->call_sync("Browser.getWindowForTarget", {{"targetId", view.target_id}});
    if (!window) return std::unexpected(window.error());
    auto done = session_->call_sync("Browser.setWindowBounds", {{"windowId", window->value("windowId", 0LL)}, {"bounds", bounds}});
    if (!done) return std::unexpected(done.error());
    return {};
  }

  // [innerWidth, innerHeight, outerWidth, outerHeight, devicePixelRatio] of the view's page.
  Result<Json> page_metrics(View& view, std::chrono::steady_clock::duration deadline = DevToolsSession::kDefaultDeadline) {
    auto r = session_->call_sync("Runtime.evaluate", {{"expression", "[innerWidth, innerHeight, outerWidth, outerHeight, devicePixelRatio]"},
                                                      {"returnByValue", true}}, view.session_id, deadline);
    if (!r) return std::unexpected(r.error());
    const Json value = member(*r, "result").value("value", Json());
    // Checked here so that callers can index the five values and read them as numbers without
    // checks of their own.
    if (!value.is_array() || value.size() != 5) return std::unexpected(std::string("the page did not report its size"));
    for (const Json& n : value)
      if (!n.is_number()) return std::unexpected(std::string("the page did not report its size"));
    return value;
  }

  void set_window_state(View& view, const char* state) { post_window_bounds(view.target_id, {{"windowState", state}}); }

  // Sets the bounds of a target's window without waiting for the browser.
  void post_window_bounds(const std::string& target_id, Json bounds) {
    // The window id arrives in the first callback, which sends the second command from there. A
    // target that is gone ends the chain silently.
    session_->call("Browser.getWindowForTarget", {{"targetId", target_id}}, {}, [this, bounds = std::move(bounds)](Result<Json> w) {
      if (!w) return;
      session_->call("Browser.setWindowBounds", {{"windowId", w->value("windowId", 0LL)}, {"bounds", bounds}}, {}, {});
    });
  }

  // On Windows the browser's window is handled by its HWND: the top-level window of the
  // browser process whose bounds the protocol reports.
  void find_hwnd(View& view) {
    // A launcher that reports no process id leaves the view without a handle, and it is then run
    // through the protocol.
    if (!browser_.process_id) return;
    auto bounds = window_bounds(view);
    if (!bounds) return;
    struct Search {
      DWORD pid;
      RECT want;
      HWND found = nullptr;
    } search{browser_.process_id, {}};
    const Json& b = *bounds;
    // The protocol gives a corner and a size, Windows a corner pair: left 100, top 50, width 800,
    // height 600 becomes 100, 50, 900, 650.
    search.want = {b.value("left", 0), b.value("top", 0), b.value("left", 0) + b.value("width", 0), b.value("top", 0) + b.value("height", 0)};
    ::EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          DWORD pid = 0;
          ::GetWindowThreadProcessId(hwnd, &pid);
          RECT r;
          // Requires the process and all four edges to agree exactly, since one process owns the
          // windows of several views.
          if (pid == s->pid && ::GetWindowRect(hwnd, &r) && r.left == s->want.left && r.top == s->want.top &&
              r.right == s->want.right && r.bottom == s->want.bottom) {
            s->found = hwnd;
            // Returning FALSE stops the enumeration at the first match.
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    view.hwnd = search.found;
    // Child views are followers and start no hook; they are moved when their parent moves.
    if (view.hwnd && view.parent.empty()) follow_parent_moves(view);
    if (view.hwnd && !view.config.decorations) {
      // The title bar goes but the sizing border stays, so the window can still be resized.
      // Windows applies such a change only after a frame-changed call, which keeps position and
      // size as they are.
      LONG_PTR style = ::GetWindowLongPtrW(view.hwnd, GWL_STYLE);
      ::SetWindowLongPtrW(view.hwnd, GWL_STYLE, (style & ~static_cast<LONG_PTR>(WS_CAPTION)) | WS_THICKFRAME);
      ::SetWindowPos(view.hwnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    }
  }

  // Events about targets and downloads come first; what follows them belongs to one page and is
  // matched by session. Locks are held briefly, because most callbacks and helpers here lock
  // again.
  void on_event(const std::string& method, const Json& params, const std::string& session_id) {
    if (stopped_) return;
    if (method == "Target.targetCreated") {
      const Json& info = member(params, "targetInfo");
      // A popup of a page whose view has no open_window handler is closed at once; other new
      // targets are dealt with when they attach.
      auto opener_view = find_by_target(info.value("openerId", std::string()));
      if (info.value("type", "") == "page" && opener_view && !opener_view->config.handlers.open_window)
        session_->call("Target.closeTarget", {{"targetId", info.value("targetId", std::string())}}, {}, {});
      return;
    }
    if (method == "Target.targetDestroyed") return on_target_destroyed(params.value("targetId", std::string()));
    if (method == "Browser.downloadWillBegin") return on_download_begin(params);
    if (method == "Browser.downloadProgress") return on_download_progress(params);
    if (method == "Target.targetInfoChanged") {
      const Json& info = member(params, "targetInfo");
      auto changed = find_by_target(info.value("targetId", std::string()));
      if (!changed) return;
      const std::string title = info.value("title", std::string());
      {
        std::lock_guard lock(mutex_);
        // The event also fires when only the address changes, so an unchanged title is not
        // reported again.
        if (changed->title == title) return;
        changed->title = title;
      }
      if (events_.title_changed) events_.title_changed(changed->label, title);
      return;
    }
    if (method == "Target.attachedToTarget" && session_id.empty()) {
      const std::string target = member(params, "targetInfo").value("targetId", std::string());
      const std::string attached_session = params.value("sessionId", std::string());
      const std::string opener = member(params, "targetInfo").value("openerId", std::string());
      std::shared_ptr<View> opener_view;
      {
        std::lock_guard lock(mutex_);
        // Searched in place, as find_by_target() would lock the mutex that is already held.
        // Looking and filing under one lock lets open_target() see either nothing or the complete
        // entry.
        for (auto& [label, v] : views_)
          if (v->target_id == opener) opener_view = v;
        if (!opener_view) {
          attached_[target] = attached_session;
          attach_cv_.notify_all();
        }
      }
      // A page of ours opening a window: the app decides through its new-window handler; the
      // browser's own window never opens unless the app takes it. Pages that are not ours run on.
      if (!opener_view) return release_unclaimed();
      if (opener_view->config.handlers.open_window) {
        std::lock_guard lock(mutex_);
        // Left paused and queued until the matching window.open() event supplies its address and
        // features.
        opened_targets_[opener_view->label].push_back({target, attached_session});
        pair_window_requests(opener_view->label);
      } else {
        session_->call("Target.closeTarget", {{"targetId", target}}, {}, {});
      }
      return;
    }
    auto view = find_by_session(session_id);
    if (!view) return;
    const std::string& top = view->target_id;
    if (method == "Fetch.requestPaused") return on_request_paused(view, params);
    if (method == "Runtime.executionContextCreated") {
      const Json& ctx = member(params, "context");
      const Json& aux = member(ctx, "auxData");
      std::lock_guard lock(mutex_);
      // These records let caller_of() tell the page's own top-level script from subframes and
      // isolated worlds.
      view->contexts[ctx.value("id", 0LL)] = {aux.value("frameId", std::string()), aux.value("isDefault", false)};
    } else if (method == "Runtime.executionContextDestroyed") {
      std::lock_guard lock(mutex_);
      view->contexts.erase(params.value("executionContextId", 0LL));
    } else if (method == "Runtime.executionContextsCleared") {
      std::lock_guard lock(mutex_);
      view->contexts.clear();
    } else if (method == "Page.frameRequestedNavigation") {
      if (params.value("frameId", std::string()) == top) {
        std::lock_guard lock(mutex_);
        view->navigation_requested = true;
      }
    } else if (method == "Page.frameNavigated") {
      const Json& frame = member(params, "frame");
      // A frame without a parent is the top one; subframe navigations leave the view's address
      // alone.
      if (!frame.contains("parentId")) {
        std::lock_guard lock(mutex_);
        // The browser reports the part after # separately, so it is joined back on.
        view->url = frame.value("url", std::string()) + frame.value("urlFragment", std::string());
      }
    } else if (method == "Page.navigatedWithinDocument") {
      if (params.value("frameId", std::string()) == top) {
        std::lock_guard lock(mutex_);
        view->url = params.value("url", std::string());
      }
    } else if (method == "Page.frameStartedLoading") {
      if (params.value("frameId", std::string()) == top) events_.page_load(view->label, view_url(view->label).value_or(""), PageLoadEvent::Started);
    } else if (method == "Page.loadEventFired") {
      {
        std::lock_guard lock(mutex_);
        // The new document is in place, so a beforeunload from here on means that someone wants to
        // close the window.
        view->navigation_requested = false;
      }
      // The page gets the user activation that lets its close guard run.
      session_->call("Runtime.evaluate", {{"expression", "0"}, {"userGesture", true}}, view->session_id, {});
      apply_zoom(*view);
      events_.page_load(view->label, view_url(view->label).value_or(""), PageLoadEvent::Finished);
    } else if (method == "Page.javascriptDialogOpening" && params.value("type", "") == "beforeunload") {
      // The guard fires for navigations and closes alike. A navigation, or a close the app asked
      // for, is accepted; otherwise the dialog is dismissed, the page stays and the app gets a
      // close request to decide on.
      bool navigation = false;
      {
        std::lock_guard lock(mutex_);
        navigation = view->navigation_requested || view->closing;
      }
      session_->call("Page.handleJavaScriptDialog", {{"accept", navigation}}, view->session_id, {});
      if (!navigation) events_.window_event(view->label, WindowEvent{WindowEventKind::CloseRequested});
    } else if (method == "Page.windowOpen" && view->config.handlers.open_window) {
      std::lock_guard lock(mutex_);
      // The other half of a popup: the address and features, held until the paused target is there
      // too.
      window_opens_[view->label].push_back({params.value("url", std::string()), window_request(params)});
      pair_window_requests(view->label);
    } else if (method == "Page.windowOpen") {
      auto handlers = view->config.handlers;
      const std::string url = params.value("url", std::string());
      const std::string features = params.contains("windowFeatures") ? params["windowFeatures"].dump() : "";
      // Copies of the handlers and strings go into the closure, which runs later on the main
      // thread and so does not depend on the view.
      if (handlers.new_window) events_.post([handlers, url, features] { (void)handlers.new_window(url, features); });
    } else if (method == "Runtime.bindingCalled" && params.value("name", "") == kBindingName) {
      on_binding(view, params);
    } else if (method == "Runtime.bindingCalled" && params.value("name", "") == kPostBindingName) {
      on_page_post(view, params);
    }
  }

  void on_target_destroyed(const std::string& target_id) {
    auto view = find_by_target(target_id);
    // Not one of the registered views, for example a popup that was refused.
    if (!view) return;
    bool closing = false;
    {
      std::lock_guard lock(mutex_);
      closing = view->closing;
      // Removed before anything else, so that the label is free when the window is opened again.
      views_.erase(view->label);
    }
    // A child view that goes is gone: only windows are kept.
    if (closing || !view->parent.empty()) {
      events_.window_event(view->label, WindowEvent{WindowEventKind::Destroyed});
      return;
    }
    // Closed without the page's close guard (a page never activated, a crash): the window is
    // opened again, hidden, on its last page, and the app hears a close request.
    auto again = std::make_shared<View>();
    again->label = view->label;
    again->config = view->config;
    // Reopened hidden, so the user does not see the closed window return while the app decides.
    again->config.visible = false;
    again->bridge = view->bridge;
    again->zoom = view->zoom;
    // Uses the last address the page reached; a window that closed before reaching one starts from
    // its first address.
    again->resolved_start = view->url.empty() ? view->resolved_start : view->url;
    // open_target() waits for an attach event that on_event() has to deliver, so it cannot run
    // inside on_event() and gets a thread of its own.
    std::thread([this, again] {
      auto reopened = reading_replies("the browser sent an unexpected reply", [&] { return open_target(again); });
      if (!reopened) {
        write_stderr("Brinkmoor: could not keep the closed window: " + reopened.error() + "\n");
        // The window could not be brought back, so the app is told that it is gone instead of
        // being asked about closing it.
        events_.window_event(again->label, WindowEvent{WindowEventKind::Destroyed});
        return;
      }
      events_.window_event(again->label, WindowEvent{WindowEventKind::CloseRequested});
    }).detach();
  }

  void on_request_paused(const std::shared_ptr<View>& view, const Json& params) {
    const std::string id = params.value("requestId", std::string());
    const Json& request = member(params, "request");
    const std::string url = request.value("url", std::string());
    // Only the page's own document is put to the navigation handler; subframe documents are served
    // without asking.
    const bool top_document = params.value("resourceType", "") == "Document" && params.value("frameId", "") == view->target_id;
    // Ends the paused request in one of three ways: fail, continue or fulfil. It captures by value
    // because the app's decision can come after on_event() has returned.
    auto serve = [this, view, id, url](bool allowed) {
      if (!allowed) {
        session_->call("Fetch.failRequest", {{"requestId", id}, {"errorReason", "Aborted"}}, view->session_id, {});
        return;
      }
      auto path = asset_path_of(url);
      // Not an address of the asset origin, so the request goes on to the network.
      if (!path) {
        session_->call("Fetch.continueRequest", {{"requestId", id}}, view->session_id, {});
        return;
      }
      auto asset = assets_ ? assets_(*path) : std::nullopt;
      Json headers = Json::array();
      if (!asset) {
        headers.push_back({{"name", "Content-Type"}, {"value", "text/plain"}});
        session_->call("Fetch.fulfillRequest", {{"requestId", id}, {"responseCode", 404}, {"responseHeaders", headers}, {"body", base64("Not found")}},
                       view->session_id, {});
        return;
      }
      headers.push_back({{"name", "Content-Type"}, {"value", asset->mime_type}});
      // Keeps the browser from caching assets, so each load asks the lookup again.
      headers.push_back({{"name", "Cache-Control"}, {"value", "no-store"}});
      if (asset->csp) headers.push_back({{"name", "Content-Security-Policy"}, {"value", *asset->csp}});
      session_->call("Fetch.fulfillRequest", {{"requestId", id}, {"responseCode", 200}, {"responseHeaders", headers}, {"body", base64(asset->bytes)}},
                     view->session_id, {});
    };
    auto decide = view->config.handlers.navigation;
    if (top_document && decide) {
      // The handler runs on the main thread and the request stays paused until it has answered, so
      // a closure that is never run would leave the navigation hanging.
      events_.post([serve, decide, url] { serve(decide(url)); });
      return;
    }
    serve(true);
  }

  void on_binding(const std::shared_ptr<View>& view, const Json& params) {
    const long long context = params.value("executionContextId", 0LL);
    const auto [top, url] = caller_of(*view, context);
    auto payload = read_bridge_payload(params.is_object() && params.contains("payload") && params["payload"].is_string()
                                           ? params["payload"].get<std::string>()
                                           : std::string());
    // A payload that is not a bridge message is dropped without an answer, as there is no call id
    // to answer to.
    if (!payload) return;
    const Json call_id = payload->id;
    const std::string session = view->session_id;
    BridgeCall call;
    call.view_label = view->label;
    call.frame_url = url;
    // A call from a subframe or another world is passed on with this flag down, leaving the
    // refusal to the app.
    call.top_frame = top;
    call.name = std::move(payload->name);
    call.args = std::move(payload->args);
    call.repeated_keys = std::move(payload->repeated_keys);
    // Answers in the script context that made the call, so a page loaded since then does not
    // receive it. JSON text is inserted as script: call 7 succeeding with "x" evaluates
    // __brinkmoorHostReply?.(7, true, "x").
    call.reply = [this, session, context, call_id](bool ok, Json value) {
      const std::string script = "globalThis.__brinkmoorHostReply?.(" + call_id.dump() + ", " + (ok ? "true" : "false") + ", " +
                                 value.dump() + ")";
      session_->call("Runtime.evaluate", {{"expression", script}, {"contextId", context}}, session, {});
    };
    events_.bridge_call(std::move(call));
  }

  // Whether an execution context of the view is its top document's own world, and the view's URL.
  std::pair<bool, std::string> caller_of(const View& view, long long context) const {
    std::lock_guard lock(mutex_);
    auto it = view.contexts.find(context);
    // All three must hold: a known context, in the top frame, in its default world. A context that
    // is already gone counts as not the top one.
    return {it != view.contexts.end() && it->second.first == view.target_id && it->second.second, view.url};
  }

  // A page's web message or window.close(), from its top document only.
  void on_page_post(const std::shared_ptr<View>& view, const Json& params) {
    const long long context = params.value("executionContextId", 0LL);
    const auto [top, url] = caller_of(*view, context);
    auto post = parse_page_post(params.value("payload", std::string()));
    // Checked before the message is looked at, so a subframe cannot close the window or post
    // messages in the page's name.
    if (!top || !post) return;
    if (post->close) return events_.window_event(view->label, WindowEvent{WindowEventKind::CloseRequested});
    if (post->resized) return events_.window_event(view->label, WindowEvent{WindowEventKind::Resized});
    // The message may be delivered later, so the callback keeps the label and not the view.
    read_web_message(*session_, view->session_id, context, *post, url, [this, label = view->label](WebMessage message) {
      if (events_.web_message) events_.web_message(label, std::move(message));
    });
  }

  // Lets the pages that no window claimed go on (the browser's own first tab), once no window
  // is being created.
  void release_unclaimed() {
    std::vector<std::string> sessions;
    {
      std::lock_guard lock(mutex_);
      // One of the waiting pages may belong to a window being created; open_target() calls this
      // again after lowering the counter.
      if (creating_ > 0) return;
      for (auto& [target, session] : attached_) sessions.push_back(session);
      // Emptied under the same lock that copied the sessions, so a page is resumed once.
      attached_.clear();
    }
    for (const auto& session : sessions) session_->call("Runtime.runIfWaitingForDebugger", Json::object(), session, {});
  }

  BrowserLauncher launcher_;
  // Waited on with mutex_ and signalled by on_event() whenever it files a session in attached_.
  std::condition_variable attach_cv_;
  std::map<std::string, std::string> attached_;  // auto-attached target -> its session, until claimed
  int creating_ = 0;                             // windows whose target is being created
  BackendEvents events_;
  AssetLookup assets_;
  std::mutex start_mutex_;
  mutable std::mutex mutex_;
  // Null until the first window launches the browser, which is how ensure_browser() and shutdown()
  // tell whether one was started.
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
  // A hook callback carries no pointer of its own, so the backend is reached through this static;
  // one backend at a time can follow moves.
  static inline std::atomic<BrowserBackend*> following_{nullptr};
};

std::optional<std::wstring> registered_edge() {
  // The current user's registration is preferred to the machine-wide one.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t value[MAX_PATH * 2];
    // Set again for each root because the call overwrites it; it counts bytes, not characters. A
    // path too long for the buffer makes the call fail, and the next root is tried.
    DWORD size = sizeof value;
    if (::RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr, RRF_RT_REG_SZ,
                       nullptr, value, &size) == ERROR_SUCCESS)
      return std::wstring(value);
  }
  return std::nullopt;
}

}  // namespace

// Keeps the send function in a closure and deletes the global, so page scripts reach the host only
// through invoke(). Calls are numbered from 1: invoke('ping') sends
// {"id":1,"name":"ping","args":{}}, and a reply for 1 settles that promise and forgets it. A reply
// with an unknown id is ignored, and without the binding nothing is installed.
std::string bridge_page_script() {
  return R"JS((() => {
  const send = globalThis.__brinkmoorHostSend;
  try { delete globalThis.__brinkmoorHostSend; } catch (_) {}
  if (typeof send !== 'function') return;
  const pending = new Map();
  let next = 0;
  Object.defineProperty(globalThis, '__brinkmoorHostReply', {
    value: (id, ok, value) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    },
  });
  const host = Object.freeze({
    invoke(name, args = {}) {
      return new Promise((resolve, reject) => {
        const id = ++next;
        pending.set(id, { resolve, reject });
        send(JSON.stringify({ id, name: String(name), args }));
      });
    },
  });
  Object.defineProperty(globalThis, '__brinkmoorHost', { value: host });
  const mark = () => document.documentElement && document.documentElement.setAttribute('data-brinkmoor-host', '');
  mark();
  document.addEventListener('DOMContentLoaded', mark, { once: true });
})();)JS";
}

BrowserLauncher pipe_browser_launcher(const std::filesystem::path& data_directory) {
  // The downloads folder sits beside the profile and not inside it, so the browser's own data and
  // the staged files stay apart.
  return pipe_browser_launcher_in(data_directory / L"shell-browser-profile", data_directory / L"shell-browser-downloads");
}

BrowserLauncher pipe_browser_launcher_in(const std::filesystem::path& profile, const std::filesystem::path& downloads) {
  // Nothing is started here: the returned function holds copies of the paths and does the work
  // when the backend first needs a browser.
  return [profile, downloads]() -> Result<BrowserConnection> {
    std::optional<std::wstring> program = get_env(L"BRINKMOOR_SHELL_BROWSER");
    // The environment variable takes precedence; when it is unset or empty, the registered browser
    // is used.
    if (!program || program->empty()) program = registered_edge();
    if (!program) return std::unexpected("Microsoft Edge is not installed");
    // Handles created with these attributes can be inherited, which the browser's two pipe ends
    // need.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE browser_reads = nullptr, we_write = nullptr, we_read = nullptr, browser_writes = nullptr;
    if (!::CreatePipe(&browser_reads, &we_write, &inheritable, 0)) return std::unexpected(windows_error_message(::GetLastError()));
    // Each end gets an owner at once, so a failure further down closes whatever was opened.
    UniqueHandle child_in(browser_reads), to_browser(we_write);
    if (!::CreatePipe(&we_read, &browser_writes, &inheritable, 0)) return std::unexpected(windows_error_message(::GetLastError()));
    // Our own two ends are then taken out of inheritance. If the browser held copies of them, the
    // pipes would stay open after one side had closed.
    UniqueHandle from_browser(we_read), child_out(browser_writes);
    ::SetHandleInformation(to_browser.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(from_browser.get(), HANDLE_FLAG_INHERIT, 0);
    PreparedCommand command{std::filesystem::path(*program)};
    // An inherited handle has the same value in the child, so the numbers can be passed as text:
    // the end the browser reads from first, the one it writes to second.
    command.arg(L"--remote-debugging-pipe")
        .arg(L"--remote-debugging-io-pipes=" + std::to_wstring(reinterpret_cast<uintptr_t>(child_in.get())) + L"," +
             std::to_wstring(reinterpret_cast<uintptr_t>(child_out.get())))
        .arg(L"--user-data-dir=" + profile.wstring())
        .arg(L"--no-first-run")
        .arg(L"--no-default-browser-check")
        .arg(L"--app=about:blank");
    command.std_in = Stdio::null();
    command.std_out = Stdio::null();
    command.std_err = Stdio::null();
    command.creation_flags = 0;
    // The pipe ends are not standard streams, so they are named here for the child to receive
    // them.
    command.extra_inherited_handles = {child_in.get(), child_out.get()};
    auto started = start_process(command);
    if (!started) return std::unexpected("the browser could not start: " + started.error().to_string());
    BrowserConnection connection;
    // The transport takes over our ends. The browser's ends close when this function returns, so
    // once the browser exits, reading from it reports the end.
    connection.transport = std::make_unique<PipeTransport>(std::move(to_browser), std::move(from_browser));
    connection.process = std::move(started->process);
    // find_hwnd() needs this id to pick out the browser's windows.
    connection.process_id = started->pid;
    connection.download_folder = downloads;
    return connection;
  };
}

std::unique_ptr<Backend> make_browser_backend(BrowserLauncher launcher) {
  return std::make_unique<BrowserBackend>(std::move(launcher));
}

}  // namespace brinkmoor::shell::fw
