#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop-shell/src/fw/browser_backend.h"
#include "desktop-shell/fw/queued_transport.h"
#include "platform/wait.h"

namespace brinkmoor::shell::fw {
namespace {

using namespace std::chrono_literals;

// What the test keeps of the browser it plays: the commands asked of it, and the results it
// gives beside the empty one.
struct PlayedBrowserSide : TransportQueue {
  std::vector<Json> commands;
  std::function<Json(const Json& command)> answer;
  void emit(const Json& message) { feed(message.dump() + '\0'); }
  bool received(const std::string& method) {
    std::lock_guard lock(mutex);
    return std::ranges::any_of(commands, [&](const Json& command) { return command.value("method", std::string()) == method; });
  }
  // The bounds of the first Browser.setWindowBounds that sized a window.
  std::optional<Json> first_size() {
    std::lock_guard lock(mutex);
    for (const Json& command : commands)
      if (command.value("method", std::string()) == "Browser.setWindowBounds" && command["params"]["bounds"].contains("width"))
        return command["params"]["bounds"];
    return std::nullopt;
  }
};

// The browser's side of the DevTools pipe, played in the test: every command gets the side's
// answer, or an empty result, at once; `Target.setAutoAttach` attaches the browser's first window (T0) and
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
      shared_->commands.push_back(message);
    }
    Json result = shared_->answer ? shared_->answer(message) : Json::object();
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

// Just after a window opens, its page can still report the outer size the window had before the
// window manager placed it: the frame around the page is the browser's own bounds beyond it, so
// the page gets the size asked for.
TEST(BrowserTargets, AWindowsFrameIsTheBrowsersWindowBeyondThePage) {
  const struct {
    const char* name;
    Json page_outer;  // outerWidth, outerHeight as the page reports them
    Json bounds;      // the browser's, or none
    Json expected;    // the bounds asked for
  } cases[] = {
      {"a page that still has the window's earlier height", {1050, 1004}, {{"width", 1050}, {"height", 999}},
       {{"width", 1140}, {"height", 800}}},
      {"a page with no outer size yet", {0, 0}, {{"width", 1058}, {"height", 1029}}, {{"width", 1148}, {"height", 830}}},
      {"no bounds from the browser: the page's outer size", {1058, 1029}, nullptr, {{"width", 1148}, {"height", 830}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto browser = std::make_shared<PlayedBrowserSide>();
    // The page answers an array of its sizes, or differences of two, in whatever order asked.
    const std::map<std::string, Json> page = {
        {"innerWidth", 1050},        {"innerHeight", 999},      {"outerWidth", c.page_outer[0]},
        {"outerHeight", c.page_outer[1]}, {"screen.availLeft", 0}, {"screen.availTop", 0},
        {"screen.availWidth", 1280}, {"screen.availHeight", 1024}};
    const auto evaluate = [&page](std::string expression) -> Json {
      if (expression.size() < 2 || expression.front() != '[') return nullptr;
      Json values = Json::array();
      std::stringstream terms(expression.substr(1, expression.size() - 2));
      for (std::string term; std::getline(terms, term, ',');) {
        std::stringstream words(term);
        std::string left, minus, right;
        words >> left >> minus >> right;
        if (!page.contains(left) || (!right.empty() && !page.contains(right))) return nullptr;
        values.push_back(right.empty() ? page.at(left).get<double>() : page.at(left).get<double>() - page.at(right).get<double>());
      }
      return values;
    };
    browser->answer = [&c, evaluate](const Json& command) -> Json {
      const std::string method = command.value("method", std::string());
      if (method == "Runtime.evaluate") {
        const Json value = evaluate(command["params"].value("expression", std::string()));
        if (!value.is_null()) return {{"result", {{"type", "object"}, {"value", value}}}};
      }
      if (method == "Browser.getWindowForTarget" && !c.bounds.is_null()) return {{"windowId", 7}, {"bounds", c.bounds}};
      return Json::object();
    };
    auto backend = make_browser_backend([browser](const std::string&) -> Result<BrowserConnection> {
      BrowserConnection connection;
      connection.transport = std::make_unique<PlayedBrowser>(browser);
      return connection;
    });
    BackendEvents events;
    events.post = [](std::function<void()>) {};
    backend->start(std::move(events), {});
    WindowConfig config;
    config.label = "main";
    config.url = WebViewUrl::external("http://127.0.0.1:9/");
    config.inner_size = {1140, 800};
    ASSERT_TRUE(backend->create_window(config));
    ASSERT_EQ(poll_until(10ms, Clock::now() + 10s, [&] { return browser->first_size().has_value(); }), PollOutcome::Done);
    EXPECT_EQ(*browser->first_size(), c.expected);
    backend->shutdown();
  }
}

}  // namespace
}  // namespace brinkmoor::shell::fw
