/*
 * Checks the building blocks that service commands share: lock files in the data directory, launch
 * ready files, the environment given to service children, and the wait for a service process to
 * end. The lock and wait tests use real files, threads and sleeper processes and judge the result
 * partly by elapsed time, so their bounds must stay clear of the delays they measure. The other
 * tests are tables or direct calls on temporary folders and on environment variables set through a
 * scope object.
 */
#include "launcher/service_lifecycle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/environment.h"
#include "platform/process_identity.h"
#include "platform/sleeper_tree.h"
#include "platform/text.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using brinkmoor::testing::SleeperTree;
using brinkmoor::testing::TempDir;
using brinkmoor::testing::write_file;

// --- Lifecycle locks ---

TEST(LifecycleLock, CreatesTheDataDirectoryAndWaitsForTheHolder) {
  TempDir dir;
  // Neither `missing` nor `data` exists yet, so the acquisition has to create both levels before
  // it can create the lock file.
  const Path data = dir / L"missing" / L"data";
  auto held = acquire_lifecycle_lock(data, kWebServiceLifecycleLock);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(data / L"web-service-lifecycle.lock"));

  // Locks belong to handles: a second acquisition waits for the first to be released.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    // Assigning an error destroys the lock that the expected value held, and that releases it. The
    // main thread does not use `held` again until after the join.
    held = std::unexpected(Error("released"));
  });
  const auto start = Clock::now();
  auto second = acquire_lifecycle_lock(data, kWebServiceLifecycleLock);
  const auto waited = Clock::now() - start;
  release.join();
  ASSERT_TRUE(second) << second.error().message();
  // The thread starts before `start` is read, so the measured wait can come out a little under the
  // 300 ms sleep; hence 250 ms. The upper bound shows that the waiter notices the release instead
  // of sitting out a long wait.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
  // Exclusion rests on the handle and not on anything written, so the file is still empty after
  // two acquisitions.
  EXPECT_EQ(std::filesystem::file_size(data / L"web-service-lifecycle.lock"), 0u);
}

TEST(LifecycleLock, ALockHeldPastTheWaitTakesNoAction) {
  TempDir dir;
  // `held` lives until the end of the test, so the 300 ms request for the same name can only end
  // by running out of time.
  auto held = acquire_lifecycle_lock(dir.path(), kWebServiceReadyLock);
  ASSERT_TRUE(held);
  // The holder itself is refused too: the locks are not re-entrant.
  auto busy = acquire_lifecycle_lock(dir.path(), kWebServiceReadyLock, 300ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "Service lifecycle is busy; no action was taken");
  // Each name is a lock of its own.
  EXPECT_TRUE(acquire_lifecycle_lock(dir.path(), kSharedHostLifecycleLock, 300ms));
}

// --- Launch ready files ---

TEST(LaunchReadyFile, ReadsEveryForm) {
  using State = LaunchReadyOutcome::State;
  TempDir dir;
  const Path file = dir / L"web-1-2.ready";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    State state;
    std::string failure;
  };
  // Ready means exactly the word and one line feed. Other readable text is taken as a failure
  // report and handed back byte for byte, so even `ready` with a carriage return is a failure with
  // that text. A missing file or one that is not UTF-8 means not yet, and the reader has to look
  // again.
  const Case cases[] = {
      {"missing", std::nullopt, State::NotYet, ""},
      {"ready", "ready\n", State::Ready, ""},
      {"without the line feed", "ready", State::Failed, "ready"},
      {"with a carriage return", "ready\r\n", State::Failed, "ready\r\n"},
      {"a failure text", "Web exited: exit code: 3", State::Failed, "Web exited: exit code: 3"},
      {"not UTF-8", "\xff\xfe broken", State::NotYet, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the removal, a row that has no content would read the file of the row before it.
    std::filesystem::remove(file);
    if (c.content) write_file(file, *c.content);
    const LaunchReadyOutcome outcome = read_launch_ready_file(file);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.failure, c.failure);
  }
}

TEST(LaunchReadyFile, NamesCarryTheStarterAndTheTime) {
  // Web names start with `web-` and Shared Host names do not, so files of both kinds can share one
  // folder even when process id and time are equal.
  EXPECT_EQ(launch_ready_file_name(LaunchedService::WebService, 4120, 1767000000123456789u),
            L"web-4120-1767000000123456789.ready");
  EXPECT_EQ(launch_ready_file_name(LaunchedService::SharedHost, 7, 0), L"7-0.ready");

  TempDir dir;
  auto path = new_launch_ready_file(dir / L"data", LaunchedService::WebService);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->parent_path(), dir / L"data" / L"service-launches");
  EXPECT_TRUE(std::filesystem::is_directory(path->parent_path()));
  EXPECT_TRUE(path->filename().native().starts_with(L"web-" + std::to_wstring(::GetCurrentProcessId()) + L"-"));
  // Only the folder is created. The file must stay absent, because a reader takes its absence for
  // a service that is not ready yet.
  EXPECT_FALSE(std::filesystem::exists(*path));
}

// --- Service child environment ---

TEST(ServiceChildEnvironment, FollowsTheTable) {
  struct Case {
    const wchar_t* name;  // as the launcher's environment spells it
    const wchar_t* value;
    bool development_checkout;
    bool passed_on;
  };
  // Names match in any spelling: `node_options` is removed just as `NODE_PATH` is. Some
  // `BRINKMOOR_` names pass and others, such as the data directory, do not. The npm paths depend
  // on the value and on the checkout flag: `node` is dropped as not absolute, `C:\nodejs\node.exe`
  // passes for an installation and is dropped for a development checkout. `BRINKMOOR` alone, with
  // no underscore after it, passes.
  const Case cases[] = {
      {L"VEXAL_DESKTOP_MANAGED", L"1", false, false},
      {L"VEXAL_SERVICE_OWNER", L"launcher", false, false},
      {L"NODE_PATH", L"C:\\modules", false, false},
      {L"node_options", L"--inspect", false, false},
      {L"BRINKMOOR_WEB_SERVICE", L"0", false, true},
      {L"BRINKMOOR_TRACE_SESSION_LIST", L"1", true, true},
      {L"brinkmoor_external_client_port", L"4000", false, true},
      {L"BRINKMOOR_TESSEL_CODE_ENTRYPOINT", L"C:\\t.js", false, true},
      {L"brinkmoor_data_dir", L"C:\\data", false, false},
      {L"BRINKMOOR_LAUNCHER_PID", L"12", false, false},
      {L"BRINKMOOR_NPM_NODE_PATH", L"node", false, false},
      {L"BRINKMOOR_NPM_NODE_PATH", L"C:\\nodejs\\node.exe", false, true},
      {L"BRINKMOOR_NPM_NODE_PATH", L"C:\\nodejs\\node.exe", true, false},
      {L"brinkmoor_npm_cli_path", L"\\\\server\\share\\cli.js", false, true},
      {L"BRINKMOOR_NPM_PACKAGE_ROOT", L"", false, false},
      {L"BRINKMOOR_NPM_LAUNCHER_PATH", L"C:\\npm\\brinkmoor.js", false, true},
      {L"BRINKMOOR", L"1", false, true},
      {L"SERVICE_SCENARIO", L"x", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.name) + "=" + narrow(c.value) + (c.development_checkout ? " (checkout)" : ""));
    ScopedEnv env;
    env.unset(c.name);  // any spelling of the name
    env.set(c.name, c.value);
    PreparedCommand command(Path(L"C:\\node.exe"));
    // Starting from a pipe shows that the call overrides a choice made earlier; a default of null
    // would prove nothing about standard error.
    command.std_err = Stdio::pipe();
    strip_launcher_private_env(command, c.development_checkout);
    // The value is compared and not just its presence, so a variable that passes must arrive
    // unchanged.
    EXPECT_EQ(command.env.get(c.name), c.passed_on ? std::optional<std::wstring>(c.value) : std::nullopt);
    EXPECT_EQ(command.std_in.mode, Stdio::Mode::Null);
    EXPECT_EQ(command.std_out.mode, Stdio::Mode::Null);
    EXPECT_EQ(command.std_err.mode, Stdio::Mode::Null);
  }
}

// The order of calls matters. The strip removes launcher variables whether they are inherited or
// were set on the command before it, while a value set afterwards reaches the child. Anything a
// service is meant to receive under a private name has to be set after the strip.
TEST(ServiceChildEnvironment, RemovalUndoesAnEarlierSettingAndLaterSettingsStay) {
  ScopedEnv env;
  env.set(L"BRINKMOOR_STARTUP_TRACE", L"1");
  PreparedCommand command(Path(L"C:\\node.exe"));
  command.env.set(L"VEXAL_DESKTOP_MANAGED", L"1");
  // Spelled differently from the inherited variable, so the strip must treat the override and the
  // inherited value as one name. Dropping only the override would let the inherited 1 through.
  command.env.set(L"Brinkmoor_Startup_Trace", L"2");
  strip_launcher_private_env(command, false);
  EXPECT_FALSE(command.env.contains(L"VEXAL_DESKTOP_MANAGED"));
  EXPECT_FALSE(command.env.contains(L"BRINKMOOR_STARTUP_TRACE"));
  command.env.set(L"BRINKMOOR_DATA_DIR", L"C:\\data");
  EXPECT_EQ(command.env.get(L"BRINKMOOR_DATA_DIR"), L"C:\\data");
}

// --- Waiting for a service process ---

class ServiceExitWait : public ::testing::Test {
 protected:
  // A sleeper of its own tree (terminated at the end), by identity.
  ServiceProcess start_sleeper(SleeperTree& tree, const wchar_t* sleep_ms) {
    // Each step that fails returns a default identity, so callers check `runs` on the result
    // before they rely on it.
    auto started = start_process(tree.command({L"--sleep-ms", sleep_ms}));
    if (!started) return {};
    auto pids = tree.wait_for(1);
    if (!pids) return {};
    // The start time is captured along with the pid, because a pid can be given to another process
    // once its owner has gone.
    auto stamp = capture_process_stamp((*pids)[0]);
    if (!stamp) return {};
    return ServiceProcess{stamp->pid, stamp->started_at_micros};
  }
  static bool runs(const ServiceProcess& p) { return match_process_stamp(p.pid, p.started_at_micros).has_value(); }

  // `start_sleeper` takes the first pid its tree reports, so a test that needs a watched process
  // and a force target uses one tree for each; two sleepers in one tree could be mistaken for one
  // another.
  SleeperTree first_;
  SleeperTree second_;
};

TEST_F(ServiceExitWait, AWatchedProcessThatIsGoneLeavesTheForceTargetAlone) {
  // With neither a force target nor a watched process there is nothing to wait for, and that is a
  // success.
  EXPECT_TRUE(wait_for_service_exit(std::nullopt, std::nullopt, 10s));
  const ServiceProcess target = start_sleeper(first_, L"60000");
  ASSERT_TRUE(runs(target));
  auto own = capture_process_stamp(::GetCurrentProcessId());
  ASSERT_TRUE(own);
  // This test's own pid with another start time: the process it names has gone.
  const ServiceProcess gone{own->pid, own->started_at_micros - 1};
  const auto start = Clock::now();
  // The watched process decides the result. It has gone from the start, so the call returns before
  // the two seconds after which a force target is terminated, and the sleeper lives on.
  EXPECT_TRUE(wait_for_service_exit(target, gone, 10s));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(runs(target));
}

// Without a watched process, the force target is what must end. It would sleep for 60 s, is
// terminated once 2 s have passed, and the wait then succeeds instead of failing at its 10 s
// limit.
TEST_F(ServiceExitWait, TheForceTargetIsTerminatedAfterTwoSeconds) {
  const ServiceProcess target = start_sleeper(first_, L"60000");
  ASSERT_TRUE(runs(target));
  const auto start = Clock::now();
  auto waited = wait_for_service_exit(target, std::nullopt, 10s);
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_FALSE(runs(target));
}

// Ending the force target does not satisfy a wait for another process. The limit of 3 s lies past
// the 2 s after which the target is terminated, so the target is gone when the call fails, while
// the watched process is left running.
TEST_F(ServiceExitWait, AWatchedProcessThatStaysTimesOut) {
  const ServiceProcess watched = start_sleeper(first_, L"60000");
  const ServiceProcess target = start_sleeper(second_, L"60000");
  ASSERT_TRUE(runs(watched));
  ASSERT_TRUE(runs(target));
  auto waited = wait_for_service_exit(target, watched, 3s);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "Service shutdown timed out");
  EXPECT_FALSE(runs(target));
  EXPECT_TRUE(runs(watched));
}

// --- Shared helpers ---

TEST(HostCommandArgs, AreTheActionAndTheSharedHostPaths) {
  WebServiceConfig config;
  // The two node paths differ so that a mix-up would show: `--node` must carry `host_node`, never
  // the Web's own.
  config.node = L"C:\\web\\node.exe";
  config.host_node = L"C:\\host\\node.exe";
  config.host_runtime = L"C:\\app\\host-runtime.mjs";
  config.data = L"C:\\Users\\me\\.brinkmoor";
  EXPECT_EQ(host_command_args(config, "ensure"),
            (std::vector<std::string>{"ensure", "--node", "C:\\host\\node.exe", "--host-runtime",
                                      "C:\\app\\host-runtime.mjs", "--data", "C:\\Users\\me\\.brinkmoor"}));
}

TEST(DevWebUi, OnlyAnAbsoluteFolderInADevelopmentCheckout) {
  struct Case {
    std::optional<const wchar_t*> value;
    bool development_checkout;
    std::optional<Path> expected;
  };
  const Case cases[] = {
      {L"C:\\checkout\\web-ui", true, Path(L"C:\\checkout\\web-ui")},
      {L"C:\\checkout\\web-ui", false, std::nullopt},
      {L"web-ui", true, std::nullopt},
      {L"", true, std::nullopt},
      {std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.value.value_or(L"<unset>")) + (c.development_checkout ? " (checkout)" : ""));
    ScopedEnv env;
    if (c.value) {
      env.set(L"BRINKMOOR_DEV_WEB_UI", *c.value);
    } else {
      env.unset(L"BRINKMOOR_DEV_WEB_UI");
    }
    // An unusable value is not reported as an error; the caller sees the same result as for an
    // unset variable.
    EXPECT_EQ(dev_web_ui_enabled(c.development_checkout), c.expected);
  }
  // The test program does not run from a checkout.
  ScopedEnv env;
  env.set(L"BRINKMOOR_DEV_WEB_UI", L"C:\\checkout\\web-ui");
  EXPECT_EQ(dev_web_ui_enabled(), std::nullopt);
}

// Success means that nothing is at the path afterwards, whether or not something was there before,
// so callers need no check of their own. A missing parent folder counts as a missing file.
TEST(RemoveFileIfPresent, RemovesFilesAndFoldersAndForgivesMissingOnes) {
  TempDir dir;
  write_file(dir / L"file", "x");
  // The folder stays empty, so the test makes no promise about folders that have contents.
  std::filesystem::create_directory(dir / L"folder");
  EXPECT_TRUE(remove_file_if_present(dir / L"file"));
  EXPECT_TRUE(remove_file_if_present(dir / L"folder"));
  EXPECT_TRUE(remove_file_if_present(dir / L"missing"));
  EXPECT_TRUE(remove_file_if_present(dir / L"missing" / L"below"));
  EXPECT_FALSE(std::filesystem::exists(dir / L"file"));
  EXPECT_FALSE(std::filesystem::exists(dir / L"folder"));
}

}  // namespace
}  // namespace brinkmoor::launcher
