/*
 * Runs one DevToolsSession against a browser played in memory, from the text of its requests to
 * its closing. Calls end up in the sent list, while replies are fed as raw bytes that the session
 * cuts into messages and matches to callbacks by id. The steps depend on their order: the fed
 * replies assume that the first two calls took ids 1 and 2.
 */
#include "desktop-shell/src/fw/devtools.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>

#include "desktop-shell/fw/queued_transport.h"

namespace brinkmoor::shell::fw {
namespace {

// What the test keeps of the messages sent to the browser it plays.
struct ScriptedBrowser : TransportQueue {
  std::vector<std::string> sent;
};

// A transport whose browser side the test plays: sent messages are kept, replies are fed in.
class ScriptedTransport final : public QueuedTransport<ScriptedBrowser> {
 public:
  using QueuedTransport::QueuedTransport;
  Result<void> send(const std::string& message) override {
    std::lock_guard lock(shared_->mutex);
    // Checked under the lock that close() takes, so no message is recorded after closing.
    if (shared_->closed) return std::unexpected(std::string("closed"));
    shared_->sent.push_back(message);
    shared_->cv.notify_all();
    return {};
  }
};

void feed(ScriptedBrowser& shared, std::string bytes) { shared.feed(std::move(bytes)); }

TEST(DevToolsSession, RepliesEventsDeadlinesAndAClosedTransport) {
  auto shared = std::make_shared<ScriptedBrowser>();
  std::promise<std::string> event;
  DevToolsSession session(
      std::make_unique<ScriptedTransport>(shared),
      [&](const std::string& method, const Json& params, const std::string& sid) {
        if (method == "Page.loadEventFired") event.set_value(sid + " " + params.dump());
      },
      [] {});
  std::promise<Result<Json>> first, second, late;
  session.call("A.one", Json::object(), {}, [&](Result<Json> r) { first.set_value(std::move(r)); });
  session.call("A.two", {{"x", 1}}, "S1", [&](Result<Json> r) { second.set_value(std::move(r)); });
  {
    std::lock_guard lock(shared->mutex);
    // Checked without waiting, so call() must have sent its message before it returns.
    ASSERT_EQ(shared->sent.size(), 2u);
    // An empty session id is left out of the message altogether.
    EXPECT_EQ(shared->sent[0], R"({"id":1,"method":"A.one","params":{}})");
    EXPECT_EQ(shared->sent[1], R"({"id":2,"method":"A.two","params":{"x":1},"sessionId":"S1"})");
  }
  // Replies out of order, split across reads, with an event and a malformed message between.
  feed(*shared, std::string(R"({"id":2,"error":{"message":"No target"}})") + '\0' + R"({"method":"Page.loadEv)");
  feed(*shared, std::string(R"(entFired","params":{"t":1},"sessionId":"S1"})") + '\0' + "{not json" + '\0' +
                    R"({"id":1,"result":{"ok":true}})" + '\0');
  EXPECT_EQ(*first.get_future().get(), (Json{{"ok", true}}));
  EXPECT_EQ(second.get_future().get().error(), "No target");
  EXPECT_EQ(event.get_future().get(), R"(S1 {"t":1})");

  // Nothing answers this command, so only the 300 ms deadline can end the wait.
  auto timed_out = session.call_sync("A.slow", Json::object(), {}, std::chrono::milliseconds(300));
  EXPECT_EQ(timed_out.error(), "DevTools command A.slow timed out");

  // Left unanswered on purpose: close() must fail it, or the get() below would never return.
  session.call("A.pending", Json::object(), {}, [&](Result<Json> r) { late.set_value(std::move(r)); });
  session.close();
  EXPECT_EQ(late.get_future().get().error(), "the browser connection closed");
  EXPECT_FALSE(session.open());
  EXPECT_EQ(session.call_sync("A.after", Json::object()).error(), "the browser connection closed");
}

}  // namespace
}  // namespace brinkmoor::shell::fw
