/*
 * Sends commands to the desktop shell as a page would, by page URL, command name and JSON
 * arguments, and checks the answer as a pair of success flag and value. A scripted launcher
 * records its runs, so the tests also see which launcher commands a page command caused and in
 * what order. The access table and argument decoding come first, then the check of the current
 * page, then the launcher or the Web service. Launcher records pile up over a test, so the table
 * tests compare just the ones added by the current case. Page changes are awaited with
 * `eventually`, since they need not be finished when the answer arrives.
 */
#include "desktop-shell/src/commands/page_commands.h"

#include <gtest/gtest.h>

#include "desktop-shell/core/own_web_service.h"
#include "tests/desktop-shell/command_app.h"

namespace brinkmoor::shell {
namespace {

// A `std::string` copy, so that the tables below can place it directly in JSON values and compare
// it with a command's answer.
const std::string kNotInstalled(kVexalDesktopNotInstalled);

using PageCommands = CommandApp;

// With the page state on loading, a Web UI command with good arguments gets the guard's text. Any
// other text therefore proves that the refusal came from an earlier stage, either the access table
// or the decoding of one argument.
TEST_F(PageCommands, ArgumentsAreDecodedBeforeAnyGuardAndTheAccessTableHolds) {
  // Loading: the Web UI's guard would refuse every call that reached it.
  set_page(PageState{kWebLogin, std::nullopt, MainPage::loading()});
  const std::string guard = "Desktop shell commands are only available on the active Web UI page";
  // Several rows come in pairs that differ in one detail. Badge count -1 fails while decoding, but
  // 1 decodes and meets the guard; a null `title` is refused, but a payload without one is
  // accepted. `Get_state` shows that command names are case-sensitive, and the `get_state` row
  // that the table depends on the calling page as well as on the name.
  const struct {
    std::string url;
    std::string name;
    fw::Json args;
    // Rows ending in "`: " pin the argument and the command but leave the decoder's own wording
    // open. Zoom delta 300 and percent 70000 stop here, at decoding, whereas delta 2 and percent
    // 105 decode and are refused later by the command itself, as the zoom tests show.
    std::string rejection;  // a prefix
  } cases[] = {
      {kBuiltinPage, "choose_surface", {{"surface", "native-shell"}},
       "invalid args `remember` for command `choose_surface`: command choose_surface missing required key remember"},
      {kBuiltinPage, "choose_surface", {{"surface", "desktop"}, {"remember", true}},
       "invalid args `surface` for command `choose_surface`: unknown variant `desktop`"},
      {kBuiltinPage, "choose_surface", {{"surface", 1}, {"remember", true}},
       "invalid args `surface` for command `choose_surface`: invalid type"},
      {kBuiltinPage, "vexal_desktop_installed", {}, "Command vexal_desktop_installed not allowed by ACL"},
      {kBuiltinPage, "Get_state", {}, "Command Get_state not allowed by ACL"},
      {kWebPage, "get_state", {}, "Command get_state not allowed by ACL"},
      {kBuiltinPage, "list_system_fonts", {}, "Command list_system_fonts not allowed by ACL"},
      {kWebPage, "notification_set_badge_count", {{"count", -1}},
       "invalid args `count` for command `notification_set_badge_count`: "},
      {kWebPage, "notification_set_badge_count", {{"count", 1}}, guard},
      {kWebPage, "notification_set_mode", {{"mode", "loud"}},
       "invalid args `mode` for command `notification_set_mode`: unknown variant `loud`"},
      {kWebPage, "notification_send", {{"payload", {"t", "b", nullptr, nullptr, nullptr, nullptr, "x"}}},
       "invalid args `payload` for command `notification_send`: invalid length 7"},
      {kWebPage, "notification_send", {{"payload", {{"title", nullptr}}}}, "invalid args `payload` for command `notification_send`: title"},
      {kWebPage, "notification_send", {{"payload", fw::Json::object()}}, guard},
      {kWebPage, "startup_diagnostic_report",
       {{"diagnostic", {{"kind", "error"}, {"page", "p"}, {"source", "s"}, {"message", "m"}}}},
       "invalid args `diagnostic` for command `startup_diagnostic_report`: missing field `stack`"},
      {kWebPage, "startup_diagnostic_report",
       {{"diagnostic", {{"kind", "error"}, {"page", "p"}, {"source", "s"}, {"message", "m"}, {"stack", ""}}}}, guard},
      {kWebPage, "window_zoom_step", {{"delta", 1.5}}, "invalid args `delta` for command `window_zoom_step`: "},
      {kWebPage, "window_zoom_step", {{"delta", 300}}, "invalid args `delta` for command `window_zoom_step`: "},
      {kWebPage, "window_zoom_set", {{"percent", 70000}}, "invalid args `percent` for command `window_zoom_set`: "},
      {kWebPage, "window_zoom_set", {{"percent", -1}}, "invalid args `percent` for command `window_zoom_set`: "},
      {kWebPage, "show_page_menu", {{"x", "1"}, {"y", 2}}, "invalid args `x` for command `show_page_menu`: "},
      {kWebPage, "vexal_desktop_installed", {}, guard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    auto [ok, value] = call(c.url, c.name, c.args);
    EXPECT_FALSE(ok);
    // An assertion rather than an expectation, because the next line reads the value as a string
    // and has no meaning for another type.
    ASSERT_TRUE(value.is_string());
    EXPECT_TRUE(value.get<std::string>().starts_with(c.rejection)) << value;
  }
  // `choose_surface` and `vexal_desktop_installed` both run the launcher when accepted, so an
  // empty record shows that their refusals came before any side effect.
  EXPECT_TRUE(launcher_calls().empty());
}

// A key the page sent twice refuses the argument that holds it, as the JSON reader refuses a
// record with a repeated field; the argument before it decodes as usual.
TEST_F(PageCommands, ARepeatedKeyRefusesItsArgument) {
  on_web_ui();
  // The messages are raw text because a JSON object built in code cannot be relied on to hold the
  // same key twice. The last row has two faults, an unknown `surface` and a repeated `remember`;
  // the answer names `surface`, since arguments are decoded in order and the first failure ends
  // the work.
  const struct {
    std::string message;
    std::string rejection;
  } cases[] = {
      {R"({"id":1,"name":"startup_diagnostic_report","args":{"diagnostic":{"kind":"error","kind":"error","page":"p",)"
       R"("source":"s","message":"m","stack":""}}})",
       "invalid args `diagnostic` for command `startup_diagnostic_report`: duplicate field `kind`"},
      {R"({"id":2,"name":"notification_send","args":{"payload":{"title":"a","body":"b","title":"c"}}})",
       "invalid args `payload` for command `notification_send`: duplicate field `title`"},
      {R"({"id":3,"name":"choose_surface","args":{"surface":"native-shell","remember":true,"remember":false}})",
       "invalid args `remember` for command `choose_surface`: duplicate field `remember`"},
      {R"({"id":4,"name":"choose_surface","args":{"surface":"x","remember":true,"remember":false}})",
       "invalid args `surface` for command `choose_surface`: unknown variant `x`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The access table ties each command to the pages that may call it, so the sender is picked
    // from the message text: `choose_surface` goes out from the built-in page, the other commands
    // from the Web page.
    const std::string url = c.message.find("choose_surface") != std::string::npos ? kBuiltinPage : kWebPage;
    auto [ok, value] = send_message(url, c.message);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(value.is_string());
    EXPECT_TRUE(value.get<std::string>().starts_with(c.rejection)) << value;
  }
  EXPECT_TRUE(launcher_calls().empty());
}

TEST_F(PageCommands, NativeShellStoresTheChoiceThenShowsTheLoadingPage) {
  // The scenario scripts no command, and the store below still succeeds: a launcher command
  // without an entry ends without an error.
  standin_.scenario("{}");
  set_page(PageState{std::nullopt, std::nullopt, MainPage::onboarding()});
  build_main_window("/onboarding.html");
  EXPECT_EQ(call(kBuiltinPage, "choose_surface", {{"surface", "native-shell"}, {"remember", false}}),
            std::pair(true, fw::Json(nullptr)));
  // These are the full records, with the argument list and the data folder of the run;
  // `launcher_calls()` gives the same runs as plain command lines.
  const auto calls = standin_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // `remember` false is still stored, as `--onboarding-completed false`; it does not skip the
  // write. The list is compared whole, so the order of the flags counts too.
  EXPECT_EQ(calls[0]["args"], fw::Json({"launch-prefs", "set", "--surface", "native-shell", "--onboarding-completed", "false"}));
  EXPECT_EQ(calls[0]["data_dir"], narrow(standin_.data().native()));
  // The command may answer before the page has changed, so the check waits for the new state
  // instead of reading it once.
  EXPECT_TRUE(eventually([&] { return page() == MainPage::loading(); }));
  EXPECT_TRUE(on_main([&] { return fake_->view("main")->url; }).starts_with("http://app.brinkmoor.localhost/loading.html?status=starting"));

  // From the loading page nothing runs.
  EXPECT_EQ(call(kBuiltinPage, "choose_surface", {{"surface", "native-shell"}, {"remember", true}}),
            std::pair(false, fw::Json("Launch surface can only be chosen on the onboarding page")));
  // Still the one run from the first choice. The refused second call would have stored
  // `--onboarding-completed true`.
  EXPECT_EQ(standin_.calls().size(), 1u);
}

// The command works in three steps: read the preferences, store the choice, launch. A failure at
// one step stops those after it, but a stored choice is not taken back when the launch fails.
TEST_F(PageCommands, VexalDesktopIsStoredThenLaunchedAndStaysStoredWhenTheLaunchFails) {
  build_main_window("/onboarding.html");
  // Deliberately an unfinished JSON object: it ends in a comma, so a row that uses it must append
  // at least one more entry and the closing brace. The backslashes stay in the raw string and are
  // JSON escapes, so the launcher prints `{"vexalDesktopInstalled": true}`.
  const std::string installed = R"({"launch-prefs get --json": {"steps": [{"out": "{\"vexalDesktopInstalled\": true}"}]},)";
  const struct {
    const char* name;
    // What the launcher prints and returns for each command line. Rows that leave out
    // `launch-prefs set` rely on a command without an entry succeeding.
    std::string commands;
    bool ok;
    // For a failed run this is the launcher's error text without its `brinkmoor launcher: ` prefix
    // and line end, so `brinkmoor launcher: boom\n` becomes `boom`.
    fw::Json value;
    // Just the runs of this case, in order. When the store fails the list has two entries and no
    // `launch`.
    std::vector<std::string> calls;
    MainPage page_after;
  } cases[] = {
      {"not installed", R"({"launch-prefs get --json": {"steps": [{"out": "{\"vexalDesktopInstalled\": false}"}]}})", false,
       kNotInstalled, {"launch-prefs get --json"}, MainPage::onboarding()},
      {"launch fails", installed + R"( "launch": {"steps": [{"err": "brinkmoor launcher: boom\n"}], "exit": 1}})", false, "boom",
       {"launch-prefs get --json", "launch-prefs set --surface vexal-desktop --onboarding-completed true", "launch"},
       MainPage::onboarding()},
      {"store fails", installed + R"( "launch-prefs set --surface vexal-desktop --onboarding-completed true": {"steps": [{"err": "brinkmoor launcher: read-only\n"}], "exit": 1}})",
       false, "read-only", {"launch-prefs get --json", "launch-prefs set --surface vexal-desktop --onboarding-completed true"},
       MainPage::onboarding()},
      {"unreadable preferences", R"({"launch-prefs get --json": {"steps": [{"out": "[]"}]}})", false,
       "Cannot read Brinkmoor launch preferences: expected an object", {"launch-prefs get --json"}, MainPage::onboarding()},
      {"launched", installed + R"( "launch": {"steps": [{"out": "ready\n"}]}})", true, nullptr,
       {"launch-prefs get --json", "launch-prefs set --surface vexal-desktop --onboarding-completed true", "launch"},
       MainPage::tray()},
  };
  // The number of launcher runs already checked. The record grows over the whole test: the first
  // case adds one run, so the second looks at entries 1 to 3 and leaves `seen` at 4.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.scenario(c.commands);
    // Each case has to start on the onboarding page, because `choose_surface` is refused anywhere
    // else.
    set_page(PageState{std::nullopt, std::nullopt, MainPage::onboarding()});
    EXPECT_EQ(call(kBuiltinPage, "choose_surface", {{"surface", "vexal-desktop"}, {"remember", true}}), std::pair(c.ok, c.value));
    auto calls = launcher_calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<ptrdiff_t>(seen), calls.end()), c.calls);
    seen = calls.size();
    EXPECT_TRUE(eventually([&] { return page() == c.page_after; }));
  }
  // These checks depend on "launched" being the last row, as it is the one that moves to the tray.
  // The main view is kept there, hidden and emptied, rather than closed.
  const auto main_view = on_main([&] { return fake_->view("main"); });
  EXPECT_EQ(main_view->url, "about:blank");
  EXPECT_FALSE(main_view->visible);
}

// One Web service stays up for the whole test, yet `webRunning` is true just for the onboarding
// rows. The other pages report false and leave out both links, so the answer follows the page and
// not merely the service.
TEST_F(PageCommands, StateOfEachPage) {
  OwnWebService web;
  std::filesystem::create_directories(standin_.data());
  // The ready file is how the shell finds the service. It names the port the service really uses,
  // with a token that must come back in `webLoginUrl` but not in `webUrl`.
  testing::write_file(standin_.data() / L"web-service-ready.json",
                      web.record("http://127.0.0.1:" + std::to_string(web.port()) + "/?token=t"));
  const std::string base = "http://127.0.0.1:" + std::to_string(web.port());
  // The extra `other` key in the first row's preferences must not reach the page. `message`
  // appears only with the error status.
  const struct {
    const char* name;
    PageState state;
    std::string launch_prefs;  // the scenario, empty for a missing launcher
    fw::Json expected;
  } cases[] = {
      {"launch chooser", {std::nullopt, std::nullopt, MainPage::onboarding()},
       R"({"launch-prefs get --json": {"steps": [{"out": "{\"vexalDesktopInstalled\": true, \"other\": 1}"}]}})",
       {{"vexalDesktopInstalled", true}, {"locale", "en-US"}, {"version", "0.49.1"}, {"platform", "windows"},
        {"status", "starting"}, {"webRunning", true}, {"webUrl", base}, {"webLoginUrl", base + "/?token=t"}}},
      {"launch chooser without a launcher", {std::nullopt, std::nullopt, MainPage::onboarding()}, "",
       {{"vexalDesktopInstalled", false}, {"locale", "en-US"}, {"version", "0.49.1"}, {"platform", "windows"},
        {"status", "starting"}, {"webRunning", true}, {"webUrl", base}, {"webLoginUrl", base + "/?token=t"}}},
      {"Web UI", {kWebLogin, std::nullopt, MainPage::web_ui()}, "{}",
       {{"vexalDesktopInstalled", false}, {"locale", "en-US"}, {"version", "0.49.1"}, {"platform", "windows"},
        {"status", "starting"}, {"webRunning", false}}},
      {"loading after a timeout", {std::nullopt, std::nullopt, MainPage::loading(WebStatus::error("Web service readiness timed out. x"))},
       "{}",
       {{"vexalDesktopInstalled", false}, {"locale", "en-US"}, {"version", "0.49.1"}, {"platform", "windows"},
        {"status", "error"}, {"message", "Web service readiness timed out. x"}, {"webRunning", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing launcher is no failure for `get_state`: the answer is still a success, with
    // `vexalDesktopInstalled` false. The path has to be put back for the rows that follow, since
    // the shell object is shared by all of them.
    if (c.launch_prefs.empty()) shell_->launcher_link->launcher_path.reset();
    else shell_->launcher_link->launcher_path = standin_.link().launcher_path;
    standin_.scenario(c.launch_prefs.empty() ? "{}" : c.launch_prefs);
    set_page(c.state);
    const size_t before = standin_.calls().size();
    auto [ok, value] = call(kBuiltinPage, "get_state");
    EXPECT_TRUE(ok);
    // Compared as text, so a key that is present but null does not pass for one that is absent.
    EXPECT_EQ(value.dump(), c.expected.dump());
    // Only the onboarding page asks the launcher for preferences. The count is taken just before
    // the call because earlier rows have left runs in the record.
    if (c.state.page.kind != MainPage::Kind::Onboarding) {
      EXPECT_EQ(standin_.calls().size(), before) << "no launcher run";
    }
  }
}

TEST(WebLinks, TheBaseAddressDropsQueryFragmentAndTrailingSlashes) {
  const struct {
    const char* login;
    const char* base;
  } cases[] = {
      {"http://127.0.0.1:4400/?token=t#f", "http://127.0.0.1:4400"},
      {"http://localhost:4400//?token=t", "http://localhost:4400"},
      {"http://127.0.0.1:4400/app//?token=t", "http://127.0.0.1:4400/app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    EXPECT_EQ(web_links_for(c.login).web_url, c.base);
    // The login address must come back unchanged, with its token and fragment, because it is what
    // the user's browser opens to sign in.
    EXPECT_EQ(web_links_for(c.login).web_login_url, c.login);
  }
}

TEST_F(PageCommands, WebAccessAndTheSystemBrowser) {
  OwnWebService web;
  // Declared before `seam`, and so destroyed after it: the override keeps using this recorder, as
  // the later change to `refuse` shows.
  RecordedOpens opens;
  SystemOpenCalls::Override seam(opens);
  standin_.scenario("{}");
  testing::write_file(standin_.data() / L"web-service-ready.json", web.record());
  const fw::Json links = {{"webUrl", "http://127.0.0.1:" + std::to_string(web.port())}, {"webLoginUrl", web.login_url_text()}};
  EXPECT_EQ(call(kBuiltinPage, "ensure_web_access"), std::pair(true, links));
  EXPECT_EQ(call(kBuiltinPage, "open_web_browser"), std::pair(true, links));
  // One entry after two commands: `ensure_web_access` opens nothing, and `open_web_browser` opens
  // the login address, not the bare `webUrl`.
  EXPECT_EQ(opens.opened, std::vector<std::string>{web.login_url_text()});
  opens.refuse = true;
  auto [ok, refused] = call(kBuiltinPage, "open_web_browser");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(refused.get<std::string>().starts_with("Could not open the system browser: ")) << refused;
  EXPECT_TRUE(launcher_calls().empty()) << "a ready Web service needs no launcher run";

  // Shutting down: a ready service still answers; one that is not ready is not started.
  shell_->launcher_link->shutting_down = true;
  EXPECT_EQ(call(kBuiltinPage, "ensure_web_access"), std::pair(true, links));
  // The service itself still runs; taking away its ready file is enough for the shell to treat it
  // as not ready. Without the shutdown flag the command would now have to start one.
  std::filesystem::remove(standin_.data() / L"web-service-ready.json");
  EXPECT_EQ(call(kBuiltinPage, "ensure_web_access"), std::pair(false, fw::Json("Brinkmoor is shutting down")));
  EXPECT_TRUE(launcher_calls().empty());
}

TEST_F(PageCommands, ConsoleAndTheWebUisVexalDesktopCommands) {
  on_web_ui();
  // An error text on stderr becomes the answer, and a run that fails silently is described by its
  // command line and exit code. `open_vexal_desktop` reads the preferences and launches but stores
  // nothing, unlike `choose_surface`. The last row ends its line with `\r\n`, which must work as
  // well as `\n`.
  const struct {
    const char* name;
    std::string url;
    std::string command;
    std::string scenario;
    std::pair<bool, fw::Json> answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"console", kBuiltinPage, "open_console", "{}", {true, nullptr}, {"console"}},
      {"console fails", kBuiltinPage, "open_console",
       R"({"console": {"steps": [{"err": "brinkmoor launcher: bundled console is missing: c.mjs\n"}], "exit": 1}})",
       {false, "bundled console is missing: c.mjs"}, {"console"}},
      {"installed", kWebPage, "vexal_desktop_installed",
       R"({"launch-prefs get --json": {"steps": [{"out": "{\"vexalDesktopInstalled\": true}"}]}})", {true, true},
       {"launch-prefs get --json"}},
      {"preferences fail", kWebPage, "vexal_desktop_installed", R"({"launch-prefs get --json": {"exit": 2}})",
       {false, "`brinkmoor launch-prefs get --json` failed (exit code: 2). See Brinkmoor diagnostics for details."},
       {"launch-prefs get --json"}},
      {"open, not installed", kWebPage, "open_vexal_desktop",
       R"({"launch-prefs get --json": {"steps": [{"out": "{\"vexalDesktopInstalled\": false}"}]}})", {false, kNotInstalled},
       {"launch-prefs get --json"}},
      {"open", kWebPage, "open_vexal_desktop",
       R"({"launch-prefs get --json": {"steps": [{"out": "{\"vexalDesktopInstalled\": true}"}]}, "launch": {"steps": [{"out": "ready\r\n"}]}})",
       {true, nullptr}, {"launch-prefs get --json", "launch"}},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.scenario(c.scenario);
    EXPECT_EQ(call(c.url, c.command), c.answer);
    auto calls = launcher_calls();
    // Only the runs added since the previous row are compared; the cast is there because iterator
    // offsets are signed.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<ptrdiff_t>(seen), calls.end()), c.calls);
    seen = calls.size();
  }
  EXPECT_EQ(page(), MainPage::web_ui()) << "the Web UI's commands change no page";
}

}  // namespace
}  // namespace brinkmoor::shell
