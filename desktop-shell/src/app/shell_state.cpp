/*
 * Decides which page the main window is meant to show and who may call its commands. The plan
 * functions work on a PageState and say what must happen next, but touch no window and take no
 * lock, so the caller holds the page lock around them and acts on the result afterwards. Leaving
 * the Web UI page does not clear active_web_url, so that URL counts only while the page kind is
 * WebUi.
 */
#include "desktop-shell/src/app/shell_state.h"

#include "desktop-shell/src/core/navigation.h"
#include "platform/url.h"

namespace brinkmoor::shell {

std::string_view WebStatus::text() const {
  switch (kind) {
    case Kind::Starting: return "starting";
    case Kind::Reconnecting: return "reconnecting";
    case Kind::Error: return "error";
  }
  return "starting";
}

uint16_t Shell::zoom_percent() {
  std::lock_guard lock(zoom.mutex);
  return zoom.value.percent;
}

PagePlan plan_web_status(PageState& state, const WebStatusUpdate& update) {
  if (state.page.kind == MainPage::Kind::Onboarding || state.page.kind == MainPage::Kind::Tray) return {};
  switch (update.kind) {
    case WebStatusUpdate::Kind::Reconnecting:
      state.page = MainPage::loading(WebStatus::reconnecting());
      return {PagePlan::Kind::ShowLoading, WebStatus::reconnecting(), {}};
    case WebStatusUpdate::Kind::Error:
      state.page = MainPage::loading(WebStatus::error(update.text));
      return {PagePlan::Kind::ShowLoading, WebStatus::error(update.text), {}};
    case WebStatusUpdate::Kind::Ready: {
      state.page = MainPage::web_ui();
      state.active_web_url = update.text;
      std::string target = update.text;
      // A waiting route is used once: this Ready opens it and clears it, so a later Ready after a
      // reconnect goes to the plain URL.
      if (state.pending_route) {
        target = web_ui_url_for_route(target, *state.pending_route);
        state.pending_route.reset();
      }
      return {PagePlan::Kind::Navigate, {}, std::move(target)};
    }
  }
  return {};
}

PagePlan plan_wake(PageState& state, bool reset_page) {
  state.page = MainPage::loading();
  if (!reset_page) return {};
  return {PagePlan::Kind::ShowLoading, WebStatus::starting(), {}};
}

bool plan_retry(const PageState& state) {
  return state.page.kind == MainPage::Kind::Loading && state.page.status.kind == WebStatus::Kind::Error;
}

ShowPlan plan_show_desktop(PageState& state, bool window_exists, const std::optional<std::string>& route,
                           const std::optional<std::string>& current_url) {
  ShowPlan plan;
  const bool onboarding = state.page.kind == MainPage::Kind::Onboarding;
  // Onboarding without a route is left as it is. In a window that exists the old page stays
  // recorded here, and plan_wake moves it to Loading.
  if (state.page.kind == MainPage::Kind::Tray || (onboarding && route)) {
    plan.wake = true;
    if (!window_exists) {
      plan.restore = state.page;
      state.page = MainPage::loading();
    }
  }
  const bool web_ui = state.page.kind == MainPage::Kind::WebUi;
  if (route) {
    // The route opens at once on the Web UI page; otherwise it waits for the next Ready.
    if (web_ui && state.active_web_url) plan.target = web_ui_url_for_route(*state.active_web_url, *route);
    else state.pending_route = *route;
  } else if (current_url && web_ui && state.active_web_url) {
    // The web view shows a bundled or preview page although the Web UI is meant, so it is sent
    // back; on other URLs it keeps its place.
    const auto kind = classify_navigation(*current_url, state.active_web_url);
    if (kind == NavigationTarget::BuiltinPage || kind == NavigationTarget::PreviewMedia) plan.target = *state.active_web_url;
  }
  return plan;
}

std::optional<MainPage> plan_show_onboarding(PageState& state, bool window_exists) {
  std::optional<MainPage> restore;
  if (!window_exists) restore = state.page;
  state.page = MainPage::onboarding();
  state.pending_route.reset();
  return restore;
}

std::optional<std::string> check_command_origin(const MainPage& page, const std::optional<std::string>& active_web_url,
                                                const std::string& page_url) {
  if (page.kind != MainPage::Kind::WebUi) return "Desktop shell commands are only available on the active Web UI page";
  auto url = parse_url(page_url);
  if (url && (!url->username.empty() || !url->password.empty()))
    return "Desktop shell commands are not permitted for URLs with userinfo";
  if (!active_web_url) return "Desktop shell commands require an authenticated Web origin";
  auto web = parse_url(*active_web_url);
  // A URL that does not parse is refused here too, and so is preview media on the right origin.
  if (!url || !web || !is_same_web_origin(*url, *web) || is_preview_media_path(url->path_string()))
    return "Desktop shell commands are restricted to the active Brinkmoor Web origin";
  return std::nullopt;
}

}  // namespace brinkmoor::shell
