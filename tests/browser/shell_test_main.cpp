// brinkmoor-shell-test: the shell with the test transport (its browser is the relay's chromium)
// and a probe that checks the main window's page, closes the window and reports on stdout.
//   BRINKMOOR_SHELL_TEST_RELAY=127.0.0.1:<port>   the relay (tests/browser/relay.mjs)
//   SHELL_TEST_PROBE=chooser   with --onboarding: the launch chooser's calls under the shell's own
//                              access table instead; views, end-to-end, dropped-path:
//                              the probes of those names; dropped-path drops the folder
//                              windows: what a user sees of the windows (see probe_windows)
//   SHELL_TEST_DROP_FOLDER=<path>  onto the Web UI, then closes the window while a navigation
//                              is pending
//   SHELL_TEST_PROBE=start-times  when the first page and the Web UI showed (for
//                              bench/shell_start_bench), then the tray's quit
//   SHELL_TEST_PROBE=quit-downloads  a workspace download and a page's own download under
//                              way from the Web server stand-in, then the tray's quit
//   SHELL_TEST_PROBE=show      no probe and no time limit: reports each page the main window
//                              shows ("shown: <url>") and runs until the tray's quit
//                              (scripts/shell.sh)

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "desktop-shell/src/app/shell_entry.h"
#include "desktop-shell/src/app/shell_services.h"
#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/downloads/download_registry.h"
#include "desktop-shell/src/fw/browser_backend.h"
#include "desktop-shell/src/windows/extension_run.h"
#include "platform/environment.h"
#include "platform/output.h"
#include "platform/prepared_command.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "tests/browser/probe_transport.h"
#include "tests/browser/socket_transport.h"
#include "tests/fixtures/launcher_standin_common.h"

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
std::atomic<shell::testing::ProbeTransport*> probe_transport{nullptr};
// The same for the browser of the sidebar's profile, once it started.
std::atomic<shell::testing::ProbeTransport*> sidebar_transport{nullptr};

std::vector<std::array<std::string, 3>> page_targets(shell::testing::ProbeTransport& transport);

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

// Evaluates `script` in a web view (the main one by default) and waits for its answer.
fw::Result<fw::Json> evaluate(fw::App& app, const char* script, std::string label = "main") {
  auto result = std::make_shared<std::promise<fw::Result<fw::Json>>>();
  auto answer = result->get_future();
  if (!app.run_on_main_thread([&app, result, script, label] {
        auto view = app.get_webview(label);
        if (!view) return result->set_value(std::unexpected(std::string("no main web view")));
        view->eval_for_result(script, [result](fw::Result<fw::Json> r) { result->set_value(std::move(r)); });
      }))
    return std::unexpected(std::string("the shell's loop has ended"));
  return answer.get();
}

// Whether `script` evaluates to true in a web view.
bool evaluates_true(fw::App& app, const char* script, const std::string& label = "main") {
  auto answer = evaluate(app, script, label);
  return answer && answer->is_boolean() && answer->get<bool>();
}

// The main web view's URL, or "".
std::string main_url(fw::App& app) {
  return on_main<std::string>(app, [](fw::App& a) {
    auto view = a.get_webview("main");
    return view ? view->url().value_or("") : std::string();
  });
}

// The path of the main web view's app page, or "".
std::string main_path(fw::App& app) { return fw::asset_path_of(main_url(app)).value_or(""); }

// Reports whether the main window hides (in 20 s) after the page asked it to close.
void say_whether_hidden(fw::App& app) {
  const auto hidden = poll_until(std::chrono::milliseconds(100), Clock::now() + std::chrono::seconds(20), [&] {
    return on_main<bool>(app, [](fw::App& a) {
      auto window = a.get_window("main");
      return window && !window->is_visible().value_or(true);
    });
  });
  say(hidden == PollOutcome::Done ? "closed: hidden" : "closed: still visible");
}

// Waits until the view's URL passes `loaded` and its document is complete.
bool wait_loaded(fw::App& app, const std::string& label, const std::function<bool(const std::string&)>& loaded) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  return poll_until(std::chrono::milliseconds(100), deadline, [&] {
           const bool at = on_main<bool>(app, [&](fw::App& a) {
             auto view = a.get_webview(label);
             return view && loaded(view->url().value_or(""));
           });
           if (!at) return false;
           return evaluates_true(app, "document.readyState === 'complete'", label);
         }) == PollOutcome::Done;
}

// Child views and windows that pages open: a window whose page opens a popup that the app
// takes as a window of its own, and a child view of the main window without the bridge.
void probe_views(fw::App& app) {
  const auto has = [](std::string part) { return [part](const std::string& url) { return url.find(part) != std::string::npos; }; };
  if (!wait_loaded(app, "main", has("/loading.html"))) {
    say("probe: the loading page did not load");
    return app.exit(3);
  }
  on_main<bool>(app, [](fw::App& a) {
    fw::WindowConfig opener;
    opener.label = "probe";
    opener.url = fw::WebViewUrl::app("/loading.html?probe=1");
    opener.inner_size = {400, 300};
    opener.handlers.open_window = [](const std::string& url, const fw::NewWindowRequest& request, fw::PendingNewWindow& target) {
      fw::WindowConfig popup;
      popup.label = "probe-popup";
      popup.url = fw::WebViewUrl::external(url);
      popup.inner_size = request.size.value_or(fw::LogicalSize{640, 480});
      auto opened = target.open(popup);
      say("popup request: " + url + " size " + std::to_string(static_cast<int>(popup.inner_size.width)) + (opened ? " opened" : " " + opened.error()));
    };
    return a.create_window(opener).has_value();
  });
  if (!wait_loaded(app, "probe", has("probe=1"))) {
    say("probe: the opener did not load");
    return app.exit(3);
  }
  auto opened = evaluate(app, "window.open('/loading.html?popup=1', '', 'width=300,height=200') !== null", "probe");
  say("window.open: " + (opened ? opened->dump() : opened.error()));
  say(std::string("popup: ") + (wait_loaded(app, "probe-popup", has("popup=1")) ? "loaded" : "missing"));
  auto popup_bridge = evaluate(app, "typeof window.__brinkmoorHost", "probe-popup");
  say("popup bridge: " + (popup_bridge ? popup_bridge->dump() : popup_bridge.error()));

  const bool child = on_main<bool>(app, [](fw::App& a) {
    fw::ChildViewConfig config;
    config.label = "probe-child";
    config.url = fw::WebViewUrl::app("/loading.html?child=1");
    config.bounds = {10, 20, 200, 100};
    auto made = a.get_window("main")->add_child_webview(config);
    if (!made) say("child: " + made.error());
    return made && made->set_bounds({12, 24, 220, 110}).has_value();
  });
  say(std::string("child: ") + (child && wait_loaded(app, "probe-child", has("child=1")) ? "loaded" : "missing"));
  auto child_bridge = evaluate(app, "typeof window.__brinkmoorHost + ' ' + typeof window.__brinkmoorHostSend", "probe-child");
  say("child bridge: " + (child_bridge ? child_bridge->dump() : child_bridge.error()));
  auto metrics = on_main<std::string>(app, [](fw::App& a) {
    auto m = a.get_window("main")->content_metrics();
    if (!m) return "failed: " + m.error();
    return std::string(m->width > 0 && m->height > 0 && m->scale.value_or(0) > 0 ? "ok" : "empty");
  });
  say("metrics: " + metrics);
  auto history = on_main<std::string>(app, [](fw::App& a) {
    auto h = a.get_webview("probe-child")->history_state();
    if (!h) return "failed: " + h.error();
    return std::string(h->can_go_back ? "back" : "no back") + (h->can_go_forward ? " forward" : " no forward");
  });
  say("history: " + history);
  app.exit(0);
}

constexpr const char* kDownload = R"JS((async () => {
  const seen = [];
  window.__brinkmoorDownloads.subscribe((e) => seen.push(e));
  await window.__brinkmoorDownloads.start({ id: 'e2e-1', sessionId: 's 1', path: 'docs/report.txt' });
  for (let i = 0; i < 150 && !seen.some((e) => e.phase !== 'downloading'); i += 1) await new Promise((r) => setTimeout(r, 100));
  return JSON.stringify(seen.find((e) => e.phase !== 'downloading') ?? null);
})())JS";

// A download the page starts itself: a blob of the Web origin saved through an anchor.
constexpr const char* kWebViewDownload = R"JS((async () => {
  const seen = [];
  window.__brinkmoorDownloads.subscribe((e) => seen.push(e));
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['made by the page\n'], { type: 'text/plain' }));
  a.download = 'page note.txt';
  document.body.appendChild(a);
  a.click();
  for (let i = 0; i < 150 && !seen.some((e) => e.id.startsWith('webview-download-')); i += 1) await new Promise((r) => setTimeout(r, 100));
  return JSON.stringify(seen.find((e) => e.id.startsWith('webview-download-')) ?? null);
})())JS";

// The whole shell against the real launcher: the Web UI once the Web service is ready, a
// workspace download from it, then the tray's quit.
void probe_end_to_end(fw::App& app) {
  const Path record = Path(get_env(L"BRINKMOOR_DATA_DIR").value_or(L"")) / L"web-service-ready.json";
  std::optional<Clock::time_point> record_at;
  std::string url;
  const auto reached = poll_until(std::chrono::milliseconds(50), Clock::now() + std::chrono::seconds(60), [&] {
    std::error_code ec;
    if (!record_at && std::filesystem::exists(record, ec)) record_at = Clock::now();
    url = main_url(app);
    return url.starts_with("http://127.0.0.1:") && url.find("token=") != std::string::npos;
  });
  if (reached != PollOutcome::Done || !record_at) {
    say("probe: the Web UI did not show; the main window is at " + url);
    return app.exit(3);
  }
  say("web ui: " + url);
  // The Web service's supervisor and its Node.js Web server, for the test to see them gone.
  const auto owner = nlohmann::json::parse(read_bounded_file(record, {.max_bytes = 16384}).value_or(""), nullptr, false);
  if (owner.is_object()) say("web pids: " + owner.value("pid", nlohmann::json(0)).dump() + " " + owner.value("web_pid", nlohmann::json(0)).dump());
  say("after record ms: " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *record_at).count()));
  if (!wait_loaded(app, "main", [](const std::string& u) { return u.find("token=") != std::string::npos; })) {
    say("probe: the Web UI did not load");
    return app.exit(3);
  }
  // A second start with a route hands it to this shell and ends.
  wchar_t self[MAX_PATH * 4];
  const DWORD self_len = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  PreparedCommand second{std::filesystem::path(std::wstring(self, self_len))};
  second.arg(L"--route").arg(L"/?tab=x#y");
  second.std_in = Stdio::null();
  second.std_out = Stdio::null();
  second.std_err = Stdio::null();
  DWORD second_code = 99;
  if (auto started = start_process(second)) {
    ::WaitForSingleObject(started->process.get(), 30'000);
    ::GetExitCodeProcess(started->process.get(), &second_code);
  }
  say("second start: " + std::to_string(second_code));
  std::string routed;
  (void)poll_until(std::chrono::milliseconds(50), Clock::now() + std::chrono::seconds(10), [&] {
    routed = main_url(app);
    return routed.find("tab=x") != std::string::npos;
  });
  say("routed: " + routed);
  if (!wait_loaded(app, "main", [](const std::string& u) { return u.find("tab=x") != std::string::npos; })) {
    say("probe: the routed Web UI did not load");
    return app.exit(3);
  }
  auto download = evaluate(app, kDownload);
  say("download: " + (download ? download->get<std::string>() : download.error()));
  auto own = evaluate(app, kWebViewDownload);
  say("web view download: " + (own ? own->get<std::string>() : own.error()));
  (void)app.run_on_main_thread([&app] { tray_quit(app); });
}

// A workspace download and one the page starts itself, both streaming slowly from the Web
// server stand-in, under way when the tray's quit ends the shell. Reports the download folder,
// the tag in both downloads' names and what was under way at the quit.
void probe_quit_downloads(fw::App& app) {
  if (!wait_loaded(app, "main", [](const std::string& u) { return u.starts_with("http://127.0.0.1:") && u.find("token=") != std::string::npos; })) {
    say("probe: the Web UI did not load; the main window is at " + main_url(app));
    return app.exit(3);
  }
  const auto folder = user_download_folder();
  if (!folder) {
    say("probe: no download folder: " + folder.error());
    return app.exit(3);
  }
  const std::string tag = "quit-" + std::to_string(::GetCurrentProcessId());
  say("download folder: " + narrow(folder->native()));
  say("tag: " + tag);
  const std::string start = "window.__brinkmoorDownloads.start({ id: '" + tag + "', sessionId: 's', path: 'docs/" + tag + ".bin' });"
                            " const a = document.createElement('a'); a.href = '/files/" + tag + "-page.bin?stream=1';"
                            " document.body.appendChild(a); a.click(); true";
  (void)evaluate(app, start.c_str());
  const Path part = *folder / widen(".brinkmoor-" + tag + ".part");
  const Path staging = Path(get_env(L"BRINKMOOR_DATA_DIR").value_or(L"")) / L"shell-browser-downloads";
  bool part_seen = false, staged_seen = false;
  (void)poll_until(std::chrono::milliseconds(50), Clock::now() + std::chrono::seconds(20), [&] {
    std::error_code ec;
    part_seen = part_seen || std::filesystem::exists(part, ec);
    staged_seen = staged_seen || (std::filesystem::is_directory(staging, ec) && !std::filesystem::is_empty(staging, ec));
    return part_seen && staged_seen;
  });
  say(std::string("under way: ") + (part_seen ? "part file" : "no part file") + ", " + (staged_seen ? "staged file" : "no staged file"));
  (void)app.run_on_main_thread([&app] { tray_quit(app); });
}

// Wall-clock microseconds since 1601, as process start stamps count them.
uint64_t wall_micros() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return ((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10;
}

// Whether the main window is visible with a complete document whose URL passes `at`, checked
// every 20 ms for 60 s.
bool wait_shown(fw::App& app, const std::function<bool(const std::string&)>& at) {
  return poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(60), [&] {
           const bool there = on_main<bool>(app, [&](fw::App& a) {
             auto window = a.get_window("main");
             auto view = a.get_webview("main");
             return window && view && window->is_visible().value_or(false) && at(view->url().value_or(""));
           });
           return there && evaluates_true(app, "document.readyState === 'complete'");
         }) == PollOutcome::Done;
}

// The cold start's marks: the first page shown, the Web UI shown, the services' records as they
// were then; then the tray's quit.
void probe_start_times(fw::App& app) {
  // The loading page, or the Web UI already when the Web service was ready first.
  if (!wait_shown(app, [](const std::string& url) { return !url.empty() && url != "about:blank"; })) {
    say("probe: no page showed");
    return app.exit(3);
  }
  say("first page at: " + std::to_string(wall_micros()));
  const std::string first = main_url(app);
  say("first page: " + fw::asset_path_of(first).value_or(first.substr(0, first.find('?'))));
  if (!wait_shown(app, [](const std::string& url) { return url.starts_with("http://127.0.0.1:") && url.find("token=") != std::string::npos; })) {
    say("probe: the Web UI did not show; the main window is at " + main_url(app));
    return app.exit(3);
  }
  say("web ui at: " + std::to_string(wall_micros()));
  const Path data(get_env(L"BRINKMOOR_DATA_DIR").value_or(L""));
  for (const auto& [name, file] : {std::pair{"host record: ", L"shared-host-ready.json"}, std::pair{"web record: ", L"web-service-ready.json"}}) {
    const auto record = nlohmann::json::parse(read_bounded_file(data / file, {.max_bytes = 65536}).value_or(""), nullptr, false);
    say(name + (record.is_discarded() ? std::string() : record.dump()));
  }
  WIN32_FILE_ATTRIBUTE_DATA written{};
  if (::GetFileAttributesExW((data / L"web-service-ready.json").c_str(), GetFileExInfoStandard, &written))
    say("web record at: " + std::to_string(((static_cast<uint64_t>(written.ftLastWriteTime.dwHighDateTime) << 32) |
                                            written.ftLastWriteTime.dwLowDateTime) / 10));
  (void)app.run_on_main_thread([&app] { tray_quit(app); });
}

// Each new page the visible main window shows, as it completes.
void report_shown_pages(fw::App& app) {
  std::string last;
  for (;;) {
    const std::string url = on_main<std::string>(app, [](fw::App& a) {
      auto window = a.get_window("main");
      auto view = a.get_webview("main");
      return window && view && window->is_visible().value_or(false) ? view->url().value_or("") : std::string();
    });
    if (!url.empty() && url != last && evaluates_true(app, "document.readyState === 'complete'")) {
      last = url;
      say("shown: " + url);
    }
    ::Sleep(200);
  }
}

void probe(fw::App& app) {
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  // The watcher may already have put its status in the query.
  const auto loaded = poll_until(std::chrono::milliseconds(100), deadline, [&] { return main_path(app) == "/loading.html"; });
  if (loaded != PollOutcome::Done) {
    say("probe: the loading page did not load");
    return app.exit(3);
  }
  // The page is probed once it has loaded and the backend has given it its user activation.
  const auto ready = poll_until(std::chrono::milliseconds(100), deadline, [&] {
    return evaluates_true(app, "document.readyState === 'complete' && navigator.userActivation.hasBeenActive");
  });
  if (ready != PollOutcome::Done) {
    say("probe: the loading page did not finish loading");
    return app.exit(3);
  }
  auto r = evaluate(app, kProbe);
  say("probe " + (r ? r->get<std::string>() : "failed: " + r.error()));
  // The page closes its own window, as a close button of the browser would.
  (void)app.run_on_main_thread([&app] { (void)app.get_webview("main")->eval("window.close()"); });
  say_whether_hidden(app);
  auto page = evaluate(app, "location.pathname");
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

void probe_chooser(fw::App& app) {
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  const auto loaded = poll_until(std::chrono::milliseconds(100), deadline, [&] {
    return main_path(app) == "/onboarding.html" && evaluates_true(app, "document.readyState === 'complete'");
  });
  if (loaded != PollOutcome::Done) {
    say("probe: the launch chooser did not load");
    return app.exit(3);
  }
  if (auto* transport = probe_transport.load()) say("pages on the chooser: " + std::to_string(page_targets(*transport).size()));
  auto r = evaluate(app, kChooserProbe);
  say("chooser " + (r ? r->get<std::string>() : "failed: " + r.error()));
  const auto left = poll_until(std::chrono::milliseconds(100), Clock::now() + std::chrono::seconds(20),
                               [&] { return main_path(app) == "/loading.html"; });
  say(std::string("after choice: ") + (left == PollOutcome::Done ? "/loading.html" : main_path(app)));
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
  shell::testing::ProbeTransport* transport = probe_transport.load();
  const auto attached = transport ? transport->session_of_page("http://127.0.0.1:")
                                  : fw::Result<std::string>(std::unexpected(std::string("no transport")));
  if (!attached) {
    say("probe: no session of the Web UI page: " + attached.error());
    return app.exit(3);
  }
  const std::string session = *attached;
  const std::string folder = shell::testing::unix_path_of(get_env(L"SHELL_TEST_DROP_FOLDER").value_or(L""));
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
  say_whether_hidden(app);
  const auto after = wait_for_value(app, "location.search.includes('step=2') && document.readyState === 'complete' && location.search",
                                    std::chrono::seconds(20));
  say("after close: " + (after ? after->dump() : after.error()));
  app.exit(0);
}

// The browser's page targets: [targetId, url, title] of each.
std::vector<std::array<std::string, 3>> page_targets(shell::testing::ProbeTransport& transport) {
  std::vector<std::array<std::string, 3>> pages;
  auto targets = transport.command("Target.getTargets", fw::Json::object());
  if (!targets || !(*targets)["targetInfos"].is_array()) return pages;
  for (const auto& t : (*targets)["targetInfos"])
    if (t.value("type", "") == "page") pages.push_back({t.value("targetId", ""), t.value("url", ""), t.value("title", "")});
  return pages;
}

// The page targets whose URL begins with `prefix`, with `part` in it.
std::optional<std::array<std::string, 3>> page_at(shell::testing::ProbeTransport& transport, const std::string& prefix, const std::string& part = "") {
  for (const auto& page : page_targets(transport))
    if (page[1].starts_with(prefix) && page[1].find(part) != std::string::npos) return page;
  return std::nullopt;
}

std::string window_size_of(shell::testing::ProbeTransport& transport, const std::string& target) {
  auto window = transport.command("Browser.getWindowForTarget", {{"targetId", target}});
  if (!window) return window.error();
  const fw::Json& b = (*window)["bounds"];
  return std::to_string(b.value("width", 0)) + "x" + std::to_string(b.value("height", 0));
}

// The names of the cookies a browser holds.
std::string cookie_names(shell::testing::ProbeTransport* transport) {
  if (!transport) return "no browser";
  auto cookies = transport->command("Storage.getCookies", fw::Json::object());
  if (!cookies) return cookies.error();
  fw::Json names = fw::Json::array();
  for (const auto& cookie : (*cookies)["cookies"]) names.push_back(cookie.value("name", ""));
  return names.dump();
}

// A minimize and a restore by the user (the window manager's), as the page hears of them: its
// hidden state before, after the minimize and after the restore.
void probe_minimize(fw::App& app, shell::testing::ProbeTransport& transport, const std::string& target) {
  auto window = transport.command("Browser.getWindowForTarget", {{"targetId", target}});
  if (!window) return say("minimize: " + window.error());
  const auto set_state = [&](const char* state) {
    (void)transport.command("Browser.setWindowBounds", {{"windowId", (*window)["windowId"]}, {"bounds", {{"windowState", state}}}});
  };
  // Other tests' windows share the display: the window has the focus first, as after a click.
  (void)transport.command("Target.activateTarget", {{"targetId", target}});
  const auto page_hidden = [&](const char* expected, const std::function<void()>& meanwhile = {}) {
    std::string last;
    (void)poll_until(std::chrono::milliseconds(100), Clock::now() + std::chrono::seconds(5), [&] {
      auto r = evaluate(app, "String(window.__brinkmoorWindowHidden)");
      last = r && r->is_string() ? r->get<std::string>() : "?";
      if (last != expected && meanwhile) meanwhile();
      return last == expected;
    });
    return last;
  };
  const std::string before = page_hidden("false");
  set_state("minimized");
  const std::string minimized = page_hidden("true");
  // A window manager still minimizing the window can miss the restore: it is asked again.
  set_state("normal");
  const std::string restored = page_hidden("false", [&] { set_state("normal"); });
  say("minimize: " + before + " -> " + minimized + " -> " + restored);
}

// A sidebar tab on a site of another origin: its Back, and the cookies of its browser and the
// main one's.
void probe_sidebar(fw::App& app, shell::testing::ProbeTransport& transport) {
  const Path data(get_env(L"BRINKMOOR_DATA_DIR").value_or(L""));
  const std::string site = read_bounded_file(data / L"web-standin-site", {.max_bytes = 256}).value_or("");
  (void)evaluate(app, "document.cookie = 'webui=1; path=/'; true");
  const std::string ensure = "window.__brinkmoorShell.sidebarBrowser.ensure('t1', { x: 600, y: 40, width: 500, height: 600, visible: true }, " +
                             fw::Json(site + "one").dump() + ").then(() => 'ok', (e) => String(e))";
  auto ensured = evaluate(app, ensure.c_str());
  say("sidebar: " + (ensured ? ensured->dump() : ensured.error()));
  const auto at = [](std::string end) { return [end](const std::string& url) { return url.ends_with(end); }; };
  if (!wait_loaded(app, "sidebar-browser-1", at("/one"))) return say("sidebar back: the tab did not load");
  const std::string next = "document.cookie = 'side=1; path=/'; location.href = " + fw::Json(site + "two").dump() + "; true";
  (void)evaluate(app, next.c_str(), "sidebar-browser-1");
  if (!wait_loaded(app, "sidebar-browser-1", at("/two"))) return say("sidebar back: the second page did not load");
  (void)evaluate(app, "history.back(); true", "sidebar-browser-1");
  const bool back = wait_loaded(app, "sidebar-browser-1", at("/one"));
  const bool kept = on_main<bool>(app, [](fw::App& a) { return a.get_webview("sidebar-browser-1").has_value(); });
  say(std::string("sidebar back: ") + (back && kept ? "previous page" : kept ? "not moved" : "tab gone"));
  say("main cookies: " + cookie_names(&transport));
  say("sidebar cookies: " + cookie_names(sidebar_transport.load()));
}

// What a user sees of the shell's windows, from its start to the Web UI: every document the
// browser's page targets showed, the targets and their titles, the main page's size, script and
// user agent, a Back, a media window.open(), the microphone and a navigation the browser refuses.
void probe_windows(fw::App& app) {
  shell::testing::ProbeTransport* transport = probe_transport.load();
  std::set<std::string> shown;
  std::string web_ui;
  const auto reached = poll_until(std::chrono::milliseconds(30), Clock::now() + std::chrono::seconds(40), [&] {
    if (!transport) transport = probe_transport.load();
    if (!transport) return false;
    for (const auto& page : page_targets(*transport)) shown.insert(page[1].substr(0, page[1].find('?')));
    web_ui = main_url(app);
    return web_ui.starts_with("http://127.0.0.1:") &&
           evaluates_true(app, "document.readyState === 'complete' && typeof window.__DSH_HOST_PATHS__ === 'object'");
  });
  if (reached != PollOutcome::Done) {
    say("probe: the Web UI did not load; the main window is at " + web_ui);
    return app.exit(3);
  }
  // Beside the blank page a window is held on, the shell's own pages only.
  fw::Json others = fw::Json::array();
  for (const auto& url : shown)
    if (!url.empty() && url != "about:blank" && url != fw::kFirstWindowPage && !url.starts_with("http://127.0.0.1:") &&
        url != fw::asset_url("loading.html"))
      others.push_back(url);
  say("other documents: " + others.dump());
  const auto pages = page_targets(*transport);
  say("pages: " + std::to_string(pages.size()));
  const auto main_page = page_at(*transport, "http://127.0.0.1:");
  say("main title: " + (main_page ? (*main_page)[2] : std::string("none")));
  auto first = evaluate(app, "JSON.stringify({ inner: innerWidth + 'x' + innerHeight, frame: outerHeight - innerHeight, scale: devicePixelRatio,"
                             " agent: navigator.userAgent, script: typeof window.__brinkmoorHost, entries: history.length })");
  say("main: " + (first ? first->get<std::string>() : first.error()));
  auto mic = evaluate(app, "navigator.permissions.query({ name: 'microphone' }).then((s) => s.state)");
  say("microphone: " + (mic ? mic->dump() : mic.error()));

  // Back after a navigation of the page's own.
  (void)evaluate(app, "location.href = location.href + '&step=2'; true");
  if (!wait_loaded(app, "main", [](const std::string& u) { return u.find("step=2") != std::string::npos; })) {
    say("probe: the second Web UI page did not load");
    return app.exit(3);
  }
  (void)evaluate(app, "history.back(); true");
  const bool back = wait_loaded(app, "main", [](const std::string& u) { return u.starts_with("http://127.0.0.1:") && u.find("step=2") == std::string::npos; });
  const bool visible = on_main<bool>(app, [](fw::App& a) { return a.get_window("main")->is_visible().value_or(false); });
  say(std::string("back: ") + (back ? "previous page" : main_url(app)) + (visible ? ", shown" : ", hidden"));

  // A media window.open() with the user's activation, as a click would give it.
  const std::string main_size = main_page ? window_size_of(*transport, (*main_page)[0]) : "";
  const auto session = transport->session_of_page("http://127.0.0.1:");
  if (session)
    (void)transport->command("Runtime.evaluate", {{"expression", "void window.open(location.origin + '/media/cove.png')"}, {"userGesture", true}}, *session);
  (void)poll_until(std::chrono::milliseconds(100), Clock::now() + std::chrono::seconds(10),
                   [&] { return page_at(*transport, "http://127.0.0.1:", "/media/cove.png").has_value(); });
  say(std::string("main size: ") + (main_page && window_size_of(*transport, (*main_page)[0]) == main_size ? "kept" : "changed"));
  // The browser names the page after its URL until the shell's title takes its place.
  std::optional<std::array<std::string, 3>> preview;
  (void)poll_until(std::chrono::milliseconds(100), Clock::now() + std::chrono::seconds(5), [&] {
    preview = page_at(*transport, "http://127.0.0.1:", "/media/cove.png");
    return preview && (*preview)[2].find("Brinkmoor") != std::string::npos;
  });
  say("preview title: " + (preview ? (*preview)[2] : std::string("none")));
  auto preview_agent = evaluate(app, "navigator.userAgent", "preview-1");
  say(std::string("preview agent: ") + (preview_agent && preview_agent->is_string() && preview_agent->get<std::string>().find("BrinkmoorShell/") != std::string::npos
                                            ? "the shell's" : preview_agent ? preview_agent->dump() : preview_agent.error()));

  // Its page at the preview's inner size, the window centred in the work area.
  auto place = evaluate(app, "(() => { const dx = screen.availLeft + (screen.availWidth - outerWidth) / 2 - screenX;"
                             " const dy = screen.availTop + (screen.availHeight - outerHeight) / 2 - screenY;"
                             " return innerWidth + 'x' + innerHeight + (Math.abs(dx) <= 1 && Math.abs(dy) <= 1 ? ', centred' : ', off by ' + dx + ',' + dy); })()",
                        "preview-1");
  say("preview place: " + (place && place->is_string() ? place->get<std::string>() : place ? place->dump() : place.error()));

  probe_sidebar(app, *transport);
  if (main_page) probe_minimize(app, *transport, (*main_page)[0]);

  // A URL the browser refuses to navigate to.
  (void)app.run_on_main_thread([&app] { navigate_desktop_window(app, "http://[::1"); });
  ::Sleep(500);
  app.exit(0);
}

}  // namespace

// The shell's browser backend over the relay: a browser for each profile (`app_profile`, or
// the named one beside it), started with the shell's own command line as Wine would hand it to
// a Linux program, the profile by its Unix path.
std::unique_ptr<fw::Backend> relay_backend(const std::string& address, const std::filesystem::path& app_profile,
                                           const std::filesystem::path& downloads) {
  return fw::make_browser_backend([address, app_profile, downloads](const std::string& profile) -> fw::Result<fw::BrowserConnection> {
    auto socket = shell::testing::SocketTransport::connect(address);
    if (!socket) return std::unexpected(socket.error());
    const std::filesystem::path folder = profile.empty() ? app_profile : app_profile.parent_path() / widen(profile);
    if (auto sent = (*socket)->send(shell::testing::relay_command_line(folder)); !sent) return std::unexpected(sent.error());
    auto transport = std::make_unique<shell::testing::ProbeTransport>(std::move(*socket));
    (profile.empty() ? probe_transport : sidebar_transport) = transport.get();
    fw::BrowserConnection connection;
    connection.transport = std::move(transport);
    // The relay's browser is a Linux program: it names the staging folder by its Unix path.
    connection.download_folder = downloads;
    connection.browser_path = [](const std::filesystem::path& staging) { return shell::testing::unix_path_of(staging); };
    return connection;
  });
}

// The extension window on a page of a stand-in server of its own: what its first document
// sees. Its options come on a pipe of the probe's, closed (which ends the window) when done.
int run_extension_probe(const std::vector<std::wstring>& args, const std::string& relay) {
  auto [listener, port] = brinkmoor::testing::listen_loopback();
  if (!listener) return 3;
  std::thread([s = listener.get()] { brinkmoor::testing::serve_pages(s); }).detach();
  const Path data(get_env(L"BRINKMOOR_DATA_DIR").value_or(L"."));
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return 3;
  UniqueHandle input(read_end), feed(write_end);
  const std::string options = fw::Json{{"url", "http://127.0.0.1:" + std::to_string(port) + "/ext"}, {"width", 96}, {"height", 640},
                                       {"positionPath", narrow((data / L"extension-position.json").native())}}
                                  .dump() +
                              "\n";
  DWORD wrote = 0;
  if (!::WriteFile(feed.get(), options.data(), static_cast<DWORD>(options.size()), &wrote, nullptr)) return 3;
  ExtensionHost host;
  host.backend = [relay](const std::filesystem::path& webview_folder) {
    return relay_backend(relay, webview_folder, webview_folder / L"downloads");
  };
  host.input = input.get();
  host.on_built = [&feed](fw::App& app) {
    std::thread([&app, &feed] {
      if (!wait_loaded(app, "extension", [](const std::string& url) { return url.ends_with("/ext"); })) say("extension: did not load");
      auto seen = evaluate(app, "JSON.stringify({ agent: navigator.userAgent.includes('BrinkmoorShell/'), window: typeof window.brinkmoorWindow,"
                                " entries: history.length })", "extension");
      say("extension: " + (seen && seen->is_string() ? seen->get<std::string>() : seen ? seen->dump() : seen.error()));
      if (auto* transport = probe_transport.load()) {
        fw::Json urls = fw::Json::array();
        for (const auto& page : page_targets(*transport)) urls.push_back(page[1]);
        say("extension pages: " + urls.dump());
      }
      feed.reset();
    }).detach();
  };
  return run_extension_window(args, std::move(host));
}

int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> args(argv + 1, argv + argc);
  const auto relay = get_env_utf8(L"BRINKMOOR_SHELL_TEST_RELAY");
  if (!relay) {
    write_stderr("brinkmoor-shell-test: BRINKMOOR_SHELL_TEST_RELAY is not set\n");
    return 2;
  }
  const std::string kind = get_env_utf8(L"SHELL_TEST_PROBE").value_or("");
  // Never outlive a stuck test; a shell shown to a person runs until its quit.
  if (kind != "show")
    std::thread([] {
      ::Sleep(150'000);
      ::ExitProcess(4);
    }).detach();
  ShellHost host;
  host.backend = [address = *relay](const std::filesystem::path& data_directory) {
    return relay_backend(address, data_directory / L"shell-browser-profile", data_directory / L"shell-browser-downloads");
  };
  if (!args.empty() && args.front() == L"--extension-window") return run_extension_probe(args, *relay);
  if (kind == "show") {
    host.on_built = [](fw::App& app) { std::thread([&app] { report_shown_pages(app); }).detach(); };
    return run_shell(std::vector<std::wstring>(argv + 1, argv + argc), std::move(host));
  }
  if (kind == "chooser") {
    host.on_built = [](fw::App& app) { std::thread([&app] { probe_chooser(app); }).detach(); };
    return run_shell(std::vector<std::wstring>(argv + 1, argv + argc), std::move(host));
  }
  // Every name passes the access table here, so the bridge's own answers show.
  host.access = [](std::string_view, std::string_view view, std::string_view) { return view == "main"; };
  host.on_built = [kind](fw::App& app) {
    std::thread([&app, kind] {
      if (kind == "views") probe_views(app);
      else if (kind == "end-to-end") probe_end_to_end(app);
      else if (kind == "dropped-path") probe_dropped_path(app);
      else if (kind == "windows") probe_windows(app);
      else if (kind == "start-times") probe_start_times(app);
      else if (kind == "quit-downloads") probe_quit_downloads(app);
      else probe(app);
    }).detach();
  };
  return run_shell(std::vector<std::wstring>(argv + 1, argv + argc), std::move(host));
}
