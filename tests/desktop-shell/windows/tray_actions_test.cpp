#include "desktop-shell/src/windows/tray_actions.h"

#include <gtest/gtest.h>

#include "desktop-shell/src/core/readiness.h"
#include "tests/desktop-shell/command_app.h"

namespace brinkmoor::shell {
namespace {

using namespace std::chrono_literals;

class TrayActions : public CommandApp {
 protected:
  void click(std::string_view id) {
    on_main([&] { handle_tray_menu_event(*app_, id); });
  }
};

TEST_F(TrayActions, QuitRunsStopOnceAfterTheReadyRecordAndExits) {
  // The 300 ms keep "stop" running while the clicks below arrive; a stop that finished at once
  // would not exercise them.
  standin_.scenario(R"({"stop": {"steps": [{"sleep_ms": 300}]}})");
  on_main([&] {
    // A ready record has to exist first, or its absence when "stop" starts would prove nothing.
    auto ready = publish_shell_ready(standin_.data());
    ASSERT_TRUE(ready) << ready.error();
    shell_->ready = std::move(*ready);
  });
  click("quit");
  click("quit");
  // While `stop` runs, the shell's own surfaces and the update question do nothing.
  click("show");
  click("update");
  EXPECT_FALSE(on_main([&] { return fake_->view(kMainLabel).has_value(); }));
  // The bounded wait comes first because get would block for ever if the app did not exit. It may
  // also be called only once on a std::future.
  ASSERT_EQ(exit_code_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(exit_code_.get(), 0);
  const auto calls = standin_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], fw::Json({"stop"}));
  EXPECT_EQ(calls[0]["shell_ready"], false) << "the ready record goes before stop starts";
  EXPECT_TRUE(dialogs().empty());
}

TEST_F(TrayActions, AFailedStopIsShownAndExitsWithOneOnceClosed) {
  // The dialog shows the launcher's error text without its "brinkmoor launcher: " prefix and line
  // end.
  standin_.scenario(R"({"stop": {"steps": [{"err": "brinkmoor launcher: Web: still running\n"}], "exit": 1}})");
  click("quit");
  ASSERT_EQ(exit_code_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(exit_code_.get(), 1);
  EXPECT_EQ(dialogs(), std::vector<std::string>{"error Brinkmoor: Web: still running"});
}

TEST_F(TrayActions, BackgroundItemsRunTheLauncherAndShowTheirFailures) {
  // Each row gives the item, the launcher's script, and the calls and dialogs it must add.
  // "official" asks for the preferences first, and as they report the desktop app as not
  // installed, it shows an error and makes no further call.
  const struct {
    const char* item;
    std::string scenario;
    std::vector<std::string> calls;
    std::vector<std::string> dialogs;
  } cases[] = {
      {"native-default", "{}", {"launch-prefs set --surface native-shell --onboarding-completed true"}, {}},
      {"official-default", "{}", {"launch-prefs set --surface vexal-desktop --onboarding-completed true"}, {}},
      {"ask-default",
       R"({"launch-prefs set --surface native-shell --onboarding-completed false": {"steps": [{"err": "brinkmoor launcher: cannot store\n"}], "exit": 1}})",
       {"launch-prefs set --surface native-shell --onboarding-completed false"}, {"error Brinkmoor: cannot store"}},
      {"console", "{}", {"console"}, {}},
      {"official", R"({"launch-prefs get --json": {"steps": [{"out": "{\"vexalDesktopInstalled\": false}"}]}})",
       {"launch-prefs get --json"},
       {"error Brinkmoor: Vexal Desktop is not installed / \xE6\x9C\xAA\xE5\xAE\x89\xE8\xA3\x85\xE5\xAE\x98\xE6\x96\xB9 Vexal Desktop"}},
  };
  // Calls and dialogs pile up over the whole test, so each case compares only what lies beyond
  // these counts.
  size_t seen_calls = 0;
  size_t seen_dialogs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    standin_.scenario(c.scenario);
    click(c.item);
    ASSERT_TRUE(eventually([&] { return launcher_calls().size() == seen_calls + c.calls.size(); }));
    auto calls = launcher_calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<ptrdiff_t>(seen_calls), calls.end()), c.calls);
    seen_calls = calls.size();
    if (!c.dialogs.empty()) {
      ASSERT_TRUE(eventually([&] { return dialogs().size() == seen_dialogs + c.dialogs.size(); }));
    }
    // Leaves time for a dialog that should not appear; without the pause a late one would be
    // blamed on the next case.
    std::this_thread::sleep_for(50ms);
    auto shown = dialogs();
    EXPECT_EQ(std::vector<std::string>(shown.begin() + static_cast<ptrdiff_t>(seen_dialogs), shown.end()), c.dialogs);
    seen_dialogs = shown.size();
  }

  // Once the quit has begun, a failing item is dropped: the launcher refuses it.
  shell_->launcher_link->shutting_down = true;
  click("native-default");
  click("web");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(launcher_calls().size(), seen_calls);
  EXPECT_EQ(dialogs().size(), seen_dialogs);
}

TEST_F(TrayActions, TheUpdateQuestionAndItsAnswer) {
  EXPECT_EQ(update_question("zh-CN"),
            "\xE6\xA3\x80\xE6\x9F\xA5\xE5\xB9\xB6\xE5\xAE\x89\xE8\xA3\x85\xE5\x8F\xAF\xE7\x94\xA8\xE7\x9A\x84 Brinkmoor "
            "\xE6\x9B\xB4\xE6\x96\xB0\xEF\xBC\x9F");
  EXPECT_EQ(update_question("z"), "Check for and install available Brinkmoor updates?");
  // The recorded form is the dialog's kind, its buttons if there is a choice, the title and the
  // text.
  const std::string question = "info ok/cancel Brinkmoor: Check for and install available Brinkmoor updates?";

  dialog_answer_ = false;
  click("update");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(dialogs(), std::vector<std::string>{question});
  EXPECT_TRUE(launcher_calls().empty()) << "Cancel runs nothing";

  dialog_answer_ = true;
  standin_.scenario("{}");
  click("update");
  ASSERT_TRUE(eventually([&] { return launcher_calls().size() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(dialogs().size(), 2u) << "an update that printed nothing shows nothing";

  standin_.scenario(R"({"update": {"steps": [{"out": "  Brinkmoor is up to date.\n"}]}})");
  click("update");
  // Four dialogs in total: the cancelled question, the accepted one with no result, then this
  // question and its result at index 3. The launcher's output is shown without its surrounding
  // whitespace.
  ASSERT_TRUE(eventually([&] { return dialogs().size() == 4; }));
  EXPECT_EQ(dialogs()[3], "info Brinkmoor: Brinkmoor is up to date.");
}

TEST_F(TrayActions, ALeftClickShowsTheWindowAndOtherClicksDoNothing) {
  // Starts from the tray page with no main window, so a window found later must come from the left
  // click.
  set_page(PageState{std::nullopt, std::nullopt, MainPage::tray()});
  for (auto event : {TrayIconEvent::RightClick, TrayIconEvent::DoubleClick, TrayIconEvent::Other})
    on_main([&] { handle_tray_icon_click(*app_, event); });
  EXPECT_FALSE(on_main([&] { return fake_->view(kMainLabel).has_value(); }));
  on_main([&] { handle_tray_icon_click(*app_, TrayIconEvent::LeftButtonUp); });
  const auto view = on_main([&] { return fake_->view(kMainLabel); });
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->visible);
  EXPECT_TRUE(view->url.starts_with("http://app.brinkmoor.localhost/loading.html")) << view->url;
}

}  // namespace
}  // namespace brinkmoor::shell
