// brinkmoor-node-repl: runs the desktop app's own Node REPL tool (node_repl.exe beside the
// Node.js runtime that NODE_REPL_NODE_PATH names) with the same arguments and standard streams,
// in a kill-on-close job, and exits with the tool's exit code.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/output.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "platform/process_supervision.h"
#include "platform/text.h"
#include "platform/windows_proxy.h"
#include "shim/cli_path.h"

namespace brinkmoor::shim {
namespace {

Result<uint32_t> run_tool_proxy(const std::vector<std::wstring>& args) {
  const auto node_value = get_env(L"NODE_REPL_NODE_PATH");
  if (!node_value) return std::unexpected(Error("NODE_REPL_NODE_PATH is required for the Desktop tool proxy"));
  auto node = resolve_existing_executable(Path(*node_value));
  if (!node) return std::unexpected(Error(node.error()));
  if (!node->has_filename() || !ascii_iequals(narrow(node->filename().native()), "node.exe")) {
    return std::unexpected(Error("NODE_REPL_NODE_PATH must identify the official Node runtime executable"));
  }
  auto self = current_executable_path();
  if (!self) return std::unexpected(Error(self.error()));
  const Path tool_path = node->parent_path() / L"node_repl.exe";
  auto tool = check_official_cli_path(*self, tool_path);
  if (!tool) return std::unexpected(Error(tool.error()));

  PreparedCommand command(*tool);
  command.args = args;
  for (const auto& [name, value] : system_proxy_environment()) command.env.set(name, value);
  // The tool talks over the proxy's own standard handles; nothing is relayed.
  command.std_in = command.std_out = command.std_err = Stdio::inherit();
  command.creation_flags = CREATE_NO_WINDOW;
  auto child = spawn_supervised(command);
  if (!child) return std::unexpected(Error(child.error()));
  auto code = wait_exit_code(child->child.process.get());
  if (!code) return std::unexpected(Error(code.error()));
  // Dropping the child closes its job, ending whatever the tool left running.
  return *code;
}

}  // namespace
}  // namespace brinkmoor::shim

int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto code = brinkmoor::shim::run_tool_proxy(args);
  if (code) return static_cast<int>(*code);
  (void)brinkmoor::write_stderr("brinkmoor tool proxy: " + code.error().message() + "\n");
  return 1;
}
