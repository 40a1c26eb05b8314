/*
 * Tests the rules for which page the main window shows, who may call shell commands and what those
 * commands answer. The plan functions are tried first on bare PageState values: they change the
 * state and return a plan, without needing a window. The FakeShellApp tests then send commands and
 * window events through an app with a fake backend and compare the answers, the recorded view and
 * the shell's fields. State shared with the main thread is read under its mutex, and window work
 * runs inside on_main. One test uses a bare fw::App to check its main-thread queue and the order
 * of its run events.
 */
#include "desktop-shell/src/app/shell_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/commands/shell_commands.h"
#include "desktop-shell/src/fw/app.h"
#include "desktop-shell/src/fw/fake_backend.h"
#include "platform/wait.h"
#include "support/test_support.h"
#include "tests/desktop-shell/fake_shell_app.h"

namespace brinkmoor::shell {
namespace {

// The login address carries the token, so results built from it show whether the token was kept.
const std::string kLogin = "http://127.0.0.1:4100/?token=abc";

TEST(MainPageTransitions, FollowTheTable) {
  using K = WebStatusUpdate;
  // Each row gives a starting page, an optional waiting route and one update, then the page, the
  // plan and the Web address expected afterwards. An empty plan means that the window is left
  // alone.
  struct Row {
    const char* name;
    MainPage from;
    std::optional<std::string> pending;
    WebStatusUpdate update;
    MainPage to;
    PagePlan plan;
    std::optional<std::string> web_after;
  } rows[] = {
      {"loading + reconnecting", MainPage::loading(), {}, K::reconnecting(), MainPage::loading(WebStatus::reconnecting()),
       {PagePlan::Kind::ShowLoading, WebStatus::reconnecting(), {}}, {}},
      {"web ui + error", MainPage::web_ui(), {}, K::error("boom"), MainPage::loading(WebStatus::error("boom")),
       {PagePlan::Kind::ShowLoading, WebStatus::error("boom"), {}}, {}},
      {"loading + ready", MainPage::loading(), {}, K::ready(kLogin), MainPage::web_ui(), {PagePlan::Kind::Navigate, {}, kLogin}, kLogin},
      {"pending route applied with the token", MainPage::loading(), "/?tab=x#y", K::ready(kLogin), MainPage::web_ui(),
       {PagePlan::Kind::Navigate, {}, "http://127.0.0.1:4100/?tab=x&token=abc#y"}, kLogin},
      {"ready dropped during onboarding", MainPage::onboarding(), {}, K::ready(kLogin), MainPage::onboarding(), {}, {}},
      {"error dropped in the tray", MainPage::tray(), {}, K::error("x"), MainPage::tray(), {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh state, because plan_web_status changes the one it is given.
    PageState state{std::nullopt, row.pending, row.from};
    EXPECT_EQ(plan_web_status(state, row.update), row.plan);
    EXPECT_EQ(state.page, row.to);
    EXPECT_EQ(state.active_web_url, row.web_after);
    // A route is used up by the navigation that carries it. For /?tab=x#y the token joins the
    // route's own query and the fragment stays last, giving /?tab=x&token=abc#y.
    if (row.update.kind == K::Kind::Ready && row.to.kind == MainPage::Kind::WebUi) {
      EXPECT_FALSE(state.pending_route);
    }
  }
}

TEST(MainPageTransitions, WakeRetryShowAndOnboarding) {
  PageState state{kLogin, std::nullopt, MainPage::web_ui()};
  // Without a window there is nothing to show, so the plan is empty, yet the page still moves from
  // the Web UI to loading.
  EXPECT_EQ(plan_wake(state, false), PagePlan{});
  EXPECT_EQ(state.page, MainPage::loading());
  EXPECT_EQ(plan_wake(state, true).kind, PagePlan::Kind::ShowLoading);

  // A retry is allowed on the loading page only after an error; while it is reconnecting, or on
  // the Web UI, it is refused.
  EXPECT_FALSE(plan_retry(PageState{{}, {}, MainPage::loading(WebStatus::reconnecting())}));
  EXPECT_FALSE(plan_retry(PageState{{}, {}, MainPage::web_ui()}));
  EXPECT_TRUE(plan_retry(PageState{{}, {}, MainPage::loading(WebStatus::error("x"))}));

  // Tray without a window: wake, Loading now, Tray kept for a restore.
  PageState tray{{}, {}, MainPage::tray()};
  // The second argument says whether a window exists. The plan hands back the old page, so that a
  // failed attempt to open the window can be undone.
  auto plan = plan_show_desktop(tray, false, std::nullopt, std::nullopt);
  EXPECT_TRUE(plan.wake);
  EXPECT_EQ(plan.restore, MainPage::tray());
  EXPECT_EQ(tray.page, MainPage::loading());

  // A route while loading waits; a second replaces it; a route on the Web UI navigates at once.
  PageState loading{{}, {}, MainPage::loading()};
  // Both calls find the loading page, so neither route can be opened yet. Only one is kept, and
  // /?b=2 takes the place of /?a=1.
  plan_show_desktop(loading, true, "/?a=1", std::nullopt);
  plan_show_desktop(loading, true, "/?b=2", std::nullopt);
  EXPECT_EQ(loading.pending_route, "/?b=2");
  PageState web{kLogin, {}, MainPage::web_ui()};
  // The route is merged into the login address, so /#c keeps the token and only adds the fragment.
  EXPECT_EQ(plan_show_desktop(web, true, "/#c", std::nullopt).target, "http://127.0.0.1:4100/?token=abc#c");
  // Without a route the Web UI comes back from a built-in page, and only focuses elsewhere.
  EXPECT_EQ(plan_show_desktop(web, true, std::nullopt, "http://app.brinkmoor.localhost/loading.html").target, kLogin);
  // An address on the Web origin is left where it is, so showing the window does not throw the
  // user out of the settings page.
  EXPECT_FALSE(plan_show_desktop(web, true, std::nullopt, "http://127.0.0.1:4100/settings").target);

  PageState onboarding{{}, "/?x=1", MainPage::loading()};
  // The return value is the page that was left, while the state itself already stands on
  // onboarding. The waiting route /?x=1 is dropped.
  EXPECT_EQ(plan_show_onboarding(onboarding, false), MainPage::loading());
  EXPECT_EQ(onboarding.page, MainPage::onboarding());
  EXPECT_FALSE(onboarding.pending_route);
}

// The rows follow the order of the checks. The loading page is refused although its URL is on the
// right origin, and userinfo gets its own message before origins are compared. A path below /api
// is refused even on the right port, whereas /settings passes and yields no message.
TEST(CommandGuards, CheckCommandOriginInOrder) {
  struct Case {
    MainPage page;
    std::optional<std::string> web;
    std::string url;
    std::optional<std::string> message;
  } cases[] = {
      {MainPage::loading(), kLogin, "http://127.0.0.1:4100/", "Desktop shell commands are only available on the active Web UI page"},
      {MainPage::web_ui(), kLogin, "http://u:p@127.0.0.1:4100/", "Desktop shell commands are not permitted for URLs with userinfo"},
      {MainPage::web_ui(), std::nullopt, "http://127.0.0.1:4100/", "Desktop shell commands require an authenticated Web origin"},
      {MainPage::web_ui(), kLogin, "http://127.0.0.1:4100/api/file", "Desktop shell commands are restricted to the active Brinkmoor Web origin"},
      {MainPage::web_ui(), kLogin, "http://127.0.0.1:4200/", "Desktop shell commands are restricted to the active Brinkmoor Web origin"},
      {MainPage::web_ui(), kLogin, "http://127.0.0.1:4100/settings", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(check_command_origin(c.page, c.web, c.url), c.message);
  }
}

TEST_F(FakeShellApp, BridgeAnswersWithTheFrameworkTexts) {
  // The bridge answers depend on the page, so the shell is put on the Web UI first, with an
  // address of the same origin as the calls.
  set_page(PageState{kLogin, std::nullopt, MainPage::web_ui()});
  const std::string web = "http://127.0.0.1:4100/";
  // An unknown command is told apart from a forbidden one. The same retry is refused from a frame
  // below the top and from a sidebar view, and accepted from the top frame of the main view. Bad
  // arguments name the key at fault, first when it is missing and then when it has the wrong type.
  struct Case {
    std::string view;
    std::string name;
    fw::Json args;
    bool top_frame;
    bool ok;
    fw::Json value;
  } cases[] = {
      {"main", "nope", fw::Json::object(), true, false, "Command nope not found"},
      {"main", "denied", fw::Json::object(), true, false, "Command denied not allowed by ACL"},
      {"main", "retry", fw::Json::object(), false, false, "Command retry not allowed by ACL"},
      {"sidebar-browser-1", "retry", fw::Json::object(), true, false, "Command retry not allowed by ACL"},
      {"main", "get_state", fw::Json::object(), true, true,
       fw::Json::parse(R"({"vexalDesktopInstalled":false,"locale":"en-US","version":"0.49.1","platform":"windows","status":"starting","webRunning":false})")},
      {"main", "shortcut_recording_set", fw::Json::object(), true, false,
       "invalid args `active` for command `shortcut_recording_set`: command shortcut_recording_set missing required key active"},
      {"main", "shortcut_recording_set", {{"active", "yes"}}, true, false,
       "invalid args `active` for command `shortcut_recording_set`: invalid type: string \"yes\", expected a boolean"},
      {"main", "shortcut_recording_set", {{"active", true}}, true, true, nullptr},
      {"main", "retry", fw::Json::object(), true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view + " " + c.name);
    auto [ok, value] = call(c.view, web, c.name, c.args, c.top_frame);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(FakeShellApp, MainWindowGuardRefusesOtherViewsBeforeItReadsTheUrl) {
  // Both the label and the URL are wrong here, so the message shows which check comes first: the
  // label is refused before the URL is looked at.
  fw::Invocation from_preview;
  from_preview.name = "notification_get_state";
  from_preview.view_label = "preview-1";
  from_preview.page_url = "not a url";
  EXPECT_EQ(ensure_main_window_command(from_preview, *shell_), "Desktop shell commands are only available on the main window");
  fw::Invocation bad_url = from_preview;
  bad_url.view_label = "main";
  EXPECT_TRUE(ensure_main_window_command(bad_url, *shell_).has_value());
  // With the right label the same URL is still refused, but by a later check with another text.
  EXPECT_NE(ensure_main_window_command(bad_url, *shell_), "Desktop shell commands are only available on the main window");
}

TEST_F(FakeShellApp, ClosingTheMainWindowHidesItAndKeepsIt) {
  // The handler is registered by the test, since the bare fixture app would otherwise not react to
  // the close request in this way.
  app_->set_window_event_handler(handle_main_window_event);
  on_main([&] {
    ASSERT_TRUE(build_desktop_window(*app_, "/loading.html"));
    show_desktop_window(*app_, std::nullopt);
  });
  EXPECT_TRUE(fake_->view("main")->visible);
  fake_->fire_window_event("main", fw::WindowEvent{fw::WindowEventKind::CloseRequested});
  // An empty main-thread task works as a barrier: once it has run, work queued there before it is
  // done and the view can be checked.
  on_main([] {});
  ASSERT_TRUE(fake_->view("main"));
  EXPECT_FALSE(fake_->view("main")->visible);
  // The app must still know the window, because showing it again relies on a window that was
  // hidden and not destroyed.
  EXPECT_TRUE(app_->get_window("main"));
  std::lock_guard lock(shell_->visibility->mutex);
  // The shell's own record has to agree with the view, otherwise later steps would take the window
  // for a visible one.
  EXPECT_TRUE(shell_->visibility->value.hidden);
}

TEST_F(FakeShellApp, SurfaceChoiceActsOnlyOnTheLaunchChooser) {
  {
    // The lock is kept in a block of its own, so it is free again before the main-thread task that
    // reads and changes the page.
    std::lock_guard lock(shell_->page_mutex);
    shell_->page_state.page = MainPage::onboarding();
  }
  on_main([&] {
    ASSERT_TRUE(build_desktop_window(*app_, "/onboarding.html"));
    apply_surface_choice(*app_, Surface::VexalDesktop);
  });
  // Choosing the other desktop app blanks the view and hides it, and the page becomes the tray.
  // The onboarding page must not stay alive behind a hidden window.
  EXPECT_EQ(fake_->view("main")->url, "about:blank");
  EXPECT_FALSE(fake_->view("main")->visible);
  {
    std::lock_guard lock(shell_->page_mutex);
    EXPECT_EQ(shell_->page_state.page, MainPage::tray());
  }
  // Off the launch chooser nothing changes.
  on_main([&] { apply_surface_choice(*app_, Surface::NativeShell); });
  // The page is now the tray, so the second choice is ignored and the address stays blank.
  EXPECT_EQ(fake_->view("main")->url, "about:blank");
  {
    std::lock_guard lock(shell_->page_mutex);
    // Puts the page back by hand, so that the same choice that was just ignored is now made on the
    // chooser and takes effect.
    shell_->page_state.page = MainPage::onboarding();
  }
  on_main([&] { apply_surface_choice(*app_, Surface::NativeShell); });
  // The loading address carries the status and the zoom in its query, here the starting status and
  // the normal 100 percent.
  EXPECT_EQ(fake_->view("main")->url, "http://app.brinkmoor.localhost/loading.html?status=starting&zoom=100");
  std::lock_guard lock(shell_->page_mutex);
  EXPECT_EQ(shell_->page_state.page, MainPage::loading());
}

TEST_F(FakeShellApp, ZoomCommandsMoveTheMainViewAndSaveTheRung) {
  testing::TempDir dir;
  // The zoom is saved in the data directory of the launcher link, so the link is pointed at the
  // temporary folder before a command can write.
  shell_->launcher_link = std::make_shared<LauncherLink>();
  shell_->launcher_link->data_directory = dir.path();
  on_main([&] { ASSERT_TRUE(build_desktop_window(*app_, "/loading.html")); });
  const std::string page = "http://app.brinkmoor.localhost/loading.html";
  const auto state = [](int percent, int revision) {
    return fw::Json::parse("{\"percent\":" + std::to_string(percent) +
                           ",\"ladder\":[50,67,75,80,90,100,110,125,150,175,200],\"revision\":" + std::to_string(revision) + "}");
  };
  // The rows build on each other. Setting 110 gives revision 1, and setting it again changes
  // nothing, so the revision stays. One step down the ladder leads from 110 to 100 with revision
  // 2. A step of 2 and the value 111, which is not on the ladder, are refused, and the final read
  // still finds 100 at revision 2.
  struct Step {
    std::string name;
    fw::Json args;
    bool ok;
    fw::Json value;
    double zoom;
  } steps[] = {
      {"window_zoom_set", {{"percent", 110}}, true, state(110, 1), 1.1},
      {"window_zoom_set", {{"percent", 110}}, true, state(110, 1), 1.1},
      {"window_zoom_step", {{"delta", -1}}, true, state(100, 2), 1.0},
      {"window_zoom_step", {{"delta", 2}}, false, "Invalid zoom step direction: 2", 1.0},
      {"window_zoom_set", {{"percent", 111}}, false, "Unsupported zoom percent: 111", 1.0},
      {"window_zoom_get", fw::Json::object(), true, state(100, 2), 1.0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name + " " + step.args.dump());
    auto [ok, value] = call("main", page, step.name, step.args);
    EXPECT_EQ(ok, step.ok);
    EXPECT_EQ(value, step.value);
    // The view's factor is the percent divided by 100, and a refused command must leave it as it
    // was.
    EXPECT_DOUBLE_EQ(fake_->view("main")->zoom, step.zoom);
  }
  const auto saved = dir.path() / L"desktop-shell-zoom-v1.json";
  // The saved text holds the rung of the last accepted change, not the refused 111.
  EXPECT_EQ(saved_file(shell_->saved_zoom, uint16_t{100}, saved), "{\"percent\":100}\n");
}

TEST(FwApp, RunOnMainThreadIsInlineThereAndFailsAfterTheLoop) {
  fw::App app(std::make_unique<fw::FakeBackend>(), {});
  bool inline_ran = false;
  std::thread other;
  app.set_setup([&](fw::App& a) -> fw::Result<void> {
    bool ran = false;
    // The setup already runs on the main thread, so the task has to run before the call returns. A
    // queued one would leave ran false here, and waiting for it would block the loop.
    EXPECT_TRUE(a.run_on_main_thread([&] { ran = true; }).has_value());
    inline_ran = ran;
    // From another thread the task is handed to the main thread, and its exit(7) is what ends the
    // loop.
    other = std::thread([&a] { (void)a.run_on_main_thread([&a] { a.exit(7); }); });
    return {};
  });
  std::vector<fw::RunEventKind> seen;
  // The run returns the code given to exit, and the events are collected to compare their order
  // afterwards.
  EXPECT_EQ(app.run([&](fw::App&, const fw::RunEvent& e) { seen.push_back(e.kind); }), 7);
  // The thread uses the app by reference, so it is joined before the app can go out of scope.
  other.join();
  EXPECT_TRUE(inline_ran);
  EXPECT_EQ(seen, (std::vector{fw::RunEventKind::Ready, fw::RunEventKind::ExitRequested, fw::RunEventKind::Exit}));
  // After the loop has ended nobody would run the task, so the call reports a failure and does not
  // queue it.
  EXPECT_FALSE(app.run_on_main_thread([] {}).has_value());
}

TEST_F(FakeShellApp, DownloadCommandsCheckTheirArgumentsAndReportThroughTheMainView) {
  // The Web address points at port 1, so the valid download below passes the origin check but
  // finds no server.
  set_page(PageState{"http://127.0.0.1:1/?token=abc", std::nullopt, MainPage::web_ui()});
  const std::string web = "http://127.0.0.1:1/";
  // The arguments are checked before a download begins: an identifier of 129 characters and a
  // missing path are both refused. Cancelling an unknown identifier is no error and answers false,
  // while revealing one fails. The last row is accepted with null, and its outcome comes later as
  // an event.
  struct Case {
    std::string view;
    std::string name;
    fw::Json args;
    bool ok;
    fw::Json value;
  } cases[] = {
      {"main", "download_start", {{"id", std::string(129, 'a')}, {"sessionId", "s"}, {"path", "a.txt"}}, false,
       "Invalid download identifier"},
      {"main", "download_start", {{"id", "a"}, {"sessionId", "s"}}, false,
       "invalid args `path` for command `download_start`: command download_start missing required key path"},
      {"main", "download_cancel", {{"id", "none"}}, true, false},
      {"main", "download_reveal", {{"id", "none"}}, false, "Download path is not available"},
      {"main", "download_start", {{"id", "d1"}, {"sessionId", "s"}, {"path", "docs/a.txt"}, {"suggestedName", nullptr}},
       true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view + " " + c.name + " " + c.args.dump());
    auto [ok, value] = call(c.view, web, c.name, c.args);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(value, c.value);
  }
  // Nothing listens on port 1: the failure reaches the main view as its final event.
  const std::string expected =
      R"(eval main window.__brinkmoorDispatchDownloadEvent?.({"id":"d1","phase":"failed","fileName":"a.txt","error":"Could not connect to local server: )";
  // The download fails after its command was answered, so the log is polled. Only the start of the
  // line is compared, because the text after "local server: " is the connection error itself and
  // is left open.
  EXPECT_TRUE(eventually([&] {
    const auto calls = fake_->calls();
    return std::ranges::any_of(calls, [&](const std::string& line) { return line.starts_with(expected); });
  }));
}

}  // namespace
}  // namespace brinkmoor::shell
