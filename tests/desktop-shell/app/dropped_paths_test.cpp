/*
 * Checks how a dropped file's path is taken from a web message and which pages get an answer. The
 * first test calls dropped_item_path directly on a table of messages; the second fires messages at
 * a fake main window and reads the script calls recorded in reply.
 */
#include "desktop-shell/src/app/dropped_paths.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop-shell/src/app/shell_window.h"
#include "tests/desktop-shell/owner_shell.h"

namespace brinkmoor::shell {
namespace {

using namespace testing;
using File = fw::WebMessageObject;

fw::WebMessageObject file(std::string path) { return {File::Kind::File, std::move(path)}; }

TEST(DroppedItemPath, OnlyOneFileWithAPathCounts) {
  struct Case {
    const char* name;
    std::optional<std::vector<fw::WebMessageObject>> objects;
    std::optional<std::wstring> expected;
  };
  // Only a single File object with a readable, non-empty path yields a value. The non-ASCII row
  // gives UTF-8 bytes, E5 B7 A5 and E4 BD 9C, and expects the wide characters U+5DE5 and U+4F5C.
  const Case cases[] = {
      {"one file", std::vector{file("C:\\work\\repo")}, L"C:\\work\\repo"},
      {"non-ASCII name", std::vector{file("C:\\\xE5\xB7\xA5\xE4\xBD\x9C")}, L"C:\\\u5DE5\u4F5C"},
      {"no objects at all", std::nullopt, std::nullopt},
      {"an empty list", std::vector<fw::WebMessageObject>{}, std::nullopt},
      {"two files", std::vector{file("C:\\a"), file("C:\\b")}, std::nullopt},
      {"another kind of object", std::vector{fw::WebMessageObject{File::Kind::Other, std::string("C:\\a")}}, std::nullopt},
      {"an unreadable path", std::vector{fw::WebMessageObject{File::Kind::File, std::unexpected(std::string("gone"))}}, std::nullopt},
      {"an empty path", std::vector{file("")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw::WebMessage message{"http://127.0.0.1:4400/", "{}", c.objects};
    EXPECT_EQ(dropped_item_path(message), c.expected);
  }
}

// The main window's web messages on the fake backend: answered only for the active Web origin.
TEST(DroppedPaths, OnlyTheActiveWebOriginIsAnswered) {
  LauncherStandin standin;
  standin.scenario(R"({"web --background": {"hold_ms": 60000}})");
  OwnerShell owner(standin, {});
  ASSERT_TRUE(owner.ready());
  // The window has to exist before messages are fired at it, and the lookup runs through on_main.
  ASSERT_TRUE(owner.on_main([&] { return owner.app().get_window(kMainLabel).has_value(); }));
  {
    std::lock_guard lock(owner.shell().page_mutex);
    // The URL carries a token query that the posted sources lack, yet 5 and 6 are answered, so the
    // match is on origin, not on the full URL.
    owner.shell().page_state.active_web_url = "http://127.0.0.1:4400/?token=t";
  }
  const auto post = [&](std::string source, std::optional<std::string> text, std::vector<fw::WebMessageObject> objects) {
    owner.fake().fire_web_message(kMainLabel, fw::WebMessage{std::move(source), std::move(text), std::move(objects)});
  };
  // The first three differ from the active origin in port, host name or both, and the fourth has
  // the right origin but no text; none may be answered.
  post("http://127.0.0.1:5500/", R"({"brinkmoorDroppedPath":1})", {file("C:\\other-port")});
  post("http://localhost:4400/", R"({"brinkmoorDroppedPath":2})", {file("C:\\other-host")});
  post("http://app.brinkmoor.localhost/loading.html", R"({"brinkmoorDroppedPath":3})", {file("C:\\builtin")});
  post("http://127.0.0.1:4400/sessions", std::nullopt, {file("C:\\not-a-string")});
  post("http://127.0.0.1:4400/sessions", R"({"brinkmoorDroppedPath":5})", {file("C:\\work\\repo")});
  // Two files give no path, but the page still gets a reply, with an empty string.
  post("http://127.0.0.1:4400/", R"({"brinkmoorDroppedPath":6})", {file("C:\\a"), file("C:\\b")});

  // Message 6 is posted last, so its answer marks the end of the wait; waiting on 5 could miss the
  // reply to 6.
  const std::string last = R"(eval main window.__brinkmoorSettleDroppedPath?.(6, "");)";
  ASSERT_EQ(poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(10),
                       [&] { return std::ranges::count(owner.fake().calls(), last) == 1; }),
            PollOutcome::Done);
  std::vector<std::string> answers;
  for (const auto& call : owner.fake().calls())
    if (call.find("__brinkmoorSettleDroppedPath") != std::string::npos) answers.push_back(call);
  // Comparing the whole list also catches stray or repeated answers. The path's backslashes appear
  // doubled because it is written as a script string literal.
  EXPECT_EQ(answers, (std::vector<std::string>{R"(eval main window.__brinkmoorSettleDroppedPath?.(5, "C:\\work\\repo");)", last}));
}

}  // namespace
}  // namespace brinkmoor::shell
