#include "desktop-shell/src/windows/extension_run.h"

#include <shellscalingapi.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "desktop-shell/src/app/shell_entry.h"
#include "desktop-shell/src/app/user_agent.h"
#include "desktop-shell/src/fw/command_args.h"
#include "desktop-shell/src/windows/extension_window.h"
#include "platform/output.h"
#include "platform/url.h"

namespace brinkmoor::shell {
namespace {

constexpr const char* kExtensionLabel = "extension";

struct HitRegionsState {
  std::mutex mutex;
  std::optional<std::vector<HitRegion>> regions;
};

// Every 40 ms: lets the cursor through the window outside the page's hit regions, changing the
// window only when the decision changes. Ends when `stop` is signalled or the window is gone.
void poll_hit_regions(HitRegionsState& state, HWND window, HANDLE stop);

// The hit-region poller's thread, owned by the run: it reaches only the regions and the
// window, and it is stopped and joined before the app goes.
class HitRegionPoller {
 public:
  HitRegionPoller() = default;
  ~HitRegionPoller() { stop(); }
  HitRegionPoller(const HitRegionPoller&) = delete;
  HitRegionPoller& operator=(const HitRegionPoller&) = delete;

  fw::Result<void> start(std::shared_ptr<HitRegionsState> state, HWND window) {
    stop_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ended_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_ || !ended_) return std::unexpected(windows_error_message(::GetLastError()));
    try {
      thread_ = std::thread([state = std::move(state), window, stop = stop_.get(), ended = ended_.get()] {
        poll_hit_regions(*state, window, stop);
        ::SetEvent(ended);
      });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }
  // Asks the poller to end at its next step.
  void signal() const {
    if (stop_) ::SetEvent(stop_.get());
  }
  // Signals the poller and waits for its end. Meanwhile this thread serves what the poller's
  // style changes send to the windows it owns (a window of this thread's stands in for the
  // browser's in the tests).
  void stop() {
    if (!thread_.joinable()) return;
    signal();
    HANDLE ended = ended_.get();
    while (::MsgWaitForMultipleObjects(1, &ended, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1) {
      MSG msg;
      ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
    thread_.join();
  }

 private:
  UniqueHandle stop_;
  UniqueHandle ended_;
  std::thread thread_;
};

struct ExtensionRun {
  ExtensionOptions options;
  std::optional<ExtensionPosition> remembered;
  bool placed = false;
  std::optional<ExtensionPosition> placed_at;  // where the window stood once shown
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  std::optional<std::string> setup_error;
  std::shared_ptr<HitRegionsState> hit_regions = std::make_shared<HitRegionsState>();
  HitRegionPoller poller;
};

std::optional<ExtensionPosition> window_position(HWND window) {
  RECT rect{};
  if (!::GetWindowRect(window, &rect)) return std::nullopt;
  return ExtensionPosition{rect.left, rect.top};
}

double scale_of(HWND window) {
  const UINT dpi = ::GetDpiForWindow(window);
  return dpi ? dpi / 96.0 : 1.0;
}

// Every monitor with its full area and scale, and which one is primary.
std::optional<std::pair<std::vector<MonitorArea>, std::optional<size_t>>> list_monitors() {
  struct Found {
    std::vector<MonitorArea> monitors;
    std::optional<size_t> primary;
  } found;
  const BOOL listed = ::EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM param) -> BOOL {
        auto* out = reinterpret_cast<Found*>(param);
        MONITORINFO info{};
        info.cbSize = sizeof(MONITORINFO);
        if (!::GetMonitorInfoW(monitor, &info)) return TRUE;
        UINT dpi_x = 96, dpi_y = 96;
        const double scale = ::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y) == S_OK && dpi_x ? dpi_x / 96.0 : 1.0;
        const RECT& r = info.rcMonitor;
        if (info.dwFlags & MONITORINFOF_PRIMARY) out->primary = out->monitors.size();
        out->monitors.push_back({r.left, r.top, static_cast<uint32_t>(r.right - r.left), static_cast<uint32_t>(r.bottom - r.top), scale});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  if (!listed) return std::nullopt;
  return std::pair{std::move(found.monitors), found.primary};
}

// A navigation may only change the fragment of the caller's page.
bool same_page(const std::string& target, const std::string& page) {
  auto a = parse_url(target);
  auto b = parse_url(page);
  if (!a || !b) return false;
  return a->scheme == b->scheme && a->host && b->host && a->host->serialize() == b->host->serialize() &&
         a->port_or_default() == b->port_or_default() && a->path_string() == b->path_string() && a->query == b->query;
}

bool invoke_extension_command(fw::App& app, fw::Invocation& call) {
  if (call.name == "extension_window_drag") {
    if (call.window_label != kExtensionLabel) return call.reply.reject("Invalid window"), true;
    auto window = app.get_window(kExtensionLabel);
    if (!window) return call.reply.reject("Invalid window"), true;
    if (auto dragged = window->start_dragging(); !dragged) return call.reply.reject(dragged.error()), true;
    return call.reply.resolve(nullptr), true;
  }
  if (call.name == "extension_window_hit_regions") {
    auto regions = arg_record(call, "regions", decode_hit_regions);
    if (!regions) return call.reply.reject(regions.error()), true;
    HitRegionsState* state = app.state<HitRegionsState>();
    auto parsed = check_hit_regions(std::move(*regions));
    if (call.window_label != kExtensionLabel || !state || !parsed) return call.reply.reject("Invalid hit regions"), true;
    {
      std::lock_guard lock(state->mutex);
      state->regions = std::move(*parsed);
    }
    return call.reply.resolve(nullptr), true;
  }
  return false;
}

void poll_hit_regions(HitRegionsState& state, HWND window, HANDLE stop) {
  bool ignoring = false;
  for (;;) {
    if (!::IsWindow(window)) return;
    POINT cursor{};
    const auto origin = client_origin_of(window);
    if (::GetCursorPos(&cursor) && origin) {
      const PagePoint at = page_point_of_cursor(cursor.x, cursor.y, *origin, scale_of(window));
      bool ignore = false;
      {
        std::lock_guard lock(state.mutex);
        ignore = extension_ignores_cursor(state.regions, at.x, at.y);
      }
      if (ignore != ignoring && set_window_click_through(window, ignore)) ignoring = ignore;
    }
    if (::WaitForSingleObject(stop, 40) != WAIT_TIMEOUT) return;
  }
}

// Written straight to the handle: nothing is buffered on our side. (FlushFileBuffers on a pipe
// would wait until the caller has read the line.)
fw::Result<void> write_ready(HANDLE output) {
  DWORD wrote = 0;
  if (!::WriteFile(output, "ready\n", 6, &wrote, nullptr) || wrote != 6) return std::unexpected(windows_error_message(::GetLastError()));
  return {};
}

fw::Result<void> build_extension_window(fw::App& app, ExtensionRun& run) {
  fw::WindowConfig config;
  config.label = kExtensionLabel;
  config.url = fw::WebViewUrl::external(run.options.url);
  config.title = "Brinkmoor Extension";
  config.user_agent = shell_user_agent();
  config.inner_size = {static_cast<double>(run.options.width), static_cast<double>(run.options.height)};
  config.visible = false;
  config.decorations = false;
  config.shadow = false;
  config.resizable = false;
  config.focused = false;
  config.drag_drop = false;
  // Transparent outside the page: where the page paints nothing the window's colour key shows.
  config.page_background = kExtensionTransparentRgb;
  config.init_scripts.push_back(extension_page_script());
  config.handlers.navigation = [page = run.options.url](const std::string& target) { return same_page(target, page); };
  auto window = app.create_window(config);
  if (!window) return std::unexpected(window.error());

  // The native window takes the mode's styles and its place; a browser whose windows are not
  // native windows of this desktop (a test browser elsewhere) shows it where it opened.
  HWND hwnd = nullptr;
  if (auto native = window->native_handle()) hwnd = static_cast<HWND>(*native);
  if (hwnd) {
    if (!apply_extension_window_styles(hwnd)) return std::unexpected(windows_error_message(::GetLastError()));
    auto monitors = list_monitors();
    if (!monitors) return std::unexpected(std::string("could not list the monitors"));
    if (auto at = place_extension_window(monitors->first, monitors->second, run.remembered, run.options.width,
                                         run.options.height)) {
      if (!::SetWindowPos(hwnd, HWND_TOPMOST, at->x, at->y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE))
        return std::unexpected(windows_error_message(::GetLastError()));
    }
  }
  if (auto shown = window->show(); !shown) return std::unexpected(shown.error());
  run.placed = true;
  if (hwnd) run.placed_at = window_position(hwnd);
  if (hwnd)
    if (auto started = run.poller.start(run.hit_regions, hwnd); !started) return started;
  if (auto ready = write_ready(run.output); !ready) return ready;
  // The watcher blocks on the caller's input for as long as the caller likes: it is not joined,
  // and it reaches the app only through the gate.
  try {
    std::thread([gate = app.gate(), input = run.input] { watch_extension_stdin(input, [&gate] { (void)gate->exit(0); }); })
        .detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

// At exit: the window's place when it moved after it was placed, else the position loaded at
// start; nothing when there is neither.
void save_extension_position_at_exit(fw::App& app, ExtensionRun& run) {
  std::optional<ExtensionPosition> position = run.remembered;
  if (run.placed && run.placed_at)
    if (auto window = app.get_window(kExtensionLabel))
      if (auto native = window->native_handle())
        if (auto now = window_position(static_cast<HWND>(*native)); now && *now != *run.placed_at) position = now;
  if (position) (void)save_extension_position(run.options.position_path, *position);
}

}  // namespace

std::string extension_page_script() {
  return R"JS((() => {
  const host = globalThis.__brinkmoorHost;
  const invoke = (name, args) => host ? host.invoke(name, args) : Promise.reject('Brinkmoor bridge is unavailable');
  Object.defineProperty(window, 'brinkmoorWindow', {
    value: Object.freeze({
      clickThroughSupported: true,
      startDragging: () => invoke('extension_window_drag', {}),
      setHitRegions: (regions) => invoke('extension_window_hit_regions', { regions }),
    }),
  });
})();)JS";
}

int run_extension_window(const std::vector<std::wstring>& args, ExtensionHost host) {
  const auto fail = [](const std::string& message) {
    write_stderr("Brinkmoor: " + message + "\n");
    return 1;
  };
  if (args.size() != 1) return fail("Usage: brinkmoor-shell --extension-window");
  auto run = std::make_shared<ExtensionRun>();
  run->input = host.input ? host.input : ::GetStdHandle(STD_INPUT_HANDLE);
  run->output = host.output ? host.output : ::GetStdHandle(STD_OUTPUT_HANDLE);
  auto line = read_extension_options_line(run->input);
  if (!line) return fail(line.error());
  auto options = parse_extension_options(*line);
  if (!options) return fail(options.error());
  run->options = std::move(*options);
  run->remembered = read_extension_position(run->options.position_path);
  auto folder = extension_webview_folder(run->options.position_path);
  if (!folder) return fail(folder.error());

  auto context = build_startup_context(host.context);
  if (!context) return 101;
  fw::AppConfig config;
  config.assets = host.assets ? host.assets : embedded_assets();
  config.access = host.access ? host.access : std::move(context->access);
  config.window_icon = std::move(context->window_icon);
  fw::App app(host.backend(*folder), std::move(config));
  app.manage<HitRegionsState>(run->hit_regions);
  app.set_command_handler(invoke_extension_command);
  // The window gone, the poller has nothing left to do.
  app.set_window_event_handler([run](fw::App&, const std::string& label, const fw::WindowEvent& event) {
    if (label == kExtensionLabel && event.kind == fw::WindowEventKind::Destroyed) run->poller.signal();
  });
  // A failed setup ends the loop at once and is the program's failure.
  app.set_setup([run](fw::App& a) -> fw::Result<void> {
    if (auto built = build_extension_window(a, *run); !built) {
      run->setup_error = built.error();
      a.exit(1);
    }
    return {};
  });
  if (host.on_built) host.on_built(app);
  const int code = app.run([run](fw::App& a, const fw::RunEvent& event) {
    if (event.kind != fw::RunEventKind::Exit) return;
    run->poller.signal();
    if (!run->setup_error) save_extension_position_at_exit(a, *run);
  });
  run->poller.stop();
  if (run->setup_error) return fail(*run->setup_error);
  return code;
}

}  // namespace brinkmoor::shell
