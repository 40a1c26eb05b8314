// brinkmoor-shell-test: the shell with the test transport (its browser is the relay's chromium)
// and a probe that checks the main window's page, closes the window and reports on stdout.
//   BRINKMOOR_SHELL_TEST_RELAY=127.0.0.1:<port>   the relay (tests/browser/relay.mjs)
//   SHELL_TEST_PROBE=dropped-path                 instead, on the Web UI: drops the folder
//   SHELL_TEST_DROP_FOLDER=<path>                 onto the page, then closes the window while
//                                                 a navigation is pending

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
#include "tests/browser/probe_transport.h"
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

// The test transport of the shell's browser, for the probe's own commands.
std::atomic<testing::ProbeTransport*> probe_transport{nullptr};

constexpr const char* kDropZone = R"JS((() => {
  const zone = document.createElement('div');
  zone.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh';
  document.body.appendChild(zone);
  zone.addEventListener('dragover', (e) => e.preventDefault());
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    window.__DSH_HOST_PATHS__.folderPath(e.dataTransfer.files[0]).then((path) => { window.__dropped = path; });
  });
  return true;
})())JS";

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

// Waits until `script` evaluates to something other than null or false in the main web view.
fw::Result<fw::Json> wait_for_value(fw::App& app, const char* script, std::chrono::seconds limit) {
  fw::Result<fw::Json> last = std::unexpected(std::string("never evaluated"));
  const auto done = poll_until(std::chrono::milliseconds(100), Clock::now() + limit, [&] {
    last = evaluate(app, script);
    return last && !last->is_null() && *last != fw::Json(false);
  });
  if (done != PollOutcome::Done) return std::unexpected(last ? "still " + last->dump() : last.error());
  return last;
}

void probe_dropped_path(fw::App& app) {
  const auto on_web_ui = wait_for_value(app, "location.origin.startsWith('http://127.0.0.1:') && document.readyState === 'complete' && "
                                             "typeof window.__DSH_HOST_PATHS__ === 'object' && location.href",
                                        std::chrono::seconds(40));
  if (!on_web_ui) {
    say("probe: the Web UI did not load: " + on_web_ui.error());
    return app.exit(3);
  }
  const std::string web_ui = on_web_ui->get<std::string>();
  (void)evaluate(app, kDropZone);
  testing::ProbeTransport* transport = probe_transport.load();
  const auto attached = transport ? transport->session_of_page("http://127.0.0.1:")
                                  : fw::Result<std::string>(std::unexpected(std::string("no transport")));
  if (!attached) {
    say("probe: no session of the Web UI page: " + attached.error());
    return app.exit(3);
  }
  const std::string session = *attached;
  const std::string folder = testing::unix_path_of(get_env(L"SHELL_TEST_DROP_FOLDER").value_or(L""));
  const fw::Json data = {{"items", fw::Json::array()}, {"files", fw::Json::array({folder})}, {"dragOperationsMask", 1}};
  for (const char* type : {"dragEnter", "dragOver", "drop"}) {
    if (auto sent = transport->command("Input.dispatchDragEvent", {{"type", type}, {"x", 40}, {"y", 40}, {"data", data}}, session);
        !sent)
      say(std::string("probe: ") + type + " failed: " + sent.error());
  }
  const auto dropped = wait_for_value(app, "typeof window.__dropped === 'string' && JSON.stringify(window.__dropped)",
                                      std::chrono::seconds(10));
  say("dropped: " + (dropped ? dropped->get<std::string>() : "failed: " + dropped.error()));

  // A close while the shell's navigation waits for a slow page is a close, and the navigation
  // goes on.
  const std::string slow = web_ui + (web_ui.find('?') == std::string::npos ? "?" : "&") + "step=2&slow=1";
  (void)app.run_on_main_thread([&app, slow] {
    auto view = app.get_webview("main");
    (void)view->navigate(slow);
    (void)view->eval("window.close()");
  });
  const auto hidden = poll_until(std::chrono::milliseconds(100), Clock::now() + std::chrono::seconds(20), [&] {
    return on_main<bool>(app, [](fw::App& a) {
      auto window = a.get_window("main");
      return window && !window->is_visible().value_or(true);
    });
  });
  say(hidden == PollOutcome::Done ? "closed: hidden" : "closed: still visible");
  const auto after = wait_for_value(app, "location.search.includes('step=2') && document.readyState === 'complete' && location.search",
                                    std::chrono::seconds(20));
  say("after close: " + (after ? after->dump() : after.error()));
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
      auto socket = testing::SocketTransport::connect(address);
      if (!socket) return std::unexpected(socket.error());
      auto transport = std::make_unique<testing::ProbeTransport>(std::move(*socket));
      probe_transport = transport.get();
      fw::BrowserConnection connection;
      connection.transport = std::move(transport);
      return connection;
    });
  };
  // Every name passes the access table here, so the bridge's own answers show.
  host.access = [](std::string_view, std::string_view view, std::string_view) { return view == "main"; };
  const bool dropped_path = get_env(L"SHELL_TEST_PROBE") == std::optional<std::wstring>(L"dropped-path");
  host.on_built = [dropped_path](fw::App& app) {
    std::thread([&app, dropped_path] { dropped_path ? probe_dropped_path(app) : probe(app); }).detach();
  };
  return run_shell(std::vector<std::wstring>(argv + 1, argv + argc), std::move(host));
}
