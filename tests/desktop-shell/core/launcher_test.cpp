/*
 * Checks how the shell core finds the launcher executable, runs it, and boils its exit code and
 * stderr down to one line for the user. The message and lookup tests call the functions directly,
 * the lookups against files made in a temporary directory. The LauncherRuns tests start real child
 * processes: a JSON scenario says what the child prints, how long it holds and how it exits, and
 * the call log then shows which runs reached it and in what order. Environment variables belong to
 * the whole test process, so the tests clear the ones that could sway a result.
 */
#include "desktop-shell/src/core/launcher.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop-shell/core/launcher_standin.h"
#include "platform/json_record.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/started_processes.h"
#include "support/test_support.h"

namespace brinkmoor::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(LauncherFailureMessage, ChoosesOneShortLine) {
  // U+2026 in UTF-8. It comes on top of the 240 characters that are kept: 300 become 240 plus this
  // mark, while exactly 240 stay as they are.
  const std::string ellipsis = "\xE2\x80\xA6";
  // Four lines that say nothing about a failure: a Node warning, its hint, the address line and a
  // blank one. Alone they lead to the fallback sentence with the exit code; ahead of a real error
  // they are passed over.
  const std::string noise =
      "(node:12) Warning: something\n(Use `node --trace-warnings ...`\nbrinkmoor web: http://127.0.0.1:1/\n\n";
  const struct {
    const char* name;
    // Unsigned, so that a crash status such as 0xC0000005 fits. The fallback sentence prints that
    // one in hexadecimal but a plain 1 in decimal.
    uint32_t code;
    std::string err;
    // Empty means no message at all: exit code 0 gives none, even with text on stderr.
    std::optional<std::string> expected;
  } cases[] = {
      {"success", 0, "brinkmoor launcher: ignored", std::nullopt},
      {"own error line", 1, noise + "brinkmoor launcher:   Web service failed  \n", "Web service failed"},
      {"generic line", 1, "brinkmoor launcher: brinkmoor open failed\n", "brinkmoor open failed"},
      {"generic after a real line", 1, "real trouble\nbrinkmoor launcher: brinkmoor console returned no address\n",
       "real trouble"},
      {"bare Error", 1, "Error: boom\n", "Error: boom"},
      {"node crash dump", 1,
       "node:internal/x:1\nTypeError [ERR_INVALID_ARG_TYPE]: bad\n    at f (x.js:1:1)\n    at g (y.js:2:2)\n"
       "\nNode.js v22.21.1\n",
       "TypeError [ERR_INVALID_ARG_TYPE]: bad"},
      {"noise only", 1, noise, "`brinkmoor launch` failed (exit code: 1). See Brinkmoor diagnostics for details."},
      {"access violation", 0xC0000005u, noise,
       "`brinkmoor launch` failed (exit code: 0xc0000005). See Brinkmoor diagnostics for details."},
      {"prefix only", 1, "brinkmoor launcher:\n", "brinkmoor launcher:"},
      {"token in the middle", 1, "brinkmoor: open http://127.0.0.1:1/?token=abc&x=1 now",
       "open http://127.0.0.1:1/?token=[redacted]&x=1 now"},
      {"token at the end", 1, "url token=", "url token=[redacted]"},
      {"crlf lines", 1, "first\r\nbrinkmoor console: second\r\n", "second"},
      {"300 characters", 1, std::string(300, 'x'), std::string(240, 'x') + ellipsis},
      {"240 characters", 1, std::string(240, 'x'), std::string(240, 'x')},
      {"invalid UTF-8", 1, "bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launcher_failure_message({L"launch"}, c.code, c.err), c.expected);
  }
}

// The expected path changes as files appear, so the order of creation matters: each new file has
// to beat the ones already there.
TEST(LauncherLookup, FindsTheLauncherBesideOrAboveTheShell) {
  TempDir dir;
  ::SetEnvironmentVariableW(L"BRINKMOOR_LAUNCHER_EXECUTABLE", nullptr);
  const Path shell = testing::make_file(dir / L"install\\libexec\\brinkmoor-shell.exe");
  const Path data = dir / L"data";
  // Finding nothing still yields a link, only with an empty launcher_path; the failure surfaces
  // later, when something is run.
  EXPECT_EQ(resolve_launcher_executable(shell, data, false)->launcher_path, std::nullopt);
  const Path in_bin = testing::make_file(dir / L"install\\bin\\brinkmoor.exe");
  EXPECT_EQ(resolve_launcher_executable(shell, data, false)->launcher_path, in_bin);
  // Both candidates exist from here on, and the one in the shell's own folder wins over the one in
  // the neighbouring bin folder.
  const Path beside = testing::make_file(dir / L"install\\libexec\\brinkmoor.exe");
  EXPECT_EQ(resolve_launcher_executable(shell, data, false)->launcher_path, beside);

  // A bare file name or a folder in the variable is passed over and the normal lookup decides. A
  // full path to an existing file wins, even though another launcher lies beside the shell.
  const struct {
    const wchar_t* value;
    std::optional<Path> expected;
  } overrides[] = {
      {L"brinkmoor.exe", beside},
      {dir.path().c_str(), beside},
      {(dir / L"missing.exe").c_str(), beside},
      {in_bin.c_str(), in_bin},
  };
  for (const auto& c : overrides) {
    SCOPED_TRACE(narrow(c.value));
    ::SetEnvironmentVariableW(L"BRINKMOOR_LAUNCHER_EXECUTABLE", c.value);
    EXPECT_EQ(resolve_launcher_executable(shell, data, false)->launcher_path, c.expected);
  }
  ::SetEnvironmentVariableW(L"BRINKMOOR_LAUNCHER_EXECUTABLE", nullptr);
}

TEST(LauncherLookup, SearchesFourLevelsUpAndNeverTakesTheShellItself) {
  TempDir dir;
  const Path start = dir / L"a\\b\\c\\d\\e";
  const Path shell = testing::make_file(start / L"brinkmoor-shell.exe");
  // The shell's folder is skipped; d, c, b and a are the four levels searched.
  testing::make_file(dir / L"bin\\brinkmoor.exe");
  // Levels count up from start, which is level 0: d is 1 and a is 4. The TempDir itself would be
  // level 5, so the launcher in its bin folder stays out of reach.
  EXPECT_EQ(find_launcher_in_ancestors(start, kLauncherFileName, 1, 4, shell), std::nullopt);
  const Path four_up = testing::make_file(dir / L"a\\bin\\brinkmoor.exe");
  EXPECT_EQ(find_launcher_in_ancestors(start, kLauncherFileName, 1, 4, shell), four_up);
  // Level 3 is nearer than level 4, so this file beats the one in a\bin although it sits in a
  // MacOS folder.
  const Path in_macos = testing::make_file(dir / L"a\\b\\MacOS\\brinkmoor.exe");
  EXPECT_EQ(find_launcher_in_ancestors(start, kLauncherFileName, 1, 4, shell), in_macos);
  // Same level as the MacOS file: within one folder, bin is tried before MacOS.
  const Path in_bin = testing::make_file(dir / L"a\\b\\bin\\brinkmoor.exe");
  EXPECT_EQ(find_launcher_in_ancestors(start, kLauncherFileName, 1, 4, shell), in_bin);

  // The shell's own file, under another letter case, is never the launcher.
  const Path own = testing::make_file(dir / L"x\\bin\\Shell.exe");
  EXPECT_TRUE(same_file_path(own, dir / L"x\\BIN\\shell.EXE"));
  EXPECT_TRUE(same_file_path(own, dir / L"x\\bin\\.\\Shell.exe"));
  EXPECT_FALSE(same_file_path(own, dir / L"x\\bin\\other.exe"));
  // Neither folder exists, so no file can be opened to compare identities; the answer has to come
  // from the path text, with letter case ignored.
  EXPECT_TRUE(same_file_path(dir / L"gone\\A.exe", dir / L"gone\\a.EXE"));
  EXPECT_FALSE(same_file_path(dir / L"gone\\A.exe", dir / L"other\\a.exe"));
  // Level 1 is x, whose bin folder holds a file that matches the name. It is the excluded file
  // itself, so the search passes it by and ends with nothing.
  EXPECT_EQ(find_launcher_in_ancestors(dir / L"x\\sub", L"shell.exe", 1, 4, own), std::nullopt);
}

// GoogleTest builds a new fixture for each test, so a flag or path changed in link_ does not reach
// the next one.
class LauncherRuns : public ::testing::Test {
 protected:
  void scenario(const std::string& commands) { standin_.scenario(commands); }
  std::vector<json::Value> calls() const { return standin_.calls(); }

  // Must stay the first member: the two references below are bound to it, and members are
  // initialized in the order of declaration.
  brinkmoor::testing::LauncherStandin standin_;
  LauncherLink& link_ = standin_.link();
  const Path& data_ = standin_.data();
};

TEST_F(LauncherRuns, PassesTheDataDirectoryOnlyWhenChosen) {
  scenario("{}");
  ASSERT_TRUE(run_launcher(link_, {L"web", L"--background"}));
  // A child inherits this process's environment, so the variable is cleared too; otherwise a value
  // set outside the test could look like one passed by the shell.
  link_.pass_data_directory = false;
  ::SetEnvironmentVariableW(L"BRINKMOOR_DATA_DIR", nullptr);
  ASSERT_TRUE(run_launcher(link_, {L"console"}));
  const auto log = calls();
  ASSERT_EQ(log.size(), 2u);
  // The arguments arrive exactly as given. The data directory shows up only in its own field, so
  // it does not travel on the command line.
  EXPECT_EQ(log[0]["args"], json::parse_strict(R"(["web","--background"])").value());
  EXPECT_EQ(log[0]["data_dir"], narrow(data_.native()));
  EXPECT_TRUE(log[1]["data_dir"].is_null());
}

TEST_F(LauncherRuns, ReportsFailuresAndReadsOutputs) {
  scenario(R"({
    "console": {"steps": [{"err": "(node:1) warning\nbrinkmoor launcher: brinkmoor console could not be started\n"}], "exit": 2},
    "update": {"steps": [{"out": "  Brinkmoor is up to date.\r\n\n"}]},
    "launch-prefs get --json": {"steps": [{"out": " {\"version\":1,\"vexalDesktopInstalled\":true,\"x\":null}\n"}]}
  })");
  EXPECT_EQ(run_launcher(link_, {L"console"}).error(), "brinkmoor console could not be started");
  EXPECT_EQ(run_launcher_update(link_), "Brinkmoor is up to date.");
  // Unknown keys and a null value do no harm; only the one boolean is needed.
  EXPECT_EQ(query_launch_preferences(link_), true);

  const struct {
    const char* out;
    const char* expected_start;
  } unreadable[] = {
      {"{\"vexalDesktopInstalled\":\"yes\"}", "Cannot read Brinkmoor launch preferences: "},
      {"{\"vexalDesktopInstalled\":false} trailing", "Cannot read Brinkmoor launch preferences: "},
      {"{}", "Cannot read Brinkmoor launch preferences: "},
  };
  // A wrong type, text after the object and a missing key each give an error, not false, so an
  // unreadable answer cannot pass for "not installed".
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.out);
    json::Value commands = json::Value::object();
    commands["launch-prefs get --json"]["steps"] = json::Value::array({json::Value::object({{"out", c.out}})});
    scenario(json::dump_compact(commands));
    auto r = query_launch_preferences(link_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.expected_start)) << r.error();
  }

  link_.launcher_path.reset();
  EXPECT_EQ(run_launcher(link_, {L"console"}).error(),
            "Brinkmoor launcher not found. Reinstall Brinkmoor or set BRINKMOOR_LAUNCHER_EXECUTABLE.");
  // A path that is set but cannot be started gives another message than an empty one: it names the
  // command that was tried.
  link_.launcher_path = standin_.dir() / L"missing.exe";
  EXPECT_TRUE(run_launcher(link_, {L"web", L"--background"}).error().starts_with("Cannot run `brinkmoor web --background`: "));
}

TEST_F(LauncherRuns, OnceQuittingOnlyStopRuns) {
  scenario("{}");
  link_.shutting_down = true;
  EXPECT_EQ(run_launcher(link_, {L"web", L"--background"}).error(), "Brinkmoor is shutting down");
  EXPECT_EQ(launch_desktop_app(link_).error(), "Brinkmoor is shutting down");
  EXPECT_EQ(query_launch_preferences(link_).error(), "Brinkmoor is shutting down");
  EXPECT_TRUE(run_launcher(link_, {L"stop"}));
  // One entry for four attempts: the three refused runs were turned away before a child was
  // started.
  const auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["args"], json::parse_strict(R"(["stop"])").value());
}

TEST_F(LauncherRuns, LaunchWaitsForTheExactReadinessLine) {
  // While the child runs, only a line that is exactly `ready`, ended by LF or CRLF, counts. With a
  // trailing space or without its line feed it does not, and the exit code decides: 0 succeeds, 1
  // reports stderr. The last row writes over 20000 bytes of stderr, and the newest line must still
  // be the one reported.
  const struct {
    const char* name;
    std::string launch;
    std::optional<std::string> error;
  } cases[] = {
      {"ready line", R"({"steps": [{"out": "starting\nready\n"}], "hold_ms": 60000})", std::nullopt},
      {"ready with CRLF", R"({"steps": [{"out": "ready\r\n"}], "hold_ms": 60000})", std::nullopt},
      {"exit 0 without ready", R"({"steps": [{"out": "ready"}], "exit": 0})", std::nullopt},
      {"trailing space, then a failure", R"({"steps": [{"out": "ready \n"}, {"err": "Error: no desktop\n"}], "exit": 1})",
       "Error: no desktop"},
      {"no line feed, then a failure", R"({"steps": [{"out": "ready"}, {"sleep_ms": 200}], "exit": 1})",
       "`brinkmoor launch` failed (exit code: 1). See Brinkmoor diagnostics for details."},
      {"more than 16 KiB of stderr",
       R"({"steps": [{"err": "Error: old line\n)" + std::string(20000, 'x') + R"(\nbrinkmoor launcher: the newest line\n"}], "exit": 1})",
       "the newest line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(std::string("{\"launch\": ") + c.launch + "}");
    // The held children stay for 60 s, so a success inside this 20 s limit comes from the line and
    // not from an exit.
    auto r = launch_desktop_app(link_, 20s);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.error);
  }
  // The near miss again, but with a child that does not exit, so only the time limit can end the
  // wait.
  scenario(R"({"launch": {"steps": [{"out": "ready \n"}], "hold_ms": 60000}})");
  EXPECT_EQ(launch_desktop_app(link_, 700ms).error(),
            "Timed out waiting for Vexal Desktop readiness. Startup may still be in progress; see Brinkmoor diagnostics.");
}

TEST_F(LauncherRuns, RunsWaitForALaunchButQuitDoesNot) {
  // This process joins a job of its own (never ended), which tells when each run is created.
  const UniqueHandle own_job(::CreateJobObjectW(nullptr, nullptr));
  testing::CreationLog creations;
  creations.watch(own_job.get());
  // Children of a process in a job join that job by default, so the watch must be in place before
  // the first run starts.
  ASSERT_TRUE(::AssignProcessToJobObject(own_job.get(), ::GetCurrentProcess()));
  scenario(R"({"launch": {"hold_ms": 60000}})");
  testing::write_file(data_ / L"desktop-shell-ready.json", "{}");
  std::jthread launch([&] { (void)launch_desktop_app(link_, 3s); });
  // The launch has to be under way before the console run and the quit begin; otherwise nothing
  // would be there to queue behind.
  ASSERT_EQ(poll_until(20ms, std::chrono::steady_clock::now() + 10s, [&] { return calls().size() == 1; }),
            PollOutcome::Done);

  std::jthread console([&] {
    EXPECT_EQ(run_launcher(link_, {L"console"}).error(), "Brinkmoor is shutting down");
  });
  const int64_t quit_begin = testing::CreationLog::now();
  // The tray's quit: shutting down, the ready record gone, then `stop`.
  link_.shutting_down = true;
  std::filesystem::remove(data_ / L"desktop-shell-ready.json");
  auto quit = run_launcher(link_, {L"stop"});
  EXPECT_TRUE(quit) << quit.error();
  // Both threads must finish before the log is read, or a console call that slipped through late
  // would be missed.
  launch.join();
  console.join();

  const auto log = calls();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1]["args"], json::parse_strict(R"(["stop"])").value());
  // `stop` was created at once, not behind the launch's 3 s wait (its own start may stall).
  const auto stop_created = creations.created_at(log[1]["pid"].get<uint32_t>());
  ASSERT_TRUE(stop_created);
  EXPECT_LT(*stop_created - quit_begin, 2000);
  EXPECT_EQ(log[1]["shell_ready"], false) << "the ready record goes before stop starts";
  // The console run queued behind the launch wait, and then refused to start once quitting began.
  EXPECT_EQ(log.size(), 2u);
}

// Once quitting begins, the runs under way stop waiting for their child and leave it to itself;
// `stop` still waits for its own and reports how it ended.
TEST_F(LauncherRuns, OnceQuittingRunsUnderWayStopWaitingButStopDoesNot) {
  scenario(R"({"launch-prefs get --json": {"hold_ms": 60000}, "launch": {"hold_ms": 60000},
               "stop": {"steps": [{"sleep_ms": 300}, {"err": "brinkmoor launcher: Web: still running\n"}], "exit": 1}})");
  auto preferences = std::async(std::launch::async, [&] { return query_launch_preferences(link_); });
  auto launch = std::async(std::launch::async, [&] { return launch_desktop_app(link_); });
  // Neither child ends for 60 s, yet both calls must appear within 10 s: the preferences query and
  // the launch do not wait for each other.
  ASSERT_EQ(poll_until(20ms, std::chrono::steady_clock::now() + 10s, [&] { return calls().size() == 2; }), PollOutcome::Done);

  link_.shutting_down = true;
  // Far shorter than the 60 s hold, so a result in time shows that the flag ended the wait, not
  // the child.
  ASSERT_EQ(preferences.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(preferences.get().error(), "Brinkmoor is shutting down");
  ASSERT_EQ(launch.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(launch.get().error(), "Brinkmoor is shutting down");
  // The child sleeps 300 ms before it fails, and its message still comes back. Only the launcher
  // prefix is cut off; the colon after "Web" stays.
  EXPECT_EQ(run_launcher(link_, {L"stop"}).error(), "Web: still running");
}

}  // namespace
}  // namespace brinkmoor::shell
