/*
 * Turns the process arguments into one launcher command and an exit code. The wide arguments are
 * converted first; then a request for a command's help is answered from a table, before anything
 * with side effects runs. Other calls may hide the console and open a startup record, and then go
 * through a chain of name comparisons to their handler. Handlers report failure through Result,
 * and one place at the end prints it, completes the startup record and decides whether an error
 * box is needed. The record has to be begun before the handler runs, because the failure path
 * writes its outcome.
 */
#include "launcher/main.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "launcher/commands.h"
#include "launcher/install_layout.h"
#include "launcher/startup_record.h"
#include "launcher/terminal_io.h"
#include "platform/data_directory.h"
#include "platform/output.h"
#include "platform/text.h"
#include "platform/windows_task_dialog.h"
#include "product_version.h"

namespace brinkmoor::launcher {
namespace {

// Carries its own "usage:" heading and no final newline; the places that print it add the newline.
constexpr std::string_view kFullUsage =
    "usage:\n"
    "  brinkmoor\n"
    "  brinkmoor --help\n"
    "  brinkmoor --version\n"
    "  brinkmoor inspect [--json] [--custom-install <absolute-directory>]\n"
    "  brinkmoor app [--onboarding]\n"
    "  brinkmoor launch-prefs get --json\n"
    "  brinkmoor launch-prefs set --surface <native-shell|vexal-desktop> [--onboarding-completed true|false]\n"
    "  brinkmoor web [--background] [--connect-devices] [--host <address>] [--port <port>] [--public-url <url>] [--trusted-proxy <addresses>] [--relay <control-host>]\n"
    "  brinkmoor web pair [--lang <zh|en>] [--relay <control-host> | --lan | --public-url <url> [--trusted-proxy <addresses>]] [--json] [--yes] [--non-interactive]\n"
    "  brinkmoor web ssh-handshake [--data <dir>] [--json]\n"
    "  brinkmoor stop\n"
    "  brinkmoor status\n"
    "  brinkmoor autostart on|off|status\n"
    "  brinkmoor shortcut install|remove|status [--json]\n"
    "  brinkmoor shortcut install|remove --windows-taskbar\n"
    "  brinkmoor macos-signing status|setup|remove [--app <path>] [--json]\n"
    "  brinkmoor console\n"
    "  brinkmoor update\n"
    "  brinkmoor launch [--windows-direct] [--shim <absolute-file>] [--node <absolute-file>] [--host-runtime <absolute-file>] [--desktop-controller <absolute-file>] [--renderer <absolute-file>] [--pi <absolute-file>] [--custom-install <absolute-directory>]\n"
    "  brinkmoor desktop-screenshot [--list-displays | --display <id>]\n"
    "  brinkmoor broker install|status|stop|uninstall\n"
    "  brinkmoor delegate --help\n"
    "  brinkmoor host info|list ...\n"
    "  brinkmoor project list ...\n"
    "  brinkmoor harness list|inspect ...\n"
    "  brinkmoor delegate start ...\n"
    "  brinkmoor thread send|cancel|read|wait|answer|watch|watches|list|file ...\n"
    "  brinkmoor thread export <thread> (rarely needed)\n"
    "  brinkmoor group list|read|post|member ...\n"
    "  brinkmoor role list|check ...\n"
    "  brinkmoor client add|list|set|remove ...\n"
    "  brinkmoor events ...";

// FirstArgument looks for a help word directly after the command and nowhere else. Walk steps over
// leading options and their values to find one further on.
enum class UsageRule { FirstArgument, Walk };

// The views point at string literals, so entries own no text. `text` starts without "usage: ",
// which launcher_main puts in front, while its continuation lines bring their own indentation.
// `flags` matters only under the Walk rule: a value-less option left out of it makes the walk
// swallow the next argument.
struct CommandUsage {
  std::string_view name;  // the command, with "/variant" for the forms of `web`
  UsageRule rule;
  std::vector<std::string_view> flags;  // options the walk takes to have no value
  std::string_view text;
};

// Built on the first call and kept until the process ends, which is what lets find_usage hand out
// pointers into it. The vector must not be changed afterwards, or those pointers could dangle.
const std::vector<CommandUsage>& command_usages() {
  static const std::vector<CommandUsage> usages = {
    {"app", UsageRule::Walk, {"--onboarding", "--update-recovery"},
     "brinkmoor app [--onboarding]"},
    {"launch", UsageRule::Walk, {"--windows-direct", "--update-recovery"},
     "brinkmoor launch [--shim <absolute-file>] [--node <absolute-file>]\n    [--host-runtime <absolute-file>] [--desktop-controller <absolute-file>]\n    [--renderer <absolute-file>] [--pi <absolute-file>]\n    [--windows-direct | --custom-install <absolute-directory>]\n--windows-direct and --custom-install are Windows-only."},
    {"inspect", UsageRule::Walk, {"--json"},
     "brinkmoor inspect [--json] [--custom-install <absolute-directory>]\n--custom-install is Windows-only."},
    {"desktop-screenshot", UsageRule::Walk, {"--list-displays"},
     "brinkmoor desktop-screenshot [--list-displays | --display <id>]"},
    {"web/plain", UsageRule::Walk, {"--background", "--connect-devices", "--update-recovery"},
     "brinkmoor web [--background] [--connect-devices] [--host <address>] [--port <port>]\n    [--public-url <url>] [--trusted-proxy <addresses>] [--relay <control-host>]\n    [--node <absolute-file>] [--host-runtime <absolute-file>]\n    [--web-runtime <absolute-file>] [--data <absolute-directory>]\n  brinkmoor web pair [--lang <zh|en>] [--relay <control-host> | --lan | --public-url <url> [--trusted-proxy <addresses>]] [--json] [--yes] [--non-interactive] (alias: web --pair)\n  brinkmoor web ssh-handshake [--data <dir>] [--json]"},
    {"web/pair", UsageRule::Walk, {"pair", "--pair", "--json", "--lan", "--yes", "--non-interactive"},
     "brinkmoor web pair [--lang <zh|en>] [--relay <control-host> | --lan | --public-url <url> [--trusted-proxy <addresses>]] [--json] [--yes] [--non-interactive]\nAlias: brinkmoor web --pair\nStarts or reuses background Web and Shared Host, then runs the interactive pairing wizard or prints the remote URL and access token.\n--lang selects the terminal wizard language (zh or en).\n--relay supplies a self-hosted relay hostname without replacing an existing relay in non-interactive mode.\n--lan pairs via direct LAN access (enabling 0.0.0.0 listening when needed).\n--public-url configures a custom public URL (with optional --trusted-proxy) and prints pairing credentials.\n--json prints a single-line JSON object with url and token fields.\n--yes / --non-interactive skip interactive prompts."},
    {"web/ssh-handshake", UsageRule::Walk, {"ssh-handshake", "--json"},
     "brinkmoor web ssh-handshake [--data <dir>] [--json]\nEnsures background Web and Shared Host are running on loopback, retrieves the remote access token, verifies it against /api/peer/v1/manifest, and emits a single delimited JSON line."},
    {"stop", UsageRule::Walk, {},
     "brinkmoor stop [--node <absolute-file>] [--host-runtime <absolute-file>]\n    [--web-runtime <absolute-file>]"},
    {"stop-for-update", UsageRule::Walk, {},
     "brinkmoor stop-for-update [--node <absolute-file>] [--host-runtime <absolute-file>]\n    [--web-runtime <absolute-file>] [--data <absolute-directory>]"},
    {"status", UsageRule::FirstArgument, {},
     "brinkmoor status"},
    {"update", UsageRule::FirstArgument, {},
     "brinkmoor update"},
    {"console", UsageRule::FirstArgument, {},
     "brinkmoor console"},
    {"shortcut", UsageRule::FirstArgument, {},
     "brinkmoor shortcut install|remove|status [--json]\n  brinkmoor shortcut install|remove --windows-taskbar\nWindows automatically syncs the Parlune taskbar shortcut on Desktop launch.\nUse install to repair it or remove to delete it until the next launch."},
    {"autostart", UsageRule::FirstArgument, {},
     "brinkmoor autostart on|off|status"},
    {"launch-prefs", UsageRule::FirstArgument, {},
     "brinkmoor launch-prefs get --json\n  brinkmoor launch-prefs set --surface <native-shell|vexal-desktop>\n    [--onboarding-completed true|false]"},
    {"web-service", UsageRule::FirstArgument, {},
     "brinkmoor web-service <ensure|stop|serve> --node <absolute-file>\n    --host-node <absolute-file> --web-runtime <absolute-file>\n    --host-runtime <absolute-file> --data <absolute-directory>\nThe internal serve action requires --ready-file <absolute-file>."},
    {"macos-signing", UsageRule::FirstArgument, {},
     "brinkmoor macos-signing status|setup|remove [--app <path>] [--json]"},
    {"open-file", UsageRule::FirstArgument, {},
     "brinkmoor open-file <file>"},
    {"open-file-with", UsageRule::FirstArgument, {},
     "brinkmoor open-file-with <application-id> <file>"},
    {"reveal-file", UsageRule::FirstArgument, {},
     "brinkmoor reveal-file <absolute-path>"},
    {"file-applications", UsageRule::FirstArgument, {},
     "brinkmoor file-applications <file>"},
    {"open-loopback-url", UsageRule::FirstArgument, {},
     "brinkmoor open-loopback-url\nReads a loopback root URL from stdin."},
    {"proxy-environment", UsageRule::FirstArgument, {},
     "brinkmoor proxy-environment"},
  };
  return usages;
}

// Gives null for a command without an entry, such as `broker` or `host`; its arguments then reach
// dispatch with any help word still in them.
const CommandUsage* find_usage(std::string_view name) {
  for (const auto& usage : command_usages()) {
    if (usage.name == name) return &usage;
  }
  return nullptr;
}

bool is_help_word(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// Listed flags take one step and other `--` options two, for the option and its value. With
// `launch --node X --help` the index goes from 0 to 2 and finds the help word; with `launch --node
// --help` the help word is skipped as the value of --node. The first plain word ends the search,
// and a missing last value just moves the index past the end.
bool walk_finds_help(std::span<const std::string> rest, const std::vector<std::string_view>& flags) {
  size_t i = 0;
  while (i < rest.size()) {
    const std::string& arg = rest[i];
    if (is_help_word(arg)) return true;
    if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
      ++i;
    } else if (arg.size() >= 2 && arg.starts_with("--")) {
      i += 2;
    } else {
      return false;
    }
  }
  return false;
}

// Prints the full usage at once and returns only a short error, so the launcher's own error line
// follows the usage on stderr.
Error invalid_arguments() {
  write_stderr(std::string(kFullUsage) + "\n");
  return Error("invalid launcher arguments");
}

// Hides the console window that was opened for this process. A console shared with other
// processes is a terminal the user started us from, and stays visible.
void hide_own_console_window() {
  const HWND console = ::GetConsoleWindow();
  if (console == nullptr) return;
  // Room for two identifiers is enough: the call returns the total number of attached processes
  // even when they do not fit, so a result above 1 means the console is shared.
  DWORD attached[2] = {};
  if (::GetConsoleProcessList(attached, 2) > 1) return;
  ::ShowWindow(console, SW_HIDE);
}

// Handles two separate forms. The normal start, with or without --onboarding, goes through the
// shortcut prompt, autostart refresh and console setup before the layout is looked up. The
// --update-recovery form skips those steps and starts the desktop shell directly. Both options
// together, or any other argument, give the usage error.
Result<void> run_app(std::span<const std::string> rest) {
  const bool onboarding = rest.size() == 1 && rest[0] == "--onboarding";
  if (rest.empty() || onboarding) {
    maybe_prompt_for_shortcuts();
    refresh_autostart();
    ensure_launch_console(LaunchOptions{});
    auto layout = current_install_layout();
    if (!layout) return std::unexpected(Error(layout.error()));
    return run_app_command(layout->desktop_shell, onboarding);
  }
  if (rest.size() == 1 && rest[0] == "--update-recovery") {
    auto layout = current_install_layout();
    if (!layout) return std::unexpected(Error(layout.error()));
    // Recovery dereferences the shell path itself, so it must be present here; the normal start
    // passes the optional on to run_app_command.
    if (!layout->desktop_shell) return std::unexpected(Error("Desktop Shell executable is missing from the installation"));
    const auto data_dir = data_directory();
    if (!data_dir) return std::unexpected(Error("User data directory is unavailable"));
    // This check has to pass before the shell is started; its error is returned unchanged.
    if (auto guard = ensure_no_update_installing(*data_dir); !guard) return guard;
    return start_desktop_shell_and_wait(*layout->desktop_shell, *data_dir);
  }
  return std::unexpected(Error("usage: brinkmoor app [--onboarding]"));
}

Result<void> run_inspect(std::span<const std::string> rest) {
  auto options = parse_inspect_options(rest);
  if (!options) return std::unexpected(Error(options.error()));
  // Stays empty without --custom-install. A given folder is resolved first, and a failure there
  // ends the command before any inspection.
  std::optional<Path> folder;
  if (options->custom_install) {
    auto root = custom_install_root(*options->custom_install);
    if (!root) return std::unexpected(Error(std::move(root.error())));
    folder = std::move(*root);
  }
  return run_inspect_command(std::move(folder), options->json);
}

// Runs `handler` when the count (the arguments including the command) is `count`, else fails
// with `message`.
template <typename Handler>
Result<void> with_count(std::span<const std::string> args, size_t count, const char* message, Handler handler) {
  if (args.size() != count) return std::unexpected(Error(message));
  return handler();
}

// Compares the first argument with each name exactly, so case matters and abbreviations fail. Most
// handlers get `rest`, without the command word; run_delegation_cli gets `args`, because it serves
// several commands and needs the word to tell them apart. A name that matches nothing prints the
// full usage and fails.
Result<void> dispatch(std::span<const std::string> args) {
  if (args.empty()) return run_default_action(false);
  const std::string& command = args[0];
  const auto rest = args.subspan(1);

  if (command == "--start-menu") {
    if (args.size() != 1) return std::unexpected(invalid_arguments());
    return run_default_action(true);
  }
  // Further arguments are ignored here, so `help x` still prints the usage, whereas the version
  // options insist on standing alone.
  if (command == "-h" || command == "--help" || command == "help") {
    write_stdout(std::string(kFullUsage) + "\n");
    return {};
  }
  if (command == "-V" || command == "-v" || command == "--version") {
    if (args.size() != 1) return std::unexpected(invalid_arguments());
    write_stdout(std::string(product_version) + "\n");
    return {};
  }
  if (command == "app") return run_app(rest);
  if (command == "launch") {
    auto options = parse_launch_options(rest);
    if (!options) return std::unexpected(Error(options.error()));
    return run_launch_command(std::move(*options));
  }
  if (command == "web" || command == "stop" || command == "status" || command == "stop-for-update") {
    return run_services_command(command, rest);
  }
  if (command == "web-service") return run_web_service_command(rest);
  // `host` is split by its second word: `host info` and `host list` go to the delegation CLI with
  // the full arguments, and everything else goes to run_host_command without the word `host`.
  if (command == "host") return is_host_info_or_list(args) ? run_delegation_cli(args) : run_host_command(rest);
  if (command == "delegate" || command == "role" || command == "group" || command == "thread" ||
      command == "project" || command == "harness" || command == "client" || command == "events") {
    return run_delegation_cli(args);
  }
  if (command == "internal") return run_internal_command(rest);
  if (command == "console") {
    // The count includes the command itself, so 1 means no further arguments, and `open-file x`
    // below has a count of 2.
    return with_count(args, 1, "console accepts no arguments", [] { return run_console_action("open"); });
  }
  if (command == "update") {
    return with_count(args, 1, "update accepts no arguments", [] { return run_console_action("update"); });
  }
  if (command == "inspect") return run_inspect(rest);
  if (command == "launch-prefs") return run_launch_prefs_command(rest);
  if (command == "autostart") return run_autostart_command(rest);
  if (command == "shortcut") return run_shortcut_command(rest);
  if (command == "macos-signing") return run_macos_signing_command(rest);
  if (command == "broker") return run_broker_command(rest);
  if (command == "desktop-screenshot") return run_desktop_screenshot_command(rest);
  if (command == "open-loopback-url") {
    return with_count(args, 1, "open-loopback-url accepts no arguments",
                      [&] { return run_open_loopback_url_command(rest); });
  }
  if (command == "reveal-file") {
    return with_count(args, 2, "reveal-file requires one path", [&] { return run_reveal_file_command(rest); });
  }
  if (command == "open-file") {
    return with_count(args, 2, "open-file requires one file path", [&] { return run_open_file_command(rest); });
  }
  if (command == "open-file-with") {
    return with_count(args, 3, "open-file-with requires an application identifier and one file path",
                      [&] { return run_open_file_with_command(rest); });
  }
  if (command == "file-applications") {
    return with_count(args, 2, "file-applications requires one file path",
                      [&] { return run_file_applications_command(rest); });
  }
  if (command == "proxy-environment") {
    return with_count(args, 1, "proxy-environment accepts no arguments", [] { return run_proxy_environment_command(); });
  }
  if (command == "--brinkmoor-resume-appx-thread") return run_resume_appx_thread_command(rest);
  return std::unexpected(invalid_arguments());
}

// Selects the starts whose failure is written to the startup record: no arguments, `app`, `launch`
// and `--start-menu`. The exception is exactly `app --update-recovery`; with one more argument it
// is recorded again, and `launch --update-recovery` is not exempt.
bool begins_startup_record(std::span<const std::string> args) {
  if (args.empty()) return true;
  const std::string& command = args[0];
  if (command == "app") return !(args.size() == 2 && args[1] == "--update-recovery");
  return command == "launch" || command == "--start-menu";
}

}  // namespace

std::string_view full_usage() { return kFullUsage; }

// Looks for an action word while stepping over the three path options and their values. `web
// --node X pair` moves from 0 to 2 and finds `pair`; `web --port 80 pair` stops at --port and
// returns false. A new option that may stand before the action has to be added to this comparison.
bool has_web_action(std::span<const std::string> rest, std::initializer_list<std::string_view> words) {
  size_t i = 0;
  while (i < rest.size()) {
    const std::string& arg = rest[i];
    if (std::find(words.begin(), words.end(), arg) != words.end()) return true;
    if (arg != "--node" && arg != "--host-runtime" && arg != "--web-runtime") return false;
    i += 2;
  }
  return false;
}

// Expects the full arguments, including `host`, and the second word must follow directly.
bool is_host_info_or_list(std::span<const std::string> args) {
  return args.size() >= 2 && args[0] == "host" && (args[1] == "info" || args[1] == "list");
}

// An empty result means either that the command has no table entry or that no help was asked for;
// in both cases the caller carries on with the command.
std::optional<std::string_view> subcommand_usage(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  const auto rest = args.subspan(1);
  const CommandUsage* usage = nullptr;
  if (args[0] == "web") {
    // The action decides which of the three `web` texts applies, so `web pair --help` explains
    // pairing and `web --help` the plain form.
    if (has_web_action(rest, {"pair", "--pair"})) {
      usage = find_usage("web/pair");
    } else if (has_web_action(rest, {"ssh-handshake"})) {
      usage = find_usage("web/ssh-handshake");
    } else {
      usage = find_usage("web/plain");
    }
  } else if (args[0].find('/') == std::string::npos) {
    usage = find_usage(args[0]);
  }
  if (usage == nullptr) return std::nullopt;
  // With FirstArgument, `status --help` prints help, but `status x --help` does not and goes on to
  // dispatch.
  const bool help = usage->rule == UsageRule::FirstArgument ? !rest.empty() && is_help_word(rest[0])
                                                            : walk_finds_help(rest, usage->flags);
  if (!help) return std::nullopt;
  return usage->text;
}

// One terminal among the three standard streams is enough, so redirecting only the output does not
// make a session non-interactive. An SSH session counts even when none of them is a terminal.
bool is_interactive_session() {
  return is_terminal(STD_INPUT_HANDLE) || is_terminal(STD_OUTPUT_HANDLE) || is_terminal(STD_ERROR_HANDLE) ||
         in_ssh_session();
}

// Returns 0 for help and for a successful command, and 1 for any failure.
int launcher_main(std::span<const std::string> args) {
  if (const auto usage = subcommand_usage(args)) {
    write_stdout("usage: " + std::string(*usage) + "\n");
    return 0;
  }

  // Exact match only: `--start-menu x` is refused by dispatch, and its usage text should stay
  // readable on a visible console.
  const bool start_menu = args.size() == 1 && args[0] == "--start-menu";
  // Done before dispatch, so that the window is not left open while the command runs.
  if (start_menu || (!args.empty() && args[0] == "--brinkmoor-resume-appx-thread")) hide_own_console_window();

  const bool startup_record = begins_startup_record(args);
  if (startup_record) {
    begin_startup_record();
    const bool interactive = is_interactive_session();
    // For a bare start or `app`, the surroundings decide whether the launch is interactive. Only
    // `launch` and `--start-menu` reach the other branch, where `launch` counts as interactive and
    // `--start-menu` does not, whatever the session looks like.
    if (args.empty() || args[0] == "app") {
      set_interactive_launch(interactive);
    } else {
      set_interactive_launch(args[0] == "launch");
    }
  }

  auto result = dispatch(args);
  // Success leaves here without touching the startup record, so this function writes only the
  // failed outcome.
  if (result) return 0;

  const std::string text = result.error().to_string();
  const std::string line = "brinkmoor launcher: " + text;
  write_stderr(line + "\n");
  bool shown_by_console = false;
  if (startup_record) {
    // The record gets the bare error text, without the launcher prefix used on stderr and in the
    // box. It is written before the diagnostics are completed.
    write_startup_record(StartupOutcome::Failed, text);
    shown_by_console = complete_launch_diagnostics("startup-failure");
  }
  // A Start menu launch may have had its console hidden above, which would make the stderr line
  // invisible, so the box shows the same line. It is left out when the diagnostics call returned
  // true, to avoid reporting the failure twice.
  if (start_menu && !shown_by_console) show_error_box(line);
  return 1;
}

// Skips argv[0] and converts the rest strictly. One argument that cannot be converted ends the
// process with 1 before any command runs, rather than passing on an altered path. The reported
// number counts from 1 after the program name: a bad word after `open-file` is argument 2.
int launcher_main_from_wide(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    auto arg = narrow_strict(argv[i]);
    if (!arg) {
      write_stderr("brinkmoor launcher: argument " + std::to_string(i) + " is not valid Unicode\n");
      return 1;
    }
    args.push_back(std::move(*arg));
  }
  return launcher_main(args);
}

}  // namespace brinkmoor::launcher
