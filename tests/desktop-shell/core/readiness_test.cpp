#include "desktop-shell/src/core/readiness.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "desktop-shell/core/launcher_standin.h"
#include "desktop-shell/core/own_web_service.h"
#include "desktop-shell/src/core/loopback.h"
#include "platform/process_identity.h"
#include "platform/wait.h"
#include "support/test_support.h"

namespace brinkmoor::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Most rows alter one part of a record that passes, so that part alone decides the message.
// "reused pid" keeps this live process's pid but claims start time 12345, and "server not a child"
// names the supervisor itself as web_pid; both must read as a stopped service.
TEST(WebReadiness, EveryProbeMessage) {
  OwnWebService web;
  const std::string port = std::to_string(web.port());
  const std::string loopback = "The Web service did not provide a loopback login URL. Check its listen address in diagnostics.";
  const std::string stopped = "The Web service has stopped.";
  const struct {
    const char* name;
    // Without a value no file is written at all, which is a different case from a file with broken
    // content.
    std::optional<std::string> record;
    std::optional<std::string> error;
  } cases[] = {
      {"missing", std::nullopt, "Waiting for the Web service readiness record."},
      {"not JSON", "{", "Cannot read the Web service readiness record."},
      {"missing key", R"({"pid":1,"started_at_micros":2,"web_pid":3})", "Cannot read the Web service readiness record."},
      {"zero pid", R"({"pid":0,"started_at_micros":2,"web_pid":3,"loginUrl":"http://127.0.0.1:1/?token=a"})",
       "The Web service readiness record has no process identity."},
      {"valid", web.record(), std::nullopt},
      {"upper-case localhost", web.record("http://LOCALHOST:" + port + "/?token=abc"), std::nullopt},
      {"any pair name", web.record("http://127.0.0.1:" + port + "/?key=abc"), std::nullopt},
      {"127.0.0.2", web.record("http://127.0.0.2:" + port + "/?token=a"), loopback},
      {"https", web.record("https://127.0.0.1:" + port + "/?token=a"), loopback},
      {"path", web.record("http://127.0.0.1:" + port + "/app?token=a"), loopback},
      {"fragment", web.record("http://127.0.0.1:" + port + "/?token=a#x"), loopback},
      {"user", web.record("http://u@127.0.0.1:" + port + "/?token=a"), loopback},
      {"empty query", web.record("http://127.0.0.1:" + port + "/?"), loopback},
      {"two pairs", web.record("http://127.0.0.1:" + port + "/?token=a&b=c"), loopback},
      {"empty value", web.record("http://127.0.0.1:" + port + "/?token="), loopback},
      {"port 0", web.record("http://127.0.0.1:0/?token=a"), loopback},
      {"reused pid", web.record({}, 12345), stopped},
      {"server not a child", web.record({}, std::nullopt, ::GetCurrentProcessId()), stopped},
      {"no server on port 80", web.record("http://127.0.0.1/?token=a"),
       "The Web service is not accepting loopback connections."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps the record of one row from being read by the next.
    TempDir dir;
    if (c.record) testing::write_file(dir / kWebReadyName, *c.record);
    auto probe = read_web_readiness(dir.path());
    // Both outcomes become an optional message, so one comparison also catches a probe that
    // succeeds where it should fail.
    EXPECT_EQ(probe ? std::nullopt : std::optional(probe.error()), c.error);
    if (probe) {
      // The probe must hand back the supervisor's pid, not the web_pid of the sleeper child.
      EXPECT_EQ(probe->pid, ::GetCurrentProcessId());
    }
  }
  TempDir dir;
  testing::write_file(dir / kWebReadyName, web.record());
  // Both processes stay alive and the record still matches them, so only the connection attempt
  // can fail here.
  web.stop_listening();
  EXPECT_EQ(read_web_readiness(dir.path()).error(), "The Web service is not accepting loopback connections.");
}

// The watcher thread of a test; ended (quit, then its wake channel closed) on every way out.
class WatcherRun {
 public:
  // The thread gets its own copy of post but only a reference to link, so the link must outlive
  // this object.
  WatcherRun(LauncherLink& link, const std::function<void(const WebStatusUpdate&)>& post, WatcherTimings timings)
      : link_(link) {
    // The receiver moves into the thread while the only sender stays here, so resetting wake_
    // closes the channel.
    auto [sender, receiver] = WakeChannel::create();
    wake_ = std::move(sender);
    thread_ = std::thread(wait_for_web_service, std::ref(link), std::move(receiver), post, timings);
  }
  // The quit flag is set before close(), because close() blocks in the join until the watcher
  // returns.
  ~WatcherRun() {
    link_.shutting_down = true;
    close();
  }
  bool wake() { return wake_.send({}); }
  // The sender goes first: joining with the channel still open could wait for a thread that has no
  // reason to end. The joinable check lets the destructor call this again after a test has closed
  // the run itself.
  void close() {
    wake_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  LauncherLink& link_;
  WakeChannel::Sender wake_;
  std::thread thread_;
};

// Collects what the watcher posts. The sink captures this object, so it must outlive the watcher;
// the tests declare it before the WatcherRun, whose destructor then joins the thread first.
class Updates {
 public:
  std::function<void(const WebStatusUpdate&)> sink() {
    return [this](const WebStatusUpdate& u) {
      std::lock_guard lock(mutex_);
      updates_.push_back(u);
    };
  }
  // Returns a copy, so a test can index it while the watcher goes on adding.
  std::vector<WebStatusUpdate> get() {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  // Waits until `count` updates arrived.
  bool wait_for(size_t count, std::chrono::steady_clock::duration limit) {
    return poll_until(20ms, std::chrono::steady_clock::now() + limit, [&] { return get().size() >= count; }) ==
           PollOutcome::Done;
  }

 private:
  std::mutex mutex_;
  std::vector<WebStatusUpdate> updates_;
};

TEST(WebWatcher, StartsTheServiceShowsItAndNoticesItsLoss) {
  testing::LauncherStandin standin;
  standin.scenario(R"({"web --background": {"serve": true}})");
  Updates updates;
  WatcherRun watcher(standin.link(), updates.sink(), WatcherTimings{});
  ASSERT_TRUE(watcher.wake());
  ASSERT_TRUE(updates.wait_for(1, 20s));
  auto first = updates.get()[0];
  EXPECT_EQ(first.kind, WebStatusUpdate::Kind::Ready);
  EXPECT_TRUE(first.text.ends_with("/?token=standin")) << first.text;
  // One wake leads to exactly one launcher run.
  ASSERT_EQ(standin.calls().size(), 1u);

  // The record disappears: Reconnecting at the next check, at most 8 s later.
  const auto removed = std::chrono::steady_clock::now();
  std::filesystem::remove(standin.data() / kWebReadyName);
  // The wait allows 9 s, but the next check holds the update to 8.5 s: the interval of 8 s plus
  // half a second of slack.
  ASSERT_TRUE(updates.wait_for(2, 9s));
  EXPECT_LE(std::chrono::steady_clock::now() - removed, 8500ms);
  EXPECT_EQ(updates.get()[1], (WebStatusUpdate{WebStatusUpdate::Kind::Reconnecting, {}}));

}

// Walks one watcher through a launcher failure, a time-out and a recovery. With a deadline of 800
// ms and a probe every 100 ms, the time-out comes after roughly eight probes.
TEST(WebWatcher, ReportsFailuresAndTimeOutsThenRecovers) {
  testing::LauncherStandin standin;
  standin.scenario(R"({"web --background": {"steps": [{"err": "brinkmoor launcher: port in use\n"}], "exit": 1}})");
  Updates updates;
  WatcherRun watcher(standin.link(), updates.sink(),
                     WatcherTimings{.ready_deadline = 800ms, .waiting_interval = 100ms, .ready_interval = 300ms});
  // Nothing happens before the first wake.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(standin.calls().empty());
  watcher.wake();
  ASSERT_TRUE(updates.wait_for(1, 10s));
  // The launcher's error line is shown without its "brinkmoor launcher: " prefix and its line
  // break.
  EXPECT_EQ(updates.get()[0], (WebStatusUpdate{WebStatusUpdate::Kind::Error, "port in use"}));

  // Under the empty scenario no record appears, so this wake ends in the time-out.
  standin.scenario("{}");
  watcher.wake();
  ASSERT_TRUE(updates.wait_for(2, 10s));
  // The text joins the time-out sentence with the message of the last probe, here the one for a
  // missing record.
  EXPECT_EQ(updates.get()[1], (WebStatusUpdate{WebStatusUpdate::Kind::Error,
                                               "Web service readiness timed out. Waiting for the Web service readiness record."}));
  // It keeps probing and shows the service once a valid record appears.
  OwnWebService web;
  // No wake follows: the watcher has to find the record by its own probing.
  testing::write_file(standin.data() / kWebReadyName, web.record());
  ASSERT_TRUE(updates.wait_for(3, 5s));
  EXPECT_EQ(updates.get()[2], (WebStatusUpdate{WebStatusUpdate::Kind::Ready, web.login_url_text()}));
  // A closed wake channel ends the watcher.
  watcher.close();
  // close() has joined the thread, so the count is final and shows that ending posts no update.
  EXPECT_EQ(updates.get().size(), 3u);
}

TEST(WebWatcher, TheOnDemandWait) {
  testing::LauncherStandin standin;
  standin.scenario(R"({"web --background": {"serve": true}})");
  {
    // Leaving this block terminates the child and closes the listener, but the record file stays
    // and is removed separately below.
    OwnWebService web;
    testing::write_file(standin.data() / kWebReadyName, web.record());
    auto ready = ensure_web_service_ready(standin.link());
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(ready->login_url_text, web.login_url_text());
    EXPECT_TRUE(standin.calls().empty()) << "a valid record starts no launcher";
  }
  std::filesystem::remove(standin.data() / kWebReadyName);
  auto started = ensure_web_service_ready(standin.link());
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->login_url_text.ends_with("/?token=standin"));
  EXPECT_EQ(standin.calls().size(), 1u);

  testing::LauncherStandin idle;
  idle.scenario("{}");
  // The wait blocks this thread, so a second one raises the quit flag after 300 ms.
  std::thread quit([&] {
    std::this_thread::sleep_for(300ms);
    idle.link().shutting_down = true;
  });
  EXPECT_EQ(ensure_web_service_ready(idle.link()).error(), "Brinkmoor is shutting down");
  quit.join();
}

TEST(ShellReadyRecord, IsPublishedAndRetractedOnlyWhileItNamesThisShell) {
  TempDir dir;
  // The directory does not exist yet, so publishing has to create it.
  const Path data = dir / L"data";
  auto ready = publish_shell_ready(data);
  ASSERT_TRUE(ready) << ready.error();
  const auto self = capture_process_identity(::GetCurrentProcessId());
  const std::string text = testing::read_file(data / kShellReadyName);
  EXPECT_EQ(text, json::write_compact(ShellRecord{self->pid, self->started_at_micros, narrow(self->executable.native()),
                                                  "0.49.1"}) +
                      "\n");
  EXPECT_TRUE(text.starts_with("{\"pid\":"));
  (*ready)->retract_shell_ready();
  EXPECT_FALSE(std::filesystem::exists(data / kShellReadyName));

  auto again = publish_shell_ready(data);
  ASSERT_TRUE(again);
  // Pid 1 with start time 2 cannot match this process's identity, so the record counts as another
  // shell's.
  const std::string other = "{\"pid\":1,\"started_at_micros\":2,\"executable\":\"C:\\\\x.exe\",\"version\":\"0.49.1\"}\n";
  testing::write_file(data / kShellReadyName, other);
  // Dropping the handle must leave a record that names another process untouched, byte for byte.
  again->reset();
  EXPECT_EQ(testing::read_file(data / kShellReadyName), other);
  // Neither publishing nor retracting may leave a temporary file behind.
  for (auto& entry : std::filesystem::directory_iterator(data)) {
    EXPECT_FALSE(entry.path().filename().native().starts_with(L".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace brinkmoor::shell
