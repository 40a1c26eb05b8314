// brinkmoor-shell-test: the shell with the test transport (its browser is the relay's chromium)
// and a probe that checks the main window's page, closes the window and reports on stdout.
//   BRINKMOOR_SHELL_TEST_RELAY=127.0.0.1:<port>   the relay (tests/browser/relay.mjs)
//   SHELL_TEST_PROBE=chooser   with --onboarding: the launch chooser's calls under the shell's own
//                              access table instead

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "desktop-shell/src/fw/browser_backend.h"
#include "desktop-shell/src/shell_entry.h"
#include "platform/environment.h"
#include "platform/output.h"
#include "platform/wait.h"
#include "tests/browser/socket_transport.h"

namespace {

using namespace brinkmoor;
using namespace brinkmoor::shell;

constexpr const char* kProbe = R"JS((async () => {
  const out = {};
  out.href = location.href;
  out.title = document.title;
  out.marker = document.documentElement.hasAttribute('data-brinkmoor-host');
  out.frozen = Object.isFrozen(window.__brinkmoorHost);
  out.nope = await window.__brinkmoorHost.invoke('nope', {}).then((v) => 'resolved ' + JSON.stringify(v), (e) => e);
  const frame = document.createElement('iframe');
  frame.srcdoc = '<p>frame</p>';
  await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
  out.iframe = typeof frame.contentWindow.__brinkmoorHost;
  out.iframeBinding = typeof frame.contentWindow.__brinkmoorHostSend;
  return JSON.stringify(out);
})())JS";

void say(const std::string& line) { write_stdout(line + "\n"); }

// Runs `step` on the main thread and waits for its answer.
template <typename T, typename F>
T on_main(fw::App& app, F step) {
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  if (!app.run_on_main_thread([&app, step, done] { done->set_value(step(app)); })) return T{};
  return future.get();
}

// Evaluates `script` in the main web view and waits for its answer.
fw::Result<fw::Json> evaluate(fw::App& app, const char* script) {
  auto result = std::make_shared<std::promise<fw::Result<fw::Json>>>();
  auto answer = result->get_future();
  if (!app.run_on_main_thread([&app, result, script] {
        auto view = app.get_webview("main");
        if (!view) return result->set_value(std::unexpected(std::string("no main web view")));
        view->eval_for_result(script, [result](fw::Result<fw::Json> r) { result->set_value(std::move(r)); });
      }))
    return std::unexpected(std::string("the shell's loop has ended"));
  return answer.get();
}

void probe(fw::App& app) {
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  const auto loaded = poll_until(std::chrono::milliseconds(100), deadline, [&] {
    return on_main<bool>(app, [](fw::App& a) {
      auto view = a.get_webview("main");
      // The watcher may already have put its status in the query.
      return view && fw::asset_path_of(view->url().value_or("")) == std::optional<std::string>("/loading.html");
    });
  });
  if (loaded != PollOutcome::Done) {
    say("probe: the loading page did not load");
    return app.exit(3);
  }
  // The page is probed once it has loaded and the backend has given it its user activation.
  const auto ready = poll_until(std::chrono::milliseconds(100), deadline, [&] {
    auto answer = evaluate(app, "document.readyState === 'complete' && navigator.userActivation.hasBeenActive");
    return answer && answer->is_boolean() && answer->get<bool>();
  });
  if (ready != PollOutcome::Done) {
    say("probe: the loading page did not finish loading");
    return app.exit(3);
  }
  auto r = evaluate(app, kProbe);
  say("probe " + (r ? r->get<std::string>() : "failed: " + r.error()));
  // The page closes its own window, as a close button of the browser would.
  (void)app.run_on_main_thread([&app] { (void)app.get_webview("main")->eval("window.close()"); });
  const auto hidden = poll_until(std::chrono::milliseconds(100), Clock::now() + std::chrono::seconds(20), [&] {
    return on_main<bool>(app, [](fw::App& a) {
      auto window = a.get_window("main");
      return window && !window->is_visible().value_or(true);
    });
  });
  say(hidden == PollOutcome::Done ? "closed: hidden" : "closed: still visible");
  auto alive = std::make_shared<std::promise<fw::Result<fw::Json>>>();
  (void)app.run_on_main_thread([&app, alive] {
    auto view = app.get_webview("main");
    if (!view) return alive->set_value(std::unexpected(std::string("no main web view")));
    view->eval_for_result("location.pathname", [alive](fw::Result<fw::Json> v) { alive->set_value(std::move(v)); });
  });
  auto page = alive->get_future().get();
  say("after close: " + (page ? page->dump() : page.error()));
  app.exit(0);
}

constexpr const char* kChooserProbe = R"JS((async () => {
  const call = (name, args) => window.__brinkmoorHost.invoke(name, args).then((v) => 'ok ' + JSON.stringify(v), (e) => 'err ' + e);
  const out = {};
  out.missing = await call('choose_surface', { surface: 'native-shell' });
  out.variant = await call('choose_surface', { surface: 'elsewhere', remember: true });
  out.acl = await call('vexal_desktop_installed', {});
  out.state = await call('get_state', {});
  out.choose = await call('choose_surface', { surface: 'native-shell', remember: false });
  return JSON.stringify(out);
})())JS";

std::string main_path(fw::App& app) {
  return on_main<std::string>(app, [](fw::App& a) {
    auto view = a.get_webview("main");
    return view ? fw::asset_path_of(view->url().value_or("")).value_or("") : std::string();
  });
}

void probe_chooser(fw::App& app) {
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  const auto loaded = poll_until(std::chrono::milliseconds(100), deadline, [&] {
    if (main_path(app) != "/onboarding.html") return false;
    auto answer = evaluate(app, "document.readyState === 'complete'");
    return answer && answer->is_boolean() && answer->get<bool>();
  });
  if (loaded != PollOutcome::Done) {
    say("probe: the launch chooser did not load");
    return app.exit(3);
  }
  auto r = evaluate(app, kChooserProbe);
  say("chooser " + (r ? r->get<std::string>() : "failed: " + r.error()));
  const auto left = poll_until(std::chrono::milliseconds(100), Clock::now() + std::chrono::seconds(20),
                               [&] { return main_path(app) == "/loading.html"; });
  say(std::string("after choice: ") + (left == PollOutcome::Done ? "/loading.html" : main_path(app)));
  app.exit(0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const auto relay = get_env_utf8(L"BRINKMOOR_SHELL_TEST_RELAY");
  if (!relay) {
    write_stderr("brinkmoor-shell-test: BRINKMOOR_SHELL_TEST_RELAY is not set\n");
    return 2;
  }
  // Never outlive a stuck test.
  std::thread([] {
    ::Sleep(90'000);
    ::ExitProcess(4);
  }).detach();
  ShellHost host;
  host.backend = [address = *relay](const std::filesystem::path&) {
    return fw::make_browser_backend([address]() -> fw::Result<fw::BrowserConnection> {
      auto transport = testing::SocketTransport::connect(address);
      if (!transport) return std::unexpected(transport.error());
      fw::BrowserConnection connection;
      connection.transport = std::move(*transport);
      return connection;
    });
  };
  if (get_env_utf8(L"SHELL_TEST_PROBE") == std::optional<std::string>("chooser")) {
    host.on_built = [](fw::App& app) { std::thread([&app] { probe_chooser(app); }).detach(); };
    return run_shell(std::vector<std::wstring>(argv + 1, argv + argc), std::move(host));
  }
  // Every name passes the access table here, so the bridge's own answers show.
  host.access = [](std::string_view, std::string_view view, std::string_view) { return view == "main"; };
  host.on_built = [](fw::App& app) { std::thread([&app] { probe(app); }).detach(); };
  return run_shell(std::vector<std::wstring>(argv + 1, argv + argc), std::move(host));
}
