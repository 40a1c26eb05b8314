// Windows: show, hide, state, child views and geometry through the HWND or the browser's
// window bounds.

#include "desktop-shell/src/fw/browser_backend_impl.h"

#include <cmath>

#include "platform/error.h"

namespace brinkmoor::shell::fw {

// A child view is a window of its own without the bridge, owned by its parent window and
// kept over the parent's client area.
Result<void> BrowserBackend::create_child_view(const std::string& window, const ChildViewConfig& config) {
  // A config for another profile is passed to that profile's backend. The window and the label are
  // checked here first, so a bad request ends before nested_for is asked for that backend.
  if (config.profile != profile_) {
    if (!find(window)) return std::unexpected("window not found");
    if (find(config.label)) return std::unexpected("a webview with the label `" + config.label + "` already exists");
    return nested_for(config.profile).create_child_view(window, config);
  }
  auto parent = parent_view(window);
  if (!parent) return std::unexpected("window not found");
  if (auto started = ensure_browser(); !started) return started;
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
  // The window opens hidden when its parent is hidden, so it never shows over nothing; the wish to
  // be seen is kept apart, in view->visible.
  view->config.visible = !parent_owner().parent_hidden(*parent);
  // The opening size is at least 1 by 1: bounds of 0 by 300 open as 1 by 300. child_bounds keeps
  // the figures as given.
  view->config.inner_size = {std::max(1.0, config.bounds.width), std::max(1.0, config.bounds.height)};
  view->resolved_start = config.url.resolve();
  // An error here ends the call before the view is tied to its parent's window or placed.
  if (auto opened = reading_replies("could not create the webview: the browser sent an unexpected reply", [&] { return open_target(view); });
      !opened)
    return opened;
  {
    // For a child view, visible records what was asked for, not what is on screen, so it may be
    // true while the window is hidden. show_child combines it with the parent's state.
    std::lock_guard lock(mutex_);
    view->visible = true;  // as asked; shown once its parent is
  }
  if (view->hwnd) hwnd_make_child_view(view->hwnd, parent->hwnd);
  place_child(*view);
  return {};
}

Result<void> BrowserBackend::window_op(const std::string& label, WindowOp op) {
  // A label owned by another profile's backend is handled there entirely, so the code below deals
  // with this backend's own views.
  if (BrowserBackend* other = nested_owner(label)) return other->window_op(label, op);
  auto view = find(label);
  if (!view) return std::unexpected("window not found");
  switch (op) {
    case WindowOp::Show:
    case WindowOp::Hide: {
      const bool show = op == WindowOp::Show;
      show_native(*view, show);
      std::optional<Json> placement;
      {
        // The lock covers the fields alone; the native and browser calls stay outside it. The
        // exchange empties view->placement, so stored bounds are sent by the first Show and not
        // again by the next one.
        std::lock_guard lock(mutex_);
        view->visible = show;
        if (show) {
          view->minimized = false;
          placement = std::exchange(view->placement, std::nullopt);
        }
      }
      // Posted without waiting for a reply. The children are then handled through their owner,
      // since a child with another profile lives in another backend. Their own visible flag is
      // left alone, so a child hidden by set_view_visible stays hidden when the window returns.
      if (placement) post_window_bounds(view->target_id, std::move(*placement));
      // The child views go and come with the window they are kept over.
      for_each_child(label, [show](BrowserBackend& owner, View& child) { owner.show_child(child, show); });
      return {};
    }
    case WindowOp::Focus:
      if (view->hwnd) ::SetForegroundWindow(view->hwnd);
      // The empty callback means that no reply is awaited: Focus reports success once the request
      // is handed over.
      session_->call("Target.activateTarget", {{"targetId", view->target_id}}, {}, {});
      return {};
    // Both restore the window, but only Unmaximize clears the maximized flag. These flags are what
    // window_query falls back on when there is no HWND and the browser does not answer.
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
      // Dragging needs an HWND: releasing the mouse capture and posting a press on the caption
      // makes Windows run its own move loop, as if the title bar had been grabbed.
      if (!view->hwnd) return std::unexpected("dragging is not available for this window");
      ::ReleaseCapture();
      ::PostMessageW(view->hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
      return {};
  }
  return {};
}

Result<bool> BrowserBackend::window_query(const std::string& label, WindowQuery query) {
  if (BrowserBackend* other = nested_owner(label)) return other->window_query(label, query);
  auto view = find(label);
  if (!view) return std::unexpected("window not found");
  // Asked of the browser even when there is an HWND, because set_fullscreen also goes through the
  // browser. A failed request gives an empty state and so answers false.
  if (query == WindowQuery::Fullscreen) return window_state_of(*view) == "fullscreen";
  // Without a native handle the browser knows what the user did to its window.
  if (!view->hwnd && (query == WindowQuery::Minimized || query == WindowQuery::Maximized)) {
    const bool minimized = query == WindowQuery::Minimized;
    // Fetched before the lock is taken, so that mutex_ is not held while waiting for the browser.
    const std::string state = window_state_of(*view);
    std::lock_guard lock(mutex_);
    bool& known = minimized ? view->minimized : view->maximized;
    // known refers to the stored flag, so the answer also refreshes it: a state of "maximized"
    // sets minimized to false when Minimized is asked. An empty state means the request failed,
    // and the last known value stands.
    if (!state.empty()) known = state == (minimized ? "minimized" : "maximized");
    return known;
  }
  std::lock_guard lock(mutex_);
  switch (query) {
    // Without an HWND this is the stored wish, which for a child view can be true while its parent
    // is hidden.
    case WindowQuery::Visible: return view->hwnd ? ::IsWindowVisible(view->hwnd) != FALSE : view->visible;
    case WindowQuery::Minimized: return view->hwnd ? ::IsIconic(view->hwnd) != FALSE : view->minimized;
    case WindowQuery::Maximized: return view->hwnd ? ::IsZoomed(view->hwnd) != FALSE : view->maximized;
    case WindowQuery::Fullscreen: return false;
  }
  return false;
}

Result<void> BrowserBackend::set_view_bounds(const std::string& label, const LogicalRect& bounds) {
  if (BrowserBackend* other = nested_owner(label)) return other->set_view_bounds(label, bounds);
  auto view = find(label);
  if (!view) return std::unexpected("webview not found");
  if (view->parent.empty()) return std::unexpected("webview `" + label + "` is not a child webview");
  {
    std::lock_guard lock(mutex_);
    // Stored first because place_child is given the view and no bounds. show_child places the view
    // again when it is shown.
    view->child_bounds = bounds;
  }
  place_child(*view);
  return {};
}

Result<void> BrowserBackend::set_view_visible(const std::string& label, bool visible) {
  if (BrowserBackend* other = nested_owner(label)) return other->set_view_visible(label, visible);
  auto view = find(label);
  if (!view) return std::unexpected("webview not found");
  // A view without a parent is a window, so it takes the Show or Hide path, which also carries its
  // child views along.
  if (view->parent.empty()) return window_op(label, visible ? WindowOp::Show : WindowOp::Hide);
  {
    std::lock_guard lock(mutex_);
    view->visible = visible;
  }
  auto parent = parent_view(view->parent);
  // A parent that can no longer be found counts as shown, which leaves the child's own flag to
  // decide.
  show_child(*view, !parent || !parent_owner().parent_hidden(*parent));
  return {};
}

Result<ContentMetrics> BrowserBackend::content_metrics(const std::string& label) {
  if (BrowserBackend* other = nested_owner(label)) return other->content_metrics(label);
  auto view = find(label);
  if (!view) return std::unexpected("window not found");
  if (view->hwnd) {
    RECT client{};
    if (!::GetClientRect(view->hwnd, &client)) return std::unexpected(windows_error_message(::GetLastError()));
    const UINT dpi = ::GetDpiForWindow(view->hwnd);
    ContentMetrics metrics{static_cast<double>(client.right - client.left), static_cast<double>(client.bottom - client.top), {}};
    // 96 DPI is a scale of 1, so 144 DPI gives 1.5. If the DPI is reported as 0, the scale keeps
    // its default.
    if (dpi) metrics.scale = dpi / 96.0;
    return metrics;
  }
  auto page = page_metrics(*view, std::chrono::seconds(5));
  if (!page) return std::unexpected(page.error());
  const double ratio = (*page)[4].get<double>();
  // The page reports its inner size in CSS pixels, hence the multiplication: 800 by 600 at a ratio
  // of 1.5 gives 1200 by 900. The result is not rounded, unlike in window_inner_size.
  return ContentMetrics{(*page)[0].get<double>() * ratio, (*page)[1].get<double>() * ratio, ratio};
}

Result<PhysicalPosition> BrowserBackend::window_position(const std::string& label) {
  auto view = find(label);
  if (!view) return std::unexpected("window not found");
  if (view->hwnd) return hwnd_outer_position(view->hwnd);
  auto bounds = window_bounds(*view);
  if (!bounds) return std::unexpected(bounds.error());
  return PhysicalPosition{bounds->value("left", 0), bounds->value("top", 0)};
}

Result<PhysicalSize> BrowserBackend::window_inner_size(const std::string& label) {
  auto view = find(label);
  if (!view) return std::unexpected("window not found");
  if (view->hwnd) return hwnd_client_size(view->hwnd);
  auto page = page_metrics(*view);
  if (!page) return std::unexpected(page.error());
  const double ratio = (*page)[4].get<double>();
  // Rounded to the nearest whole pixel: 333 CSS pixels at a ratio of 1.5 make 499.5, reported as
  // 500.
  return PhysicalSize{static_cast<uint32_t>(std::lround((*page)[0].get<double>() * ratio)),
                      static_cast<uint32_t>(std::lround((*page)[1].get<double>() * ratio))};
}

Result<void> BrowserBackend::set_window_position(const std::string& label, PhysicalPosition position) {
  auto view = find(label);
  if (!view) return std::unexpected("window not found");
  if (view->hwnd) return hwnd_set_outer_position(view->hwnd, position);
  // Only left and top are sent; the browser leaves bounds it is not given unchanged, so the size
  // stays.
  return set_window_bounds(*view, {{"left", position.x}, {"top", position.y}});
}

Result<void> BrowserBackend::set_window_inner_size(const std::string& label, PhysicalSize size) {
  auto view = find(label);
  if (!view) return std::unexpected("window not found");
  if (view->hwnd) return hwnd_set_client_size(view->hwnd, size);
  // The frame around the page keeps its size.
  auto page = page_metrics(*view);
  if (!page) return std::unexpected(page.error());
  // A ratio of zero or less is replaced by 1, since it is a divisor below.
  const double ratio = (*page)[4].get<double>() > 0 ? (*page)[4].get<double>() : 1.0;
  const double frame_width = (*page)[2].get<double>() - (*page)[0].get<double>();
  const double frame_height = (*page)[3].get<double>() - (*page)[1].get<double>();
  // The browser sets the outer size, so the request is turned into CSS pixels and the frame is
  // added. With an inner width of 800, an outer width of 816 and a ratio of 1.5, a request for
  // 1200 gives 1200 / 1.5 + 16 = 816.
  return set_window_bounds(*view, {{"width", std::lround(size.width / ratio + frame_width)},
                                   {"height", std::lround(size.height / ratio + frame_height)}});
}

Result<void> BrowserBackend::set_fullscreen(const std::string& label, bool fullscreen) {
  auto view = find(label);
  if (!view) return std::unexpected("window not found");
  return set_window_bounds(*view, {{"windowState", fullscreen ? "fullscreen" : "normal"}});
}

Result<void> BrowserBackend::set_window_theme(const std::string& label, std::optional<Theme> theme) {
  auto view = find(label);
  if (!view) return std::unexpected("window not found");
  if (view->hwnd) hwnd_set_theme(view->hwnd, theme);
  // The native theme affects the window, while this changes what the page's prefers-color-scheme
  // queries match. It comes second, so an error here leaves the native theme already applied.
  auto done = session_->call_sync(
      "Emulation.setEmulatedMedia",
      {{"features", Json::array({{{"name", "prefers-color-scheme"}, {"value", color_scheme_of(theme)}}})}}, view->session_id);
  if (!done) return std::unexpected(done.error());
  return {};
}

// A child view shows while it is wanted and its parent shows.
void BrowserBackend::show_child(View& child, bool parent_shown) {
  bool shown = parent_shown;
  {
    std::lock_guard lock(mutex_);
    // child.visible is read and never written here, so hiding the parent does not lose the child's
    // wish.
    shown = shown && child.visible;
  }
  // Placed before it is shown, so it does not appear first at an outdated position.
  if (shown) place_child(child);
  show_native(child, shown);
}

Result<Json> BrowserBackend::window_bounds(View& view) {
  auto window = session_->call_sync("Browser.getWindowForTarget", {{"targetId", view.target_id}});
  if (!window) return std::unexpected(window.error());
  return member(*window, "bounds");
}

std::string BrowserBackend::window_state_of(View& view) {
  auto bounds = window_bounds(view);
  // An empty string stands for both a failed request and a missing state; window_query relies on
  // that to keep its stored flag.
  return bounds ? bounds->value("windowState", std::string()) : std::string();
}

Result<void> BrowserBackend::set_window_bounds(View& view, Json bounds) {
  // Browser.setWindowBounds takes a window id, not a target id, so the id is looked up on each
  // call.
  auto window = session_->call_sync("Browser.getWindowForTarget", {{"targetId", view.target_id}});
  if (!window) return std::unexpected(window.error());
  auto done = session_->call_sync("Browser.setWindowBounds", {{"windowId", window->value("windowId", 0LL)}, {"bounds", bounds}});
  if (!done) return std::unexpected(done.error());
  return {};
}

// [innerWidth, innerHeight, outerWidth, outerHeight, devicePixelRatio] of the view's page.
Result<Json> BrowserBackend::page_metrics(View& view, std::chrono::steady_clock::duration deadline) {
  auto r = session_->call_sync("Runtime.evaluate", {{"expression", "[innerWidth, innerHeight, outerWidth, outerHeight, devicePixelRatio]"},
                                                    {"returnByValue", true}}, view.session_id, deadline);
  if (!r) return std::unexpected(r.error());
  // A missing value becomes null and fails the array check below. Callers index the five entries
  // and read them as doubles without checking again, so this method must refuse any other shape.
  const Json value = member(*r, "result").value("value", Json());
  if (!value.is_array() || value.size() != 5) return std::unexpected(std::string("the page did not report its size"));
  for (const Json& n : value)
    if (!n.is_number()) return std::unexpected(std::string("the page did not report its size"));
  return value;
}

// Sets the bounds of a target's window without waiting for the browser.
void BrowserBackend::post_window_bounds(const std::string& target_id, Json bounds) {
  // The second request is sent from the first one's callback, after this method has returned, so
  // the callback owns its bounds. If the lookup fails, nothing is set and no one is told.
  session_->call("Browser.getWindowForTarget", {{"targetId", target_id}}, {}, [this, bounds = std::move(bounds)](Result<Json> w) {
    if (!w) return;
    session_->call("Browser.setWindowBounds", {{"windowId", w->value("windowId", 0LL)}, {"bounds", bounds}}, {}, {});
  });
}

}  // namespace brinkmoor::shell::fw
