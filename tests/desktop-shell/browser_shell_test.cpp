// The shell in real chromium: brinkmoor-shell-test.exe drives the relay's browser over the
// test transport and reports what its probe saw.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "tests/desktop-shell/core/launcher_standin.h"
#include "tests/desktop-shell/shell_probe.h"

namespace brinkmoor::shell {
namespace {

// The launcher stand-in's Web service stays "starting" while the page is probed.
constexpr const char* kWebServiceStarting = R"({"web --background": {"hold_ms": 60000}})";

// The probe with the launcher stand-in playing `scenario`; `more` adds to the environment.
testing::ProgramRun run_with_standin(testing::LauncherStandin& standin, const std::wstring& probe,
                                     const std::string& scenario = kWebServiceStarting,
                                     std::initializer_list<std::wstring> args = {},
                                     const std::function<void(Environment&)>& more = {}) {
  standin.scenario(scenario);
  return testing::run_shell_probe(
      probe,
      [&](Environment& env) {
        env.set(L"BRINKMOOR_DATA_DIR", standin.data().wstring());
        env.set(L"BRINKMOOR_LAUNCHER_EXECUTABLE", standin.link().launcher_path->wstring());
        if (more) more(env);
      },
      args);
}

TEST(ShellInBrowser, LoadingPageBridgeAndCancelableClose) {
  if (!get_env(L"BRINKMOOR_SHELL_TEST_RELAY")) GTEST_SKIP() << "no browser relay (scripts/test.sh starts it)";
  testing::LauncherStandin standin;
  const auto run = run_with_standin(standin, L"");
  ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;
  const auto line = [&](std::string_view prefix) { return testing::probe_line(run.out, prefix); };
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
  const auto run = run_with_standin(standin, L"chooser",
                                    R"({"launch-prefs get --json": {"steps": [{"out": "{\"vexalDesktopInstalled\": true}"}]},
                                        "web --background": {"hold_ms": 60000}})",
                                    {L"--onboarding"});
  ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;
  const auto probe = nlohmann::json::parse(testing::probe_line(run.out, "chooser "), nullptr, false);
  ASSERT_TRUE(probe.is_object()) << run.out;
  EXPECT_EQ(testing::probe_line(run.out, "pages on the chooser: "), "1") << run.out;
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

TEST(ShellInBrowser, PopupsBecomeWindowsAndChildViewsHaveNoBridge) {
  if (!get_env(L"BRINKMOOR_SHELL_TEST_RELAY")) GTEST_SKIP() << "no browser relay (scripts/test.sh starts it)";
  testing::LauncherStandin standin;
  const auto run = run_with_standin(standin, L"views");
  ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;
  for (const char* line : {"popup request: http://app.brinkmoor.localhost/loading.html?popup=1 size 300 opened\n",
                           "window.open: true\n", "popup: loaded\n", "popup bridge: \"undefined\"\n", "child: loaded\n",
                           "child bridge: \"undefined undefined\"\n", "metrics: ok\n", "history: no back no forward\n"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
}

// The Web UI in real chromium: a folder dropped onto it gets its path from the shell (read from
// the dropped file's object), and a window.close() while the shell's navigation waits for a
// slow page closes (hides) the window and lets the navigation finish.
TEST(ShellInBrowser, DroppedFolderPathAndACloseDuringANavigation) {
  if (!get_env(L"BRINKMOOR_SHELL_TEST_RELAY")) GTEST_SKIP() << "no browser relay (scripts/test.sh starts it)";
  testing::LauncherStandin standin;
  const Path folder = standin.dir() / L"dropped folder";
  std::filesystem::create_directories(folder);
  const auto run = run_with_standin(standin, L"dropped-path", R"({"web --background": {"serve": true}})", {},
                                    [&](Environment& env) { env.set(L"SHELL_TEST_DROP_FOLDER", folder.wstring()); });
  ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;
  const auto line = [&](std::string_view prefix) { return testing::probe_line(run.out, prefix); };
  const auto dropped = nlohmann::json::parse(line("dropped: "), nullptr, false);
  ASSERT_TRUE(dropped.is_string()) << run.out;
  EXPECT_EQ(std::filesystem::path(widen(dropped.get<std::string>())), std::filesystem::path(folder)) << run.out;
  EXPECT_EQ(line("closed: "), "hidden");
  EXPECT_NE(line("after close: ").find("step=2"), std::string::npos) << run.out;
}

// What a user sees of the shell's windows in a headed browser started with the shell's own
// command line: one app window (no toolbar) that never showed a browser page or an error page,
// its title, inner size, script and user agent from its first document; a Back that stays in
// the window; a media window.open() that leaves the main window's size alone; the Web UI's
// microphone; a navigation the browser refuses.
TEST(ShellInBrowser, WindowsAsAUserSeesThem) {
  if (!get_env(L"BRINKMOOR_SHELL_TEST_RELAY")) GTEST_SKIP() << "no browser relay (scripts/test.sh starts it)";
  testing::LauncherStandin standin;
  const auto run = run_with_standin(standin, L"windows", R"({"web --background": {"serve": true}})");
  ASSERT_EQ(run.exit_code, 0u) << run.out << run.err;
  const auto line = [&](std::string_view prefix) { return testing::probe_line(run.out, prefix); };
  const struct {
    const char* prefix;
    const char* expected;
  } lines[] = {
      {"other documents: ", "[]"},
      {"pages: ", "1"},
      {"main title: ", "Brinkmoor"},
      {"microphone: ", "\"granted\""},
      {"back: ", "previous page, shown"},
      {"main size: ", "kept"},
      {"preview title: ", "cove.png \u2014 Brinkmoor"},
      {"preview agent: ", "the shell's"},
      {"preview place: ", "960x720, centred"},
      {"sidebar: ", "\"ok\""},
      {"sidebar back: ", "previous page"},
      {"main cookies: ", R"(["webui"])"},
      {"sidebar cookies: ", R"(["side"])"},
      {"minimize: ", "false -> true -> false"},
  };
  for (const auto& [prefix, expected] : lines) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(line(prefix), expected) << run.out << run.err;
  }
  const auto main = nlohmann::json::parse(line("main: "), nullptr, false);
  ASSERT_TRUE(main.is_object()) << run.out;
  EXPECT_EQ(main["inner"], "1140x800");
  EXPECT_EQ(main["scale"], 1);
  EXPECT_LE(main["frame"].get<int>(), 40) << "a toolbar above the page";
  EXPECT_NE(main["agent"].get<std::string>().find("BrinkmoorShell/"), std::string::npos) << main["agent"];
  EXPECT_EQ(main["script"], "object");
  EXPECT_EQ(main["entries"], 2) << "the loading page and the Web UI, nothing before them";
  EXPECT_NE(run.err.find("Brinkmoor: could not navigate the desktop window\n"), std::string::npos) << run.err;
}

// The tray's quit while a workspace download and one the page started itself stream from the
// Web server: the shell ends with its usual code and leaves no file of either in the Downloads
// folder or in the browser's staging folder.
TEST(ShellInBrowser, QuitWhileDownloadsStreamLeavesNoFiles) {
  if (!get_env(L"BRINKMOOR_SHELL_TEST_RELAY")) GTEST_SKIP() << "no browser relay (scripts/test.sh starts it)";
  testing::LauncherStandin standin;
  const auto run = run_with_standin(standin, L"quit-downloads", R"({"web --background": {"serve": true}})");
  const auto line = [&](std::string_view prefix) { return testing::probe_line(run.out, prefix); };
  const Path folder(widen(line("download folder: ")));
  const std::wstring tag = widen(line("tag: "));
  ASSERT_FALSE(tag.empty()) << run.out << run.err;
  std::vector<Path> left;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    // "<tag>.bin", "<tag>-page (1).bin", ".brinkmoor-<tag>-1.part" and the like.
    std::wstring_view name = entry.path().filename().native();
    if (name.starts_with(L".brinkmoor-")) name.remove_prefix(11);
    if (name.starts_with(tag) && name.size() > tag.size() && std::wstring_view(L".- ").find(name[tag.size()]) != std::wstring_view::npos)
      left.push_back(entry.path());
  }
  for (const auto& entry : std::filesystem::directory_iterator(standin.data() / L"shell-browser-downloads", ec)) left.push_back(entry.path());
  for (const auto& file : left) std::filesystem::remove(file, ec);

  EXPECT_EQ(run.exit_code, 0u) << run.out << run.err;
  EXPECT_EQ(line("under way: "), "part file, staged file") << run.out;
  for (const auto& file : left) ADD_FAILURE() << "left behind: " << narrow(file.native());
}

// The extension window in the browser: its first document already has the page's
// brinkmoorWindow and the shell's user agent, and it is the browser's one page.
TEST(ShellInBrowser, TheExtensionWindowsFirstDocument) {
  if (!get_env(L"BRINKMOOR_SHELL_TEST_RELAY")) GTEST_SKIP() << "no browser relay (scripts/test.sh starts it)";
  testing::TempDir data;
  const auto run = testing::run_shell_probe(L"", [&](Environment& env) { env.set(L"BRINKMOOR_DATA_DIR", data.path().wstring()); },
                                            {L"--extension-window"});
  EXPECT_EQ(run.exit_code, 0u) << run.out << run.err;
  EXPECT_EQ(testing::probe_line(run.out, "extension: "), R"({"agent":true,"window":"object","entries":1})") << run.out << run.err;
  const auto pages = nlohmann::json::parse(testing::probe_line(run.out, "extension pages: "), nullptr, false);
  ASSERT_TRUE(pages.is_array() && pages.size() == 1) << run.out;
  EXPECT_TRUE(pages[0].get<std::string>().ends_with("/ext")) << pages;
}

}  // namespace
}  // namespace brinkmoor::shell
