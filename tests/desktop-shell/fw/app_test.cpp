#include "desktop-shell/src/fw/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop-shell/src/core/tray.h"
#include "desktop-shell/src/fw/fake_backend.h"
#include "platform/wait.h"

namespace brinkmoor::shell::fw {
namespace {

using namespace std::chrono_literals;

// A real tray menu opened from the app's loop runs its own modal loop. Tasks another thread
// posts meanwhile run there, in the order they were posted, before the menu closes.
TEST(AppLoop, TasksPostedWhileATrayMenuIsOpenRunBeforeItCloses) {
  App app(std::make_unique<FakeBackend>(), AppConfig{});
  std::unique_ptr<TrayIcon> tray;
  std::thread poster;
  std::mutex mutex;
  std::vector<int> ran;
  bool ran_on_main_thread = true;
  Clock::time_point posted_at, last_ran_at, closed_at;
  std::atomic<bool> menu_opened{false};

  TrayHandlers handlers;
  handlers.on_menu_opened = [&](HMENU) {
    if (menu_opened.exchange(true)) return;
    poster = std::thread([&] {
      std::this_thread::sleep_for(200ms);
      {
        std::lock_guard lock(mutex);
        posted_at = Clock::now();
      }
      for (int i = 0; i < 3; ++i)
        (void)app.run_on_main_thread([&, i] {
          std::lock_guard lock(mutex);
          ran.push_back(i);
          ran_on_main_thread = ran_on_main_thread && app.on_main_thread();
          last_ran_at = Clock::now();
        });
      // The user closes the menu a few seconds later.
      std::this_thread::sleep_for(3s);
      {
        std::lock_guard lock(mutex);
        closed_at = Clock::now();
      }
      ::PostMessageW(tray->window(), WM_CANCELMODE, 0, 0);
      app.exit(0);
    });
  };
  app.set_setup([&](App&) -> Result<void> {
    auto made = TrayIcon::create("en-US", handlers);
    if (!made) return std::unexpected(made.error());
    tray = std::move(*made);
    ::PostMessageW(tray->window(), kTrayCallbackMessage, 0, MAKELPARAM(WM_CONTEXTMENU, kTrayIconId));
    return {};
  });
  // Should the menu never open, the loop still ends.
  std::thread guard([&] {
    if (poll_until(100ms, Clock::now() + 10s, [&] { return menu_opened.load(); }) != PollOutcome::Done) app.exit(1);
  });
  EXPECT_EQ(app.run({}), 0);
  guard.join();
  if (poster.joinable()) poster.join();
  tray.reset();

  ASSERT_TRUE(menu_opened);
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(ran_on_main_thread);
  EXPECT_TRUE(last_ran_at < closed_at) << "the tasks waited for the menu to close";
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(last_ran_at - posted_at).count(), 1000);
}

// A message box answered after its app has gone reaches nothing of the app: its answer is
// dropped, whatever the app's memory holds by then.
TEST(AppEnd, ADialogAnsweredAfterTheAppWentReachesNothing) {
  std::function<void(bool)> answer;
  AppConfig config;
  config.dialogs = [&answer](const MessageDialog&, std::function<void(bool)> done) { answer = std::move(done); };
  alignas(App) std::byte storage[sizeof(App)];
  App* app = new (storage) App(std::make_unique<FakeBackend>(), std::move(config));
  std::atomic<bool> answered{false};
  app->set_setup([&](App& a) -> Result<void> {
    a.show_dialog(MessageDialog{"Brinkmoor", "question"}, [&answered](bool) { answered = true; });
    a.exit(0);
    return {};
  });
  EXPECT_EQ(app->run({}), 0);
  app->~App();
  std::memset(storage, 0, sizeof storage);  // what the memory's next owner may leave there
  ASSERT_TRUE(answer);
  answer(true);
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace brinkmoor::shell::fw
