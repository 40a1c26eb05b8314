/*
 * Serves the launch pages and two commands of the Web UI, each call in its own spawned task.
 * Launcher and readiness work goes to the blocking pool through launcher_step or await_blocking,
 * and results return as JSON text, a plain value or null. The page state is shared with other
 * threads, so it is read under page_mutex, which is released before any blocking step. A surface
 * choice is stored first and then applied on the main thread.
 */
#include "desktop-shell/src/commands/page_commands.h"

#include <algorithm>

#include "desktop-shell/src/app/system_open.h"
#include "desktop-shell/src/commands/shell_commands.h"
#include "desktop-shell/src/core/readiness.h"
#include "desktop-shell/src/core/window_commands.h"
#include "desktop-shell/src/fw/command_tasks.h"
#include "product_version.h"

namespace brinkmoor::shell {

namespace {

WebStatusKind status_kind(const WebStatus& status) {
  switch (status.kind) {
    case WebStatus::Kind::Starting: return WebStatusKind::Starting;
    case WebStatus::Kind::Reconnecting: return WebStatusKind::Reconnecting;
    case WebStatus::Kind::Error: return WebStatusKind::Error;
  }
  // Reached only for a value outside the enumerators; it keeps the function defined for every
  // input.
  return WebStatusKind::Starting;
}

// A launcher step on the blocking pool.
template <typename F>
auto launcher_step(fw::App& app, F work) -> std::invoke_result_t<F&> {
  // A task that did not complete is reported in the same result type as the launcher's own errors,
  // so callers test a single layer.
  return await_blocking_result(app, kLauncherTaskFailed, std::move(work));
}

std::string get_state(fw::App& app, Shell& shell) {
  MainPage page;
  {
    std::lock_guard lock(shell.page_mutex);
    // A copy, so that the slow queries below can run without the lock.
    page = shell.page_state.page;
  }
  ShellStatePayload payload;
  // Only the launch chooser needs these two lookups; on other pages the fields keep their defaults
  // and the pool is not used.
  if (page.kind == MainPage::Kind::Onboarding) {
    auto link = shell.launcher_link;
    auto installed = await_blocking(app, [link] { return query_launch_preferences(*link); });
    // True needs all three: the task completed, the query succeeded and its answer was yes. A
    // failed query therefore shows as not installed instead of failing get_state.
    payload.vexal_desktop_installed = installed && *installed && **installed;
    auto web = await_blocking(app, [link] { return read_web_readiness(link->data_directory); });
    if (web && *web) payload.web = web_links_for((*web)->login_url_text);
  }
  {
    // The page is read again, since it may have moved on during the lookups. If it went from
    // onboarding to loading, the payload carries the current status along with whatever the
    // lookups found.
    std::lock_guard lock(shell.page_mutex);
    if (shell.page_state.page.kind == MainPage::Kind::Loading) {
      const WebStatus& status = shell.page_state.page.status;
      payload.status = status_kind(status);
      if (status.kind == WebStatus::Kind::Error) payload.message = status.message;
    }
  }
  payload.locale = shell.locale;
  payload.version = std::string(product_version);
  return serialize_shell_state(payload);
}

std::expected<void, std::string> choose_surface(fw::App& app, Shell& shell, Surface surface, bool remember) {
  {
    std::lock_guard lock(shell.page_mutex);
    // An early refusal before anything is stored. The page can still change afterwards, which is
    // why apply_surface_choice does its own check on the main thread.
    if (shell.page_state.page.kind != MainPage::Kind::Onboarding)
      return std::unexpected(std::string("Launch surface can only be chosen on the onboarding page"));
  }
  auto link = shell.launcher_link;
  // A failed store ends the command here, so the window is left as it was and the page gets the
  // launcher's message.
  if (auto stored = launcher_step(app, [link, surface, remember] { return store_surface_choice(*link, surface, remember); });
      !stored)
    return stored;
  fw::App* a = &app;
  return app.run_on_main_thread([a, surface] { apply_surface_choice(*a, surface); });
}

// Shared by ensure_web_access and open_web_browser; both build their links from the record it
// returns.
std::expected<VerifiedWebRecord, std::string> wait_for_web(fw::App& app, Shell& shell) {
  auto link = shell.launcher_link;
  return launcher_step(app, [link] { return ensure_web_service_ready(*link); });
}

std::expected<std::string, std::string> open_web_browser(fw::App& app, Shell& shell) {
  auto web = wait_for_web(app, shell);
  if (!web) return std::unexpected(web.error());
  const WebLinks links = web_links_for(web->login_url_text);
  // The login link is copied into the task. The links are returned only after the browser was
  // opened, so a failed open hides them behind its error.
  auto opened = await_blocking_result(app, "Browser open task failed: ", [url = links.web_login_url] {
    return open_in_system(url, kCannotOpenBrowser);
  });
  if (!opened) return std::unexpected(opened.error());
  return serialize_web_links(links);
}

void run_page_command(fw::App& app, Shell& shell, fw::Invocation& call) {
  const std::string& name = call.name;
  if (name == "get_state") return call.reply.resolve(fw::Json::parse(get_state(app, shell)));
  if (name == "choose_surface") {
    auto surface = arg_record(call, "surface", parse_surface);
    if (!surface) return call.reply.reject(surface.error());
    auto remember = arg_bool(call, "remember");
    // Both arguments are decoded before choose_surface runs, so a bad remember value cannot leave
    // a half-made choice.
    if (!remember) return call.reply.reject(remember.error());
    return reply_null(call, choose_surface(app, shell, *surface, *remember));
  }
  if (name == "ensure_web_access") {
    auto web = wait_for_web(app, shell);
    if (!web) return call.reply.reject(web.error());
    return reply_json_text(call, serialize_web_links(web_links_for(web->login_url_text)));
  }
  if (name == "open_web_browser") return reply_json_text(call, open_web_browser(app, shell));
  auto link = shell.launcher_link;
  if (name == "open_console") return reply_null(call, launcher_step(app, [link] { return run_launcher(*link, {L"console"}); }));
  // The Web UI's two commands.
  if (auto refused = ensure_main_window_command(call, shell)) return call.reply.reject(*refused);
  if (name == "vexal_desktop_installed") {
    return reply_value(call, launcher_step(app, [link] { return query_launch_preferences(*link); }));
  }
  // Whatever no branch above has taken ends here, which is open_vexal_desktop as long as the name
  // list in invoke_page_command matches these branches.
  reply_null(call, launcher_step(app, [link] { return open_vexal_desktop_now(*link); }));
}

}  // namespace

std::expected<Surface, std::string> parse_surface(const fw::Json& value) {
  if (!value.is_string()) return std::unexpected("invalid type: " + value.dump() + ", expected `native-shell` or `vexal-desktop`");
  const auto& text = value.get_ref<const std::string&>();
  if (text == "native-shell") return Surface::NativeShell;
  if (text == "vexal-desktop") return Surface::VexalDesktop;
  return std::unexpected("unknown variant `" + text + "`, expected `native-shell` or `vexal-desktop`");
}

// Choosing native-shell with remember set runs "launch-prefs set --surface native-shell
// --onboarding-completed true". Without remember the surface is still stored, but with "false".
LauncherResult store_surface_choice(LauncherLink& link, Surface surface, bool remember) {
  const std::wstring completed = remember ? L"true" : L"false";
  const std::wstring name = surface == Surface::NativeShell ? L"native-shell" : L"vexal-desktop";
  const LauncherArgs store = {L"launch-prefs", L"set", L"--surface", name, L"--onboarding-completed", completed};
  if (surface == Surface::NativeShell) return run_launcher(link, store);
  // The choice is stored before the launch, and stays stored when only the launch fails.
  if (auto installed = require_vexal_desktop(link); !installed) return installed;
  if (auto stored = run_launcher(link, store); !stored) return stored;
  return launch_desktop_app(link);
}

bool invoke_page_command(fw::App& app, Shell& shell, fw::Invocation& call) {
  static constexpr std::string_view kNames[] = {"get_state",        "choose_surface",          "ensure_web_access",
                                                "open_web_browser", "open_console",            "vexal_desktop_installed",
                                                "open_vexal_desktop"};
  // A new command must be added to this list as well as to run_page_command; a name that is only
  // listed would open Vexal Desktop.
  if (std::find(std::begin(kNames), std::end(kNames), call.name) == std::end(kNames)) return false;
  // call is moved only after the name matched, so a false return leaves it usable. app and shell
  // are held by reference and must outlive the task.
  app.spawn([&app, &shell, call = std::move(call)]() mutable { run_page_command(app, shell, call); });
  return true;
}

}  // namespace brinkmoor::shell
