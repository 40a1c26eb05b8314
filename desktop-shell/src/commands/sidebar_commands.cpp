/*
 * Creates, places, navigates and closes the child web views of the sidebar browser, one for each
 * tab id. A command is decoded in invoke_sidebar_command, its tab id and URL are checked, and the
 * view is then found by the label that shell.sidebar_browsers holds for the tab. Creating a view
 * hops to the main thread, while the other four commands touch the view directly. What happens
 * inside a view flows back through its handlers as script events for the main web view. An atomic
 * flag, shared by a tab's registry entry and its handlers, records that the tab has been sent to a
 * real URL.
 */
#include "desktop-shell/src/commands/sidebar_commands.h"

#include <future>

#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/commands/shell_commands.h"
#include "platform/url.h"

namespace brinkmoor::shell {
namespace {

// Returns a copy made under page_mutex, so callers can parse and compare it without holding the
// lock.
std::optional<std::string> active_web_url(Shell& shell) {
  std::lock_guard lock(shell.page_mutex);
  return shell.page_state.active_web_url;
}

// A missing Shell, no active URL and an unparseable one all give nullopt, and the classifier then
// has no Web URL to compare with.
std::optional<Url> parsed_web_url(fw::App& app) {
  Shell* shell = app.state<Shell>();
  if (!shell) return std::nullopt;
  auto text = active_web_url(*shell);
  if (!text) return std::nullopt;
  auto url = parse_url(*text);
  if (!url) return std::nullopt;
  return *url;
}

// Window scale, content size and zoom percent are read afresh on each call, so a rectangle kept
// from earlier goes stale when one of them changes. Without a window or its metrics there is no
// rectangle.
std::optional<fw::LogicalRect> sidebar_rect(fw::App& app, Shell& shell, const SidebarBrowserBounds& bounds) {
  auto window = app.get_window(kMainLabel);
  if (!window) return std::nullopt;
  auto metrics = window->content_metrics();
  if (!metrics) return std::nullopt;
  return compute_sidebar_bounds({metrics->scale, metrics->width, metrics->height, shell.zoom_percent()}, bounds);
}

// Success does not mean that the view is on screen: a missing main window leaves it untouched, and
// visible bounds without a usable rectangle fall through to hiding it. Only a failure to place or
// show the view is an error.
SidebarResult position_sidebar_webview(fw::App& app, Shell& shell, const fw::WebView& view, const SidebarBrowserBounds& bounds) {
  if (!app.get_window(kMainLabel)) return {};
  if (bounds.visible) {
    if (auto rect = sidebar_rect(app, shell, bounds)) {
      // Placed before it is shown, so that a hidden view does not appear at its former position
      // first.
      if (auto placed = view.set_bounds(*rect); !placed) return std::unexpected("Could not position sidebar Webview: " + placed.error());
      if (auto shown = view.set_visible(true); !shown) return std::unexpected("Could not show sidebar Webview: " + shown.error());
      return {};
    }
  }
  (void)view.set_visible(false);
  return {};
}

// Runs `step` on the main thread and waits for its result.
SidebarResult on_main_thread(fw::App& app, std::function<SidebarResult()> step) {
  // The step has to run inline here: queuing it and then waiting would block the very thread that
  // must run it.
  if (app.on_main_thread()) return step();
  // Shared by this frame and the queued closure, because a promise cannot be copied into a
  // copyable callback.
  auto done = std::make_shared<std::promise<SidebarResult>>();
  auto answer = done->get_future();
  if (auto queued = app.run_on_main_thread([step = std::move(step), done] { done->set_value(step()); }); !queued)
    return std::unexpected(queued.error());
  return answer.get();
}

// The event is sent even when the history cannot be read; the back and forward fields then stay
// empty. Callers pass nullopt for whatever they have no news about.
void report_sidebar_state(fw::App& app, const fw::WebView& view, const std::string& tab_id, std::optional<std::string> url,
                          std::optional<std::string> title, std::optional<bool> loading) {
  SidebarBrowserEvent event{tab_id, "state", std::move(url), std::move(title), loading, {}, {}, {}};
  if (auto history = view.history_state()) {
    event.can_go_back = history->can_go_back;
    event.can_go_forward = history->can_go_forward;
  }
  emit_sidebar_browser_event(app, event);
}

// The four handlers of a tab's web view; each reads the active Web URL when it runs.
fw::WebViewHandlers sidebar_handlers(fw::App& app, const std::string& tab_id, std::shared_ptr<std::atomic<bool>> navigated) {
  // The handlers outlive this call, so they capture the app pointer, the tab id and the flag by
  // value instead of referring to the parameters.
  fw::App* a = &app;
  fw::WebViewHandlers handlers;
  // False refuses the navigation, which includes a target that does not parse. Only an Allowed
  // target sets the flag; the initial blank page passes but leaves it unset.
  handlers.navigation = [a, navigated](const std::string& target) {
    auto url = parse_url(target);
    if (!url) return false;
    switch (classify_sidebar_url(*url, parsed_web_url(*a), navigated->load())) {
      case SidebarUrlClass::Allowed: navigated->store(true); return true;
      case SidebarUrlClass::InitialBlank: return true;
      case SidebarUrlClass::Refused: return false;
    }
    return false;
  };
  handlers.page_load = [a, tab_id, navigated](fw::WebView& view, const std::string& loaded, fw::PageLoadEvent event) {
    if (loaded == "about:blank") return;
    auto url = parse_url(loaded);
    // The blank page is already filtered out, so the URL is judged as for a navigated tab. It is
    // checked again because the active Web URL may have changed since the navigation was allowed.
    if (!url || classify_sidebar_url(*url, parsed_web_url(*a), true) != SidebarUrlClass::Allowed) return;
    navigated->store(true);
    // loading is true for the Started event and false for the other load event; the title is left
    // to title_changed.
    report_sidebar_state(*a, view, tab_id, loaded, std::nullopt, event == fw::PageLoadEvent::Started);
  };
  handlers.title_changed = [a, tab_id](fw::WebView& view, const std::string& title) {
    auto current = view.url();
    // A view whose URL cannot be read still reports its title, just without a URL.
    if (current && *current == "about:blank") return;
    report_sidebar_state(*a, view, tab_id, current ? std::optional<std::string>(*current) : std::nullopt, title, std::nullopt);
  };
  handlers.new_window = [a, tab_id](const std::string& target, const std::string&) {
    // No popup is ever opened. An allowed target becomes an openTab event carrying the id of the
    // tab it came from, and any other target is dropped silently.
    if (auto url = parse_url(target); url && classify_sidebar_url(*url, parsed_web_url(*a), true) == SidebarUrlClass::Allowed)
      emit_sidebar_browser_event(*a, SidebarBrowserEvent{tab_id, "openTab", target, {}, {}, {}, {}, {}});
    return fw::NewWindowResponse::Deny;
  };
  return handlers;
}

// Steps 2 to 7 of ensure, on the main thread.
SidebarResult ensure_on_main(fw::App& app, Shell& shell, const std::string& tab_id, const SidebarBrowserBounds& bounds,
                             const std::optional<std::string>& url) {
  SidebarBrowsers& tabs = *shell.sidebar_browsers;
  // An existing view is reused: it is placed again and navigates only when a URL was given, so
  // ensure without one keeps the loaded page. An entry whose view is gone is removed, and the code
  // below builds a new view.
  if (auto found = tabs.touch(tab_id)) {
    if (auto view = app.get_webview(found->label)) {
      if (auto placed = position_sidebar_webview(app, shell, *view, bounds); !placed) return placed;
      if (!url) return {};
      // Set before navigate, because the navigation handler reads the flag when it classifies the
      // target.
      found->navigated->store(true);
      if (auto navigated = view->navigate(*url); !navigated) return std::unexpected(navigated.error());
      return {};
    }
    (void)tabs.remove(tab_id);
  }
  auto main = app.get_window(kMainLabel);
  if (!main) return std::unexpected(std::string("Main desktop window is unavailable"));
  const auto rect = sidebar_rect(app, shell, bounds);
  fw::ChildViewConfig config;
  config.label = tabs.next_label();
  config.url = fw::WebViewUrl::external(url.value_or("about:blank"));
  config.profile = kSidebarProfile;
  // Without a rectangle the view starts as a 1 by 1 placeholder and is hidden below until later
  // bounds place it.
  config.bounds = rect.value_or(fw::LogicalRect{0, 0, 1, 1});
  // Without a URL the view opens about:blank with the flag false, which lets the classifier
  // recognize the initial blank page; with a URL it starts true.
  auto navigated = std::make_shared<std::atomic<bool>>(url.has_value());
  config.handlers = sidebar_handlers(app, tab_id, navigated);
  auto view = main->add_child_webview(config);
  if (!view) return std::unexpected("Could not create sidebar Webview: " + view.error());
  if (!rect || !bounds.visible) (void)view->set_visible(false);
  // Registered only once the view exists, so a failed creation leaves no entry behind. The
  // insertion may push out other tabs; their views are closed here and the page learns of it
  // through a "closed" event.
  const auto evicted = tabs.insert(tab_id, SidebarTab{config.label, {}, navigated});
  for (const auto& [evicted_id, label] : evicted) {
    close_sidebar_webview(app, label);
    emit_sidebar_browser_event(app, SidebarBrowserEvent{evicted_id, "closed", {}, {}, {}, {}, {}, {}});
  }
  return {};
}

// The tab's view; none for a tab that is not registered, and an entry whose view is gone is
// dropped.
std::optional<fw::WebView> look_up_dropping_stale(fw::App& app, Shell& shell, const std::string& tab_id) {
  auto found = shell.sidebar_browsers->touch(tab_id);
  if (!found) return std::nullopt;
  auto view = app.get_webview(found->label);
  if (!view) (void)shell.sidebar_browsers->remove(tab_id);
  return view;
}

// Turns the validator's optional error message into a result that the operations can return as it
// is.
SidebarResult validated(std::string_view tab_id) {
  if (auto invalid = validate_sidebar_tab_id(tab_id)) return std::unexpected(*invalid);
  return {};
}

void answer(const fw::Invocation& call, const SidebarResult& result) {
  if (!result) return call.reply.reject(result.error());
  call.reply.resolve(nullptr);
}

}  // namespace

// The script is built before queuing, so the event may be a temporary. The app is captured by
// reference and must still exist when the queued step runs.
void emit_sidebar_browser_event(fw::App& app, const SidebarBrowserEvent& event) {
  (void)app.run_on_main_thread([&app, script = sidebar_event_script(event)] {
    if (auto view = app.get_webview(kMainLabel)) (void)view->eval(script);
  });
}

// The tab id and URL are checked on the calling thread, so a bad request never reaches the main
// thread. From here on the URL returned by parse_sidebar_url is used, not the page's text.
SidebarResult ensure_sidebar_browser(fw::App& app, Shell& shell, const std::string& tab_id, const SidebarBrowserBounds& bounds,
                                     const std::optional<std::string>& url) {
  if (auto ok = validated(tab_id); !ok) return ok;
  std::optional<std::string> target;
  if (url) {
    auto parsed = parse_sidebar_url(*url, active_web_url(shell));
    if (!parsed) return std::unexpected(parsed.error());
    target = *parsed;
  }
  return on_main_thread(app, [&app, &shell, tab_id, bounds, target] { return ensure_on_main(app, shell, tab_id, bounds, target); });
}

// Needs a tab that ensure has created: an unknown tab or a vanished view is an error here, while
// set_sidebar_bounds and apply_sidebar_nav_action return success for both. The URL is checked
// first, so its error wins over a missing tab.
SidebarResult navigate_sidebar_browser(fw::App& app, Shell& shell, const std::string& tab_id, const std::string& url) {
  if (auto ok = validated(tab_id); !ok) return ok;
  auto target = parse_sidebar_url(url, active_web_url(shell));
  if (!target) return std::unexpected(target.error());
  auto found = shell.sidebar_browsers->touch(tab_id);
  if (!found) return std::unexpected(std::string("Sidebar browser tab has not been created"));
  auto view = app.get_webview(found->label);
  if (!view) return std::unexpected(std::string("Sidebar browser Webview is no longer active"));
  found->navigated->store(true);
  if (auto navigated = view->navigate(*target); !navigated) return std::unexpected("Could not navigate sidebar Webview: " + navigated.error());
  return {};
}

// A bounds update that arrives after its tab was closed counts as success and changes nothing.
SidebarResult set_sidebar_bounds(fw::App& app, Shell& shell, const std::string& tab_id, const SidebarBrowserBounds& bounds) {
  if (auto ok = validated(tab_id); !ok) return ok;
  auto view = look_up_dropping_stale(app, shell, tab_id);
  if (!view) return {};
  return position_sidebar_webview(app, shell, *view, bounds);
}

SidebarResult apply_sidebar_nav_action(fw::App& app, Shell& shell, const std::string& tab_id, SidebarNavAction action) {
  if (auto ok = validated(tab_id); !ok) return ok;
  auto view = look_up_dropping_stale(app, shell, tab_id);
  if (!view) return {};
  if (action == SidebarNavAction::Reload) {
    if (auto reloaded = view->reload(); !reloaded) return std::unexpected("Could not reload sidebar Webview: " + reloaded.error());
    return {};
  }
  // Reload has returned above, so whatever is not Back goes forward.
  auto moved = action == SidebarNavAction::Back ? view->go_back() : view->go_forward();
  if (!moved) return std::unexpected("Could not navigate sidebar history: " + moved.error());
  return {};
}

// Closing an unknown tab succeeds, so a repeated close does no harm. No "closed" event is sent,
// unlike for a tab pushed out in ensure_on_main.
SidebarResult close_sidebar_browser(fw::App& app, Shell& shell, const std::string& tab_id) {
  if (auto ok = validated(tab_id); !ok) return ok;
  if (auto removed = shell.sidebar_browsers->remove(tab_id)) close_sidebar_webview(app, removed->label);
  return {};
}

namespace {

// The four commands that run on the main thread, their arguments read in the order of each.
void sidebar_main_thread_command(fw::App& app, Shell& shell, const fw::Invocation& call, const std::string& tab_id) {
  // Each branch reads its argument before ensure_main_window_command, so a malformed argument is
  // reported ahead of a refused window. The action's text is turned into an action only after that
  // check.
  const std::string& name = call.name;
  if (name == "sidebar_browser_navigate") {
    auto url = arg_string(call, "url");
    if (!url) return call.reply.reject(url.error());
    if (auto refused = ensure_main_window_command(call, shell)) return call.reply.reject(*refused);
    return answer(call, navigate_sidebar_browser(app, shell, tab_id, *url));
  }
  if (name == "sidebar_browser_set_bounds") {
    auto bounds = arg_record(call, "bounds", parse_sidebar_bounds);
    if (!bounds) return call.reply.reject(bounds.error());
    if (auto refused = ensure_main_window_command(call, shell)) return call.reply.reject(*refused);
    return answer(call, set_sidebar_bounds(app, shell, tab_id, *bounds));
  }
  if (name == "sidebar_browser_nav_action") {
    auto action_text = arg_string(call, "action");
    if (!action_text) return call.reply.reject(action_text.error());
    if (auto refused = ensure_main_window_command(call, shell)) return call.reply.reject(*refused);
    auto action = parse_sidebar_nav_action(*action_text);
    if (!action) return call.reply.reject(action.error());
    return answer(call, apply_sidebar_nav_action(app, shell, tab_id, *action));
  }
  // The caller lets four names through, so only sidebar_browser_close gets this far.
  if (auto refused = ensure_main_window_command(call, shell)) return call.reply.reject(*refused);
  answer(call, close_sidebar_browser(app, shell, tab_id));
}

}  // namespace

bool invoke_sidebar_command(fw::App& app, Shell& shell, fw::Invocation& call) {
  const std::string& name = call.name;
  if (name == "sidebar_browser_ensure") {
    // Runs as a task because ensure waits for the main thread. The call moves into the task, which
    // sends the reply; name refers into the call and must not be read after this.
    app.spawn([&app, &shell, call = std::move(call)] {
      auto tab_id = arg_string(call, "tabId");
      if (!tab_id) return call.reply.reject(tab_id.error());
      auto bounds = arg_record(call, "bounds", parse_sidebar_bounds);
      if (!bounds) return call.reply.reject(bounds.error());
      auto url = arg_optional_string(call, "url");
      if (!url) return call.reply.reject(url.error());
      if (auto refused = ensure_main_window_command(call, shell)) return call.reply.reject(*refused);
      answer(call, ensure_sidebar_browser(app, shell, *tab_id, *bounds, *url));
    });
    return true;
  }
  // Other names have to leave before tabId is read, or a command of another group would be
  // answered with an argument error.
  if (name != "sidebar_browser_navigate" && name != "sidebar_browser_set_bounds" && name != "sidebar_browser_nav_action" &&
      name != "sidebar_browser_close")
    return false;
  if (auto tab_id = arg_string(call, "tabId"); !tab_id)
    call.reply.reject(tab_id.error());
  else
    sidebar_main_thread_command(app, shell, call, *tab_id);
  return true;
}

}  // namespace brinkmoor::shell
