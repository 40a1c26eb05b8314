// The shell in real chromium: brinkmoor-shell-test.exe drives the relay's browser over the
// test transport and reports what its probe saw.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "support/test_support.h"
#include "tests/desktop-shell/core/launcher_standin.h"

namespace brinkmoor::shell {
namespace {

TEST(ShellInBrowser, LoadingPageBridgeAndCancelableClose) {
  if (!get_env(L"BRINKMOOR_SHELL_TEST_RELAY")) GTEST_SKIP() << "no browser relay (scripts/test.sh starts it)";
  // The Web service stays "starting" while the page is probed.
  testing::LauncherStandin standin;
  standin.scenario(R"({"web --background": {"hold_ms": 60000}})");
  PreparedCommand command(testing::test_binary_dir() / L"brinkmoor-shell-test.exe");
  command.env.set(L"BRINKMOOR_DATA_DIR", standin.data().wstring());
  command.env.set(L"BRINKMOOR_LAUNCHER_EXECUTABLE", standin.link().launcher_path->wstring());
  const auto run = testing::run_program(command);
  ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;

  const auto line = [&](std::string_view prefix) {
    const size_t at = run.out.find(prefix);
    if (at == std::string::npos) return std::string();
    return run.out.substr(at + prefix.size(), run.out.find('\n', at) - at - prefix.size());
  };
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

TEST(ShellInBrowser, LaunchChooserCallsUnderTheShellsAccessTable) {
  if (!get_env(L"BRINKMOOR_SHELL_TEST_RELAY")) GTEST_SKIP() << "no browser relay (scripts/test.sh starts it)";
  testing::LauncherStandin standin;
  standin.scenario(R"({"launch-prefs get --json": {"steps": [{"out": "{\"vexalDesktopInstalled\": true}"}]},
                       "web --background": {"hold_ms": 60000}})");
  PreparedCommand command(testing::test_binary_dir() / L"brinkmoor-shell-test.exe");
  command.arg(L"--onboarding");
  command.env.set(L"BRINKMOOR_DATA_DIR", standin.data().wstring());
  command.env.set(L"BRINKMOOR_LAUNCHER_EXECUTABLE", standin.link().launcher_path->wstring());
  command.env.set(L"SHELL_TEST_PROBE", L"chooser");
  const auto run = testing::run_program(command);
  ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;

  const size_t at = run.out.find("chooser ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const auto probe = nlohmann::json::parse(run.out.substr(at + 8, run.out.find('\n', at) - at - 8), nullptr, false);
  ASSERT_TRUE(probe.is_object()) << run.out;
  EXPECT_EQ(probe["missing"],
            "err invalid args `remember` for command `choose_surface`: command choose_surface missing required key remember");
  EXPECT_TRUE(probe["variant"].get<std::string>().starts_with("err invalid args `surface` for command `choose_surface`: "))
      << probe["variant"];
  EXPECT_EQ(probe["acl"], "err Command vexal_desktop_installed not allowed by ACL");
  EXPECT_TRUE(probe["state"].get<std::string>().starts_with(R"(ok {"vexalDesktopInstalled":true,)")) << probe["state"];
  EXPECT_EQ(probe["choose"], "ok null");
  EXPECT_NE(run.out.find("after choice: /loading.html"), std::string::npos) << run.out;
  bool stored = false;
  for (const auto& c : standin.calls())
    stored = stored || c["args"].dump() == R"(["launch-prefs","set","--surface","native-shell","--onboarding-completed","false"])";
  EXPECT_TRUE(stored);
}

}  // namespace
}  // namespace brinkmoor::shell
