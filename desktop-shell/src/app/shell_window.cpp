/*
 * Carries out the page decisions on the real main window: builds, navigates, shows and hides it,
 * and answers its events, navigations, permission requests and command checks. An operation
 * changes PageState under page_mutex, releases the lock and only then acts on the window. The
 * order matters twice: the navigation handler judges a URL by the page recorded at that moment,
 * and it takes the same mutex, which is not recursive. A close request hides the window, so it can
 * be shown again later. Page changes are skipped once shutdown has begun.
 */
#include "desktop-shell/src/app/shell_window.h"

#include "desktop-shell/src/app/dropped_paths.h"
#include "desktop-shell/src/app/shell_services.h"
#include "desktop-shell/src/app/user_agent.h"
#include "desktop-shell/src/context/identity.h"
#include "desktop-shell/src/context/page_script.h"
#include "desktop-shell/src/core/navigation.h"
#include "desktop-shell/src/downloads/webview_download.h"
#include "desktop-shell/src/windows/page_menu.h"
#include "desktop-shell/src/windows/preview_window.h"
#include "desktop-shell/src/windows/sidebar_webview.h"
#include "platform/output.h"

namespace brinkmoor::shell {

static_assert(context::kBuiltinPageOrigin == fw::kAssetOrigin, "the framework serves the built-in pages");

namespace {

void run_plan(fw::App& app, const PagePlan& plan) {
  switch (plan.kind) {
    case PagePlan::Kind::Nothing: break;
    case PagePlan::Kind::ShowLoading: show_loading_page(app, plan.status); break;
    case PagePlan::Kind::Navigate: navigate_desktop_window(app, plan.url); break;
  }
}

// At 125 percent, "/loading.html" with "status=error" becomes
// "/loading.html?status=error&zoom=125", and "/onboarding.html" with an empty query becomes
// "/onboarding.html?zoom=125".
std::string with_zoom(Shell& shell, const std::string& path, const std::string& query) {
  return bundled_page_url_text(path + "?" + query + (query.empty() ? "" : "&") + "zoom=" + std::to_string(shell.zoom_percent()));
}

}  // namespace

fw::WindowConfig main_window_config(fw::App& app, Shell& shell, const std::string& page_path) {
  fw::WindowConfig config;
  config.label = kMainLabel;
  config.url = fw::WebViewUrl::app(page_path);
  config.title = "Brinkmoor";
  config.user_agent = shell_user_agent();
  config.inner_size = {1140, 800};
  config.min_inner_size = fw::LogicalSize{400, 320};
  config.visible = false;
  config.decorations = false;
  config.shadow = true;
  config.drag_drop = false;
  config.init_scripts.push_back(build_init_script(context::injected_page_script(), shell.zoom_percent(), shell.boot_id));
  fw::App* a = &app;
  config.handlers.navigation = [a](const std::string& url) { return decide_main_navigation(*a, url); };
  config.handlers.page_load = [a](fw::WebView& view, const std::string& url, fw::PageLoadEvent event) {
    handle_main_page_load(*a, view, url, event);
  };
  config.handlers.permission = [a](fw::WebView& view, const std::string& kind) {
    return decide_main_permission_request(*a, view, kind);
  };
  config.handlers.new_window = [](const std::string&, const std::string&) { return fw::NewWindowResponse::Deny; };
  config.handlers.download_requested = [a](fw::WebView& view, const std::string& url, const std::optional<Path>& proposed) {
    return handle_webview_download(*a, view, url, proposed);
  };
  config.handlers.download_finished = [a](fw::WebView&, const std::string& url, const std::optional<Path>& path, bool succeeded) {
    handle_webview_download_finished(*a, url, path, succeeded);
  };
  config.handlers.open_window = [a](const std::string& url, const fw::NewWindowRequest& request, fw::PendingNewWindow& target) {
    handle_main_new_window(*a, url, request, target);
  };
  install_dropped_path_handler(app, config);
  return config;
}

// The window comes back placed and zoomed but still hidden; focus_desktop_window shows it. A
// failure to create the window or its reload menu item is returned, while a failed zoom is merely
// logged and the window is used anyway.
fw::Result<fw::Window> build_desktop_window(fw::App& app, const std::string& page_path) {
  Shell& shell = shell_of(app);
  const uint16_t percent = shell.zoom_percent();
  auto window = app.create_window(main_window_config(app, shell, page_path));
  if (!window) return window;
  if (auto menu = build_reload_menu_item(app, *window); !menu) return std::unexpected(menu.error());
  (void)window->set_resizable(true);
  if (shell.window_state) {
    FwPlacementWindow placement(*window);
    apply_window_state(*shell.window_state, placement, query_monitors());
  }
  // The percentage becomes a factor: 125 gives 1.25. Dividing by 100.0 keeps the fraction that
  // integer division would drop.
  if (auto zoomed = window->webview().set_zoom(percent / 100.0); !zoomed)
    write_stderr("Brinkmoor: could not apply initial desktop shell zoom: " + zoomed.error() + "\n");
  return window;
}

void set_shell_hidden(fw::App& app, bool hidden) {
  set_shell_hidden(*shell_of(app).visibility, visibility_hooks(app), hidden);
}

void focus_desktop_window(fw::App& app, bool show) {
  auto window = app.get_window(kMainLabel);
  if (!window) return;
  Shell& shell = shell_of(app);
  // Set before the window is shown or hidden, so that move or resize events caused by that are
  // already handled under the new setting.
  if (shell.window_state) shell.window_state->set_capture_enabled(show);
  if (show) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
    set_shell_hidden(app, false);
  } else {
    (void)window->hide();
    set_shell_hidden(app, true);
  }
}

void navigate_desktop_window(fw::App& app, const std::string& url) {
  auto view = app.get_webview(kMainLabel);
  if (!view) return;
  if (!view->navigate(url)) write_stderr("Brinkmoor: could not navigate the desktop window\n");
}

void show_loading_page(fw::App& app, const WebStatus& status) {
  navigate_desktop_window(app, with_zoom(shell_of(app), "/loading.html", "status=" + std::string(status.text())));
}

// The state becomes Loading before the message goes out, so the watcher's answer is not dropped as
// it would be in Onboarding or Tray.
void wake_web_service_watcher(fw::App& app, bool reset_page) {
  Shell& shell = shell_of(app);
  if (shell.shutting_down()) return;
  PagePlan plan;
  {
    std::lock_guard lock(shell.page_mutex);
    plan = plan_wake(shell.page_state, reset_page);
  }
  if (reset_page) close_all_sidebar_browsers(app);
  run_plan(app, plan);
  // If the message cannot be sent, no answer will come, so the error is applied here. That gives
  // Loading(error), the one state from which retry works. The lock must be free by now, because
  // apply_web_status takes it again.
  if (!shell.web_watch_wake.send(WakeMessage{}))
    apply_web_status(app, WebStatusUpdate::error("The desktop Web service watcher stopped."));
}

void apply_web_status(fw::App& app, const WebStatusUpdate& update) {
  Shell& shell = shell_of(app);
  if (shell.shutting_down()) return;
  PagePlan plan;
  {
    std::lock_guard lock(shell.page_mutex);
    plan = plan_web_status(shell.page_state, update);
  }
  run_plan(app, plan);
}

void retry(fw::App& app, Shell& shell) {
  bool wake = false;
  {
    std::lock_guard lock(shell.page_mutex);
    // This only tests the state. The wake then sets Loading(starting), after which another retry
    // does nothing until the next error.
    wake = plan_retry(shell.page_state);
  }
  if (wake) wake_web_service_watcher(app, true);
}

void show_onboarding_page(fw::App& app) {
  Shell& shell = shell_of(app);
  if (shell.shutting_down()) return;
  const bool exists = app.get_window(kMainLabel).has_value();
  std::optional<MainPage> restore;
  {
    std::lock_guard lock(shell.page_mutex);
    // Recorded before any navigation, because decide_main_navigation lets /onboarding.html through
    // only while the page is Onboarding.
    restore = plan_show_onboarding(shell.page_state, exists);
  }
  close_all_sidebar_browsers(app);
  if (!exists) {
    if (auto built = build_desktop_window(app, "/onboarding.html"); !built) {
      write_stderr("Brinkmoor: could not create the desktop window: " + built.error() + "\n");
      std::lock_guard lock(shell.page_mutex);
      if (restore) shell.page_state.page = *restore;
      return;
    }
  } else {
    navigate_desktop_window(app, with_zoom(shell, "/onboarding.html", ""));
  }
  focus_desktop_window(app, true);
}

void show_onboarding_window(fw::App& app) {
  Shell& shell = shell_of(app);
  if (shell.shutting_down()) return;
  bool tray = false;
  {
    std::lock_guard lock(shell.page_mutex);
    tray = shell.page_state.page.kind == MainPage::Kind::Tray;
  }
  if (tray) show_onboarding_page(app);
  else focus_desktop_window(app, true);
}

void show_desktop_window(fw::App& app, const std::optional<std::string>& route) {
  Shell& shell = shell_of(app);
  if (shell.shutting_down()) return;
  auto view = app.get_webview(kMainLabel);
  const bool exists = view.has_value();
  std::optional<std::string> current_url;
  // The URL matters only without a route, to notice a web view that has left the Web UI. One that
  // cannot be read or parsed counts as unknown and causes no navigation.
  if (exists && !route)
    if (auto url = view->url(); url && parse_url(*url)) current_url = *url;
  ShowPlan plan;
  {
    std::lock_guard lock(shell.page_mutex);
    plan = plan_show_desktop(shell.page_state, exists, route, current_url);
  }
  if (!exists) {
    if (auto built = build_desktop_window(app, "/loading.html"); !built) {
      write_stderr("Brinkmoor: could not create the desktop window: " + built.error() + "\n");
      std::lock_guard lock(shell.page_mutex);
      // Puts Tray or Onboarding back; otherwise the state would say Loading with no window and no
      // wake sent.
      if (plan.restore) shell.page_state.page = *plan.restore;
      return;
    }
  }
  if (plan.wake) {
    // A newly built window already opens /loading.html, so the page is reset only in a window that
    // existed before.
    wake_web_service_watcher(app, exists);
  } else if (plan.target) {
    navigate_desktop_window(app, *plan.target);
  }
  focus_desktop_window(app, true);
}

void apply_surface_choice(fw::App& app, Surface surface) {
  Shell& shell = shell_of(app);
  if (shell.shutting_down()) return;
  {
    std::lock_guard lock(shell.page_mutex);
    // A choice counts only on the setup page; one that arrives after the page has moved on is
    // ignored.
    if (shell.page_state.page.kind != MainPage::Kind::Onboarding) return;
    // Tray must be recorded before the navigation below, since about:blank gets its special pass
    // only in that state.
    if (surface == Surface::VexalDesktop) shell.page_state.page = MainPage::tray();
  }
  if (surface == Surface::NativeShell) return wake_web_service_watcher(app, true);
  navigate_desktop_window(app, "about:blank");
  focus_desktop_window(app, false);
}

void handle_main_window_event(fw::App& app, const std::string& label, fw::WindowEvent& event) {
  if (label != kMainLabel) return;
  switch (event.kind) {
    case fw::WindowEventKind::Resized:
      if (auto window = app.get_window(kMainLabel)) {
        FwMainWindow control(*window);
        sync_window_hidden(*shell_of(app).visibility, control, visibility_hooks(app));
      }
      capture_main_window_state(app);
      break;
    case fw::WindowEventKind::Moved: capture_main_window_state(app); break;
    case fw::WindowEventKind::CloseRequested:
      // Closing only hides the window. Its placement is captured and saved first, because
      // focus_desktop_window then turns capture off.
      event.prevent_close();
      capture_main_window_state(app);
      if (Shell& shell = shell_of(app); shell.window_state) save_window_state(*shell.window_state);
      focus_desktop_window(app, false);
      break;
    case fw::WindowEventKind::Destroyed: close_all_sidebar_browsers(app); break;
    case fw::WindowEventKind::Focused: {
      Shell& shell = shell_of(app);
      if (!event.focused) {
        // Losing focus does not tell whether the window is hidden, so the visibility record is
        // refreshed instead of being set here.
        refresh_window_visibility(shell.visibility, visibility_hooks(app));
        break;
      }
      auto window = app.get_window(kMainLabel);
      // A failed query counts as visible or as not minimized, and a missing window as not hidden,
      // so an error alone does not mark the shell hidden.
      const bool hidden = window && (!window->is_visible().value_or(true) || window->is_minimized().value_or(false));
      set_shell_hidden(app, hidden);
      if (hidden) {
        uint64_t generation = 0;
        {
          std::lock_guard lock(shell.visibility->mutex);
          // The new generation is taken under the lock and handed to a check posted to the main
          // thread. The task owns copies of the hooks and the shared record, so it can run after
          // this call returns.
          shell.visibility->value.generation = saturating_increment(shell.visibility->value.generation);
          generation = shell.visibility->value.generation;
        }
        auto hooks = visibility_hooks(app);
        auto visibility = shell.visibility;
        (void)hooks.post_to_main([visibility, hooks, generation] { sync_main_window_hidden(*visibility, hooks, generation); });
      }
      break;
    }
    default: break;
  }
}

// True lets the load go ahead. Page and URL are copied under one lock, so they belong to the same
// moment, and the lock is free before an external address is opened.
bool decide_main_navigation(fw::App& app, const std::string& url) {
  Shell& shell = shell_of(app);
  MainPage page;
  std::optional<std::string> web;
  {
    std::lock_guard lock(shell.page_mutex);
    page = shell.page_state.page;
    web = shell.page_state.active_web_url;
  }
  if (page.kind == MainPage::Kind::Tray && url == "about:blank") return true;
  switch (classify_navigation(url, web)) {
    case NavigationTarget::BuiltinPage: {
      // A URL without an asset path becomes "", which matches neither page. /loading.html, for
      // instance, is refused while the Web UI page is meant.
      const auto path = fw::asset_path_of(url).value_or("");
      return (path == "/onboarding.html" && page.kind == MainPage::Kind::Onboarding) ||
             (path == "/loading.html" && page.kind == MainPage::Kind::Loading);
    }
    case NavigationTarget::WebUi:
    case NavigationTarget::PreviewMedia: return page.kind == MainPage::Kind::WebUi;
    case NavigationTarget::External:
      if (auto parsed = parse_url(url)) open_external_url(std::move(*parsed));
      return false;
    case NavigationTarget::Refused: return false;
  }
  return false;
}

void handle_main_page_load(fw::App& app, fw::WebView& view, const std::string& url, fw::PageLoadEvent event) {
  if (view.label() != kMainLabel || event != fw::PageLoadEvent::Started) return;
  close_all_sidebar_browsers(app);
  Shell& shell = shell_of(app);
  std::optional<std::string> back;
  {
    std::lock_guard lock(shell.page_mutex);
    if (shell.page_state.page.kind == MainPage::Kind::WebUi && shell.page_state.active_web_url) {
      const auto kind = classify_navigation(url, shell.page_state.active_web_url);
      if (kind == NavigationTarget::BuiltinPage || kind == NavigationTarget::PreviewMedia) back = shell.page_state.active_web_url;
    }
  }
  // The return is posted after the lock is released, and the task holds its own copy of the URL
  // because it can run after this call.
  if (back) {
    fw::App* a = &app;
    (void)app.run_on_main_thread([a, target = *back] { navigate_desktop_window(*a, target); });
  }
}

fw::PermissionDecision decide_main_permission_request(fw::App& app, fw::WebView&, const std::string& kind) {
  Shell& shell = shell_of(app);
  std::lock_guard lock(shell.page_mutex);
  if (kind == "microphone" && shell.page_state.page.kind == MainPage::Kind::WebUi) return fw::PermissionDecision::Allow;
  return fw::PermissionDecision::Default;
}

namespace {
// The test behind both command checks: nullopt means allowed, and text is the reason for refusal.
// The view label comes first, then whether the page URL parses, then its origin.
std::optional<std::string> guard(const fw::Invocation& call, Shell& shell, const char* label_message,
                                 std::optional<std::string>* web_url) {
  if (call.view_label != kMainLabel) return std::string(label_message);
  auto url = parse_url(call.page_url);
  if (!url) return url.error();
  std::lock_guard lock(shell.page_mutex);
  auto refused = check_command_origin(shell.page_state.page, shell.page_state.active_web_url, call.page_url);
  // Copied under the same lock as the test, so the URL handed back is the one the call was checked
  // against.
  if (!refused && web_url) *web_url = shell.page_state.active_web_url;
  return refused;
}
}  // namespace

std::optional<std::string> ensure_main_window_command(const fw::Invocation& call, Shell& shell) {
  return guard(call, shell, "Desktop shell commands are only available on the main window", nullptr);
}

std::expected<std::string, std::string> ensure_download_origin(const fw::Invocation& call, Shell& shell) {
  std::optional<std::string> web;
  if (auto refused = guard(call, shell, "Downloads are only available from the main window", &web)) return std::unexpected(*refused);
  // After a pass the URL is set, because check_command_origin refuses when none is active; the
  // empty fallback is not reached.
  return web.value_or("");
}

}  // namespace brinkmoor::shell
