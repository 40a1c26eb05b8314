/*
 * Runs the shell process from its command line to its exit code. run_shell parses the options,
 * picks the data directory and claims the instance for it, or hands its action to the running
 * shell and returns 0. The owner loads the saved state, builds the app and registers its handlers.
 * setup_shell_app then makes the window and tray icon, publishes readiness and starts the service
 * watcher; handle_run_event saves state and takes things down at exit. The two background threads
 * reach the app by posting through its gate.
 */
#include "desktop-shell/src/app/shell_entry.h"

#include <windows.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "desktop-shell/src/app/shell_services.h"
#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/commands/shell_commands.h"
#include "desktop-shell/src/context/access_table.h"
#include "desktop-shell/src/context/embedded_assets.h"
#include "desktop-shell/src/core/instance.h"
#include "desktop-shell/src/core/launcher.h"
#include "desktop-shell/src/core/navigation.h"
#include "desktop-shell/src/core/notifications.h"
#include "desktop-shell/src/core/readiness.h"
#include "desktop-shell/src/core/tray.h"
#include "desktop-shell/src/core/zoom.h"
#include "desktop-shell/src/windows/native_menus.h"
#include "desktop-shell/src/windows/shell_notifications.h"
#include "desktop-shell/src/windows/sidebar_webview.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/output.h"
#include "platform/path_utils.h"
#include "platform/text.h"

namespace brinkmoor::shell {

namespace {

// What setup needs beyond the managed state.
struct SetupInput {
  bool tray = false;
  bool onboarding = false;
  // Points to a local of run_shell, so setup has to run before that function returns, and only
  // once, since it moves the receiver out.
  WakeChannel::Receiver* wake = nullptr;  // handed to the watcher thread
  std::string locale;
  std::shared_ptr<fw::AppGate> gate;  // the shell's own threads reach the app through it
};

// The tray icon lives on the main thread and goes with it at exit; its balloons show the
// notifications unless the host brought a notifier of its own.
struct ShellTray {
  std::unique_ptr<TrayIcon> icon;
  std::shared_ptr<BalloonNotifier> balloons;
};

fw::Result<void> setup_shell_app(fw::App& app, SetupInput& input) {
  Shell* managed = app.state<Shell>();
  if (!managed) return std::unexpected(std::string("the shell state is missing"));
  Shell& shell = *managed;
  // A tray start gets no window here. The page chosen must agree with the page_state that
  // run_shell set before the app was built.
  if (!input.tray) {
    if (auto built = build_desktop_window(app, input.onboarding ? "/onboarding.html" : "/loading.html"); !built)
      return std::unexpected(built.error());
  }
  register_app_user_model_id();
  register_notification_click_handler(app);

  fw::App* a = &app;
  TrayHandlers handlers;
  handlers.on_menu = [a](std::string_view id) { handle_tray_menu_event(*a, id); };
  handlers.on_icon = [a](TrayIconEvent event) { handle_tray_icon_click(*a, event); };
  ShellTray* holder = app.state<ShellTray>();
  std::shared_ptr<BalloonNotifier> balloons = holder ? holder->balloons : nullptr;
  // The handler holds its own shared reference to the notifier. It is null when the host supplied
  // a notifier, and a balloon click then does nothing.
  handlers.on_balloon_click = [balloons](const NotificationClick&) {
    if (balloons) balloons->balloon_clicked();
  };
  auto tray = TrayIcon::create(input.locale, std::move(handlers));
  if (!tray) return std::unexpected(tray.error());
  if (holder) {
    holder->icon = std::move(*tray);
    if (balloons) balloons->attach(holder->icon.get());
  }

  // Published only after the window and tray steps have succeeded, so a failure in either
  // announces nothing. The result stays in the shell state, where the exit handler finds it to
  // retract.
  auto ready = publish_shell_ready(shell.launcher_link->data_directory);
  if (!ready) return std::unexpected(ready.error());
  shell.ready = std::move(*ready);

  try {
    // The thread is detached and can outlive this call, so it captures its own link, receiver and
    // gate instead of references to locals. Each update is copied into the posted closure, because
    // the callback's reference need not last until the app runs it.
    std::thread([link = shell.launcher_link, rx = std::move(*input.wake), gate = input.gate]() mutable {
      wait_for_web_service(*link, std::move(rx), [gate](const WebStatusUpdate& update) {
        (void)gate->post([update](fw::App& target) { apply_web_status(target, update); });
      });
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws when the system cannot create a thread; the exception becomes an ordinary
    // setup error like the others here.
    return std::unexpected(std::string("could not start the Web service watcher: ") + e.what());
  }

  if (!input.tray) {
    show_desktop_window(app, std::nullopt);
    // In an onboarding or tray start the watcher thread exists but is not woken from here.
    if (!input.onboarding) wake_web_service_watcher(app, false);
  }
  return {};
}

void handle_run_event(fw::App& app, const fw::RunEvent& event) {
  if (event.kind != fw::RunEventKind::Exit) return;
  close_all_sidebar_browsers(app);
  if (Shell* shell = app.state<Shell>()) {
    // However the loop ended, the shell is going: the launcher runs under way stop waiting
    // for their child, so the tasks that await them end before the app's pools give up on them.
    if (shell->launcher_link) shell->launcher_link->shutting_down = true;
    if (shell->window_state) save_window_state(*shell->window_state);
    const Path& dir = shell->launcher_link->data_directory;
    save_shell_zoom(shell->zoom, shell->saved_zoom, dir);
    save_shell_notification_state(*shell->notifications, *shell->saved_notifications, dir);
    if (shell->ready) shell->ready->retract_shell_ready();
    shell->web_watch_wake.reset();
    // Download workers are not joined: cancelled here, they leave the app alone from now on.
    shell->downloads->end_downloads();
  }
  if (PrimaryInstance* instance = app.state<PrimaryInstance>()) instance->shutdown_activation_listener();
  if (ShellTray* tray = app.state<ShellTray>()) {
    // Detach before the reset: the notifier was given a raw pointer to this icon, which would
    // dangle once the icon is destroyed.
    if (tray->balloons) tray->balloons->attach(nullptr);
    tray->icon.reset();
  }
}

// The parser refuses every pairing of these three options, so at most one branch applies and their
// order decides nothing.
ActivationAction start_action(const ShellOptions& options) {
  if (options.onboarding) return ActivationAction::onboarding();
  if (options.tray) return ActivationAction::tray();
  if (options.route) return ActivationAction::open_route(*options.route);
  return ActivationAction::show();
}

}  // namespace

// Each option may appear once. A repeat, an unknown word or an argument that fails the strict
// conversion gives the usage text, while a bad value or a forbidden pairing gets a message of its
// own.
std::expected<ShellOptions, std::string> parse_shell_command_line(const std::vector<std::wstring>& args) {
  ShellOptions options;
  const auto usage = [] { return std::unexpected(std::string(kShellUsage)); };
  for (size_t i = 0; i < args.size(); ++i) {
    auto option = narrow_strict(args[i]);
    if (!option) return usage();
    if (*option == "--onboarding" || *option == "--tray") {
      bool& flag = *option == "--tray" ? options.tray : options.onboarding;
      if (flag) return usage();
      flag = true;
    } else if (*option == "--data-dir") {
      if (options.data_dir) return usage();
      if (i + 1 >= args.size() || !is_absolute_windows_path(args[i + 1]))
        return std::unexpected(std::string("--data-dir requires an absolute path"));
      // Consumes the value too: with --data-dir at index 0 and its path at 1, the loop resumes at
      // 2.
      options.data_dir = args[++i];
    } else if (*option == "--route") {
      if (options.route) return usage();
      // Starts out as an error, so a missing value and one that cannot be converted fail the same
      // test below.
      std::expected<std::string, std::string> route = std::unexpected(std::string());
      if (i + 1 < args.size()) route = narrow_strict(args[i + 1]);
      if (!route || !is_root_relative_route(*route)) return std::unexpected(std::string("--route requires a root-relative route"));
      options.route = *route;
      ++i;
    } else {
      return usage();
    }
  }
  if (options.onboarding && options.tray) return std::unexpected(std::string("--tray cannot be combined with --onboarding"));
  if (options.onboarding && options.route) return std::unexpected(std::string("--route cannot be combined with --onboarding"));
  if (options.tray && options.route) return std::unexpected(std::string("--route cannot be combined with --tray"));
  return options;
}

// The option wins over the environment. A relative environment value is skipped, not refused:
// BRINKMOOR_DATA_DIR=data with USERPROFILE=C:\Users\a gives C:\Users\a\.brinkmoor. The flag is
// true for a directory named explicitly and false for this profile default; run_shell passes it on
// when it resolves the launcher.
std::expected<DataDirectoryChoice, std::string> choose_data_directory(const ShellOptions& options,
                                                                      const std::optional<std::wstring>& env_data_dir,
                                                                      const std::optional<std::wstring>& env_profile) {
  if (options.data_dir) return DataDirectoryChoice{*options.data_dir, true};
  if (env_data_dir && is_absolute_windows_path(*env_data_dir)) return DataDirectoryChoice{*env_data_dir, true};
  if (env_profile && is_absolute_windows_path(*env_profile))
    return DataDirectoryChoice{std::filesystem::path(*env_profile) / L".brinkmoor", false};
  return std::unexpected(std::string("Cannot locate the Brinkmoor data directory"));
}

// Process ids are reused, so the start time is added to tell runs apart. Process 4120 at one
// second past the 1970 epoch gives "4120-1000000000"; a clock set before the epoch counts as 0.
std::string make_boot_id() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(nanos);
}

std::string read_ui_locale() {
  ULONG count = 0, size = 0;
  // The first call only asks for the buffer size in characters, which the second call then fills.
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return "en";
  std::wstring buffer(size, L'\0');
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size) || count == 0) return "en";
  // The buffer is a list of null-terminated names, so reading it as a C string stops after the
  // first: de-DE followed by en-US yields "de-DE".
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

std::optional<StartupContext> build_startup_context(const ContextBuilder& builder) {
  auto built = builder ? builder() : context::build_generated_context_on_big_stack();
  if (!built) {
    write_stderr(built.error() + "\n");
    return std::nullopt;
  }
  // The returned check shares ownership of the table, so the table lives as long as any copy of
  // the check.
  auto table = std::make_shared<const context::AccessTable>(std::move(built->access_table));
  return StartupContext{[table](std::string_view command, std::string_view window, std::string_view page_url) {
                          return table->allows(command, window, page_url);
                        },
                        std::move(built->default_window_icon)};
}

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

  std::error_code ec;
  std::filesystem::create_directories(data->path, ec);

  // Claimed before any saved state is loaded, so a start that hands its action over never reads
  // the zoom, notification or window records.
  auto outcome = acquire_instance(data->path, start_action(*options));
  if (auto* failed = std::get_if<InstanceFailed>(&outcome)) return fail(failed->message);
  if (std::holds_alternative<InstanceHandedOver>(outcome)) return 0;
  auto& owner = std::get<InstanceOwner>(outcome);

  wchar_t self[MAX_PATH * 4];
  const DWORD self_len = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  // When the path does not fit, Windows returns the buffer size, 1040 characters here, so that
  // length counts as failure too.
  if (self_len == 0 || self_len >= std::size(self)) return fail(windows_error_message(::GetLastError()));
  auto link = resolve_launcher_executable(Path(self), data->path, data->pass_data_directory);

  auto shell = std::make_shared<Shell>();
  shell->zoom.value.percent = load_zoom(data->path);
  {
    auto loaded = load_notification_record(data->path);
    shell->saved_notifications->value = NotificationPair{loaded.enabled, loaded.mode};
    shell->notifications->value = std::move(loaded);
  }
  // Current and saved values start out equal, as for the notifications above, so a later
  // difference between them means a change made during this run.
  shell->saved_zoom.value = shell->zoom.value.percent;
  shell->boot_id = make_boot_id();
  shell->locale = read_ui_locale();
  auto [wake_tx, wake_rx] = WakeChannel::create();
  shell->web_watch_wake = std::move(wake_tx);
  shell->launcher_link = link;
  shell->page_state.page = options->tray ? MainPage::tray() : options->onboarding ? MainPage::onboarding() : MainPage::loading();
  shell->page_state.pending_route = options->route;

  auto context = build_startup_context(host.context);
  // The reason has already been printed by build_startup_context; 101 keeps this case apart from
  // the 1 that fail returns.
  if (!context) return 101;
  fw::AppConfig config = std::move(host.extra);
  auto tray = std::make_shared<ShellTray>();
  // One object serves as the app's notifier and as the tray's balloons. With a host's notifier,
  // balloons stays null and setup attaches no icon.
  if (!config.notifier) config.notifier = tray->balloons = std::make_shared<BalloonNotifier>();
  config.assets = host.assets ? host.assets : embedded_assets();
  config.access = host.access ? host.access : std::move(context->access);
  config.window_icon = std::move(context->window_icon);
  std::shared_ptr<NativeMenus> menus;
  if (!config.surfaces) config.surfaces = menus = std::make_shared<NativeMenus>();
  fw::App app(host.backend(data->path), std::move(config));
  // The menus must exist before the app, whose configuration carries them, yet binding needs the
  // built app, hence the two steps. A host's own surfaces leave menus null.
  if (menus) bind_native_menus(*menus, app);
  app.manage<PrimaryInstance>(std::shared_ptr<PrimaryInstance>(std::move(owner.instance)));
  // Loaded this late because the spawner it takes is made from the app.
  shell->window_state = load_window_state(data->path, blocking_spawner(app));
  app.manage<Shell>(shell);
  app.manage<ShellTray>(tray);
  app.set_command_handler(invoke_shell_command);
  app.set_window_event_handler(handle_main_window_event);
  auto gate = app.gate();
  auto input = std::make_shared<SetupInput>(SetupInput{options->tray, options->onboarding, &wake_rx, shell->locale, gate});
  app.set_setup([input](fw::App& a) { return setup_shell_app(a, *input); });
  // Called once the handlers and setup are registered, but before the activation thread and the
  // app's loop start.
  if (host.on_built) host.on_built(app);

  try {
    std::thread([rx = std::move(owner.activations), gate]() mutable {
      deliver_activations(std::move(rx), [gate](const ActivationAction& action) {
        // The result of post goes back to deliver_activations, whereas the service watcher's
        // callback discards it.
        return gate->post([action](fw::App& target) { apply_activation(target, action); });
      });
    }).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return app.run(handle_run_event);
}

}  // namespace brinkmoor::shell
