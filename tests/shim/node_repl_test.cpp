// The staged brinkmoor-node-repl.exe run as Vexal Desktop runs its Node REPL tool.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "tests/shim/shim_harness.h"

namespace brinkmoor::shim {
namespace {

using namespace testing;

Path tool_proxy() { return staged_program(L"libexec\\brinkmoor-node-repl.exe"); }

// A runtime folder as the desktop app ships it: Node.js (a stand-in) with the tool beside it.
struct RuntimeFolder {
  // The copied bytes come from the same fixture whatever `node_name` says, so folders that vary it
  // differ in the file name alone. `dir` is declared further down but is already constructed when
  // this body runs.
  explicit RuntimeFolder(const std::wstring& node_name = L"node.exe", bool with_tool = true) {
    std::filesystem::copy_file(fixture_path(L"print_args"), dir / node_name);
    if (with_tool) std::filesystem::copy_file(fixture_path(L"node_repl"), dir / L"node_repl.exe");
  }
  TempDir dir;
};

// clean_environment() does not cover the NODE_REPL_ names, so they are removed here; otherwise a
// value set on the test machine would reach the proxy. With std::nullopt the variable stays
// absent, while an empty string is still set, and the refusal cases expect a different message for
// each.
PreparedCommand proxy_command(const Path& program, const std::optional<std::wstring>& node_path) {
  PreparedCommand command(program);
  command.env = clean_environment();
  for (const wchar_t* name : {L"NODE_REPL_NODE_PATH", L"NODE_REPL_STANDIN_REPORT", L"NODE_REPL_STANDIN_CHILD",
                              L"NODE_REPL_STANDIN_ECHO", L"NODE_REPL_STANDIN_EXIT"}) {
    command.env.remove(name);
  }
  if (node_path) command.env.set(L"NODE_REPL_NODE_PATH", *node_path);
  return command;
}

TEST(NodeReplProxy, RunsTheToolWithTheSameArgumentsStreamsAndExitCode) {
  // The upper-case name must be accepted, so the check on the runtime's file name may not depend
  // on letter case.
  RuntimeFolder runtime(L"NODE.EXE");
  const Path report = runtime.dir / L"report.txt";
  PreparedCommand command = proxy_command(tool_proxy(), (runtime.dir / L"NODE.EXE").native());
  command.arg(L"--eval").arg(L"a b\"c").arg(L"");
  command.env.set(L"NODE_REPL_STANDIN_REPORT", report.native());
  command.env.set(L"NODE_REPL_STANDIN_ECHO", L"1");
  // This does not fit a signed 32-bit integer, whose maximum is 2147483647, so the upper half of
  // the exit code range is covered.
  command.env.set(L"NODE_REPL_STANDIN_EXIT", L"3000000000");
  command.env.set(L"NODE_REPL_STANDIN_CHILD",
                  fixture_path(L"sleeper").native() + L"|--sleep-ms|600000");
  // clean_environment() removed NODE_USE_ENV_PROXY, so the value 1 expected in the report has to
  // be added on the way to the tool.
  command.env.set(L"HTTPS_PROXY", L"http://proxy.example:8080");
  // The explicit length carries the string past its embedded zero; without it the copy would stop
  // after the 9 bytes of "line one\n". The 19 also counts the literal's own closing zero.
  const std::string input("line one\n\0\xff no end", 19);
  const Captured run = run_program(command, input);
  EXPECT_EQ(run.exit_code, 3000000000u) << run.err;
  EXPECT_TRUE(run.out == input) << run.out;

  const std::string seen = read_file(report);
  EXPECT_NE(seen.find("arg --eval\narg a b\"c\narg \n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("env NODE_USE_ENV_PROXY=1\n"), std::string::npos) << seen;
  // The tool's grandchild ran in the proxy's job and ended with it.
  const std::size_t at = seen.find("grandchild ");
  // Must stop the test here: npos + 11 would wrap round to 10, and the number would be read from
  // an unrelated place in the report.
  ASSERT_NE(at, std::string::npos) << seen;
  const auto pid = static_cast<uint32_t>(std::stoul(seen.substr(at + 11)));
  // The sleeper was told to sleep for ten minutes, so an end within ten seconds is not its own
  // doing.
  EXPECT_EQ(poll_until(std::chrono::milliseconds(10), Clock::now() + std::chrono::seconds(10),
                       [&] { return !is_process_running(pid); }),
            PollOutcome::Done);
}

TEST(NodeReplProxy, RefusesWhatIsNotTheOfficialRuntimeAndItsTool) {
  RuntimeFolder runtime;
  RuntimeFolder bare_node(L"node");
  RuntimeFolder other(L"print_args.exe");
  RuntimeFolder no_tool(L"node.exe", false);
  const std::string must_identify = "NODE_REPL_NODE_PATH must identify the official Node runtime executable";
  // The tool does not exist, so its own path cannot be canonicalized; the expected text joins the
  // file name to the canonical folder of node.exe. The cases that fail on the configured path
  // itself quote it as it was given.
  const auto missing_tool = "executable path '" +
                            narrow((canonicalize(no_tool.dir / L"node.exe").value().parent_path() / L"node_repl.exe")
                                       .native()) +
                            "' does not exist or is not a file";
  struct Case {
    const char* name;
    std::optional<std::wstring> node_path;
    std::string message;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "NODE_REPL_NODE_PATH is required for the Desktop tool proxy"},
      {"empty", L"", "executable path '' does not exist or is not a file"},
      {"a folder", runtime.dir.path().native(),
       "executable path '" + narrow(runtime.dir.path().native()) + "' does not exist or is not a file"},
      {"node without extension", (bare_node.dir / L"node").native(), must_identify},
      {"another program", (other.dir / L"print_args.exe").native(), must_identify},
      {"no tool beside it", (no_tool.dir / L"node.exe").native(), missing_tool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Captured run = run_program(proxy_command(tool_proxy(), c.node_path), "");
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.err, "brinkmoor tool proxy: " + c.message + "\n");
  }
}

TEST(NodeReplProxy, RefusesAToolThatIsTheProxyItself) {
  RuntimeFolder runtime(L"node.exe", false);
  // The proxy is copied under the tool's name and that copy is the program started below, so the
  // tool it finds beside node.exe is its own executable.
  std::filesystem::copy_file(tool_proxy(), runtime.dir / L"node_repl.exe");
  const Path tool = runtime.dir / L"node_repl.exe";
  const Captured run = run_program(proxy_command(tool, (runtime.dir / L"node.exe").native()), "");
  EXPECT_EQ(run.exit_code, 1u);
  const std::string expected_tool = narrow((canonicalize(tool).value()).native());
  EXPECT_EQ(run.err, "brinkmoor tool proxy: official Vexal CLI resolves to the Shim itself: " + expected_tool + "\n");
}

}  // namespace
}  // namespace brinkmoor::shim
