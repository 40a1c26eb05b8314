// Targets and their sessions: a window's page created, held, prepared and let run; the
// protocol's events routed to their view; navigation, scripts and zoom.

#include "desktop-shell/src/fw/browser_backend_impl.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "platform/output.h"
#include "platform/text.h"
#include "platform/url.h"

namespace brinkmoor::shell::fw {

namespace {

// Wraps a script so that it runs in the top frame only.
std::string top_frame_only(const std::string& script) {
  return "if (window === window.top) {\n" + script + "\n}\n";
}

// A top-frame script that takes the binding `name`; the other frames lose the binding.
std::string binding_script(const char* name, const std::string& script) {
  return "if (window !== window.top) { try { delete globalThis." + std::string(name) + "; } catch (_) {} }\n" + top_frame_only(script);
}

// The page's CSS zoom stands in for the browser zoom, which the protocol does not reach.
std::string zoom_script(double factor) {
  return "document.documentElement && (document.documentElement.style.zoom = '" + std::to_string(factor) + "')";
}

// Keeps the document's title, which the browser shows as the window's title, at `title`.
std::string title_pin_script(const std::string& title) {
  return "(() => { const title = " + Json(title).dump() +
         "; const pin = () => { if (document.title !== title) document.title = title; };"
         " new MutationObserver(pin).observe(document, { subtree: true, childList: true, characterData: true });"
         " pin(); document.addEventListener('DOMContentLoaded', pin); })();";
}

// A new window's outer bounds: its inner size with the browser's `frame` around it, at its
// position or centred on the work `area`, and inside that area when the config asks (an empty
// area limits nothing).
Json opening_bounds(const WindowConfig& c, LogicalSize frame, LogicalRect area) {
  const bool known = area.width > 0 && area.height > 0;
  const bool limited = c.within_work_area && known;
  double width = c.inner_size.width + frame.width, height = c.inner_size.height + frame.height;
  if (limited) {
    width = std::min(width, area.width);
    height = std::min(height, area.height);
  }
  Json bounds = {{"width", std::lround(width)}, {"height", std::lround(height)}};
  std::optional<std::pair<double, double>> at = c.position;
  if (!at && c.centered && known) at = std::pair{area.x + (area.width - width) / 2, area.y + (area.height - height) / 2};
  if (!at) return bounds;
  if (limited) {
    at->first = std::clamp(at->first, area.x, area.x + area.width - width);
    at->second = std::clamp(at->second, area.y, area.y + area.height - height);
  }
  bounds["left"] = std::lround(at->first);
  bounds["top"] = std::lround(at->second);
  return bounds;
}

// A close of the window reaches the page as beforeunload; the handler makes it cancelable. A
// navigation of the page's own (a link, a history step by script, key or mouse button)
// announces itself first and goes on.
constexpr const char* kCloseGuardScript =
    "(() => { let navigating = false; let timer = 0;"
    " const mark = () => { navigating = true; clearTimeout(timer); timer = setTimeout(() => { navigating = false; }, 1000); };"
    " window.navigation?.addEventListener('navigate', mark);"
    " for (const name of ['back', 'forward', 'go']) { const own = History.prototype[name];"
    " History.prototype[name] = function (...args) { mark(); return own.apply(this, args); }; }"
    " addEventListener('keydown', (e) => { if ((e.altKey && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) ||"
    " e.key === 'BrowserBack' || e.key === 'BrowserForward') mark(); }, true);"
    " addEventListener('mouseup', (e) => { if (e.button === 3 || e.button === 4) mark(); }, true);"
    " window.addEventListener('beforeunload', (e) => {"
    " if (navigating) { navigating = false; return; } e.preventDefault(); e.returnValue = ''; }); })();";

}  // namespace

void BrowserBackend::start(BackendEvents events, AssetLookup lookup) {
  events_ = std::move(events);
  assets_ = std::move(lookup);
}

Result<void> BrowserBackend::create_window(const WindowConfig& config) {
  if (auto started = ensure_browser(); !started) return started;
  auto view = std::make_shared<View>();
  view->label = config.label;
  view->config = config;
  view->bridge = config.label == "main" || config.label == "extension";
  view->resolved_start = config.url.resolve();
  return reading_replies("could not create the window: the browser sent an unexpected reply", [&] { return open_target(view); });
}

bool BrowserBackend::has_view(const std::string& label) const {
  {
    std::lock_guard lock(mutex_);
    if (views_.contains(label)) return true;
  }
  return nested_owner(label) != nullptr;
}

BrowserBackend& BrowserBackend::nested_for(const std::string& profile) {
  std::lock_guard lock(nested_mutex_);
  auto& nested = nested_[profile];
  if (!nested) {
    nested = std::make_unique<BrowserBackend>(launcher_, profile, *this);
    nested->start(events_, assets_);
  }
  return *nested;
}

BrowserBackend* BrowserBackend::nested_owner(const std::string& label) const {
  std::lock_guard lock(nested_mutex_);
  for (const auto& [profile, nested] : nested_)
    if (nested->find(label)) return nested.get();
  return nullptr;
}

std::shared_ptr<View> BrowserBackend::parent_view(const std::string& label) const { return host_ ? host_->find(label) : find(label); }

void BrowserBackend::for_each_child(const std::string& parent, const std::function<void(BrowserBackend&, View&)>& step) {
  for (const auto& child : children_of(parent)) step(*this, *child);
  std::vector<BrowserBackend*> nested;
  {
    std::lock_guard lock(nested_mutex_);
    for (const auto& [profile, backend] : nested_) nested.push_back(backend.get());
  }
  for (BrowserBackend* backend : nested)
    for (const auto& child : backend->children_of(parent)) step(*backend, *child);
}

Result<void> BrowserBackend::request_close(const std::string& label) {
  if (!find(label)) return std::unexpected("window not found");
  events_.window_event(label, WindowEvent{WindowEventKind::CloseRequested});
  return {};
}

Result<std::string> BrowserBackend::view_url(const std::string& label) {
  if (BrowserBackend* other = nested_owner(label)) return other->view_url(label);
  auto view = find(label);
  if (!view) return std::unexpected("webview not found");
  std::lock_guard lock(mutex_);
  return view->url;
}

Result<void> BrowserBackend::navigate(const std::string& label, const std::string& url) {
  if (BrowserBackend* other = nested_owner(label)) return other->navigate(label, url);
  auto view = find(label);
  if (!view) return std::unexpected("webview not found");
  return start_navigation(*view, "Page.navigate", {{"url", url}});
}

// Starts a navigation and waits for the browser's answer: its refusal, or the navigation under
// way (its document request reached interception, where the app's navigation rule decides it).
Result<void> BrowserBackend::start_navigation(View& view, const char* method, Json params) {
  auto waiter = std::make_shared<NavigationWaiter>();
  {
    std::lock_guard lock(mutex_);
    view.navigation_requested = true;
    view.navigation_waiter = waiter;
  }
  session_->call(method, params, view.session_id, [waiter](Result<Json> r) {
    if (!r) return waiter->settle(std::unexpected(r.error()));
    const std::string error = r->value("errorText", std::string());
    // Aborted: the navigation rule refused it, or a later navigation replaced it.
    if (!error.empty() && error != "net::ERR_ABORTED") return waiter->settle(std::unexpected(error));
    waiter->settle({});
  });
  std::unique_lock lock(waiter->mutex);
  waiter->settled_cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiter->outcome.has_value(); });
  return waiter->outcome.value_or(Result<void>());
}

Result<void> BrowserBackend::view_op(const std::string& label, ViewOp op) {
  if (BrowserBackend* other = nested_owner(label)) return other->view_op(label, op);
  auto view = find(label);
  if (!view) return std::unexpected("webview not found");
  switch (op) {
    case ViewOp::Reload:
      return start_navigation(*view, "Page.reload", Json::object());
    case ViewOp::GoBack:
    case ViewOp::GoForward:
      return eval(label, op == ViewOp::GoBack ? "history.back()" : "history.forward()");
    case ViewOp::Close: {
      std::lock_guard lock(mutex_);
      view->closing = true;
    }
      auto closed = session_->call_sync("Target.closeTarget", {{"targetId", view->target_id}});
      if (!closed) return std::unexpected(closed.error());
      if (!closed->value("success", true)) return std::unexpected(std::string("the browser did not close the webview"));
      return {};
  }
  return {};
}

Result<void> BrowserBackend::eval(const std::string& label, const std::string& script) {
  if (BrowserBackend* other = nested_owner(label)) return other->eval(label, script);
  auto view = find(label);
  if (!view) return std::unexpected("webview not found");
  // Not waited for: a page held by a window it opens would hold the caller too.
  session_->call("Runtime.evaluate", {{"expression", script}}, view->session_id, {});
  return {};
}

void BrowserBackend::eval_for_result(const std::string& label, const std::string& script, std::function<void(Result<Json>)> done) {
  if (BrowserBackend* other = nested_owner(label)) return other->eval_for_result(label, script, std::move(done));
  auto view = find(label);
  if (!view) return done(std::unexpected("webview not found"));
  session_->call("Runtime.evaluate", {{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}},
                 view->session_id, [done](Result<Json> r) {
                   if (!r) return done(std::unexpected(r.error()));
                   if (r->contains("exceptionDetails"))
                     return done(std::unexpected(member(*r, "exceptionDetails").value("text", std::string("script failed"))));
                   done(member(*r, "result").value("value", Json(nullptr)));
                 });
}

Result<void> BrowserBackend::set_zoom(const std::string& label, double factor) {
  if (BrowserBackend* other = nested_owner(label)) return other->set_zoom(label, factor);
  auto view = find(label);
  if (!view) return std::unexpected("webview not found");
  {
    std::lock_guard lock(mutex_);
    view->zoom = factor;
  }
  apply_zoom(*view);
  return {};
}

Result<void> BrowserBackend::answer_new_window(const std::string& pending_id, const WindowConfig* config) {
  PendingWindow pending;
  {
    std::lock_guard lock(mutex_);
    auto it = held_windows_.find(pending_id);
    if (it == held_windows_.end()) return std::unexpected("the new-window request is gone");
    pending = it->second;
    held_windows_.erase(it);
  }
  // The page's own window (a tab of an existing window, perhaps) goes; the content opens in a
  // new window of the app's, prepared like every other.
  discard_held_target(pending.target_id, pending.session_id);
  if (!config) return {};
  auto view = std::make_shared<View>();
  view->label = config->label;
  view->config = *config;
  view->bridge = false;
  view->resolved_start = pending.url;
  return reading_replies("could not open the window: the browser sent an unexpected reply", [&] { return open_target(view); });
}

Result<HistoryState> BrowserBackend::history_state(const std::string& label) {
  if (BrowserBackend* other = nested_owner(label)) return other->history_state(label);
  auto view = find(label);
  if (!view) return std::unexpected("webview not found");
  auto r = session_->call_sync("Page.getNavigationHistory", Json::object(), view->session_id, std::chrono::seconds(5));
  if (!r) return std::unexpected(r.error());
  const long long current = r->value("currentIndex", 0LL);
  const auto entries = r->contains("entries") && (*r)["entries"].is_array() ? static_cast<long long>((*r)["entries"].size()) : 0LL;
  return HistoryState{current > 0, current + 1 < entries};
}

std::shared_ptr<View> BrowserBackend::find(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second;
}

std::shared_ptr<View> BrowserBackend::find_by_session(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  for (auto& [label, v] : views_)
    if (v->session_id == session_id) return v;
  return nullptr;
}

std::shared_ptr<View> BrowserBackend::find_by_target(const std::string& target_id) const {
  std::lock_guard lock(mutex_);
  for (auto& [label, v] : views_)
    if (v->target_id == target_id) return v;
  return nullptr;
}

std::vector<std::shared_ptr<View>> BrowserBackend::children_of(const std::string& parent) const {
  std::vector<std::shared_ptr<View>> children;
  std::lock_guard lock(mutex_);
  for (auto& [label, v] : views_)
    if (v->parent == parent) children.push_back(v);
  return children;
}

// The features of window.open() as the app reads them.
NewWindowRequest BrowserBackend::window_request(const Json& params) {
  NewWindowRequest request;
  std::map<std::string, double> values;
  if (params.contains("windowFeatures") && params["windowFeatures"].is_array())
    for (const auto& feature : params["windowFeatures"]) {
      if (!feature.is_string()) continue;
      const std::string text = feature.get<std::string>();
      const size_t eq = text.find('=');
      if (eq == std::string::npos) continue;
      char* end = nullptr;
      const std::string value = text.substr(eq + 1);
      const double number = std::strtod(value.c_str(), &end);
      if (end != value.c_str() && std::isfinite(number)) values[ascii_lower(text.substr(0, eq))] = number;
    }
  if (values.contains("width") && values.contains("height")) request.size = LogicalSize{values["width"], values["height"]};
  const double* left = values.contains("left") ? &values["left"] : values.contains("screenx") ? &values["screenx"] : nullptr;
  const double* top = values.contains("top") ? &values["top"] : values.contains("screeny") ? &values["screeny"] : nullptr;
  if (left && top) request.position = std::pair{*left, *top};
  return request;
}

// Pairs the windows an opener's pages opened with the requests that opened them, in order,
// and hands each pair to the app. Called under the lock.
void BrowserBackend::pair_window_requests(const std::string& opener) {
  auto& targets = opened_targets_[opener];
  auto& opens = window_opens_[opener];
  while (!targets.empty() && !opens.empty()) {
    PendingWindow pending{targets.front().first, targets.front().second, opens.front().first};
    const NewWindowRequest request = opens.front().second;
    targets.pop_front();
    opens.pop_front();
    held_windows_[pending.target_id] = pending;
    events_.new_window_request(opener, pending.target_id, pending.url, request);
  }
}

Result<void> BrowserBackend::open_target(const std::shared_ptr<View>& view) {
  {
    std::lock_guard lock(mutex_);
    view->navigation_requested = true;
    ++creating_;
  }
  auto claimed = claim_window(*view);
  {
    std::lock_guard lock(mutex_);
    --creating_;
  }
  release_unclaimed();
  if (!claimed) return claimed;
  return prepare_target(view);
}

// A window for a new view, held on a blank page: the browser's first (app) window while no view
// has it, else an app popup of one of our windows (the browser makes it an app window like its
// opener, without a tab strip or address bar), else a new window of the browser.
Result<void> BrowserBackend::claim_window(View& view) {
  std::optional<std::pair<std::string, std::string>> first;
  std::shared_ptr<View> opener;
  {
    std::lock_guard lock(mutex_);
    if (first_window_) {
      first = std::move(first_window_);
      first_window_.reset();
    } else {
      for (auto& [label, v] : views_)
        if ((host_ || v->parent.empty()) && !v->session_id.empty() && (!opener || label == "main")) opener = v;
    }
  }
  if (first) {
    view.target_id = first->first;
    view.session_id = first->second;
    return {};
  }
  if (opener) return open_popup(view, *opener);
  auto created = session_->call_sync("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true},
                                                              {"width", static_cast<int>(view.config.inner_size.width)},
                                                              {"height", static_cast<int>(view.config.inner_size.height)}});
  if (!created) return std::unexpected("could not create the window: " + created.error());
  view.target_id = created->value("targetId", std::string());
  std::unique_lock lock(mutex_);
  if (!attach_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stopped_ || attached_.contains(view.target_id); }) ||
      stopped_)
    return std::unexpected(std::string("could not create the window: the browser did not attach it"));
  view.session_id = attached_[view.target_id];
  attached_.erase(view.target_id);
  return {};
}

// Opens a blank app popup from `opener`'s top frame, in a world of its own and without an
// opener for the new page, and takes the new target while it waits before running.
Result<void> BrowserBackend::open_popup(View& view, const View& opener) {
  std::lock_guard one_at_a_time(popup_mutex_);
  auto world = session_->call_sync("Page.createIsolatedWorld", {{"frameId", opener.target_id}, {"worldName", "brinkmoor-windows"}},
                                   opener.session_id);
  if (!world) return std::unexpected("could not create the window: " + world.error());
  {
    std::lock_guard lock(mutex_);
    popup_opener_ = opener.target_id;
    popup_target_.clear();
  }
  const std::string features = "popup,noopener,width=" + std::to_string(std::lround(view.config.inner_size.width)) +
                               ",height=" + std::to_string(std::lround(view.config.inner_size.height));
  // The reply comes once the new page runs: not waited for.
  session_->call("Runtime.evaluate",
                 {{"expression", "void window.open('about:blank', '_blank', '" + features + "')"},
                  {"contextId", world->value("executionContextId", 0LL)},
                  {"userGesture", true}},
                 opener.session_id, {});
  std::unique_lock lock(mutex_);
  const bool arrived =
      attach_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stopped_ || !popup_target_.empty(); }) && !stopped_;
  popup_opener_.clear();
  if (!arrived) return std::unexpected(std::string("could not create the window: the browser did not open it"));
  view.target_id = std::exchange(popup_target_, std::string());
  view.session_id = std::exchange(popup_session_, std::string());
  return {};
}

// Gives an attached, waiting target its scripts, binding and asset serving, and lets it run.
Result<void> BrowserBackend::prepare_target(const std::shared_ptr<View>& view) {
  const WindowConfig& c = view->config;
  {
    std::lock_guard lock(mutex_);
    views_[view->label] = view;
  }
  const std::string& sid = view->session_id;
  std::string scripts = kCloseGuardScript;
  if (!c.title.empty()) scripts += "\n" + title_pin_script(c.title);
  for (const auto& s : c.init_scripts) scripts += "\n" + s;
  // The binding reaches every frame; only the top frame keeps it, inside the bridge.
  std::string all_frames = top_frame_only(scripts);
  if (view->bridge) all_frames = binding_script(kBindingName, bridge_page_script()) + all_frames;
  all_frames = binding_script(kPostBindingName, page_post_script()) + all_frames;
  const Json steps[] = {
      {{"m", "Page.enable"}, {"p", Json::object()}},
      {{"m", "Runtime.enable"}, {"p", Json::object()}},
      {{"m", "Fetch.enable"},
       {"p", {{"patterns", Json::array({{{"urlPattern", std::string(kAssetOrigin) + "/*"}, {"requestStage", "Request"}},
                                         {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}})}}}},
      {{"m", "Page.addScriptToEvaluateOnNewDocument"}, {"p", {{"source", all_frames}}}},
  };
  if (view->bridge) {
    if (auto bound = session_->call_sync("Runtime.addBinding", {{"name", kBindingName}}, sid); !bound)
      return std::unexpected("could not create the window: " + bound.error());
  }
  if (auto bound = session_->call_sync("Runtime.addBinding", {{"name", kPostBindingName}}, sid); !bound)
    return std::unexpected("could not create the window: " + bound.error());
  for (const auto& step : steps) {
    if (auto done = session_->call_sync(step["m"], step["p"], sid); !done)
      return std::unexpected("could not create the window: " + done.error());
  }
  if (!c.user_agent.empty()) {
    if (auto set = session_->call_sync("Emulation.setUserAgentOverride", {{"userAgent", c.user_agent}}, sid); !set)
      return std::unexpected("could not create the window: " + set.error());
  }
  if (const auto rgb = c.page_background)
    session_->call("Emulation.setDefaultBackgroundColorOverride",
                   {{"color", {{"r", (*rgb >> 16) & 0xFF}, {"g", (*rgb >> 8) & 0xFF}, {"b", *rgb & 0xFF}, {"a", 1}}}}, sid, {});
  apply_permissions(*view, view->resolved_start);
  session_->call("Runtime.runIfWaitingForDebugger", Json::object(), sid, {});
  find_hwnd(*view);
  if (view->parent.empty()) {
    place_window(view);
    if (c.theme) (void)set_window_theme(view->label, c.theme);
  }
  if (c.visible) (void)window_op(view->label, WindowOp::Show);
  else (void)window_op(view->label, WindowOp::Hide);
  // Only now the first document: prepared, it is the window's only history entry.
  {
    std::lock_guard lock(mutex_);
    view->reset_history = true;
  }
  const std::string label = view->label;
  session_->call("Page.navigate", {{"url", view->resolved_start}}, sid, [label](Result<Json> r) {
    const std::string error = r ? r->value("errorText", std::string()) : r.error();
    if (!error.empty() && error != "net::ERR_ABORTED")
      write_stderr("Brinkmoor: could not open the page of window " + label + ": " + error + "\n");
  });
  return {};
}

void BrowserBackend::apply_zoom(View& view) {
  session_->call("Runtime.evaluate", {{"expression", zoom_script(view.zoom)}}, view.session_id, {});
}

void BrowserBackend::on_event(const std::string& method, const Json& params, const std::string& session_id) {
  if (stopped_) return;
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
    const std::string url = member(params, "targetInfo").value("url", std::string());
    std::shared_ptr<View> opener_view;
    {
      std::lock_guard lock(mutex_);
      // The browser's first window, and a popup we are opening, wait for the window that takes them.
      if (!first_seen_ && opener.empty() && url == kFirstWindowPage) {
        first_seen_ = true;
        first_window_ = std::pair{target, attached_session};
        attach_cv_.notify_all();
        return;
      }
      if (!popup_opener_.empty() && opener == popup_opener_ && popup_target_.empty()) {
        popup_target_ = target;
        popup_session_ = attached_session;
        attach_cv_.notify_all();
        return;
      }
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
      opened_targets_[opener_view->label].push_back({target, attached_session});
      pair_window_requests(opener_view->label);
    } else {
      discard_held_target(target, attached_session);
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
    if (!frame.contains("parentId")) {
      {
        std::lock_guard lock(mutex_);
        view->url = frame.value("url", std::string()) + frame.value("urlFragment", std::string());
        view->loading_url.clear();
      }
      apply_permissions(*view, frame.value("url", std::string()));
    }
  } else if (method == "Page.navigatedWithinDocument") {
    if (params.value("frameId", std::string()) == top) {
      std::lock_guard lock(mutex_);
      view->url = params.value("url", std::string());
    }
  } else if (method == "Page.frameStartedLoading") {
    if (params.value("frameId", std::string()) == top) {
      std::string loading;
      {
        std::lock_guard lock(mutex_);
        loading = view->loading_url.empty() ? view->url : view->loading_url;
      }
      events_.page_load(view->label, loading, PageLoadEvent::Started);
    }
  } else if (method == "Page.loadEventFired") {
    bool reset = false;
    {
      std::lock_guard lock(mutex_);
      view->navigation_requested = false;
      // The blank page the window was held on leaves no history entry.
      reset = view->reset_history && view->url != "about:blank" && !view->url.starts_with("data:");
      if (reset) view->reset_history = false;
    }
    if (reset) session_->call("Page.resetNavigationHistory", Json::object(), view->session_id, {});
    // The page gets the user activation that lets its close guard run.
    session_->call("Runtime.evaluate", {{"expression", "0"}, {"userGesture", true}}, view->session_id, {});
    apply_zoom(*view);
    events_.page_load(view->label, view_url(view->label).value_or(""), PageLoadEvent::Finished);
  } else if (method == "Page.javascriptDialogOpening" && params.value("type", "") == "beforeunload") {
    bool navigation = false;
    {
      std::lock_guard lock(mutex_);
      navigation = view->navigation_requested || view->closing;
    }
    session_->call("Page.handleJavaScriptDialog", {{"accept", navigation}}, view->session_id, {});
    if (!navigation) events_.window_event(view->label, WindowEvent{WindowEventKind::CloseRequested});
  } else if (method == "Page.windowOpen" && is_own_popup(*view, params)) {
    return;
  } else if (method == "Page.windowOpen" && view->config.handlers.open_window) {
    std::lock_guard lock(mutex_);
    window_opens_[view->label].push_back({params.value("url", std::string()), window_request(params)});
    pair_window_requests(view->label);
  } else if (method == "Page.windowOpen") {
    auto handlers = view->config.handlers;
    const std::string url = params.value("url", std::string());
    const std::string features = params.contains("windowFeatures") ? params["windowFeatures"].dump() : "";
    if (handlers.new_window) events_.post([handlers, url, features] { (void)handlers.new_window(url, features); });
  } else if (method == "Runtime.bindingCalled" && params.value("name", "") == kBindingName) {
    on_binding(view, params);
  } else if (method == "Runtime.bindingCalled" && params.value("name", "") == kPostBindingName) {
    on_page_post(view, params);
  }
}

void BrowserBackend::on_target_destroyed(const std::string& target_id) {
  auto view = find_by_target(target_id);
  if (!view) return;
  bool closing = false;
  {
    std::lock_guard lock(mutex_);
    closing = view->closing;
    views_.erase(view->label);
    // A nested browser's last view took its last window: the browser goes with it.
    if (host_ && views_.empty()) session_->call("Browser.close", Json::object(), {}, {});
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
  again->config.visible = false;
  again->bridge = view->bridge;
  again->zoom = view->zoom;
  again->resolved_start = view->url.empty() ? view->resolved_start : view->url;
  const auto reopen = [this, again] {
    auto reopened = reading_replies("the browser sent an unexpected reply", [&] { return open_target(again); });
    // A backend that is ending tells the app nothing more.
    if (stopped_) return;
    if (!reopened) {
      write_stderr("Brinkmoor: could not keep the closed window: " + reopened.error() + "\n");
      events_.window_event(again->label, WindowEvent{WindowEventKind::Destroyed});
      return;
    }
    events_.window_event(again->label, WindowEvent{WindowEventKind::CloseRequested});
  };
  std::lock_guard lock(reopen_mutex_);
  if (stopped_) return;
  try {
    reopening_.emplace_back(reopen);
  } catch (const std::system_error& e) {
    write_stderr("Brinkmoor: could not keep the closed window: " + std::string(e.what()) + "\n");
    events_.window_event(again->label, WindowEvent{WindowEventKind::Destroyed});
  }
}

// The permissions the app decides, by the app's name and the browser's.
constexpr std::pair<const char*, const char*> kDecidedPermissions[] = {{"microphone", "microphone"}};

void BrowserBackend::apply_permissions(View& view, const std::string& url) {
  if (!view.config.handlers.permission || !events_.permission_request) return;
  const auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host) return;
  const std::string origin = parsed->scheme + "://" + parsed->host->serialize() +
                             (parsed->port ? ":" + std::to_string(*parsed->port) : std::string());
  for (const auto& [kind, name] : kDecidedPermissions) {
    events_.permission_request(view.label, kind, [this, origin, name](PermissionDecision decision) {
      const char* setting = decision == PermissionDecision::Allow ? "granted" : decision == PermissionDecision::Deny ? "denied" : "prompt";
      session_->call("Browser.setPermission", {{"permission", {{"name", name}}}, {"setting", setting}, {"origin", origin}}, {}, {});
    });
  }
}

// The page's size is the inner size asked for, whatever frame the browser's window has; the
// window opens at its position, or centred on its screen, and within the work area when asked.
// The frame is the browser's window size beyond the page: just after the window opened, the
// page's own outerWidth/outerHeight can still be the size it had before the window manager
// placed it (or zero), so the browser's bounds are taken where it gives them.
void BrowserBackend::place_window(const std::shared_ptr<View>& view) {
  session_->call(
      "Runtime.evaluate",
      {{"expression", "[innerWidth, innerHeight, screen.availLeft, screen.availTop, screen.availWidth, screen.availHeight,"
                      " outerWidth, outerHeight]"},
       {"returnByValue", true}},
      view->session_id, [this, view](Result<Json> r) {
        std::array<double, 8> page{};
        const Json value = r ? member(*r, "result").value("value", Json()) : Json();
        if (value.is_array() && value.size() == page.size())
          for (size_t i = 0; i < page.size(); ++i) page[i] = value[i].is_number() ? value[i].get<double>() : 0.0;
        session_->call("Browser.getWindowForTarget", {{"targetId", view->target_id}}, {}, [this, view, page](Result<Json> w) {
          const Json bounds = w ? member(*w, "bounds") : Json();
          const auto outer = [&](const char* name, double fallback) {
            return bounds.is_object() && bounds.contains(name) && bounds[name].is_number() ? bounds[name].get<double>() : fallback;
          };
          const LogicalSize frame{std::max(0.0, outer("width", page[6]) - page[0]), std::max(0.0, outer("height", page[7]) - page[1])};
          Json placed = opening_bounds(view->config, frame, LogicalRect{page[2], page[3], page[4], page[5]});
          {
            std::lock_guard lock(mutex_);
            view->frame = frame;
            // A minimized window takes no bounds: a window hidden that way gets them when shown.
            if (!view->hwnd && !view->visible) {
              view->placement = std::move(placed);
              return;
            }
          }
          post_window_bounds(view->target_id, std::move(placed));
        });
      });
}

// The blank popup open_popup asked for, reported on its opener's session.
bool BrowserBackend::is_own_popup(const View& opener, const Json& params) const {
  std::lock_guard lock(mutex_);
  return popup_opener_ == opener.target_id && params.value("url", std::string()) == "about:blank";
}

// A held page closed as it waits would never give its opener's window.open() back: it runs,
// with its requests held so that it shows nothing, and then goes.
void BrowserBackend::discard_held_target(const std::string& target_id, const std::string& session_id) {
  session_->call("Fetch.enable", {{"patterns", Json::array({{{"urlPattern", "*"}}})}}, session_id, {});
  session_->call("Runtime.runIfWaitingForDebugger", Json::object(), session_id, {});
  session_->call("Target.closeTarget", {{"targetId", target_id}}, {}, {});
}

// Lets the pages that no window claimed go on (the browser's own first tab), once no window
// is being created.
void BrowserBackend::release_unclaimed() {
  std::vector<std::string> sessions;
  {
    std::lock_guard lock(mutex_);
    if (creating_ > 0) return;
    for (auto& [target, session] : attached_) sessions.push_back(session);
    attached_.clear();
  }
  for (const auto& session : sessions) session_->call("Runtime.runIfWaitingForDebugger", Json::object(), session, {});
}

std::unique_ptr<Backend> make_browser_backend(BrowserLauncher launcher) {
  // The app's own browser; other profiles start browsers of their own when first used.
  return std::make_unique<BrowserBackend>(std::move(launcher));
}

}  // namespace brinkmoor::shell::fw
