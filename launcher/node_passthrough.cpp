/*
 * Runs Node.js children for the delegated commands and the console actions, and turns each child's
 * exit code into the launcher's own outcome. Both paths start from the install layout but choose
 * Node differently: delegation takes the layout's Node or an absolute path from the environment,
 * while a console action can also end up searching PATH. A nonzero exit ends the launcher with the
 * same code for delegation, and becomes an ordinary error for a console action.
 */
#include "launcher/node_passthrough.h"

#include <windows.h>

#include "launcher/commands.h"
#include "launcher/console.h"
#include "launcher/install_layout.h"
#include "platform/environment.h"
#include "platform/json_record.h"
#include "platform/prepared_command.h"
#include "platform/state_files.h"
#include "platform/text.h"

namespace brinkmoor::launcher {
namespace {

Result<Path> console_node(const InstallLayout& layout) {
  std::optional<Path> npm_fallback;
  if (!running_from_development_checkout()) {
    if (auto value = get_env(L"BRINKMOOR_NPM_NODE_PATH")) npm_fallback = Path(*value);
  }
  const Path candidate = prefer_existing_file(layout.node, npm_fallback);
  if (is_absolute_windows_path(candidate.native()) && is_existing_file(candidate)) return candidate;
  if (is_npm_distribution(layout.console_server)) {
    if (auto found = find_in_path(L"node.exe")) return *found;
    return std::unexpected(Error(
        "The npm diagnostic console needs Node.js on PATH. Run `brinkmoor console` from a terminal with Node.js available."));
  }
  auto resolved = resolve_program_path(candidate);
  if (!resolved) return std::unexpected(Error(std::move(resolved.error())));
  return std::move(*resolved);
}

}  // namespace

// A marker file that cannot be read, or does not parse to an object, means "not npm" rather than
// an error. The version has to be a JSON integer, so the string "1" does not match.
bool is_npm_distribution(const Path& console_script) {
  auto text = read_bounded_file(console_script.parent_path() / L"brinkmoor-distribution.json", {.max_bytes = 1u << 20});
  if (!text) return false;
  auto value = json::parse_strict(*text);
  if (!value || !value->is_object()) return false;
  const auto version = value->find("schemaVersion");
  const auto distribution = value->find("distribution");
  return version != value->end() && version->is_number_integer() && *version == 1 && distribution != value->end() &&
         distribution->is_string() && distribution->get<std::string>() == "npm";
}

Result<void> run_delegation_cli(std::span<const std::string> args) {
  auto own = current_executable_path();
  if (!own) return std::unexpected(Error(own.error()));
  auto launcher = canonicalize(*own);
  if (!launcher) return std::unexpected(Error(launcher.error()));
  auto layout = install_layout_for(Path(simplify_verbatim_path(launcher->native())));
  if (!layout) return std::unexpected(Error(std::move(layout.error())));

  Path node = layout->node;
  // Only an absolute path that does not exist leads to the fallback; a bare program name is passed
  // on as it stands.
  if (is_absolute_windows_path(node.native()) && !is_existing_file(node)) {
    const auto fallback = get_env(L"BRINKMOOR_CLI_NODE_PATH");
    if (!fallback || !is_absolute_windows_path(*fallback)) {
      return std::unexpected(Error("brinkmoor delegation cannot find Node: " + narrow(layout->node.native()) +
                                   " does not exist and BRINKMOOR_CLI_NODE_PATH is not an absolute path. Run this "
                                   "command inside a brinkmoor-managed session; if a shell environment policy filters "
                                   "variables, keep BRINKMOOR_CLI_NODE_PATH."));
    }
    node = Path(*fallback);
  }

  PreparedCommand command(node);
  command.arg(simplify_verbatim_path(layout->host_runtime.native())).arg(L"--brinkmoor-delegation-cli");
  for (const std::string& arg : args) command.arg(widen(arg));
  command.env.set(L"BRINKMOOR_CLI_PATH", launcher->native());
  // Without creation flags a console child shares the launcher's console, so its output appears in
  // the user's terminal.
  command.creation_flags = 0;
  auto code = run_to_exit(command);
  if (!code) return std::unexpected(std::move(code.error()));
  // Ends the process here, so a child's exit code 3 is also the launcher's 3. Callers get control
  // back only on 0 or on an error.
  if (*code != 0) ::ExitProcess(*code);
  return {};
}

Result<void> run_console_action(std::string_view action) {
  auto layout = current_install_layout();
  if (!layout) return std::unexpected(Error(std::move(layout.error())));
  if (!is_existing_file(layout->console_server)) {
    return std::unexpected(Error("bundled console is missing: " + narrow(layout->console_server.native())));
  }
  auto node = console_node(*layout);
  if (!node) return std::unexpected(std::move(node.error()));
  auto command = run_console_server(ConsoleLaunch{*node, layout->console_server});
  if (!command) return std::unexpected(std::move(command.error()));
  command->arg(widen(action));
  auto code = run_to_exit(*command);
  if (!code) return std::unexpected(std::move(code.error()));
  // The message names the action only; the child's exit code is not carried further.
  if (*code != 0) return std::unexpected(Error("brinkmoor " + std::string(action) + " failed"));
  return {};
}

}  // namespace brinkmoor::launcher
