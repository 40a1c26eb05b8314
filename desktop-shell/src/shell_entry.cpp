/*
 * Turns the process arguments and environment into a running desktop shell. The command line is
 * parsed first, then the data directory is chosen, and both fill the LauncherLink and Shell before
 * the app exists. The app then gets its handlers and a setup step, which opens the first window
 * from the same flags that picked the initial page. At exit the run-event handler closes the
 * watcher's wake channel held in that shared Shell.
 */
#include "desktop-shell/src/shell_entry.h"

#include <windows.h>

#include <chrono>

#include "desktop-shell/src/context/access_table.h"
#include "desktop-shell/src/context/embedded_assets.h"
#include "desktop-shell/src/shell_commands.h"
#include "desktop-shell/src/shell_routes.h"
#include "desktop-shell/src/shell_state.h"
#include "desktop-shell/src/shell_window.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/output.h"
#include "platform/text.h"

namespace brinkmoor::shell {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// What setup needs beyond the managed state.
struct SetupInput {
  // At most one of the two flags is true, because the command-line parser rejects the pair.
  bool tray = false;
  bool onboarding = false;
};

// A tray start passes through without a window. Otherwise the window is built before it is shown,
// and a failed build ends setup with its error.
fw::Result<void> setup_shell_app(fw::App& app, const SetupInput& input) {
  if (!input.tray) {
    if (auto built = build_desktop_window(app, input.onboarding ? "/onboarding.html" : "/loading.html"); !built)
      return std::unexpected(built.error());
  }
  // Notification identity, tray icon, ready record and the Web-service watcher land with their
  // own parts; until then these steps succeed.
  if (!input.tray) {
    show_desktop_window(app, std::nullopt);
    // An onboarding start leaves the watcher asleep. The false argument asks for no page reset,
    // since the window was just built on the loading page.
    if (!input.onboarding) wake_web_service_watcher(app, false);
  }
  return {};
}

void handle_run_event(fw::App& app, const fw::RunEvent& event) {
  if (event.kind != fw::RunEventKind::Exit) return;
  // Saving placement, zoom and notification state and retracting the ready record land with
  // their parts; the watcher is released here.
  if (Shell* shell = app.state<Shell>(); shell && shell->web_watch_wake) shell->web_watch_wake->close_receiver();
}

}  // namespace

// "C:\data" and "\\server\share" pass, with either slash. "C:data" and "\data" fail because they
// still depend on the current directory or drive.
bool is_absolute_windows_path(std::wstring_view p) {
  if (p.size() >= 3 && std::iswalpha(p[0]) && p[1] == L':' && is_separator(p[2])) return true;
  return p.size() >= 2 && is_separator(p[0]) && is_separator(p[1]);
}

// Values are separate arguments, so "--route=/" is an unknown option and gives the usage text. So
// does a repeated option or one that cannot be converted by narrow_strict.
std::expected<ShellOptions, std::string> parse_shell_command_line(const std::vector<std::wstring>& args) {
  ShellOptions options;
  const auto usage = [] { return std::unexpected(std::string(kShellUsage)); };
  for (size_t i = 0; i < args.size(); ++i) {
    auto option = narrow_strict(args[i]);
    if (!option) return usage();
    if (*option == "--onboarding" || *option == "--tray") {
      // The reference lets one duplicate test and one assignment serve both flags.
      bool& flag = *option == "--tray" ? options.tray : options.onboarding;
      if (flag) return usage();
      flag = true;
    } else if (*option == "--data-dir") {
      if (options.data_dir) return usage();
      // The bounds test must come first, as it keeps args[i + 1] from reading past the end. On
      // success ++i consumes the value, so the loop does not read it as an option.
      if (i + 1 >= args.size() || !is_absolute_windows_path(args[i + 1]))
        return std::unexpected(std::string("--data-dir requires an absolute path"));
      options.data_dir = args[++i];
    } else if (*option == "--route") {
      if (options.route) return usage();
      // Starting as an error makes a missing value and an unconvertible one end in the same
      // refusal below.
      std::expected<std::string, std::string> route = std::unexpected(std::string());
      if (i + 1 < args.size()) route = narrow_strict(args[i + 1]);
      if (!route || !is_root_relative_route(*route)) return std::unexpected(std::string("--route requires a root-relative route"));
      options.route = *route;
      ++i;
    } else {
      return usage();
    }
  }
  // Conflicts are tested after the loop so that argument order does not matter. --data-dir
  // combines with any of the others.
  if (options.onboarding && options.tray) return std::unexpected(std::string("--tray cannot be combined with --onboarding"));
  if (options.onboarding && options.route) return std::unexpected(std::string("--route cannot be combined with --onboarding"));
  if (options.tray && options.route) return std::unexpected(std::string("--route cannot be combined with --tray"));
  return options;
}

// Order of preference is the option, the data-directory variable, then the profile. A relative
// path in a variable is skipped, not reported. The profile "C:\Users\x" gives
// "C:\Users\x\.brinkmoor" with false, the flag later copied to the link's pass_data_directory.
std::expected<DataDirectoryChoice, std::string> choose_data_directory(const ShellOptions& options,
                                                                      const std::optional<std::wstring>& env_data_dir,
                                                                      const std::optional<std::wstring>& env_profile) {
  if (options.data_dir) return DataDirectoryChoice{*options.data_dir, true};
  if (env_data_dir && is_absolute_windows_path(*env_data_dir)) return DataDirectoryChoice{*env_data_dir, true};
  if (env_profile && is_absolute_windows_path(*env_profile))
    return DataDirectoryChoice{std::filesystem::path(*env_profile) / L".brinkmoor", false};
  return std::unexpected(std::string("Cannot locate the Brinkmoor data directory"));
}

// Joins process ID and nanoseconds since the epoch, as in "4120-1700000000000000000". The time
// part tells apart two starts that were given the same process ID. A clock set before the epoch
// counts as 0.
std::string make_boot_id() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(nanos);
}

std::string read_ui_locale() {
  ULONG count = 0, size = 0;
  // The first call, with no buffer, reports the needed size in characters; the second fills a
  // buffer of that size.
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return "en";
  std::wstring buffer(size, L'\0');
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size) || count == 0) return "en";
  // The result is a list of null-terminated names, so c_str() stops after the first: "en-US",
  // "fr-FR" gives "en-US".
  const std::string first = narrow(buffer.c_str());
  return first.empty() ? "en" : first;
}

fw::AssetLookup embedded_assets() {
  return [](std::string_view path) -> std::optional<fw::Asset> {
    auto asset = context::find_embedded_asset(path);
    if (!asset) return std::nullopt;
    return fw::Asset{std::move(asset->bytes), std::move(asset->mime_type), std::move(asset->csp)};
  };
}

fw::AccessCheck embedded_access() { return context::command_allowed; }

// Failures before the app is built print one line to standard error and return 1; after that the
// exit code is whatever app.run returns.
int run_shell(const std::vector<std::wstring>& args, ShellHost host) {
  const auto fail = [](const std::string& message) {
    write_stderr("Brinkmoor: " + message + "\n");
    return 1;
  };
  const auto env_data_dir = get_env(L"BRINKMOOR_DATA_DIR");
  const auto env_profile = get_env(L"USERPROFILE");
  auto options = parse_shell_command_line(args);
  if (!options) return fail(options.error());
  auto data = choose_data_directory(*options, env_data_dir, env_profile);
  if (!data) return fail(data.error());

  // The single-instance lock lands with the activation protocol; this start owns the data
  // directory until then.
  std::error_code ec;
  std::filesystem::create_directories(data->path, ec);

  wchar_t self[MAX_PATH * 4];
  const DWORD self_len = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  // On truncation the call returns the full buffer size, so a length equal to it counts as
  // failure, as does 0.
  if (self_len == 0 || self_len >= std::size(self)) return fail(windows_error_message(::GetLastError()));
  auto link = std::make_shared<LauncherLink>();
  // The launcher is looked for beside this executable, whatever the current directory is.
  link->launcher = std::filesystem::path(self).parent_path() / L"brinkmoor.exe";
  link->data_directory = data->path;
  link->pass_data_directory = data->pass_data_directory;

  auto shell = std::make_shared<Shell>();
  shell->web_watch_wake = std::make_shared<WakeChannel>();
  shell->boot_id = make_boot_id();
  shell->locale = read_ui_locale();
  shell->launcher_link = link;
  // This must agree with the page that setup opens. No lock is taken, because no other thread can
  // reach the Shell yet.
  shell->page_state.page = options->tray ? MainPage::tray() : options->onboarding ? MainPage::onboarding() : MainPage::loading();
  shell->page_state.pending_route = options->route;

  fw::AppConfig config = std::move(host.extra);
  // These two assignments replace whatever host.extra carried for assets and access; the embedded
  // versions apply when the host supplies none.
  config.assets = host.assets ? host.assets : embedded_assets();
  config.access = host.access ? host.access : embedded_access();
  fw::App app(host.backend(data->path), std::move(config));
  app.manage<Shell>(shell);
  app.set_command_handler(invoke_shell_command);
  app.set_window_event_handler(handle_main_window_event);
  const SetupInput input{options->tray, options->onboarding};
  app.set_setup([input](fw::App& a) { return setup_shell_app(a, input); });
  // The host sees the app with its state, handlers and setup in place, but before the run loop
  // starts.
  if (host.on_built) host.on_built(app);
  return app.run(handle_run_event);
}

}  // namespace brinkmoor::shell
