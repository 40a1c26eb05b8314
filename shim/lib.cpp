/*
 * Starts the real CLI, or a Node.js host runtime in its place, as a supervised child and relays
 * its streams and exit code. A run resolves the official executable, decides from the process
 * ancestry whether it is the outer or a nested start, takes a runtime lease where one applies,
 * then builds the command, spawns it and supervises it. The environment steers most of these
 * choices, and the argument scanners recognise the desktop's app-server start. The lease must be
 * held before the child exists and be released only after the child's handles have closed.
 */
#include "shim/lib.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/environment.h"
#include "platform/installation.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "shim/local_runtime_lease.h"

namespace brinkmoor::shim {
namespace {

using namespace std::chrono_literals;

constexpr std::wstring_view kStockVexalPath = L"BRINKMOOR_STOCK_VEXAL_PATH";
constexpr std::wstring_view kVexalCliPath = L"VEXAL_CLI_PATH";
constexpr std::wstring_view kInstallRoot = L"BRINKMOOR_INSTALL_ROOT";
constexpr std::wstring_view kDataDir = L"BRINKMOOR_DATA_DIR";
constexpr std::wstring_view kHostNodePath = L"BRINKMOOR_HOST_NODE_PATH";
constexpr std::wstring_view kHostRuntimePath = L"BRINKMOOR_HOST_RUNTIME_PATH";
constexpr std::wstring_view kLauncherPid = L"BRINKMOOR_LAUNCHER_PID";
constexpr std::wstring_view kRemoteSshManaged = L"BRINKMOOR_REMOTE_SSH_MANAGED";
constexpr std::wstring_view kRemoteListenerChild = L"BRINKMOOR_REMOTE_LISTENER_CHILD";
constexpr std::wstring_view kOriginatorOverride = L"VEXAL_INTERNAL_ORIGINATOR_OVERRIDE";
constexpr std::wstring_view kDesktopOriginator = L"Vexal Desktop";

std::string utf8(std::wstring_view text) { return narrow(text); }
std::string path_text(const Path& path) { return narrow(path.native()); }

bool present(std::wstring_view name) { return get_env(name).has_value(); }

// Windows arguments are 16-bit units and can contain unpaired surrogates. The scanners stop at
// such an argument where they would have to interpret it.
bool is_text(std::wstring_view arg) { return is_valid_utf16(arg); }

// --- Option tables of the official CLI ---

constexpr std::array<std::wstring_view, 15> kGlobalValueOptions = {
    L"-c",       L"-m",        L"-p",        L"-s",        L"-C",
    L"--cd",     L"--model",   L"--config",  L"--enable",  L"--remote",
    L"--disable", L"--profile", L"--sandbox", L"--local-provider", L"--remote-auth-token-env"};
// These stand alone and advance a scan by one argument, while the value options above advance it
// by two unless joined with "=".
constexpr std::array<std::wstring_view, 4> kGlobalFlags = {L"--oss", L"--strict-config",
                                                           L"--dangerously-bypass-hook-trust",
                                                           L"--dangerously-bypass-approvals-and-sandbox"};

constexpr std::array<std::wstring_view, 12> kAppServerValueOptions = {
    L"-c",           L"--config",          L"--enable",          L"--disable",
    L"--listen",     L"--ws-auth",         L"--ws-token-file",   L"--ws-token-sha256",
    L"--ws-shared-secret-file", L"--ws-issuer", L"--ws-audience", L"--ws-max-clock-skew-seconds"};
constexpr std::array<std::wstring_view, 3> kAppServerFlags = {L"--stdio", L"--strict-config",
                                                              L"--analytics-default-enabled"};
constexpr std::array<std::wstring_view, 2> kThreeValueOptions = {L"--mcp-launch-cwd", L"--plugin-mcp-launch-cwd"};

template <std::size_t N>
bool in_table(const std::array<std::wstring_view, N>& table, std::wstring_view arg) {
  // The match is exact and case-sensitive, which keeps -c and -C apart.
  return std::find(table.begin(), table.end(), arg) != table.end();
}

// The option followed by "=" and a value (possibly empty), as one argument.
template <std::size_t N>
bool joined_in_table(const std::array<std::wstring_view, N>& table, std::wstring_view arg) {
  return std::any_of(table.begin(), table.end(), [&](std::wstring_view option) {
    // "--config=x" and "--config=" match the option --config; "--configx" does not, since the
    // character after the name must be "=".
    return arg.size() > option.size() && arg.starts_with(option) && arg[option.size()] == L'=';
  });
}

bool unicode_space(wchar_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::wstring_view trim_unicode_space(std::wstring_view text) {
  while (!text.empty() && unicode_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && unicode_space(text.back())) text.remove_suffix(1);
  return text;
}

// Strips any run of either quote character from both ends without requiring them to pair up.
std::wstring_view trim_quotes(std::wstring_view text) {
  const auto quote = [](wchar_t c) { return c == L'\'' || c == L'"'; };
  while (!text.empty() && quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && quote(text.back())) text.remove_suffix(1);
  return text;
}

// A configuration override that selects the memory-generation provider.
bool selects_memgen_provider(std::wstring_view value) {
  // Splits at the first "=". Thus ` model_provider = "vaskel-memgen" ` matches once spaces and
  // quotes are trimmed, while an override without "=" does not.
  const std::size_t eq = value.find(L'=');
  if (eq == std::wstring_view::npos) return false;
  return trim_unicode_space(value.substr(0, eq)) == L"model_provider" &&
         trim_quotes(trim_unicode_space(value.substr(eq + 1))) == L"vaskel-memgen";
}

bool any_override_selects_memgen(const Arguments& args) {
  for (std::size_t i = 0; i < args.size();) {
    const std::wstring& arg = args[i];
    if (!is_text(arg)) return false;  // the scan stops at the first argument that is not text
    if (arg == L"-c" || arg == L"--config") {
      // A separate value is examined together with its option, and both are then skipped, so the
      // value is not mistaken for an option. A trailing -c without a value simply ends the scan.
      if (i + 1 < args.size() && is_text(args[i + 1]) && selects_memgen_provider(args[i + 1])) return true;
      i += 2;
      continue;
    }
    if (arg.starts_with(L"-c=") && selects_memgen_provider(std::wstring_view(arg).substr(3))) return true;
    // 9 is the length of "--config=", as 3 is that of "-c=" above.
    if (arg.starts_with(L"--config=") && selects_memgen_provider(std::wstring_view(arg).substr(9))) return true;
    ++i;
  }
  return false;
}

// Everything after app-server belongs to the app-server option table.
bool app_server_tail_accepted(const Arguments& args, std::size_t first) {
  for (std::size_t i = first; i < args.size();) {
    const std::wstring& arg = args[i];
    if (!is_text(arg)) return false;
    if (in_table(kAppServerValueOptions, arg)) {
      // An option that lacks its value makes the whole tail unacceptable.
      if (i + 1 >= args.size()) return false;
      i += 2;
    } else if (joined_in_table(kAppServerValueOptions, arg) || in_table(kAppServerFlags, arg)) {
      i += 1;
    } else if (const TailOptionArity arity = desktop_tail_option_arity(arg); arity.is_three_value) {
      // All three values must exist and be non-empty. For --mcp-launch-cwd a b c the scan then
      // moves on by four arguments.
      for (std::size_t v = 1; v <= arity.values; ++v) {
        if (i + v >= args.size() || args[i + v].empty()) return false;
      }
      i += 1 + arity.values;
    } else {
      return false;
    }
  }
  return true;
}

// BRINKMOOR_LAUNCHER_PID as a non-zero decimal process id: an optional "+", digits only.
std::optional<uint32_t> launcher_pid() {
  const auto value = get_env(kLauncherPid);
  if (!value || !is_text(*value)) return std::nullopt;
  const std::string text = utf8(*value);
  std::string_view digits = text;
  // from_chars does not accept a leading plus, so one is removed here; the digit test then refuses
  // a second sign or any spaces.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // "+42" gives 42, while "0" and "4294967296", which overflows 32 bits, give no id.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid == 0) return std::nullopt;
  return pid;
}

// The exact argument list of Vexal Desktop's own app-server start.
bool has_desktop_app_server_form(const Arguments& args) {
  if (args.size() < 5) return false;
  if (args[0] != L"-c" || args[1] != L"features.code_mode_host=true" || args[2] != L"app-server" ||
      args[3] != L"--analytics-default-enabled") {
    return false;
  }
  // Each -c after the fixed opening arguments replaces this, so only the last one is compared with
  // the expected setting.
  const std::wstring* last_config = nullptr;
  for (std::size_t i = 4; i < args.size();) {
    const std::wstring& arg = args[i];
    if (!is_text(arg)) return false;
    if (arg == L"-c") {
      if (i + 1 >= args.size()) return false;
      last_config = &args[i + 1];
      i += 2;
    } else if (const TailOptionArity arity = desktop_tail_option_arity(arg); arity.is_three_value) {
      // With the option at index 4 its values occupy 5 to 7, so at least 8 arguments are required.
      if (i + arity.values >= args.size()) return false;
      i += 1 + arity.values;
    } else {
      return false;
    }
  }
  // A list with no -c after the opening arguments is not the desktop's form.
  if (last_config == nullptr || !is_text(*last_config)) return false;
  // The literal Vexal Desktop passes for its built-in app server.
  constexpr std::wstring_view prefix = L"user@example.com_servers.vexal_app.enabled=";
  const std::wstring_view value = *last_config;
  if (!value.starts_with(prefix)) return false;
  const std::wstring_view flag = value.substr(prefix.size());
  if (flag != L"true" && flag != L"false") return false;
  // The arguments alone do not suffice; the originator variable must name the desktop as well.
  return env_equals(kOriginatorOverride, kDesktopOriginator);
}

// Removes the verbatim prefix where possible and folds ASCII letters, so two spellings of one
// executable path compare equal.
std::string ascii_lower_path(const Path& path) { return ascii_lower(utf8(simplify_verbatim_path(path.native()))); }

}  // namespace

// --- Run flow ---

uint32_t shim_main(const Arguments& args) {
  // The real program takes the local Host Runtime lease; tests pass their own context.
  ShimContext context;
  context.acquire_local_runtime_lease = local_runtime_lease_acquirer();
  return shim_main(args, context);
}

// Passes the child's exit code through unchanged. A failure of the Shim itself becomes one line on
// the error stream and exit code 1.
uint32_t shim_main(const Arguments& args, const ShimContext& context) {
  auto code = run_shim(args, context);
  if (code) return *code;
  write_stream(context.streams.error, "brinkmoor shim: " + code.error().message() + "\n");
  return 1;
}

Result<uint32_t> run_shim(const Arguments& args, const ShimContext& context) {
  auto shim = current_executable_path();
  if (!shim) return std::unexpected(Error(shim.error()));
  auto official_cli = resolve_official_cli(*shim, args);
  if (!official_cli) return std::unexpected(official_cli.error());
  const bool outer = not_nested_under_launcher(args);

  // Declared before the child, so the child's handles and job close first and the lease is
  // released after them on every path.
  std::unique_ptr<HeldRuntimeLease> lease;
  // The lease is only for the outer desktop app-server start with both host runtime variables set.
  // If the data directory or an acquirer is absent, the run goes on without one; if acquiring
  // fails, no child is started.
  if (outer && is_desktop_app_server(args) && host_runtime_pair_present()) {
    const auto data_directory = get_env(kDataDir);
    if (data_directory && context.acquire_local_runtime_lease) {
      auto acquired = context.acquire_local_runtime_lease(Path(*data_directory), *shim);
      if (!acquired) return std::unexpected(acquired.error());
      lease = std::move(*acquired);
    }
  }

  auto command = build_child_command(args, *shim, *official_cli, !outer);
  if (!command) return std::unexpected(command.error());
  // All three streams are piped because relay_and_supervise carries the data between the child and
  // the context's streams.
  command->std_in = Stdio::pipe();
  command->std_out = Stdio::pipe();
  command->std_err = Stdio::pipe();
  auto spawned = spawn_supervised(*command);
  if (!spawned) return std::unexpected(Error(spawned.error()));
  SupervisedChild child = std::move(*spawned);

  if (lease) {
    // The process id exists only after the spawn, so the owner record has to be completed at this
    // point.
    auto published = lease->publish_child_identity(supervised_child_pid(child));
    if (!published) {
      // A child that is already gone needs no owner record; one that runs must not run unowned.
      auto exited = poll_until_or_error(10ms, Clock::now() + 250ms, [&]() -> std::expected<bool, IoError> {
        // Asked every 10 ms for up to 250 ms; has_value() means the child has exited.
        auto code = try_wait_supervised_child(child);
        if (!code) return std::unexpected(code.error());
        return code->has_value();
      });
      // If the child is still running, or its state cannot be read, its process tree is terminated
      // and the publish error returned. If it has exited, control falls through so that its output
      // and exit code are still relayed.
      if (!exited || *exited != PollOutcome::Done) {
        (void)terminate_supervised_tree(child);
        (void)wait_exit_code(child.child.process.get());
        return std::unexpected(published.error());
      }
    }
  }

  return relay_and_supervise(child, context.streams, lease != nullptr);
}

// --- Official CLI resolution ---

Result<Path> resolve_official_cli(const Path& shim, const Arguments& args) {
  return resolve_official_cli(shim, args, appx::create_system_package_manager);
}

Result<Path> resolve_official_cli(const Path& shim, const Arguments& args,
                                  const appx::PackageManagerFactory& packages) {
  // An explicit stock path has priority over the other sources. If it fails its check, that is the
  // final answer and no discovery follows.
  if (const auto stock = get_env(kStockVexalPath)) {
    auto checked = check_official_cli_path(shim, Path(*stock));
    if (!checked) return std::unexpected(Error(checked.error()));
    return *checked;
  }
  if (const auto named = get_env(kVexalCliPath)) {
    auto named_canonical = resolve_existing_executable(Path(*named));
    if (!named_canonical) return std::unexpected(Error(named_canonical.error()));
    auto shim_canonical = resolve_existing_executable(shim);
    if (!shim_canonical) return std::unexpected(Error(shim_canonical.error()));
    // The variable may only point back at this Shim. In that case it says nothing about where the
    // official CLI is, and discovery below has to find it.
    if (named_canonical->native() != shim_canonical->native()) {
      return std::unexpected(Error(utf8(kStockVexalPath) + " is required when " + utf8(kVexalCliPath) +
                                   " does not identify the running Shim"));
    }
  } else if (args.empty() || args.front() != L"sandbox") {
    // With neither variable set, only an invocation whose first argument is "sandbox" may go on to
    // discovery.
    return std::unexpected(Error(utf8(kStockVexalPath) + " is required"));
  }
  auto found = discover_desktop_managed_cli(packages);
  if (!found) {
    return std::unexpected(
        Error(utf8(kStockVexalPath) +
              " is unavailable and the Desktop-managed official Vexal CLI could not be discovered: " +
              found.error().to_string()));
  }
  // A discovered path gets the same self-check as a configured one, since it too could lead back
  // to the Shim.
  auto checked = check_official_cli_path(shim, *found);
  if (!checked) return std::unexpected(Error(checked.error()));
  return *checked;
}

PlatformResult<Path> discover_desktop_managed_cli() {
  return discover_desktop_managed_cli(appx::create_system_package_manager);
}

namespace {

// Compares component by component, so C:\app2 is not inside C:\app as a plain text prefix test
// would claim. A path equal to the root counts as inside.
bool lies_inside(const Path& path, const Path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

PlatformResult<Path> discover_desktop_managed_cli(const appx::PackageManagerFactory& packages) {
  // Sources are tried in the order install root, installed package, desktop cache. An empty
  // variable counts as unset, but a root that is set and turns out unusable is an error, not a
  // reason to try the next source.
  if (const auto root = get_env(kInstallRoot); root && !root->empty()) {
    auto installation = inspect_install_root(Path(*root));
    if (!installation) return std::unexpected(installation.error());
    const Path& candidate = installation->executable_vexal_cli;
    auto canonical = canonical_cli_file(candidate);
    if (!canonical) return std::unexpected(canonical.error());
    // Tested on the canonical path, so a link within the root that leads elsewhere is refused.
    if (!lies_inside(*canonical, installation->install_root)) {
      return std::unexpected(PlatformError::invalid("portable Vexal CLI '" + path_text(candidate) +
                                                    "' resolves outside installation root '" +
                                                    path_text(installation->install_root) + "'"));
    }
    return *canonical;
  }
  // A failed package lookup falls through to the cache. Once a package is found, though, a missing
  // CLI in it is returned as an error.
  if (auto installation = discover_appx_installation(packages)) {
    return canonical_cli_file(installation->executable_vexal_cli);
  }
  const auto local_app_data = get_env(L"LOCALAPPDATA");
  if (!local_app_data) {
    return std::unexpected(
        PlatformError::not_found("LOCALAPPDATA is unavailable; cannot locate the Desktop CLI cache"));
  }
  auto cached = find_cached_desktop_cli(Path(*local_app_data));
  if (!cached) return std::unexpected(cached.error());
  // The search has three outcomes: an error, a completed search without a hit, and a path. Only
  // the second gets this advice.
  if (!cached->has_value()) {
    return std::unexpected(PlatformError::not_found(
        "no runnable Vexal CLI was found in the Desktop-managed cache; launch the official Desktop once to create it"));
  }
  return **cached;
}

// --- Invocation classification ---

SubcommandPosition find_subcommand(const Arguments& args) {
  // Walks over known global options until the first other argument, which decides the result. "-m
  // x app-server" is found at index 2; "exec app-server" is not found, because "exec" ends the
  // scan.
  for (std::size_t i = 0; i < args.size();) {
    const std::wstring& arg = args[i];
    if (!is_text(arg)) return {};
    if (in_table(kGlobalValueOptions, arg)) {
      // An option at the end without its value leaves no subcommand to find.
      if (i + 1 >= args.size()) return {};
      i += 2;
    } else if (joined_in_table(kGlobalValueOptions, arg) || in_table(kGlobalFlags, arg)) {
      i += 1;
    } else if (arg == L"app-server") {
      return {true, i};
    } else {
      return {};
    }
  }
  return {};
}

bool is_desktop_app_server(const Arguments& args) {
  const SubcommandPosition subcommand = find_subcommand(args);
  if (!subcommand.found) return false;
  const auto originator = get_env(kOriginatorOverride);
  // A missing or empty originator is accepted; only a different, non-empty one rules the desktop
  // out.
  if (originator && !originator->empty() && *originator != kDesktopOriginator) return false;
  if (any_override_selects_memgen(args)) return false;
  return app_server_tail_accepted(args, subcommand.index + 1);
}

// Checks presence only; the two paths are validated in build_child_command.
bool host_runtime_pair_present() { return present(kHostNodePath) && present(kHostRuntimePath); }

// The count is 3 even for options outside the table, so callers must test is_three_value before
// using it.
TailOptionArity desktop_tail_option_arity(std::wstring_view text) { return {in_table(kThreeValueOptions, text), 3}; }

std::optional<ProcessIdentity> lookup_process_entry(uint32_t pid) {
  auto identity = capture_process_identity(pid);
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

bool not_nested_under_launcher(const Arguments& args) {
  return not_nested_under_launcher(args, ::GetCurrentProcessId(), lookup_process_entry);
}

// Climbs the parent chain from this process looking for the launcher's id; true means this is the
// outer start. A chain that ends, cannot be read or contradicts the start times also counts as
// outer, so only a launcher actually found can make the start nested.
bool not_nested_under_launcher(const Arguments& args, uint32_t self_pid, const ProcessLookup& lookup) {
  const auto launcher = launcher_pid();
  if (!launcher) return true;
  const bool desktop_form = has_desktop_app_server_form(args);
  auto current = lookup(self_pid);
  if (!current) return true;
  bool desktop_match = false;
  // Level 1 is the parent, level 2 the grandparent. The bound keeps the walk finite whatever the
  // lookup returns.
  for (int level = 1; level <= 32; ++level) {
    if (current->parent_pid == 0 || current->parent_pid == current->pid) return true;
    auto parent = lookup(current->parent_pid);
    if (!parent) return true;
    if (parent->started_at_micros > current->started_at_micros) return true;  // the id was reused
    if (parent->pid == *launcher) {
      // A launcher one or two levels up is the normal outer case. At three levels the answer
      // depends on the desktop match recorded one step earlier, and from level 4 on the start is
      // nested.
      if (level <= 2) return true;
      if (level == 3) return desktop_match;
      return false;
    }
    if (level == 2 && desktop_form) {
      // At this level current is the parent and parent the grandparent. Both must run the same
      // executable, named Parlune.exe, for the extra process between launcher and Shim to be
      // accepted.
      desktop_match = ascii_iequals(path_text(parent->executable.filename()), "Parlune.exe") &&
                      ascii_lower_path(current->executable) == ascii_lower_path(parent->executable);
    }
    current = std::move(parent);
  }
  return true;
}

// --- Child command and environment ---

Result<PreparedCommand> build_child_command(const Arguments& args, const Path& shim, const Path& official_cli,
                                            bool nested) {
  return build_child_command(args, shim, official_cli, nested, system_proxy_environment);
}

// Chooses between three modes: the plain CLI for nested starts, Node.js with the host runtime for
// a desktop app server with both paths configured, and the official CLI otherwise. The inherited
// environment is then adjusted to the mode.
Result<PreparedCommand> build_child_command(const Arguments& args, const Path& shim, const Path& official_cli,
                                            bool nested, const ProxySource& proxy) {
  const bool remote_ssh = env_equals(kRemoteSshManaged, L"1");
  std::optional<ProxyEnvironment> remote_proxy;
  if (remote_ssh) remote_proxy = proxy();

  enum class Mode { PlainOfficialCli, HostRuntime, OfficialCli };
  Mode mode = Mode::OfficialCli;
  Path node, host_runtime;
  if (nested) {
    mode = Mode::PlainOfficialCli;
  } else if (is_desktop_app_server(args)) {
    // A local desktop start that carries both the launcher id and the remote marker has mixed two
    // environments, so it is refused rather than interpreted.
    if (present(kLauncherPid) && remote_ssh) {
      return std::unexpected(Error(
          "local Desktop inherited remote Host bootstrap; restart through brinkmoor with a clean local environment"));
    }
    const auto node_value = get_env(kHostNodePath);
    const auto runtime_value = get_env(kHostRuntimePath);
    if (node_value && runtime_value) {
      // The Node.js path goes through the self-check too, since pointing it at the Shim would
      // start the Shim again. The runtime path is only resolved to an existing file.
      auto checked_node = check_official_cli_path(shim, Path(*node_value));
      if (!checked_node) return std::unexpected(Error(checked_node.error()));
      auto checked_runtime = resolve_existing_executable(Path(*runtime_value));
      if (!checked_runtime) return std::unexpected(Error(checked_runtime.error()));
      node = std::move(*checked_node);
      host_runtime = std::move(*checked_runtime);
      mode = Mode::HostRuntime;
    } else if (node_value || runtime_value) {
      // One path without the other is an error; with neither, the mode stays OfficialCli.
      return std::unexpected(
          Error(utf8(kHostNodePath) + " and " + utf8(kHostRuntimePath) + " must be configured together"));
    }
  }

  PreparedCommand command;
  command.env = Environment::inherit();
  // Keeps the child from opening a console window of its own; its streams are piped anyway.
  command.creation_flags = CREATE_NO_WINDOW;
  if (mode == Mode::HostRuntime) {
    command.program = node;
    // Node.js does not take a verbatim script path; the variable below keeps the canonical form.
    command.args.push_back(simplify_verbatim_path(host_runtime.native()));
  } else {
    command.program = official_cli;
  }
  // The caller's arguments follow unchanged. In host runtime mode they come after the script path,
  // so Node.js hands them to the script.
  command.args.insert(command.args.end(), args.begin(), args.end());

  Environment& env = command.env;
  if (mode == Mode::PlainOfficialCli) {
    // Names are gathered first and removed afterwards, so the variables are not changed while they
    // are being walked.
    std::vector<std::wstring> launch_settings;
    for (const auto& [name, value] : env.vars()) {
      if (name.starts_with(L"BRINKMOOR_") && is_text(name)) launch_settings.push_back(name);
    }
    for (const std::wstring& name : launch_settings) env.remove(name);
  }
  if (mode == Mode::HostRuntime) {
    // Replaces the inherited values with the checked paths, so the runtime sees the same CLI and
    // files that were validated here.
    env.set(kStockVexalPath, official_cli.native());
    env.set(kHostNodePath, node.native());
    env.set(kHostRuntimePath, host_runtime.native());
  } else {
    // In the other modes the pair is removed, so a Shim started further down does not pick host
    // runtime mode from inherited values.
    env.remove(kHostNodePath);
    env.remove(kHostRuntimePath);
  }
  env.remove(kVexalCliPath);
  env.remove(kRemoteSshManaged);
  env.remove(kRemoteListenerChild);

  std::optional<ProxyEnvironment> proxy_pairs;
  // This looks at the Shim's own environment, so the stock path set for the child above does not
  // affect it. Plain mode or a missing stock path asks for the proxy settings now; a remote SSH
  // start uses those read at the top; otherwise the child keeps what it inherited.
  if (mode == Mode::PlainOfficialCli || !present(kStockVexalPath)) {
    proxy_pairs = proxy();
  } else if (remote_ssh) {
    proxy_pairs = std::move(remote_proxy);
  }
  if (proxy_pairs) {
    // Applied last, so these values override inherited variables of the same name.
    for (const auto& [name, value] : *proxy_pairs) env.set(name, value);
  }
  return command;
}

}  // namespace brinkmoor::shim
