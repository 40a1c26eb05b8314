#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string_view>
#include <thread>

#include "desktop-shell/src/app/shell_entry.h"
#include "desktop-shell/src/app/shell_services.h"
#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/core/launcher.h"
#include "desktop-shell/src/downloads/download_registry.h"
#include "desktop-shell/src/fw/fake_backend.h"
#include "platform/environment.h"
#include "platform/wait.h"
#include "support/linux_peer.h"
#include "tests/desktop-shell/command_app.h"
#include "tests/desktop-shell/core/launcher_standin.h"
#include "tests/desktop-shell/owner_shell.h"

namespace brinkmoor::shell {
namespace {

using Clock = std::chrono::steady_clock;
using testing::OwnerShell;

TEST(ShellStart, ASecondStartHandsItsRouteToTheOwnerAndEnds) {
  testing::LauncherStandin standin;
  standin.scenario("{}");
  OwnerShell owner(standin, {L"--tray"});
  ASSERT_TRUE(owner.ready());
  // A tray start has no main window yet, so the visible window seen later can only come from the
  // second start.
  EXPECT_FALSE(owner.on_main([&] { return owner.app().get_window(kMainLabel).has_value(); }));

  bool second_built = false;
  ShellHost second;
  second.backend = [&](const std::filesystem::path&) {
    second_built = true;
    return std::make_unique<fw::FakeBackend>();
  };
  // The shared data folder leads this start to the owner. It returns 0 because handing over the
  // route counts as success.
  EXPECT_EQ(run_shell({L"--route", L"/#x", L"--data-dir", standin.data().wstring()}, std::move(second)), 0);
  EXPECT_FALSE(second_built) << "a start that handed over builds nothing";

  // The owner shows its window and keeps the route for the Web UI.
  EXPECT_EQ(poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(10), [&] {
              return owner.on_main([&] {
                // The page state is guarded by its mutex, while the view belongs to the fake. Both
                // are read in one main-thread task, so the poll compares them at the same moment.
                std::lock_guard lock(owner.shell().page_mutex);
                const auto view = owner.fake().view(kMainLabel);
                return view && view->visible && owner.shell().page_state.pending_route == std::optional<std::string>("/#x");
              });
            }),
            PollOutcome::Done);
  owner.app().exit(0);
  ASSERT_EQ(owner.code().get(), 0);
  // Both records must be gone after a normal end, or a later start could take this shell for a
  // running one.
  EXPECT_FALSE(std::filesystem::exists(owner.ready_record()));
  EXPECT_FALSE(std::filesystem::exists(standin.data() / L"desktop-shell-instance.json"));
}

// A window whose handle the shell has carries the program's icon (icon group 32512).
TEST(ShellStart, TheMainWindowCarriesTheProgramIcon) {
  testing::LauncherStandin standin;
  standin.scenario("{}");
  OwnerShell owner(standin, {L"--onboarding"}, nullptr, true);
  ASSERT_TRUE(owner.ready());
  // The icon is asked of a real window, so the test stops here if there is none.
  ASSERT_NE(owner.main_hwnd(), nullptr);
  for (const WPARAM size : {ICON_BIG, ICON_SMALL}) {
    SCOPED_TRACE(size);
    // WM_GETICON answers with an icon handle, and zero means that no icon was set for that size.
    EXPECT_NE(owner.on_main([&] { return ::SendMessageW(owner.main_hwnd(), WM_GETICON, size, 0); }), 0);
  }
  owner.app().exit(0);
  EXPECT_EQ(owner.code().get(), 0);
}

TEST(ShellStart, QuitStopsAtOnceWhileALaunchHangs) {
  testing::LauncherStandin standin;
  standin.scenario(R"({"launch": {"hold_ms": 60000}, "stop": {}})");
  OwnerShell owner(standin, {L"--tray"});
  ASSERT_TRUE(owner.ready());
  // A share of the link is copied into the thread, so it stays valid there even while the shell is
  // shutting down.
  auto link = owner.shell().launcher_link;
  std::thread launch([link] { (void)launch_desktop_app(*link); });
  // The quit must not come before the launch child exists, otherwise nothing would be hanging and
  // the test would prove nothing.
  ASSERT_EQ(poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(10),
                       [&] { return !standin.calls().empty(); }),
            PollOutcome::Done);

  const auto asked = Clock::now();
  owner.on_main([&] { tray_quit(owner.app()); });
  // Waiting with a limit first keeps a stuck quit from blocking the test forever in get().
  ASSERT_EQ(owner.code().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // About a second when the machine is idle (one `stop` child); the held launch would keep a
  // quit that waited behind it for a minute.
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(10));
  EXPECT_EQ(owner.code().get(), 0);
  const auto calls = standin.calls();
  // The recorded start time and pid together identify the held launch child, so a process that has
  // since reused the pid is not ended in its place.
  ASSERT_FALSE(calls.empty());
  (void)terminate_stamped_process(calls[0]["started_at_micros"].get<uint64_t>(), calls[0]["pid"].get<uint32_t>());
  launch.join();

  // Exactly two launcher runs are expected, the held launch and then one stop; the quit must not
  // start another launch.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["args"], json::parse_strict(R"(["stop"])").value());
  EXPECT_EQ(calls[1]["shell_ready"], false) << "the ready record goes before stop starts";
  EXPECT_FALSE(std::filesystem::exists(owner.ready_record()));
}

// The window of a shell's tray icon, of the shell's main thread.
HWND tray_window_of(DWORD main_thread) {
  HWND found = nullptr;
  ::EnumThreadWindows(
      main_thread,
      [](HWND hwnd, LPARAM out) -> BOOL {
        wchar_t name[32] = {};
        // A class name that cannot be read or does not match lets the enumeration go on. The name
        // has 18 characters, so it fits the buffer of 32 without being cut.
        if (!::GetClassNameW(hwnd, name, 32) || std::wstring_view(name) != L"BrinkmoorShellTray") return TRUE;
        *reinterpret_cast<HWND*>(out) = hwnd;
        // Ends the enumeration at the first match. If there is none, found stays null and the
        // caller has to check it.
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// A quit while a page command waits on a launch that never gets ready: the launch's wait stops
// and the command is answered before the shell has ended, and a start made as soon as the
// shell's tray icon has gone owns the data directory.
TEST(ShellStart, AQuitWhileAPageCommandWaitsOnALaunchEndsTheWaitAndANextStartStarts) {
  testing::LauncherStandin standin;
  // The preferences answer reports the desktop app as installed, which lets the choice below go on
  // to a launch, and that launch is then held for a minute.
  standin.scenario(R"({"launch-prefs get --json": {"steps": [{"out": "{\"vexalDesktopInstalled\": true}"}]},
                       "launch": {"hold_ms": 60000}, "stop": {}})");
  OwnerShell owner(standin, {L"--onboarding"});
  ASSERT_TRUE(owner.ready());
  auto answer = std::make_shared<std::promise<std::pair<bool, fw::Json>>>();
  auto answered = answer->get_future();
  owner.fake().page_call(kMainLabel, kBuiltinPage, "choose_surface", {{"surface", "vexal-desktop"}, {"remember", false}},
                         [answer](bool ok, fw::Json value) { answer->set_value({ok, std::move(value)}); });
  // The preferences are read by a launcher call of their own, so the poll looks at the last call
  // and waits until it is the launch.
  ASSERT_EQ(poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(10), [&] {
              const auto calls = standin.calls();
              return !calls.empty() && calls.back()["args"] == fw::Json({"launch"});
            }),
            PollOutcome::Done);

  // The thread id is asked from inside a main-thread task, because the tray window is searched
  // among the windows of that thread.
  const HWND tray = tray_window_of(owner.on_main([] { return ::GetCurrentThreadId(); }));
  ASSERT_NE(tray, nullptr);
  owner.on_main([&] { tray_quit(owner.app()); });
  // The vanished tray icon is the first sign of the end a user can see, so the next start is made
  // right then and not after the exit code.
  ASSERT_EQ(poll_until(std::chrono::milliseconds(10), Clock::now() + std::chrono::seconds(10), [&] { return !::IsWindow(tray); }),
            PollOutcome::Done);
  // A start that finds the folder still locked waits 3 s for an owner to answer, then fails.
  bool built = false;
  ShellHost next;
  next.backend = [](const std::filesystem::path&) { return std::make_unique<fw::FakeBackend>(); };
  // Ends the second shell as soon as it is built, so run_shell returns here with the 0 given to
  // exit.
  next.on_built = [&built](fw::App& app) {
    built = true;
    app.exit(0);
  };
  EXPECT_EQ(run_shell({L"--tray", L"--data-dir", standin.data().wstring()}, std::move(next)), 0);
  EXPECT_TRUE(built);

  ASSERT_EQ(owner.code().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(owner.code().get(), 0);
  // A wait of zero accepts only an answer that is already there: the command has to be refused
  // before the shell's exit code is delivered.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the command outlived the shell";
  EXPECT_EQ(answered.get(), std::pair(false, fw::Json("Brinkmoor is shutting down")));
}

// The tray's quit while a workspace download streams from a slow server: the shell ends with
// its usual code, and neither the download's part file nor a saved file is left in the folder.
TEST(ShellStart, QuitWhileAWorkspaceDownloadStreamsLeavesNoFile) {
  std::string why;
  auto peer = brinkmoor::testing::LinuxPeer::start(why);
  if (!peer) GTEST_SKIP() << why;
  // The reply promises 1000000 bytes but sends only six and keeps the connection open, so the
  // download cannot finish before the quit.
  ASSERT_TRUE(peer->script_all(fw::Json{{"raw", fw::Json::array({"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", "one", "two"})},
                                        {"gapMs", 200},
                                        {"keepOpen", true}}));
  const auto folder = user_download_folder();
  ASSERT_TRUE(folder) << folder.error();
  // The process id keeps the names apart from those of other test runs, since the real download
  // folder of the user is used.
  const std::string id = "quit-" + std::to_string(::GetCurrentProcessId());
  const Path part = *folder / widen(".brinkmoor-" + id + ".part");
  const Path saved = *folder / widen(id + ".bin");

  testing::LauncherStandin standin;
  standin.scenario("{}");
  OwnerShell owner(standin, {L"--onboarding"});
  ASSERT_TRUE(owner.ready());
  const std::string web = "http://127.0.0.1:" + std::to_string(peer->port()) + "/";
  {
    std::lock_guard lock(owner.shell().page_mutex);
    // Puts the shell on the Web UI page with an address and token for the scripted peer, as a
    // finished launch would have done.
    owner.shell().page_state = PageState{web + "?token=T", std::nullopt, MainPage::web_ui()};
  }
  std::promise<std::pair<bool, fw::Json>> answer;
  owner.fake().page_call(kMainLabel, web, "download_start",
                         {{"id", id}, {"sessionId", "s"}, {"path", "docs/" + id + ".bin"}, {"suggestedName", nullptr}},
                         [&](bool ok, fw::Json value) { answer.set_value({ok, std::move(value)}); });
  // The command is answered with null while the transfer is still running, so this answer does not
  // mean that the file is complete.
  EXPECT_EQ(answer.get_future().get(), std::pair(true, fw::Json(nullptr)));
  // The result is only stored here and checked after the quit, so the shell is ended even if the
  // part file never showed up.
  const bool streaming = poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(10),
                                    [&] { return std::filesystem::exists(part); }) == PollOutcome::Done;

  owner.on_main([&] { tray_quit(owner.app()); });
  EXPECT_EQ(owner.code().get(), 0);
  EXPECT_TRUE(streaming);
  // The error code overloads keep a file system error from throwing and skipping the removal
  // below.
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(part, ec));
  EXPECT_FALSE(std::filesystem::exists(saved, ec));
  // Clears the user's folder even when one of the checks above has failed; removing a file that is
  // not there is no error.
  std::filesystem::remove(part, ec);
  std::filesystem::remove(saved, ec);
}

}  // namespace
}  // namespace brinkmoor::shell
