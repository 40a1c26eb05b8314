// The shell in real chromium: brinkmoor-shell-test.exe drives the relay's browser over the
// test transport and reports what its probe saw.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "tests/desktop-shell/core/launcher_standin.h"

namespace brinkmoor::shell {
namespace {

// Runs brinkmoor-shell-test on the stand-in's data directory with `env` added; `line` reads
// what its probe reported after a prefix.
struct ProbeRun {
  testing::ProgramRun run;
  std::string line(std::string_view prefix) const {
    const size_t at = run.out.find(prefix);
    if (at == std::string::npos) return std::string();
    return run.out.substr(at + prefix.size(), run.out.find('\n', at) - at - prefix.size());
  }
};
ProbeRun run_probe(testing::LauncherStandin& standin, const std::vector<std::pair<std::wstring, std::wstring>>& env = {}) {
  PreparedCommand command(testing::test_binary_dir() / L"brinkmoor-shell-test.exe");
  command.env.set(L"BRINKMOOR_DATA_DIR", standin.data().wstring());
  command.env.set(L"BRINKMOOR_LAUNCHER_EXECUTABLE", standin.link().launcher_path->wstring());
  for (const auto& [name, value] : env) command.env.set(name, value);
  return ProbeRun{testing::run_program(command)};
}

TEST(ShellInBrowser, LoadingPageBridgeAndCancelableClose) {
  if (!get_env(L"BRINKMOOR_SHELL_TEST_RELAY")) GTEST_SKIP() << "no browser relay (scripts/test.sh starts it)";
  // The Web service stays "starting" while the page is probed.
  testing::LauncherStandin standin;
  standin.scenario(R"({"web --background": {"hold_ms": 60000}})");
  const ProbeRun probe_run = run_probe(standin);
  const auto& run = probe_run.run;
  ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;
  const auto line = [&](std::string_view prefix) { return probe_run.line(prefix); };
  const auto probe = nlohmann::json::parse(line("probe "), nullptr, false);
  ASSERT_TRUE(probe.is_object()) << run.out;
  EXPECT_TRUE(probe["href"].get<std::string>().starts_with("http://app.brinkmoor.localhost/loading.html")) << probe["href"];
  EXPECT_EQ(probe["marker"], true);
  EXPECT_EQ(probe["frozen"], true);
  EXPECT_EQ(probe["nope"], "Command nope not found");
  EXPECT_EQ(probe["iframe"], "undefined");
  EXPECT_EQ(probe["iframeBinding"], "undefined");
  // The page's close hid the window; the page and the process lived on.
  EXPECT_EQ(line("closed: "), "hidden");
  EXPECT_EQ(line("after close: "), "\"/loading.html\"");
}

// The Web UI in real chromium: a folder dropped onto it gets its path from the shell (read from
// the dropped file's object), and a window.close() while the shell's navigation waits for a
// slow page closes (hides) the window and lets the navigation finish.
TEST(ShellInBrowser, DroppedFolderPathAndACloseDuringANavigation) {
  if (!get_env(L"BRINKMOOR_SHELL_TEST_RELAY")) GTEST_SKIP() << "no browser relay (scripts/test.sh starts it)";
  testing::LauncherStandin standin;
  standin.scenario(R"({"web --background": {"serve": true}})");
  const Path folder = standin.dir() / L"dropped folder";
  std::filesystem::create_directories(folder);
  const ProbeRun probe_run = run_probe(standin, {{L"SHELL_TEST_PROBE", L"dropped-path"}, {L"SHELL_TEST_DROP_FOLDER", folder.wstring()}});
  const auto& run = probe_run.run;
  ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;
  const auto line = [&](std::string_view prefix) { return probe_run.line(prefix); };
  const auto dropped = nlohmann::json::parse(line("dropped: "), nullptr, false);
  ASSERT_TRUE(dropped.is_string()) << run.out;
  EXPECT_EQ(std::filesystem::path(widen(dropped.get<std::string>())), std::filesystem::path(folder)) << run.out;
  EXPECT_EQ(line("closed: "), "hidden");
  EXPECT_NE(line("after close: ").find("step=2"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace brinkmoor::shell
