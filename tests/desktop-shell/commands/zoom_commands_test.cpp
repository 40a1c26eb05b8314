/*
 * Checks the zoom commands and, in a second group, the startup diagnostics and the font list. A
 * zoom change moves along a fixed ladder, is applied to the main view, raises a revision number
 * and is saved to a file; a refused or empty change leaves the state alone. Zoom has to keep
 * answering while slow launcher commands wait. Diagnostics go to a log file named after the
 * process, and a failed write is reported both to the page and on stderr.
 */
#include "desktop-shell/src/commands/zoom_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/handle.h"
#include "platform/text.h"
#include "tests/desktop-shell/command_app.h"

namespace brinkmoor::shell {
namespace {

// The full state that zoom commands answer with. The ladder is constant, so a test gives just the
// percent and the revision, which counts real changes.
fw::Json zoom_state(int percent, int revision) {
  return fw::Json::parse("{\"percent\":" + std::to_string(percent) +
                         ",\"ladder\":[50,67,75,80,90,100,110,125,150,175,200],\"revision\":" + std::to_string(revision) + "}");
}

using ZoomCommands = CommandApp;

// Steps start from 100: the first goes to 110 with revision 1, the second to 125 with revision 2.
// Had both started from the same state, they would both answer 110.
TEST_F(ZoomCommands, TwoStepsAtOnceAnswerInTheirOrderAndTheFileKeepsTheLast) {
  build_main_window("/loading.html");
  std::promise<std::pair<bool, fw::Json>> first, second;
  // Both calls reach the bridge before either answers.
  on_main([&] {
    // Both calls are made in one turn of the main thread. The answers arrive through callbacks,
    // and the promises carry them to the waiting test.
    fake_->page_call("main", kWebPage, "window_zoom_step", {{"delta", 1}},
                     [&](bool ok, fw::Json v) { first.set_value({ok, std::move(v)}); });
    fake_->page_call("main", kWebPage, "window_zoom_step", {{"delta", 1}},
                     [&](bool ok, fw::Json v) { second.set_value({ok, std::move(v)}); });
  });
  EXPECT_EQ(first.get_future().get(), std::pair(true, zoom_state(110, 1)));
  EXPECT_EQ(second.get_future().get(), std::pair(true, zoom_state(125, 2)));
  EXPECT_DOUBLE_EQ(on_main([&] { return fake_->view("main")->zoom; }), 1.25);
  // Only the percent is saved, not the revision. The file must hold the later of the two values.
  EXPECT_EQ(saved_file(shell_->saved_zoom, uint16_t{125}, standin_.data() / L"desktop-shell-zoom-v1.json"), "{\"percent\":125}\n");
}

// Commands that wait a minute on the launcher hold none of the workers the zoom needs: more of
// them than the pool has workers, one running the launcher and the others queued for it.
TEST_F(ZoomCommands, AnswersWhileLauncherCommandsWaitAMinute) {
  build_main_window("/loading.html");
  const Path release = standin_.dir() / L"release";
  // The launcher's `console` command holds for up to a minute, or until the release file appears,
  // so the test decides when it ends.
  standin_.scenario(json::dump_compact(
      json::Value{{"console", {{"hold_ms", 60000}, {"release_file", narrow(release.native())}}}}));
  std::vector<std::future<std::pair<bool, fw::Json>>> waits;
  for (int i = 0; i < 10; ++i) waits.push_back(call_later(kBuiltinPage, "open_console"));
  // Ten calls are waiting but only one launcher run exists, because the others queue behind it.
  ASSERT_TRUE(eventually([&] { return launcher_calls().size() == 1; }));
  auto zoom = call_later(kWebPage, "window_zoom_step", {{"delta", 1}});
  // Five seconds is far below the minute's hold, so an answer in time cannot have waited for the
  // launcher. The assertion also keeps `get` below from blocking.
  ASSERT_EQ(zoom.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(zoom.get(), std::pair(true, zoom_state(110, 1)));
  // All ten must still be open, which proves that zoom answered during the wait and not after it.
  for (auto& wait : waits) EXPECT_EQ(wait.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  testing::write_file(release, "");
  for (auto& wait : waits) EXPECT_EQ(wait.get(), std::pair(true, fw::Json(nullptr)));
}

TEST_F(ZoomCommands, RefusalsAndTheEndsOfTheLadderChangeNothing) {
  build_main_window("/loading.html");
  // The rows run in order on one state. Setting 100 at 100 keeps revision 0, 200 makes it 1, a
  // step up from 200 changes nothing, 50 makes it 2, and a step down from 50 again changes
  // nothing. The ends of the ladder answer with success, not an error.
  const struct {
    const char* name;
    fw::Json args;
    std::pair<bool, fw::Json> answer;
  } steps[] = {
      {"window_zoom_step", {{"delta", 2}}, {false, "Invalid zoom step direction: 2"}},
      {"window_zoom_step", {{"delta", 0}}, {false, "Invalid zoom step direction: 0"}},
      {"window_zoom_set", {{"percent", 105}}, {false, "Unsupported zoom percent: 105"}},
      {"window_zoom_set", {{"percent", 100}}, {true, zoom_state(100, 0)}},
      {"window_zoom_set", {{"percent", 200}}, {true, zoom_state(200, 1)}},
      {"window_zoom_step", {{"delta", 1}}, {true, zoom_state(200, 1)}},
      {"window_zoom_set", {{"percent", 50}}, {true, zoom_state(50, 2)}},
      {"window_zoom_step", {{"delta", -1}}, {true, zoom_state(50, 2)}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.name) + " " + s.args.dump());
    EXPECT_EQ(call(kBuiltinPage, s.name, s.args), s.answer);
  }
  // A view that refuses the factor leaves the state as it was.
  fake_->fail("set_zoom", "main", "zoom refused");
  EXPECT_EQ(call(kBuiltinPage, "window_zoom_set", {{"percent", 110}}), std::pair(false, fw::Json("zoom refused")));
  // Still 50 at revision 2: the view is asked first, and its refusal keeps 110 out of the state.
  EXPECT_EQ(call(kBuiltinPage, "window_zoom_get"), std::pair(true, zoom_state(50, 2)));
}

using DiagnosticCommands = CommandApp;

TEST_F(DiagnosticCommands, StartupDiagnosticsReachTheLogOrNameTheFailure) {
  on_web_ui();
  const fw::Json record = {{"kind", "resource-error"}, {"page", "http://127.0.0.1:4100/"}, {"source", "app.js"},
                           {"message", "failed"}, {"stack", ""}};
  EXPECT_EQ(call(kWebPage, "startup_diagnostic_report", {{"diagnostic", record}}), std::pair(true, fw::Json(nullptr)));
  // The same record as an array, matched by position: kind, page, source, message, stack, then two
  // more values.
  EXPECT_EQ(call(kWebPage, "startup_diagnostic_report",
                 {{"diagnostic", {"unhandled-rejection", "p", "s", "as an array", "", 3, nullptr}}}),
            std::pair(true, fw::Json(nullptr)));
  const Path log = standin_.data() / L"logs" / (L"desktop-shell-" + std::to_wstring(::GetCurrentProcessId()) + L".log");
  // Read without waiting, so the entry must be in the file by the time the command answers.
  const std::string text = testing::read_file(log);
  EXPECT_NE(text.find("\"kind\":\"resource-error\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"message\":\"as an array\""), std::string::npos) << text;

  // A log that cannot be opened for writing: Windows and Wine both deny a folder in its place.
  std::filesystem::remove(log);
  std::filesystem::create_directory(log);
  const Path captured = standin_.dir() / L"stderr.txt";
  {
    UniqueHandle file(::CreateFileW(captured.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file);
    const HANDLE original = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_ERROR_HANDLE, file.get());
    // The answer is kept and compared after the original stderr is back, so the redirection covers
    // this one call.
    auto answer = call(kWebPage, "startup_diagnostic_report", {{"diagnostic", record}});
    ::SetStdHandle(STD_ERROR_HANDLE, original);
    EXPECT_EQ(answer, std::pair(false, fw::Json("Desktop startup log write failed: PermissionDenied")));
  }
  // Read after the block has closed the file. The page's answer and the stderr line carry the same
  // text.
  EXPECT_NE(testing::read_file(captured).find("Desktop startup log write failed: PermissionDenied\n"), std::string::npos)
      << testing::read_file(captured);
  // A file where the logs folder belongs is no folder at all.
  std::filesystem::remove_all(standin_.data() / L"logs");
  testing::write_file(standin_.data() / L"logs", "");
  auto [ok, missing] = call(kWebPage, "startup_diagnostic_report", {{"diagnostic", record}});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(missing.get<std::string>().starts_with("Desktop startup log write failed: ")) << missing;
}

TEST_F(DiagnosticCommands, FontsAreListedSortedAndOnce) {
  on_web_ui();
  auto [ok, fonts] = call(kWebPage, "list_system_fonts");
  ASSERT_TRUE(ok) << fonts;
  ASSERT_TRUE(fonts.is_array());
  ASSERT_FALSE(fonts.empty());
  // Sorted by the lower-cased name, each name once whatever its case.
  const auto key = [&](size_t i) { return narrow(to_lower(widen(fonts[i].get<std::string>()))); };
  // Strictly less checks both rules at once: a wrong order fails, and so do two names that differ
  // only in case, since their keys are equal.
  for (size_t i = 1; i < fonts.size(); ++i) EXPECT_LT(key(i - 1), key(i));
  // The page state is looked at on each call, so a command that just worked is refused as soon as
  // the page is loading.
  set_page(PageState{kWebLogin, std::nullopt, MainPage::loading()});
  EXPECT_EQ(call(kWebPage, "list_system_fonts"),
            std::pair(false, fw::Json("Desktop shell commands are only available on the active Web UI page")));
}

}  // namespace
}  // namespace brinkmoor::shell
