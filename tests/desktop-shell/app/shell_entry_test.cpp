/*
 * Checks how the shell starts and how a start fails, from single functions up to the staged
 * program. Some tests call the command-line parser and the data-directory choice directly, and
 * others call run_shell inside the test process with a FakeBackend whose call log shows how far
 * the setup got. The rest run the staged executable as a child, with temporary folders and
 * environment variables deciding what it finds. Failures are judged by exit code and error text,
 * and where it matters by what must not have been created.
 */
#include "desktop-shell/src/app/shell_entry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/context/generated_data.h"
#include "desktop-shell/src/fw/fake_backend.h"
#include "platform/environment.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/scoped_env.h"
#include "support/started_processes.h"
#include "support/test_support.h"

namespace brinkmoor::shell {
namespace {

using testing::ProgramRun;
using testing::TempDir;

// A known option used wrongly gets its own sentence, while a repeated option, another spelling or
// --route=/ gets the whole usage text. Swapping --tray and --onboarding gives the same message, so
// the answer does not depend on argument order. On Windows \x names no drive and C:x is relative
// to the current folder of that drive, which is why neither counts as absolute.
TEST(ShellCommandLine, RefusesWhatTheUsageDoesNotAllow) {
  const std::string usage = kShellUsage;
  struct Case {
    std::vector<std::wstring> args;
    std::string error;
  } cases[] = {
      {{L"--onboarding", L"--tray"}, "--tray cannot be combined with --onboarding"},
      {{L"--tray", L"--onboarding"}, "--tray cannot be combined with --onboarding"},
      {{L"--onboarding", L"--route", L"/"}, "--route cannot be combined with --onboarding"},
      {{L"--tray", L"--route", L"/"}, "--route cannot be combined with --tray"},
      {{L"--tray", L"--tray"}, usage},
      {{L"--route=/"}, usage},
      {{L"--TRAY"}, usage},
      {{L"--tray", L"--extension-window"}, usage},
      {{L"--data-dir"}, "--data-dir requires an absolute path"},
      {{L"--data-dir", L"x"}, "--data-dir requires an absolute path"},
      {{L"--data-dir", L"\\x"}, "--data-dir requires an absolute path"},
      {{L"--data-dir", L"C:x"}, "--data-dir requires an absolute path"},
      {{L"--route"}, "--route requires a root-relative route"},
      {{L"--route", L"x"}, "--route requires a root-relative route"},
      {{L"--route", L"/x"}, "--route requires a root-relative route"},
      {{L"--route", L"/?token=1"}, "--route requires a root-relative route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto parsed = parse_shell_command_line(c.args);
    // Ends the test here on a surprise success, since error() may only be read from a parse that
    // failed.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
  // The accepted route keeps its query and fragment unchanged. The table above refuses /x for its
  // path and /?token=1 for its query, although both begin with a slash.
  auto ok = parse_shell_command_line({L"--data-dir", L"C:\\data", L"--route", L"/?tab=x#y"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok->data_dir, L"C:\\data");
  EXPECT_EQ(*ok->route, "/?tab=x#y");
  // A UNC path has no drive letter but is still absolute.
  EXPECT_TRUE(parse_shell_command_line({L"--data-dir", L"\\\\server\\share"}).has_value());
}

TEST(ShellCommandLine, ChoosesTheDataDirectory) {
  ShellOptions none;
  // An absolute path from the environment beats the home folder. The flag is true for such a path
  // and false for the default below the home folder.
  auto from_env = choose_data_directory(none, L"D:\\state", L"C:\\Users\\u");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->path, std::filesystem::path(L"D:\\state"));
  EXPECT_TRUE(from_env->pass_data_directory);
  auto relative = choose_data_directory(none, L"state", L"C:\\Users\\u");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->path, std::filesystem::path(L"C:\\Users\\u") / L".brinkmoor");
  EXPECT_FALSE(relative->pass_data_directory);
  // With no environment value only the home folder is left, and a relative one is refused, so the
  // caller gets an error and no path.
  auto missing = choose_data_directory(none, std::nullopt, L"relative");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot locate the Brinkmoor data directory");
  ShellOptions given;
  given.data_dir = L"E:\\given";
  // The option wins over the environment, and the missing home folder does no harm because nothing
  // falls back to it.
  EXPECT_EQ(choose_data_directory(given, L"D:\\state", std::nullopt)->path, std::filesystem::path(L"E:\\given"));
}

TEST(ShellProgram, StartFailuresPrintOneLineAndCreateNothing) {
  TempDir dir;
  const auto data = dir / L"data";
  struct Case {
    std::vector<std::wstring> args;
    std::string err;
  } cases[] = {
      {{L"--onboarding", L"--tray", L"--data-dir", data.wstring()}, "Brinkmoor: --tray cannot be combined with --onboarding\n"},
      {{L"--data-dir", L"x"}, "Brinkmoor: --data-dir requires an absolute path\n"},
      {{L"--tray", L"--extension-window"}, std::string("Brinkmoor: ") + kShellUsage + "\n"},
      {{L"--extension-window", L"--tray"}, "Brinkmoor: Usage: brinkmoor-shell --extension-window\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    PreparedCommand command(testing::staged_program(L"libexec\\brinkmoor-shell.exe"));
    command.args = c.args;
    // Rows without a --data-dir of their own still point at the same folder through the
    // environment, so a shell that went too far would create it and be caught below. The last two
    // rows hold the same two options in opposite order and expect different usage texts.
    command.env.set(L"BRINKMOOR_DATA_DIR", data.wstring());
    ProgramRun run = testing::run_program(command);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(data));
  }
}

TEST(ShellStart, FailingWindowCreationFailsTheSetupWith101) {
  TempDir dir;
  ScopedEnv env;
  env.set(L"BRINKMOOR_DATA_DIR", dir.path().wstring());
  // The backend is handed over to the shell, so the test keeps a share of its log to read after
  // run_shell has returned.
  std::shared_ptr<fw::FakeBackend::CallLog> log;
  ShellHost host;
  host.backend = [&](const std::filesystem::path&) {
    auto backend = std::make_unique<fw::FakeBackend>();
    log = backend->call_log();
    backend->fail("create_window", "main", "no window today");
    return backend;
  };
  ::testing::internal::CaptureStderr();
  const int code = run_shell({}, std::move(host));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(err, "Failed to setup app: error encountered during setup hook: no window today\n");
  ASSERT_NE(log, nullptr);
  const auto calls = log->lines;
  // The refused call is logged too. As the first entry it shows that the setup asked the backend
  // for nothing before the window.
  EXPECT_EQ(calls.front(), "create_window main http://app.brinkmoor.localhost/loading.html");
  // Nothing after the failed step ran: no window was shown.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show main"), 0);
}

// An access table whose pattern does not parse: the context is not built, the shell says so and
// ends with 101 before it builds anything of its application.
TEST(ShellStart, AContextThatCannotBeBuiltEndsWith101) {
  TempDir dir;
  ScopedEnv env;
  env.set(L"BRINKMOOR_DATA_DIR", dir.path().wstring());
  static constexpr std::string_view kWindows[] = {"main"};
  // The table is otherwise complete, with one command granted to one window, so the pattern is the
  // only thing that can stop the build.
  static constexpr context::generated::GrantData kGrants[] = {{false, "no pattern at all", kWindows}};
  static constexpr context::generated::CommandGrantsData kTable[] = {{"get_state", kGrants}};
  bool backend_built = false;
  ShellHost host;
  host.backend = [&](const std::filesystem::path&) {
    backend_built = true;
    return std::make_unique<fw::FakeBackend>();
  };
  // Replaces the context the shell would build for itself by one made from the broken table.
  host.context = [] { return context::build_generated_context_on_big_stack(kTable); };
  ::testing::internal::CaptureStderr();
  const int code = run_shell({}, std::move(host));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_TRUE(err.starts_with("the generated application context failed during its creation: ")) << err;
  // A single newline means the whole message, whatever the parser added after the prefix, stays on
  // one line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(backend_built);
  // The ready record must not appear for a shell that never got as far as its backend.
  EXPECT_FALSE(std::filesystem::exists(dir / L"desktop-shell-ready.json"));
}

// The staged shell with a stand-in browser: the pipes it is given carry the protocol.
PreparedCommand shell_with_browser(const TempDir& dir, const std::string& scenario) {
  PreparedCommand command(testing::staged_program(L"libexec\\brinkmoor-shell.exe"));
  command.args = {L"--data-dir", (dir / L"data").wstring()};
  command.env.set(L"BRINKMOOR_SHELL_BROWSER", testing::fixture_path(L"devtools_browser").wstring());
  command.env.set(L"DEVTOOLS_STANDIN_SCENARIO", widen(scenario));
  command.env.set(L"DEVTOOLS_STANDIN_LOG", (dir / L"browser.log").wstring());
  return command;
}

// The two messages differ by where the start breaks. A browser that runs but exits at once "did
// not start", while a path with no program behind it "could not start"; both end the setup with
// 101.
TEST(ShellProgram, ABrowserThatCannotServeFailsTheWindowCreation) {
  TempDir dir;
  auto gone = shell_with_browser(dir, "exit");
  ProgramRun run = testing::run_program(gone);
  EXPECT_EQ(run.exit_code, 101u);
  EXPECT_TRUE(run.err.starts_with("Failed to setup app: error encountered during setup hook: the browser did not start: "))
      << run.err;

  auto missing = shell_with_browser(dir, "serve");
  missing.env.set(L"BRINKMOOR_SHELL_BROWSER", (dir / L"no-browser.exe").wstring());
  run = testing::run_program(missing);
  EXPECT_EQ(run.exit_code, 101u);
  EXPECT_TRUE(run.err.starts_with("Failed to setup app: error encountered during setup hook: the browser could not start: "))
      << run.err;
}

// Two starts come before the shell talks to its browser, its own and the browser's, and either
// may stall for seconds on a busy machine: the shell's part is timed from the moment the browser
// has taken its first commands. From there it waits for a window of the browser's own (the
// stand-in opens none) and then opens one.
TEST(ShellProgram, DrivesTheBrowserItStartsOverItsPipes) {
  TempDir dir;
  auto command = shell_with_browser(dir, "serve");
  const auto err_path = dir / L"shell-err.txt";
  // The wide sharing flags let the test open the file by name for the report and let the temporary
  // folder be removed, whoever still holds a handle.
  UniqueHandle err(::CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(err.valid());
  command.std_in = Stdio::null();
  command.std_out = Stdio::null();
  command.std_err = Stdio::from_handle(err.get());
  testing::ProcessJob job;
  const int64_t started_at = testing::CreationLog::now();
  auto shell = job.start(command);
  ASSERT_TRUE(shell) << shell.error().to_string();
  const auto log = dir / L"browser.log";
  // Reads the log afresh on each call, so every poll sees what the browser has written since the
  // last one.
  const auto logged = [&](const char* method) { return testing::read_file(log).find(method) != std::string::npos; };
  // Whether the browser got `method` before the limit, or before the shell went.
  const auto got = [&](const char* method, std::chrono::seconds limit) {
    (void)poll_until(std::chrono::milliseconds(50), Clock::now() + limit, [&] {
      // A timeout of zero only asks whether the process has ended, so a crashed shell stops the
      // poll early and does not use up the limit.
      return logged(method) || ::WaitForSingleObject(shell->process.get(), 0) == WAIT_OBJECT_0;
    });
    // Looks once more, because the poll also ends when the shell goes and its result does not say
    // which of the two happened.
    return logged(method);
  };
  const bool set_up = got("Target.setAutoAttach", std::chrono::seconds(60));
  const bool ran = set_up && got("Runtime.runIfWaitingForDebugger", std::chrono::seconds(20));
  // Read before the job is ended, so that the report tells a shell that ended by itself from one
  // stopped by the test.
  const auto ended = try_exit_code(shell->process.get());
  job.end();
  err.reset();
  // What the browser got and when, and what the shell said.
  const std::string methods = testing::read_file(log);
  const std::string report = methods + "the shell, started at " + std::to_string(started_at) + ", " +
                             (ended && *ended ? "ended with " + std::to_string(**ended) : std::string("still ran")) +
                             "; it wrote:\n" + testing::read_file(err_path);
  // The checks wait until the processes are ended and both files are read, so a failure carries
  // the full report.
  ASSERT_TRUE(set_up) << "the browser never got the shell's setup\n" << report;
  ASSERT_TRUE(ran) << "the shell did not let the window's page run\n" << report;
  // Each search begins where the previous step was found, which checks the order and not just the
  // presence. After a missing step the position is npos, so the later steps fail as well.
  size_t at = 0;
  for (const char* step : {"Target.setAutoAttach", "Target.createTarget", "Runtime.addBinding", "Fetch.enable",
                           "Page.addScriptToEvaluateOnNewDocument", "Runtime.runIfWaitingForDebugger"}) {
    SCOPED_TRACE(step);
    at = methods.find(step, at);
    EXPECT_NE(at, std::string::npos) << report;
  }
}

}  // namespace
}  // namespace brinkmoor::shell
