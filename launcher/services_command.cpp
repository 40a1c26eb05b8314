/*
 * Parses the words after `status`, `stop`, `stop-for-update` and `web` and carries the command
 * out. Except for `status`, parsing fills a ServiceCommandOptions first, so a refused word ends
 * the command before a service is touched. Both stop sequences go from the desktop processes to
 * the Web service and then the Shared Host, and hold the Web lifecycle lock from the Web step
 * until they return. `stop` collects service failures and goes on, while the update sequence ends
 * at the first one.
 */
#include "launcher/services_command.h"

#include "launcher/console.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "launcher/autostart_command.h"
#include "launcher/commands.h"
#include "launcher/desktop_attachment.h"
#include "launcher/desktop_shell_control.h"
#include "launcher/install_layout.h"
#include "launcher/launch_services.h"
#include "launcher/service_lifecycle.h"
#include "launcher/ssh_handshake.h"
#include "launcher/host_command.h"
#include "launcher/web_command.h"
#include "launcher/web_ensure_options.h"
#include "launcher/web_pairing.h"
#include "launcher/web_ready_record.h"
#include "launcher/web_service.h"
#include "launcher/web_service_supervisor.h"
#include "platform/data_directory.h"
#include "platform/output.h"
#include "platform/state_files.h"
#include "platform/text.h"

namespace brinkmoor::launcher {
namespace {

using Parsed = std::expected<void, std::string>;

// path_field knows the first three by name and takes any other word for --host-runtime, so an
// option added here needs its own branch there.
constexpr std::string_view kPathOptions[] = {"--node", "--data", "--web-runtime", "--host-runtime"};
constexpr std::string_view kWebOptions[] = {"--host", "--port", "--relay", "--public-url", "--trusted-proxy"};

template <size_t N>
bool one_of(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

std::optional<Path>* path_field(ServiceCommandOptions& options, std::string_view option) {
  if (option == "--node") return &options.node;
  if (option == "--data") return &options.data;
  if (option == "--web-runtime") return &options.web_runtime;
  return &options.host_runtime;
}

// One of the four path options with its value, which must be absolute.
Parsed take_path(ServiceCommandOptions& options, std::string_view option, const std::string& value) {
  std::wstring path = widen(value);
  if (!is_absolute_windows_path(path)) return std::unexpected(std::string(option) + " must be absolute");
  *path_field(options, option) = Path(std::move(path));
  return {};
}

// Walks the words; `one` handles the word at `i` and may consume the next.
template <typename Rule>
Parsed parse_words(std::span<const std::string> args, Rule one) {
  for (size_t i = 0; i < args.size(); ++i) {
    // `next` is none at the last word. A rule that returns true has used it, so the walk steps
    // over it: for {"--port", "80", "--background"} the rule sees "--port" with "80", then
    // "--background" with none, and never "80" on its own.
    const std::optional<std::string> next = i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    auto consumed = one(args[i], next);
    if (!consumed) return std::unexpected(std::move(consumed.error()));
    if (*consumed) ++i;
  }
  return {};
}

Parsed parse_plain(std::string_view command, std::span<const std::string> args, ServiceCommandOptions& options) {
  const bool web = command == "web";
  return parse_words(args, [&](const std::string& arg, const std::optional<std::string>& value)
                               -> std::expected<bool, std::string> {
    // The comma expression stores the flag and yields false, no value consumed. Flags come before
    // the value check, or one at the end of the line would be refused.
    if (web && arg == "--background") return options.background = true, false;
    if (web && arg == "--connect-devices") return options.connect_devices = true, false;
    if (web && arg == "--update-recovery") return options.update_recovery = true, false;
    if (!value) return std::unexpected(arg + " requires a value");
    if (one_of(arg, kPathOptions)) {
      if (auto taken = take_path(options, arg, *value); !taken) return std::unexpected(std::move(taken.error()));
      // `--data` passes for `web` and `stop-for-update`; plain `stop` falls through to the
      // unknown-option error, and the path already stored is discarded with the options.
      if (arg != "--data" || web || command == "stop-for-update") return true;
    } else if (web && one_of(arg, kWebOptions)) {
      options.web_options.push_back(arg);
      options.web_options.push_back(*value);
      return true;
    }
    return std::unexpected("Unknown " + std::string(command) + " option: " + arg);
  });
}

// A pairing option's value: present, and not another option.
bool usable_pair_value(const std::optional<std::string>& value) {
  // A bare "--" is refused too, while "-" and an empty string pass. Without this test `--relay
  // --yes` would take "--yes" as the hostname.
  return value && !(value->size() >= 2 && value->starts_with("--"));
}

// Pairing words go to `pair_arguments` in the order given, option before value; path options only
// set fields of `options`. The flags set along the way let pair_combination_error judge the mix
// without rereading the words.
Parsed parse_pair(std::span<const std::string> args, ServiceCommandOptions& options) {
  auto& out = options.pair_arguments;
  return parse_words(args, [&](const std::string& arg, const std::optional<std::string>& value)
                               -> std::expected<bool, std::string> {
    if (arg == "--yes" || arg == "--json" || arg == "--non-interactive") return out.push_back(arg), false;
    if (arg == "--lan") return out.push_back(arg), options.lan = true, false;
    if (arg == "--lang") {
      if (!usable_pair_value(value)) return std::unexpected("--lang requires zh or en");
      std::string lang = *value;
      // Lower-cases ASCII letters only, whatever the locale, and passes the lowered form on: "ZH"
      // arrives as "zh".
      std::ranges::transform(lang, lang.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
      if (lang != "zh" && lang != "en") return std::unexpected("--lang must be zh or en");
      out.push_back(arg);
      out.push_back(lang);
      return true;
    }
    struct Valued {
      std::string_view option;
      bool ServiceCommandOptions::*seen;
      std::string_view missing;
    };
    static constexpr Valued valued[] = {
        {"--relay", &ServiceCommandOptions::relay, "--relay requires a control hostname"},
        {"--public-url", &ServiceCommandOptions::public_url, "--public-url requires a URL"},
        {"--trusted-proxy", &ServiceCommandOptions::trusted_proxy, "--trusted-proxy requires an IP address list"},
    };
    for (const Valued& v : valued) {
      if (arg != v.option) continue;
      if (!usable_pair_value(value)) return std::unexpected(std::string(v.missing));
      out.push_back(arg);
      out.push_back(*value);
      options.*v.seen = true;
      return true;
    }
    if (one_of(arg, kPathOptions)) {
      if (!value) return std::unexpected(arg + " requires a value");
      if (auto taken = take_path(options, arg, *value); !taken) return std::unexpected(std::move(taken.error()));
      return true;
    }
    return std::unexpected("Unknown web pair option: " + arg);
  });
}

Parsed parse_ssh_handshake(std::span<const std::string> args, ServiceCommandOptions& options) {
  return parse_words(args, [&](const std::string& arg, const std::optional<std::string>& value)
                               -> std::expected<bool, std::string> {
    if (arg == "--json") return false;
    if (arg == "--data") {
      if (!value || value->empty()) return std::unexpected("--data requires a directory path");
      Path path(widen(*value));
      if (!is_absolute_windows_path(path.native())) {
        std::error_code ec;
        Path here = std::filesystem::current_path(ec);
        if (ec) return std::unexpected("cannot read the current directory: " + ec.message());
        // The other grammars refuse a relative `--data`; here it is joined to the current
        // directory, so "state" given in C:\work becomes C:\work\state.
        path = here / path;
      }
      options.data = std::move(path);
      return true;
    }
    if (arg == "--node" || arg == "--web-runtime" || arg == "--host-runtime") {
      if (!value) return std::unexpected(arg + " requires a value");
      if (auto taken = take_path(options, arg, *value); !taken) return std::unexpected(std::move(taken.error()));
      return true;
    }
    return std::unexpected("Unknown web ssh-handshake option: " + arg);
  });
}

Result<void> run_web(const WebServiceConfig& config, const ServiceCommandOptions& options) {
  switch (options.mode) {
    case ServiceCommandMode::Pair:
      // Checked here and not in the parser, so a configuration that cannot be resolved is reported
      // ahead of a refused combination.
      if (auto refused = pair_combination_error(options)) return std::unexpected(Error(std::move(*refused)));
      return run_web_pair(config, options.pair_arguments);
    case ServiceCommandMode::SshHandshake: {
      DataDirectoryWebService web(config.data, [&] { return ensure_web_service(config, std::nullopt); });
      return run_ssh_handshake(config.data, web);
    }
    case ServiceCommandMode::Plain:
      break;
  }
  refresh_autostart();
  if (!options.background) {
    return run_web_command(config, options.web_options, options.update_recovery, options.connect_devices);
  }
  if (auto ensured = ensure_web_with_options(config, options.web_options, options.update_recovery); !ensured) {
    // A background start records its failure besides returning it; the foreground path above just
    // returns its result. `connect_devices` reaches the foreground path alone.
    record_web_failure(ensured.error());
    return ensured;
  }
  return {};
}

void print_line(const std::string& line) { write_stdout(line + "\n"); }

// A live Shared Host record, or a supervisor whose Host Runtime is not recorded yet; a lookup
// that fails counts as running, so the stop is tried.
bool shared_host_may_run(const Path& data_directory) {
  if (read_host_ready_record(data_directory)) return true;
  auto live = find_live_supervisor(data_directory, LaunchedService::SharedHost);
  // `live` is a Result around an optional: an error gives true, a free lock gives false, and a
  // held lock gives true even while the supervisor has not named itself.
  return !live || live->has_value();
}

}  // namespace

std::optional<std::vector<std::string>> split_web_subcommand(std::span<const std::string> args,
                                                             std::initializer_list<std::string_view> words) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::ranges::find(words, args[i]) != words.end()) {
      std::vector<std::string> rest(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return rest;
    }
    if (args[i] != "--node" && args[i] != "--web-runtime" && args[i] != "--host-runtime") return std::nullopt;
    // Steps over the option's value, so a path spelled "pair" is not taken for the subcommand. For
    // {"--node", "C:\n.exe", "pair", "--yes"} the loop looks at indexes 0 and 2 and returns the
    // other three words in order, leaving `--node` to the subcommand's parser.
    ++i;
  }
  return std::nullopt;
}

std::expected<ServiceCommandOptions, std::string> parse_service_command(std::string_view command,
                                                                        std::span<const std::string> args) {
  ServiceCommandOptions options;
  Parsed parsed;
  std::optional<std::vector<std::string>> rest;
  if (command == "web" && (rest = split_web_subcommand(args, {"pair", "--pair"}))) {
    options.mode = ServiceCommandMode::Pair;
    parsed = parse_pair(*rest, options);
  } else if (command == "web" && (rest = split_web_subcommand(args, {"ssh-handshake"}))) {
    options.mode = ServiceCommandMode::SshHandshake;
    parsed = parse_ssh_handshake(*rest, options);
  } else {
    parsed = parse_plain(command, args, options);
  }
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Tested after all words are read, so the two flags may come in either order. Only the plain
  // `web` grammar can set `update_recovery`.
  if (options.update_recovery && !options.background) return std::unexpected("--update-recovery requires --background");
  return options;
}

std::optional<std::string> pair_combination_error(const ServiceCommandOptions& options) {
  // Each flag counts as 0 or 1: relay with lan gives 2 and is refused, public_url alone gives 1
  // and passes.
  if (int(options.relay) + int(options.lan) + int(options.public_url) >= 2) {
    return "--relay, --lan, and --public-url cannot be combined";
  }
  if (options.trusted_proxy && !options.public_url) return "--trusted-proxy requires --public-url";
  return std::nullopt;
}

Result<void> run_services_command(std::string_view command, std::span<const std::string> args) {
  // Answered before any option parsing or configuration, so the report does not depend on a
  // resolvable service configuration.
  if (command == "status") {
    if (!args.empty()) return std::unexpected(Error("status accepts no arguments"));
    return print_service_status();
  }
  auto options = parse_service_command(command, args);
  if (!options) return std::unexpected(Error(std::move(options.error())));
  auto config = resolve_web_service_config(options->node, options->host_runtime, options->web_runtime, std::nullopt);
  if (!config) return std::unexpected(config.error());
  if (options->data) config->data = *options->data;
  if (command == "web") return run_web(*config, *options);
  if (command == "stop-for-update") return stop_services_for_update(*config);
  // Takes `stop` and any other name not matched above, so the caller must pass only the four known
  // commands.
  return stop_services(*config);
}

Result<void> print_service_status() {
  const auto data = data_directory();
  if (!data) return std::unexpected(Error("User data directory is unavailable"));
  if (const auto host = read_host_ready_record(*data)) {
    print_line("Host: running; version " + host->version.value_or("unknown"));
  } else {
    print_line("Host: stopped");
  }
  // Lines are printed as they are found, so an unreadable Web record ends the report after the
  // Host line is out. An absent record is a normal answer, tested next.
  auto web = read_web_ready_record(*data);
  if (!web) return std::unexpected(web.error());
  if (!*web) {
    print_line("Web: stopped");
  } else {
    auto serving = web_child_running(**web);
    const std::string state = !serving ? "status unknown (" + serving.error().message() + ")"
                              : *serving ? "running"
                                         : "stopped";
    print_line("Web: " + state + "; version " + (*web)->version + "; " + (*web)->address);
  }
  // At most 1 MiB (1u << 20 bytes) is accepted. A missing file prints nothing; any other read
  // error ends the report before the autostart line.
  auto failure = read_bounded_file(*data / kWebServiceFailureFile, {.max_bytes = 1u << 20});
  if (failure) {
    if (!widen_strict(*failure)) return std::unexpected(Error("web-service-failure.txt is not UTF-8 text"));
    print_line("Web last failure: " + *failure);
  } else if (!failure.error().not_found()) {
    return std::unexpected(Error(failure.error().error));
  }
  print_line("Autostart: " + autostart_status());
  return {};
}

Result<void> stop_services(const WebServiceConfig& config) {
  std::vector<std::string> failures;
  bool stopped = false;
  // Reads a result that carries a bool: an error becomes one "service: message" entry, true marks
  // that something was stopped, and false leaves both variables alone.
  const auto note = [&](std::string_view service, const auto& result) {
    if (!result) {
      failures.push_back(std::string(service) + ": " + result.error().message());
    } else if (*result) {
      stopped = true;
    }
  };
  note("Desktop shell", stop_desktop_shell(config.data));
  note("GUI", stop_managed_desktop(config.data));
  // Held until the function returns, over the Host and console steps too. It is not re-entrant, so
  // no call below may take it again: a second try would wait the full 40 s and fail. When it
  // cannot be had, only the Web step is skipped.
  auto lock = acquire_lifecycle_lock(config.data, kWebServiceLifecycleLock);
  if (!lock) {
    failures.push_back("Web: " + lock.error().message());
  } else {
    note("Web", stop_web_service(config, std::nullopt));
  }
  if (shared_host_may_run(config.data)) {
    // Set before the outcome is known. A failed stop adds an entry to `failures`, and then the
    // message that reads this flag is not printed.
    stopped = true;
    if (auto host = run_shared_host_action(config, "stop"); !host) failures.push_back("Host: " + host.error().message());
  }
  auto layout = current_install_layout();
  if (!layout) return std::unexpected(Error(std::move(layout.error())));
  note("Console", stop_console(console_launch_for(config.node, config.host_runtime, layout->console_server)));
  if (!failures.empty()) {
    std::string lines;
    for (const std::string& line : failures) lines += (lines.empty() ? "" : "\n") + line;
    return std::unexpected(Error(std::move(lines)));
  }
  write_stdout(stopped ? "brinkmoor services stopped\n" : "No brinkmoor services are running\n");
  return {};
}

Result<void> stop_services_for_update(const WebServiceConfig& config) {
  // Comes before the first stop, so a refusal here leaves the services as they were.
  if (auto owned = check_desktop_ownership(config); !owned) return owned;
  if (auto shell = stop_desktop_shell(config.data); !shell) {
    return std::unexpected(Error("stopping desktop shell failed: " + shell.error().message()));
  }
  if (auto desktop = stop_managed_desktop(config.data); !desktop) {
    return std::unexpected(Error("stopping Desktop failed: " + desktop.error().message()));
  }
  // The installation check below runs under this lock, so no other holder of it can change the Web
  // service between that check and the stop. A refusal by that check does not bring back the
  // desktop processes stopped above.
  auto lock = acquire_lifecycle_lock(config.data, kWebServiceLifecycleLock);
  if (!lock) return std::unexpected(lock.error());
  if (auto checked = check_running_services_installation(config); !checked) return checked;
  if (auto web = stop_web_service(config, config.web_runtime); !web) {
    return std::unexpected(Error("stopping Web failed: " + web.error().message()));
  }
  if (shared_host_may_run(config.data)) {
    if (auto host = run_shared_host_action(config, "stop"); !host) {
      return std::unexpected(Error("stopping Host failed: " + host.error().message()));
    }
  }
  return {};
}

}  // namespace brinkmoor::launcher
