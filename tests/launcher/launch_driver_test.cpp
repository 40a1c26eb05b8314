#include "launcher/launch_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "launcher/desktop_attachment.h"
#include "launcher/startup_record.h"
#include "platform/appx_activation.h"
#include "platform/environment.h"
#include "platform/json_record.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "platform/windows_task_dialog.h"
#include "support/desktop_install.h"
#include "support/test_support.h"
#include "support/scoped_env.h"
#include "support/standin_package_activation.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using brinkmoor::testing::read_file;
using brinkmoor::testing::TempDir;
using brinkmoor::testing::write_file;

// --- Modes, errors and exit statuses ---

TEST(LaunchLadder, NextModeFollowsTheModeAndTheErrorKind) {
  // The first argument picks the kind: true gives a transient startup error, false a plain one.
  // Both carry the same text here, so a different next mode can only come from the kind.
  const LaunchFailure transient = transient_appx_startup_error(true, "host chain failed");
  const LaunchFailure plain = transient_appx_startup_error(false, "host chain failed");
  const LaunchFailure activation(PlatformError::appx_activation("cannot activate"));
  const LaunchFailure conflict = LaunchFailure::unmanaged_desktop_conflict();
  struct Case {
    DesktopLaunchMode mode;
    const LaunchFailure* failure;
    std::optional<DesktopLaunchMode> next;
  };
  // Followed from the top, a launch that keeps failing with the transient error goes Appx,
  // RetryAppx, WindowsDirect and then stops, because WindowsDirect has no next mode. An activation
  // error ends Appx and RetryAppx at once but still moves VuxAppx to WindowsDirect, while the
  // conflict ends even VuxAppx.
  const Case cases[] = {
      {DesktopLaunchMode::Appx, &transient, DesktopLaunchMode::RetryAppx},
      {DesktopLaunchMode::Appx, &activation, std::nullopt},
      {DesktopLaunchMode::Appx, &plain, std::nullopt},
      {DesktopLaunchMode::RetryAppx, &transient, DesktopLaunchMode::WindowsDirect},
      {DesktopLaunchMode::RetryAppx, &activation, std::nullopt},
      {DesktopLaunchMode::VuxAppx, &transient, DesktopLaunchMode::WindowsDirect},
      {DesktopLaunchMode::VuxAppx, &activation, DesktopLaunchMode::WindowsDirect},
      {DesktopLaunchMode::VuxAppx, &conflict, std::nullopt},
      {DesktopLaunchMode::Portable, &transient, std::nullopt},
      {DesktopLaunchMode::WindowsDirect, &transient, std::nullopt},
      {DesktopLaunchMode::WindowsDirect, &activation, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(launch_mode_name(c.mode)) + " / " + c.failure->debug());
    EXPECT_EQ(next_launch_mode(c.mode, *c.failure), c.next);
  }
}

TEST(LaunchLadder, ErrorKindsDisplayTheirTextsAndTellThemselvesApart) {
  const LaunchFailure transient = transient_appx_startup_error(true, "no Host chain");
  EXPECT_EQ(transient.kind(), LaunchFailure::Kind::TransientAppxStartup);
  EXPECT_EQ(transient.message(), "no Host chain");
  EXPECT_EQ(transient.debug(), "TransientAppxStartupError(\"no Host chain\")");
  EXPECT_EQ(transient_appx_startup_error(false, "no Host chain").kind(), LaunchFailure::Kind::Plain);

  // Spelled out in full because the text itself matters: a plain error is recognised as the
  // conflict by this sentence alone, so rewording it in one place would break that match.
  const std::string sentence =
      "Vexal Desktop is already running outside brinkmoor; completely quit it before starting brinkmoor";
  const LaunchFailure conflict = LaunchFailure::unmanaged_desktop_conflict();
  EXPECT_EQ(conflict.message(), sentence);
  EXPECT_EQ(conflict.debug(), "UnmanagedDesktopConflict");
  // The platform variant and a plain error with the same sentence count as the conflict too.
  EXPECT_TRUE(LaunchFailure(PlatformError::unmanaged_desktop_conflict()).is_unmanaged_desktop_conflict());
  EXPECT_TRUE(LaunchFailure(Error(sentence)).is_unmanaged_desktop_conflict());
  // One extra character is enough to lose the match, so the whole message is compared and not just
  // its beginning.
  EXPECT_FALSE(LaunchFailure(Error(sentence + ".")).is_unmanaged_desktop_conflict());
}

TEST(LaunchLadder, ModeNamesAndStartMethods) {
  EXPECT_EQ(launch_mode_name(DesktopLaunchMode::Portable), "Portable");
  EXPECT_EQ(launch_mode_name(DesktopLaunchMode::VuxAppx), "VuxAppx");
  EXPECT_EQ(start_method_for(DesktopLaunchMode::WindowsDirect), DesktopStartMethod::WindowsDirect);
  // These four modes share the normal start method; WindowsDirect, checked above, is the one that
  // differs.
  for (auto mode : {DesktopLaunchMode::Portable, DesktopLaunchMode::Appx, DesktopLaunchMode::VuxAppx,
                    DesktopLaunchMode::RetryAppx}) {
    EXPECT_EQ(start_method_for(mode), DesktopStartMethod::Normal);
  }
}

TEST(ExitStatus, HighBitCodesAreHexadecimal) {
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(3), "exit code: 3");
  // The largest code without the high bit stays decimal. One more, 0x80000000 below, is the first
  // to be written in hexadecimal, with eight lower-case digits.
  EXPECT_EQ(exit_status_text(0x7fffffff), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text(0xC0000005), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(0x80000000), "exit code: 0x80000000");
}

// --- Readiness line ---

// The read end of a pipe that already holds `bytes` and whose writer is closed.
UniqueHandle pipe_holding(std::string_view bytes) {
  // The write happens before anyone reads, so the bytes must fit in the pipe's buffer or WriteFile
  // would block. The longest text used here is 513 bytes, well under the 4096 asked for.
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  EXPECT_TRUE(::CreatePipe(&read, &write, nullptr, 4096));
  UniqueHandle reader(read);
  // Closed when the function returns. Without that, a reader that finds no line feed would wait
  // for more bytes instead of seeing the end of input.
  UniqueHandle writer(write);
  DWORD written = 0;
  EXPECT_TRUE(::WriteFile(writer.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  return reader;
}

TEST(ControllerReadinessLine, ReadsUpToTheLineFeedWithinItsLimit) {
  struct Case {
    std::string name;
    std::string written;
    std::optional<std::string> expected;  // none: the size-limit error
  };
  const std::string long_line(512, 'x');
  // The line feed is part of the result and comes on top of the 512 bytes: 512 and a line feed,
  // 513 bytes in total, are accepted, but a 513th byte that is not a line feed is an error. Input
  // that ends early is no error; what was read so far is returned, which may be empty.
  const Case cases[] = {
      {"a line and more", "{\"a\":1}\nrest", "{\"a\":1}\n"},
      {"512 bytes and the line feed", long_line + "\n", long_line + "\n"},
      {"513 bytes without a line feed", long_line + "y", std::nullopt},
      {"end of input without a line feed", "partial", "partial"},
      {"nothing at all", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = read_controller_readiness_line(pipe_holding(c.written));
    if (c.expected) {
      ASSERT_TRUE(line) << line.error().message();
      EXPECT_EQ(*line, *c.expected);
    } else {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error().message(), "Desktop Controller readiness exceeded its size limit");
    }
  }
}

// --- The Controller's command ---

TEST(DesktopControllerCommand, ArgumentsInOrderAndOnlyTheNamedEntriesOfTheDesktopList) {
  // Both variables are set in this process's own environment. The command must inherit the second
  // and drop the first, so the child's environment is a filtered copy and not an empty one filled
  // from the list.
  ScopedEnv env;
  env.set(L"BRINKMOOR_CONTROLLER_LIFECYCLE", L"1");
  env.set(L"BRINKMOOR_TEST_KEPT", L"kept");
  LaunchResources resources;
  resources.node = L"\\\\?\\C:\\b\\runtime\\node.exe";
  resources.desktop_controller = L"\\\\?\\C:\\b\\app\\desktop-controller.mjs";
  resources.renderer = L"\\\\?\\C:\\b\\app\\renderer-extension.js";
  AttachmentEndpoints endpoints;
  endpoints.renderer_cdp_endpoint = "http://127.0.0.1:41000";
  endpoints.control_port = 41001;
  endpoints.nonce = "0123456789abcdef0123456789abcdef";
  // A mix of entries that must reach the Controller and entries that must not. Windows treats the
  // three proxy spellings as one variable, and Http_Proxy has a different value, so the check on
  // HTTPS_PROXY fails if that value ends up there.
  const EnvironmentList list = {{L"BRINKMOOR_CONTROL_PORT", L"41001"},
                                {L"BRINKMOOR_DATA_DIR", L"C:\\data"},
                                {L"HTTPS_PROXY", L"http://proxy:8080"},
                                {L"https_proxy", L"http://proxy:8080"},
                                {L"Http_Proxy", L"http://other:1"},
                                {L"VEXAL_CLI_PATH", L"C:\\shim.exe"}};

  const PreparedCommand command = desktop_controller_command(resources, endpoints, list);
  EXPECT_EQ(command.program, resources.node);
  const std::vector<std::wstring> expected = {L"--disable-warning=UNDICI-EHPA",
                                              L"--use-system-ca",
                                              L"C:\\b\\app\\desktop-controller.mjs",
                                              L"--renderer-cdp-endpoint",
                                              L"http://127.0.0.1:41000",
                                              L"--renderer",
                                              L"\\\\?\\C:\\b\\app\\renderer-extension.js",
                                              L"--attachment-port",
                                              L"41001",
                                              L"--attachment-nonce",
                                              L"0123456789abcdef0123456789abcdef"};
  EXPECT_EQ(command.args, expected);
  EXPECT_FALSE(command.env.contains(L"BRINKMOOR_CONTROLLER_LIFECYCLE"));
  EXPECT_EQ(command.env.get(L"BRINKMOOR_TEST_KEPT"), L"kept");
  EXPECT_EQ(command.env.get(L"BRINKMOOR_DATA_DIR"), L"C:\\data");
  EXPECT_EQ(command.env.get(L"HTTPS_PROXY"), L"http://proxy:8080");
  // This and the next check compare with the list's value instead of asking for absence, since the
  // machine running the test may have these variables set to something else, which the command
  // would inherit.
  EXPECT_NE(command.env.get(L"BRINKMOOR_CONTROL_PORT"), L"41001");
  EXPECT_FALSE(command.env.contains(L"VEXAL_CLI_PATH") && command.env.get(L"VEXAL_CLI_PATH") == L"C:\\shim.exe");
  EXPECT_EQ(command.std_in.mode, Stdio::Mode::Null);
  // The launcher can read the Controller's standard output through this pipe, while standard error
  // is simply shared with the launcher. That sharing is why the AppX test further down redirects
  // this process's own standard error.
  EXPECT_EQ(command.std_out.mode, Stdio::Mode::Pipe);
  EXPECT_EQ(command.std_err.mode, Stdio::Mode::Inherit);
}

// --- Stopping the Controller ---

SupervisedChild spawn_sleeper(std::wstring sleep_ms, std::wstring exit_code = L"0") {
  PreparedCommand command(testing::fixture_path(L"sleeper"));
  command.arg(L"--sleep-ms").arg(std::move(sleep_ms)).arg(L"--exit-code").arg(std::move(exit_code));
  command.std_in = command.std_out = command.std_err = Stdio::null();
  auto child = spawn_supervised(command);
  EXPECT_TRUE(child) << (child ? "" : child.error().to_string());
  return child ? std::move(*child) : SupervisedChild{};
}

// Takes a snapshot of the process-wide recorder and keeps just the stage names, in order. If the
// snapshot fails, the result is an empty list and not a test failure.
std::vector<std::string> recorded_stages() {
  auto record = process_startup_recorder().snapshot(StartupOutcome::Starting, std::nullopt);
  std::vector<std::string> names;
  if (record) {
    for (const auto& stage : record->stages) names.push_back(stage.name);
  }
  return names;
}

TEST(StopDesktopController, ARunningControllerIsTerminatedWithItsStages) {
  begin_startup_record();
  // A minute is far longer than the test takes, so the process is still alive when the stop is
  // asked for and its end is the work of stop_desktop_controller.
  SupervisedChild controller = spawn_sleeper(L"60000");
  // Stages that exist by now are not counted against the stop: with n stages here, the two new
  // ones must sit at n and n + 1.
  const size_t before = recorded_stages().size();
  ASSERT_TRUE(stop_desktop_controller(controller));
  const auto stages = recorded_stages();
  ASSERT_EQ(stages.size(), before + 2);
  EXPECT_EQ(stages[before], "stopping Desktop Controller");
  EXPECT_EQ(stages[before + 1], "Desktop Controller stopped");
  EXPECT_FALSE(is_process_running(supervised_child_pid(controller)));
}

TEST(StopDesktopController, AnExitedControllerGivesItsOutcomeWithoutStages) {
  begin_startup_record();
  for (const auto& [code, ok] : {std::pair{L"0", true}, std::pair{L"3", false}}) {
    SCOPED_TRACE(narrow(code));
    SupervisedChild controller = spawn_sleeper(L"0", code);
    // The process must have ended before the stop is asked for. Otherwise the stop would find it
    // running and take the path of the previous test, which records two stages.
    ASSERT_TRUE(wait_supervised_tree_exit(controller, 30s));
    const size_t before = recorded_stages().size();
    auto stopped = stop_desktop_controller(controller);
    EXPECT_EQ(stopped.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(stopped.error().message(), "Desktop Controller exited unsuccessfully: exit code: 3");
    }
    EXPECT_EQ(recorded_stages().size(), before);
  }
}



// --- Supervision ---

// A sleeper that ends when the test sets its event, and says in its report file once it runs.
class EventSleeper {
 public:
  explicit EventSleeper(std::wstring exit_code = L"0") : exit_code_(std::move(exit_code)) {}

  // The child is tied to this object through the report path and the event's name, so the object
  // has to outlive the process started from this command.
  [[nodiscard]] PreparedCommand command() const {
    PreparedCommand command(testing::fixture_path(L"sleeper"));
    command.arg(L"--report").arg(report_.native()).arg(L"--until-event").arg(event_.name());
    command.arg(L"--exit-code").arg(exit_code_);
    command.std_in = command.std_out = command.std_err = Stdio::null();
    return command;
  }
  // The child counts as running once its report file has content. Looks every 10 ms and gives
  // false if nothing appears within 30 seconds.
  [[nodiscard]] bool wait_until_running() const {
    return poll_until(10ms, Clock::now() + 30s, [&] { return !testing::read_file(report_).empty(); }) ==
           PollOutcome::Done;
  }
  void end() const { event_.set(); }

 private:
  std::wstring exit_code_;
  testing::TestEvent event_;
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  Path report_ = dir_ / L"report.txt";
};

// Starts the sleeper as a plain process and wraps it as a desktop app that the launcher spawned
// itself. After a failed start, which is reported, the wrapper holds an empty StartedProcess.
LaunchedDesktop start_desktop(const EventSleeper& sleeper) {
  auto started = start_process(sleeper.command());
  EXPECT_TRUE(started) << (started ? "" : started.error().to_string());
  return LaunchedDesktop::spawned(started ? std::move(*started) : StartedProcess{});
}

TEST(SuperviseLaunch, EndsWhenEitherProcessEndsWithTheDesktopAppsOutcome) {
  // Which process ends first is the test's choice, made once both run.
  enum class First { Desktop, ControllerThenDesktop, ControllerOnly };
  // No error text means that supervision must succeed. controller_stopped is true where the
  // desktop app ends first, because the Controller is then still running and has to be stopped;
  // where the Controller exits by itself, no stopping stage may appear.
  struct Case {
    const char* name;
    First first;
    const wchar_t* desktop_code;
    std::optional<std::string> error;
    bool controller_stopped;
  };
  const Case cases[] = {
      {"the desktop app exits with 0", First::Desktop, L"0", std::nullopt, true},
      {"the desktop app fails", First::Desktop, L"3", "Vexal Desktop exited unsuccessfully: exit code: 3", true},
      {"the Controller exits and the desktop app follows", First::ControllerThenDesktop, L"0", std::nullopt, false},
      {"the Controller exits while the desktop app runs", First::ControllerOnly, L"0",
       "Desktop Controller exited while Desktop was running: exit code: 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    AttachmentEndpoints endpoints;
    endpoints.control_port = 41001;
    endpoints.nonce = "0123456789abcdef0123456789abcdef";
    endpoints.renderer_cdp_endpoint = "http://127.0.0.1:41000";
    const Path descriptor_file = dir / L"desktop-runtime-v1.json";
    // The published descriptor is handed over to supervise_launch below, and its file must be gone
    // afterwards whether the launch succeeded or failed.
    auto published = publish_runtime_descriptor(descriptor_file, endpoints);
    ASSERT_TRUE(published) << published.error().message();

    begin_startup_record();
    const size_t before = recorded_stages().size();
    // The exit code of the table goes to the desktop app alone; the Controller's sleeper keeps the
    // default of 0. Both objects are used by the thread below and outlive it.
    const EventSleeper desktop_app(c.desktop_code), controller_app;
    LaunchedDesktop desktop = start_desktop(desktop_app);
    auto spawned = spawn_supervised(controller_app.command());
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    SupervisedChild controller = std::move(*spawned);
    // supervise_launch blocks until a process ends, so the ending has to come from another thread.
    // It first waits until both children run, so that a slow start cannot change which one ends
    // first.
    std::thread ender([&] {
      if (!desktop_app.wait_until_running() || !controller_app.wait_until_running()) return;
      if (c.first == First::Desktop) {
        desktop_app.end();
        return;
      }
      controller_app.end();
      // The desktop app is released only after the Controller's process has ended, or after 30
      // seconds. Setting both events together would leave the order to chance. Success is expected
      // here, so a desktop app that follows the Controller closely must not be reported as left
      // running.
      if (c.first == First::ControllerThenDesktop) {
        ::WaitForSingleObject(controller.child.process.get(), 30000);
        desktop_app.end();
      }
    });
    auto supervised = supervise_launch(desktop, controller, std::move(*published));
    // Joined before the checks, since a failing ASSERT leaves the function and destroying a thread
    // that was not joined would end the whole test process.
    ender.join();
    if (c.error) {
      ASSERT_FALSE(supervised);
      EXPECT_EQ(supervised.error().message(), *c.error);
    } else {
      EXPECT_TRUE(supervised) << supervised.error().message();
    }
    EXPECT_FALSE(std::filesystem::exists(descriptor_file));
    // In the last case nobody sets the desktop app's event, so it can only be gone because the
    // supervision ended it.
    EXPECT_FALSE(is_process_running(desktop.pid()));
    EXPECT_FALSE(is_process_running(supervised_child_pid(controller)));
    auto stages = recorded_stages();
    // Drops the stages from before this case, leaving what the supervision recorded.
    stages.erase(stages.begin(), stages.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(std::ranges::count(stages, "stopping Desktop Controller"), c.controller_stopped ? 1 : 0);
  }
}

// --- The retry ladder through AppX activation ---

// Standard error of this process goes to a Windows file while it lives: the Desktop Controller
// inherits it, and Node.js runs under Wine only on Windows pipes or files.
class StandardErrorToFile {
 public:
  // The old handle is saved before the file replaces it. CREATE_ALWAYS empties a file that already
  // exists, and the sharing flags let others open it for reading or writing while it is in use.
  explicit StandardErrorToFile(const Path& file)
      : previous_(::GetStdHandle(STD_ERROR_HANDLE)),
        file_(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {
    ::SetStdHandle(STD_ERROR_HANDLE, file_.get());
  }
  // Runs before file_ is destroyed, so standard error is never left pointing at a closed handle.
  ~StandardErrorToFile() { ::SetStdHandle(STD_ERROR_HANDLE, previous_); }
  StandardErrorToFile(const StandardErrorToFile&) = delete;
  StandardErrorToFile& operator=(const StandardErrorToFile&) = delete;

 private:
  HANDLE previous_;
  UniqueHandle file_;
};

// Resources for a real launch, taken from the staged program folder. The app folder is found from
// the launcher's own path: from root\bin\brinkmoor.exe, two steps up give root, and then root\app.
LaunchOptions staged_resources() {
  LaunchOptions options;
  options.shim = testing::staged_program(L"libexec\\brinkmoor-shim.exe");
  options.node = testing::staged_program(L"runtime\\node.exe");
  const Path app = testing::staged_program(L"bin\\brinkmoor.exe").parent_path().parent_path() / L"app";
  options.host_runtime = app / L"host-runtime.mjs";
  options.desktop_controller = app / L"desktop-controller.mjs";
  options.renderer = app / L"renderer-extension.js";
  return options;
}

TEST(StoreLaunchLadder, AnAppxLaunchWhoseDesktopRunsTheOfficialCliIsRetriedThenStartedDirectly) {
  // Declared before `left`, so it is destroyed after it: leftover processes are dealt with while
  // the folder they run from still exists.
  TempDir dir;
  // The official CLI that each desktop app started outlives it by design.
  const testing::EndProcessesRunningFrom left(dir.path());
  const DesktopPackage package = testing::make_appx_stand_in_package(dir.path());
  const Path app = package.install_root / L"app";
  ASSERT_TRUE(testing::copy_test_file(testing::fixture_path(L"unshimmed_desktop"), app / L"Parlune.exe"));
  std::filesystem::create_directories(dir / L"local");
  std::filesystem::create_directories(dir / L"data");

  ScopedEnv env;
  // LOCALAPPDATA decides where the runtime descriptor goes, as the last check of this test shows,
  // so the launch keeps its files inside the temporary folder.
  env.set(L"LOCALAPPDATA", (dir / L"local").native()).set(L"BRINKMOOR_DATA_DIR", (dir / L"data").native());
  env.unset(L"BRINKMOOR_INSTALL_ROOT").unset(L"VEXAL_NODE_REPL_PATH").unset(L"BRINKMOOR_STARTUP_TRACE");
  env.set(L"BRINKMOOR_PROBE_PACKAGE_NAME", widen(package.package_name))
      .set(L"BRINKMOOR_PROBE_PACKAGE_FAMILY", widen(package.package_family_name))
      .set(L"BRINKMOOR_PROBE_PACKAGE_FULL_NAME", widen(package.package_full_name))
      .set(L"BRINKMOOR_PROBE_APP_USER_MODEL_ID", widen(package.app_user_model_id))
      .set(L"BRINKMOOR_PROBE_DESKTOP_VERSION", widen(package.desktop_version))
      .set(L"BRINKMOOR_PROBE_INSTALL_ROOT", package.install_root.native());
  auto installation = discover_installation();
  ASSERT_TRUE(installation) << installation.error().to_string();
  ASSERT_NE(installation->appx_activation_identity(), nullptr);
  ASSERT_EQ(initial_launch_mode(*installation, false), DesktopLaunchMode::Appx);

  // Has to be built before the driver is called, because it reads the executable's path from the
  // installation, which is moved into the driver.
  StandInPackageActivation layer({{package.package_full_name, package.app_user_model_id,
                                   installation->desktop_executable}});
  layer.debugger_program = testing::fixture_path(L"resume_appx_helper");
  AppxActivationCalls::Override scope(layer);
  StandardErrorToFile stderr_file(dir / L"stderr.txt");

  begin_startup_record();
  const size_t before = recorded_stages().size();
  auto launched = run_launch_driver(staged_resources(), std::move(*installation), false);
  const std::string cli_without_shim =
      "Vexal Desktop started the official Vexal CLI without the brinkmoor Shim (AppX environment was not applied)";
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(), cli_without_shim);

  auto stages = recorded_stages();
  stages.erase(stages.begin(), stages.begin() + static_cast<std::ptrdiff_t>(before));
  // Other stages are left out, so a new one elsewhere in the launch does not break this test. The
  // two conditions need different beginnings, so no stage can be added twice.
  std::vector<std::string> ladder;
  for (const auto& stage : stages) {
    if (stage.starts_with("Vexal Desktop ") && stage.find(" failed; trying ") != std::string::npos) {
      ladder.push_back(stage);
    }
    if (stage.starts_with("launching Vexal Desktop")) ladder.push_back(stage);
  }
  // Three starts but two "failed; trying" lines: after WindowsDirect there is no next mode, so its
  // failure is returned as the launch's error instead of being recorded as a step.
  const std::vector<std::string> expected = {
      "launching Vexal Desktop",
      "Vexal Desktop Appx failed; trying RetryAppx: " + cli_without_shim,
      "launching Vexal Desktop",
      "Vexal Desktop RetryAppx failed; trying WindowsDirect: " + cli_without_shim,
      "launching Vexal Desktop via --windows-direct",
  };
  EXPECT_EQ(ladder, expected);
  const auto calls = layer.calls();
  // Appx and RetryAppx each activate the package once; the direct start must not activate it at
  // all.
  EXPECT_EQ(std::ranges::count(calls, "activate " + package.app_user_model_id), 2);
  // A search that fails is turned into a list with one entry, so it fails the check instead of
  // passing for "no process left".
  EXPECT_TRUE(find_desktop_processes(app / L"Parlune.exe").value_or(std::vector<uint32_t>{1}).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / L"local" / L"brinkmoor" / L"desktop-runtime-v1.json"));
}

// --- A Vexal Desktop that runs outside the launcher ---

class AnsweringDialogs final : public DialogPresenter {
 public:
  // Answers each task dialog with the same button and counts how often one was asked for. No
  // window opens, so the test cannot hang waiting for a user.
  explicit AnsweringDialogs(int button) : button_(button) {}
  int shown = 0;
  std::optional<int> task_dialog(const TASKDIALOGCONFIG&) override {
    ++shown;
    return button_;
  }
  int message_box(const std::wstring&, const std::wstring&, UINT) override { return IDOK; }
  std::optional<std::wstring> user_locale_name() override { return L"en-US"; }

 private:
  int button_;
};

TEST(UnmanagedDesktopDialog, CancellingTheDialogEndsTheLaunchAndLeavesTheDesktopAppAlone) {
  TempDir dir;
  const Path desktop = dir / L"desktop";
  testing::make_desktop_folder(desktop);
  testing::make_desktop_stand_in(desktop, "run-ms=60000\nrun-cli=0\n");
  std::filesystem::create_directories(dir / L"local");
  ScopedEnv env;
  env.set(L"LOCALAPPDATA", (dir / L"local").native()).set(L"BRINKMOOR_DATA_DIR", (dir / L"data").native());
  auto installation = inspect_install_root(desktop);
  ASSERT_TRUE(installation) << installation.error().to_string();

  PreparedCommand outside(desktop / L"Parlune.exe");
  outside.std_in = outside.std_out = outside.std_err = Stdio::null();
  // Without a console of its own: under Wine its conhost can outlive the terminated stand-in and
  // keep the test process from ending.
  outside.creation_flags = DETACHED_PROCESS;
  auto running = start_process(outside);
  ASSERT_TRUE(running);
  // The launch may start only once the search can see the outside process; before that there would
  // be no conflict to ask about. Here a failed search counts as an empty list, so the loop simply
  // tries again, for up to 30 seconds.
  ASSERT_EQ(poll_until(20ms, Clock::now() + 30s,
                       [&] { return !find_desktop_roots(*installation).value_or(std::vector<uint32_t>{}).empty(); }),
            PollOutcome::Done);

  AnsweringDialogs dialogs(IDCANCEL);
  ScopedDialogPresenter scope(dialogs);
  begin_startup_record();
  const size_t before = recorded_stages().size();
  auto launched = run_launch_driver(staged_resources(), std::move(*installation), true);
  // Cancelling is a choice and not a failure, so the driver returns success although nothing was
  // launched.
  EXPECT_TRUE(launched) << launched.error().message();
  EXPECT_EQ(dialogs.shown, 1);
  auto stages = recorded_stages();
  ASSERT_GE(stages.size(), before + 1);
  // The outside desktop app is therefore dealt with after the launcher lock is taken, and after a
  // cancel no further stage is recorded.
  EXPECT_EQ(stages.back(), "Launcher ownership acquired");
  EXPECT_EQ(::WaitForSingleObject(running->process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::TerminateProcess(running->process.get(), 1);
}

// --- Preparation and ownership ---

TEST(LaunchPreparation, AResourceErrorComesBeforeTheDiscoveryError) {
  TempDir dir;
  begin_startup_record();
  LaunchOptions options = staged_resources();
  options.shim = dir / L"missing-shim.exe";
  // Two things are wrong at once: the Shim is missing and the discovery result handed in is
  // already an error. Any text other than "not installed" shows that the resources were checked
  // first.
  auto launched = run_launch_driver(options, std::unexpected(Error("not installed")), false);
  ASSERT_FALSE(launched);
  EXPECT_NE(launched.error().message(), "not installed");
  EXPECT_EQ(recorded_stages().back(), "launch requested");

  // With the resources in order, the same discovery error comes through with its text unchanged.
  // In both runs the launch gets no further than its first stage.
  launched = run_launch_driver(staged_resources(), std::unexpected(Error("not installed")), false);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(), "not installed");
  EXPECT_EQ(recorded_stages().back(), "launch requested");
}

TEST(LaunchPreparation, WindowsDirectRefusesAHeldLauncherLockAtOnce) {
  TempDir dir;
  const Path desktop = dir / L"desktop";
  testing::make_desktop_folder(desktop);
  std::filesystem::create_directories(dir / L"local");
  ScopedEnv env;
  env.set(L"LOCALAPPDATA", (dir / L"local").native()).set(L"BRINKMOOR_DATA_DIR", (dir / L"data").native());
  auto installation = inspect_install_root(desktop);
  ASSERT_TRUE(installation) << installation.error().to_string();
  // Asked for after the environment is set, and with the launcher's own functions, so that the
  // lock taken here is the one the driver will try.
  auto descriptor = runtime_descriptor_path();
  ASSERT_TRUE(descriptor);
  std::filesystem::create_directories(descriptor->parent_path());
  // The result has two layers: an error if the attempt itself failed, otherwise whether the lock
  // was obtained. `held` lives to the end of the test, which keeps the lock taken while the driver
  // runs.
  auto held = try_lock_launcher_guard(launcher_lock_path(*descriptor));
  ASSERT_TRUE(held && *held) << "the test could not take the lock";

  begin_startup_record();
  LaunchOptions options = staged_resources();
  options.windows_direct = true;
  const auto began = Clock::now();
  auto launched = run_launch_driver(options, std::move(*installation), false);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(),
            "a brinkmoor Desktop is starting or running; completely quit it before using --windows-direct");
  // The limit tells an immediate refusal from one that comes after a long wait for the lock. The
  // last stage confirms that ownership was asked for but not gained.
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_EQ(recorded_stages().back(), "acquiring Launcher ownership");
}

}  // namespace
}  // namespace brinkmoor::launcher
