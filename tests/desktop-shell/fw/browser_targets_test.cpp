#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop-shell/src/fw/browser_backend.h"
#include "desktop-shell/fw/queued_transport.h"
#include "platform/wait.h"

namespace brinkmoor::shell::fw {
namespace {

using namespace std::chrono_literals;

// What the test keeps of the browser it plays: the methods asked of it.
struct PlayedBrowserSide : TransportQueue {
  std::vector<std::string> methods;
  void emit(const Json& message) { feed(message.dump() + '\0'); }
  bool received(const std::string& method) {
    std::lock_guard lock(mutex);
    return std::find(methods.begin(), methods.end(), method) != methods.end();
  }
};

// The browser's side of the DevTools pipe, played in the test: every command gets an empty
// result at once; `Target.setAutoAttach` attaches the browser's first window (T0) and
// `Target.createTarget` names a target (T1) that never attaches.
class PlayedBrowser final : public QueuedTransport<PlayedBrowserSide> {
 public:
  using QueuedTransport::QueuedTransport;

  Result<void> send(const std::string& text) override {
    const Json message = Json::parse(text);
    const std::string method = message.value("method", std::string());
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) return std::unexpected(std::string("closed"));
      shared_->methods.push_back(method);
    }
    Json result = Json::object();
    if (method == "Target.createTarget") result["targetId"] = "T1";
    Json reply{{"id", message["id"]}, {"result", result}};
    if (message.contains("sessionId")) reply["sessionId"] = message["sessionId"];
    if (method == "Target.setAutoAttach")
      shared_->emit({{"method", "Target.attachedToTarget"},
                     {"params", {{"sessionId", "S0"}, {"waitingForDebugger", true},
                                 {"targetInfo", {{"targetId", "T0"}, {"type", "page"}, {"url", kFirstWindowPage}}}}}});
    shared_->emit(reply);
    return {};
  }
};

// A window whose page went without its close guard is opened again on a thread of the
// backend's; the backend's end ends that reopening too: nothing of the window outlives the
// backend, and no event comes from it once the end has begun.
TEST(BrowserTargets, TheBackendsEndEndsAWindowsReopening) {
  auto browser = std::make_shared<PlayedBrowserSide>();
  auto backend = make_browser_backend([browser](const std::string&) -> Result<BrowserConnection> {
    BrowserConnection connection;
    connection.transport = std::make_unique<PlayedBrowser>(browser);
    return connection;
  });
  std::mutex mutex;
  bool ending = false;
  std::vector<std::string> late_events;
  BackendEvents events;
  events.window_event = [&](std::string label, WindowEvent) {
    std::lock_guard lock(mutex);
    if (ending) late_events.push_back(label);
  };
  events.post = [](std::function<void()>) {};
  backend->start(std::move(events), {});

  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> window_held = token;
  {
    WindowConfig config;
    config.label = "w";
    config.url = WebViewUrl::external("http://127.0.0.1:9/");
    config.handlers.navigation = [token](const std::string&) { return true; };
    token.reset();
    auto made = backend->create_window(config);
    ASSERT_TRUE(made) << made.error();
  }
  // The window's page goes without its guard: the backend asks for a new window for it, which
  // the browser never attaches.
  browser->emit({{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "T0"}}}});
  ASSERT_EQ(poll_until(10ms, Clock::now() + 10s, [&] { return browser->received("Target.createTarget"); }), PollOutcome::Done);

  {
    std::lock_guard lock(mutex);
    ending = true;
  }
  backend->shutdown();
  backend.reset();
  EXPECT_TRUE(window_held.expired()) << "the reopening outlived the backend";
  std::lock_guard lock(mutex);
  EXPECT_TRUE(late_events.empty());
}

}  // namespace
}  // namespace brinkmoor::shell::fw
