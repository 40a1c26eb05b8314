/*
 * Checks how a packaged desktop app is activated with a temporary environment. The first tests
 * cover the pure steps: sorting and encoding the environment block, and building the debugger
 * command line. The next run the resume helper's code against a real process started suspended.
 * The StoreDesktopLaunch tests then drive launch_desktop through a StandInPackageActivation, which
 * records its disable, enable and activate calls so that their order can be compared. That layer
 * must be installed through an Override before a launch, and it must outlive the Override. The
 * last test runs without an override and applies to Wine alone.
 */
#include "platform/appx_activation.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/environment.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/desktop_install.h"
#include "support/test_support.h"
#include "support/scoped_env.h"
#include "support/standin_package_activation.h"

namespace brinkmoor {
namespace {

using testing::TempDir;

// Launches put the shim's path into the environment in canonical form, so an expected path has to
// go through the same step before it is compared.
Path canon(const Path& p) { return canonicalize(p).value(); }

TEST(AppxEnvironmentBlock, SortsByLowerCasedNameAndKeepsDuplicates) {
  // Z is the pair that shows the lower-casing: by raw code units it (0x5A) would come before beta
  // (0x62). Path and PATH are equal once lower-cased, so they must keep their input order, first
  // before second. The accented name lower-cases to U+00E9, which is above z, and goes last.
  const EnvironmentPairs pairs = {{L"beta", L"2"}, {L"Path", L"first"}, {L"ALPHA", L"1"},
                                  {L"PATH", L"second"}, {L"\u00C9T\u00C9", L"e"}, {L"Z", L""}};
  auto sorted = sorted_appx_environment(pairs);
  ASSERT_TRUE(sorted) << sorted.error().to_string();
  const EnvironmentPairs expected = {{L"ALPHA", L"1"}, {L"beta", L"2"},  {L"Path", L"first"},
                                     {L"PATH", L"second"}, {L"Z", L""}, {L"\u00C9T\u00C9", L"e"}};
  EXPECT_EQ(*sorted, expected);
  // The length is given because a plain literal would end at its first null. It counts A=1 and its
  // null (4), b=x=y and its null (6), and the closing null (1), 11 in all. An equals sign is
  // allowed in a value, though not in a name.
  EXPECT_EQ(appx_environment_block({{L"A", L"1"}, {L"b", L"x=y"}}), std::wstring(L"A=1\0b=x=y\0\0", 11));
  // With no pairs the block is still two nulls, not one.
  EXPECT_EQ(appx_environment_block({}), std::wstring(L"\0\0", 2));
}

TEST(AppxEnvironmentBlock, RefusesNamesAndValuesTheBlockCannotHold) {
  const std::wstring nul(1, L'\0');
  // In order: a name starting with an equals sign, an empty name, an equals sign inside a name, a
  // null in a name, and a null in a value. The last case puts a good pair first, so one bad pair
  // must refuse the whole list.
  const EnvironmentPairs bad[] = {
      {{L"=C:", L"C:\\"}}, {{L"", L"x"}}, {{L"A=B", L"x"}}, {{L"A" + nul, L"x"}}, {{L"OK", L"1"}, {L"V", L"a" + nul}}};
  for (const EnvironmentPairs& pairs : bad) {
    // The refused pair is the last one in each case, so its name identifies the case in a failure
    // message.
    SCOPED_TRACE(narrow(pairs.back().first));
    auto sorted = sorted_appx_environment(pairs);
    ASSERT_FALSE(sorted);
    EXPECT_EQ(sorted.error().kind(), PlatformError::Kind::Invalid);
    EXPECT_EQ(sorted.error().text(), "AppX environment contains an invalid name or value");
  }
}

TEST(AppxEnvironmentBlock, DebuggerCommandLine) {
  // The path is quoted only when it needs to be: this one has no space and stays bare, while the
  // one under Program Files gets quotes. The switch follows outside the quotes.
  EXPECT_EQ(appx_debugger_command_line(Path(L"C:\\Brinkmoor\\bin\\brinkmoor.exe")),
            L"C:\\Brinkmoor\\bin\\brinkmoor.exe --brinkmoor-resume-appx-thread");
  EXPECT_EQ(appx_debugger_command_line(Path(L"C:\\Program Files\\Brinkmoor\\brinkmoor.exe")),
            L"\"C:\\Program Files\\Brinkmoor\\brinkmoor.exe\" --brinkmoor-resume-appx-thread");
}

// ---- The resume helper ---------------------------------------------------------------------------

PlatformResult<void> resume(std::initializer_list<std::string> words) {
  // The named vector keeps the strings alive until the helper has returned.
  const std::vector<std::string> args(words);
  return resume_appx_thread(args);
}

// Turns either outcome into one string, so a single EXPECT_EQ checks success or the exact error
// and prints the error on a mismatch.
std::string text_of(const PlatformResult<void>& r) { return r ? "ok" : r.error().to_string(); }

TEST(ResumeAppxThread, RefusesMalformedArguments) {
  const std::string requires_text = "AppX resume helper requires '-p <pid> -tid <tid>'";
  const std::string invalid_args = "AppX resume helper received invalid process arguments";
  const std::string bad_pid = "AppX resume helper received an invalid PID";
  const std::string bad_tid = "AppX resume helper received an invalid TID";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The cases follow the order of the checks: word count, then the two flags, which are
  // case-sensitive, then the PID, then the TID. 4294967296 is 2^32, one more than a 32-bit id can
  // hold. In the last case the error is about the TID, which shows that +1 passed as a PID.
  const Case cases[] = {
      {{}, requires_text},
      {{"-p", "1", "-tid"}, requires_text},
      {{"-p", "1", "-tid", "2", "extra"}, requires_text},
      {{"-P", "1", "-tid", "2"}, invalid_args},
      {{"-p", "1", "--tid", "2"}, invalid_args},
      {{"-p", "", "-tid", "2"}, bad_pid},
      {{"-p", "+", "-tid", "2"}, bad_pid},
      {{"-p", "-1", "-tid", "2"}, bad_pid},
      {{"-p", " 1", "-tid", "2"}, bad_pid},
      {{"-p", "4294967296", "-tid", "2"}, bad_pid},
      {{"-p", "1", "-tid", "main"}, bad_tid},
      {{"-p", "1", "-tid", "0x10"}, bad_tid},
      {{"-p", "+1", "-tid", "99999999999"}, bad_tid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = resume_appx_thread(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PlatformError::Kind::Invalid);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A well-formed id of no thread fails at the open.
  auto missing = resume({"-p", "+4294967295", "-tid", "4294967292"});
  // Both numbers fit in 32 bits, the PID being the largest that does, so parsing succeeds and the
  // error comes from opening the thread. The leading plus is accepted here too.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("cannot open the suspended AppX thread: "))
      << missing.error().to_string();
}

// A sleeper started suspended, ended when the test ends.
struct SuspendedSleeper {
  // A constructor cannot use ASSERT, which returns from the function, so a failed start is
  // reported with EXPECT and leaves child empty. Tests must check child.process before they use
  // the ids or handles.
  SuspendedSleeper() {
    PreparedCommand command(testing::fixture_path(L"sleeper"));
    command.arg(L"--sleep-ms").arg(L"60000");
    command.std_in = command.std_out = command.std_err = Stdio::null();
    // CREATE_SUSPENDED leaves the main thread with a suspend count of 1, the starting point for
    // the counts in the test below.
    command.creation_flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
    auto started = start_process(command);
    EXPECT_TRUE(started) << started.error().to_string();
    if (started) child = std::move(*started);
  }
  // Termination works on a process whose thread is still suspended, so the sleeper goes away
  // whether or not the test resumed it. The wait is bounded at 10 seconds so that a stuck process
  // cannot hang the run.
  ~SuspendedSleeper() {
    if (child.process) {
      ::TerminateProcess(child.process.get(), 1);
      ::WaitForSingleObject(child.process.get(), 10'000);
    }
  }
  [[nodiscard]] std::string pid() const { return std::to_string(child.pid); }
  [[nodiscard]] std::string tid() const { return std::to_string(child.tid); }
  StartedProcess child;
};

TEST(ResumeAppxThread, ResumesOnlyASuspendedThreadOfTheNamedProcess) {
  SuspendedSleeper sleeper;
  ASSERT_TRUE(sleeper.child.process);
  // The TID is real but is paired with the test's own PID. The helper must notice the mismatch
  // before it resumes anything; the suspend count of 1 read below confirms that the thread was
  // left alone.
  EXPECT_EQ(text_of(resume({"-p", std::to_string(::GetCurrentProcessId()), "-tid", sleeper.tid()})),
            "AppX resume helper received a thread owned by another process");
  EXPECT_EQ(::WaitForSingleObject(sleeper.child.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // Suspended twice: one resume leaves it suspended once.
  ASSERT_EQ(::SuspendThread(sleeper.child.thread.get()), 1u);
  // SuspendThread and ResumeThread return the count from before the call. The count is 2 here and
  // the helper takes it to 1. The next SuspendThread therefore returns 1 and makes it 2 again, and
  // ResumeThread returns 2 and leaves 1.
  EXPECT_EQ(text_of(resume({"-p", sleeper.pid(), "-tid", sleeper.tid()})), "ok");
  EXPECT_EQ(::SuspendThread(sleeper.child.thread.get()), 1u);
  ASSERT_EQ(::ResumeThread(sleeper.child.thread.get()), 2u);

  // This resume takes the count from 1 to 0 and the sleeper runs. The same request again finds a
  // count of 0, which the helper reports as an error, not as success.
  EXPECT_EQ(text_of(resume({"-p", "+" + sleeper.pid(), "-tid", sleeper.tid()})), "ok");
  EXPECT_EQ(text_of(resume({"-p", sleeper.pid(), "-tid", sleeper.tid()})),
            "AppX resume helper received a thread that was not suspended");
}

// ---- Activation through the stand-in for Windows -------------------------------------------------

uint16_t free_loopback_port() {
  // Winsock is started here and stays started. loopback_reply makes no WSAStartup call of its own,
  // so a test has to ask for a port before it calls that function.
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  UniqueSocket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  // The zeroed address leaves the port at 0, which makes bind pick an unused one; getsockname then
  // reads back which one it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int size = sizeof address;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return ::ntohs(address.sin_port);
}

// The first bytes a loopback server at `port` sends after a request, or empty.
std::string loopback_reply(uint16_t port) {
  UniqueSocket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  // A refused connection gives an empty string, so the caller's check on the reply fails with the
  // port in its message.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  const std::string request = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(s.get(), request.data(), static_cast<int>(request.size()), 0);
  char buffer[256];
  // recv returns 0 when the peer closes and a negative value on error, and both become an empty
  // string. One read of up to 256 bytes is enough because the caller looks only at the start of
  // the status line.
  const int n = ::recv(s.get(), buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Wine's loader adds its own variables (WINE..., SystemDrive, SystemRoot) to every new process
// after the block it was given; Windows adds none.
std::vector<std::pair<std::string, std::string>> without_wine_additions(
    std::vector<std::pair<std::string, std::string>> environment) {
  // The remaining pairs keep their order, so the result can still be compared position by position
  // with the sorted block.
  std::erase_if(environment, [](const auto& pair) {
    return pair.first.starts_with("WINE") || pair.first == "SystemDrive" || pair.first == "SystemRoot";
  });
  return environment;
}

class StoreDesktopLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = testing::make_appx_stand_in_package(dir_.path(), "run-ms=60000\n");
    auto installation = resolve_desktop_cli(package_, dir_ / L"LocalAppData");
    ASSERT_TRUE(installation) << installation.error().to_string();
    installation_ = std::move(*installation);
    app_dir_ = installation_.desktop_executable.parent_path();
    std::filesystem::create_directories(dir_ / L"libexec");
    shim_ = dir_ / L"libexec" / L"brinkmoor-shim.exe";
    ASSERT_TRUE(testing::copy_test_file(testing::fixture_path(L"vexal_cli"), shim_));
    // make_layer reads package_ and installation_, so it has to come after both are filled in.
    // From the next line on, launches go to this layer.
    layer_ = make_layer();
    scope_.emplace(*layer_);
    // Keeps a value set on the machine running the tests from affecting a launch.
    env_.unset(L"VEXAL_NODE_REPL_PATH");
  }
  void TearDown() override {
    // The override ends while layer_ still exists. Resetting an empty optional does nothing, so
    // this also holds when SetUp stopped early.
    scope_.reset();
    // The desktop apps and the CLIs they ran from the test folder: a slow start may still hold
    // one of them when the test ends.
    EXPECT_TRUE(testing::end_processes_running_from(dir_.path())) << "a program of the test folder still runs";
  }
  // Windows as the stand-in plays it for this package, with the resume helper's stand-in.
  [[nodiscard]] std::unique_ptr<StandInPackageActivation> make_layer() const {
    auto layer = std::make_unique<StandInPackageActivation>(std::vector<StandInPackageActivation::Application>{
        {package_.package_full_name, package_.app_user_model_id, installation_.desktop_executable}});
    layer->debugger_program = testing::fixture_path(L"resume_appx_helper");
    return layer;
  }
  [[nodiscard]] std::string full_name() const { return package_.package_full_name; }
  [[nodiscard]] DesktopLaunchRequest request(std::vector<std::wstring> args = {}, EnvironmentPairs env = {}) const {
    return {installation_, shim_, DesktopStartMethod::Normal, std::move(args), std::move(env), {"PATH"}};
  }

  // Declared first and so destroyed last, after TearDown has ended the programs running from it.
  TempDir dir_;
  ScopedEnv env_;
  DesktopPackage package_;
  DesktopInstallation installation_;
  Path app_dir_;
  Path shim_;
  Path other_desktop_;
  // Must stay declared before scope_: members are destroyed in reverse order, and the override
  // refers to this layer.
  std::unique_ptr<StandInPackageActivation> layer_;
  std::optional<AppxActivationCalls::Override> scope_;
};

TEST_F(StoreDesktopLaunch, ActivatesWithTheTemporaryEnvironmentAndTheResumeHelper) {
  const uint16_t port = free_loopback_port();
  const std::vector<std::wstring> args = {L"--remote-debugging-address=127.0.0.1",
                                          L"--remote-debugging-port=" + std::to_wstring(port),
                                          L"--user-data-dir=C:\\user data"};
  // Unsorted on purpose, with two spellings of one name, so the launch itself has to sort the
  // pairs and keep both.
  const EnvironmentPairs extra = {{L"beta", L"2"}, {L"Path", L"C:\\first"}, {L"ALPHA", L"1"}, {L"PATH", L"C:\\second"}};
  auto launched = launch_desktop(request(args, extra));
  ASSERT_TRUE(launched) << launched.error().to_string();
  LaunchedDesktop& desktop = *launched;
  EXPECT_TRUE(desktop.is_activated_root());
  EXPECT_EQ(desktop.appx_environment(), full_name());

  // Registered: this program as the debugger, and exactly the pairs as the block.
  const auto registration = layer_->registration(full_name());
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->debugger_command_line, appx_debugger_command_line(current_executable_path().value()));
  // The caller's four pairs plus two that the launch adds: the installation's own CLI, and the
  // shim as VEXAL_CLI_PATH. They are merged before sorting, which is why the added BRINKMOOR name
  // lands between beta and Path.
  const EnvironmentPairs expected = {{L"ALPHA", L"1"},
                                     {L"beta", L"2"},
                                     {L"BRINKMOOR_STOCK_VEXAL_PATH", installation_.executable_vexal_cli.native()},
                                     {L"Path", L"C:\\first"},
                                     {L"PATH", L"C:\\second"},
                                     {L"VEXAL_CLI_PATH", canon(shim_).native()}};
  EXPECT_EQ(registration->environment_block, appx_environment_block(expected));
  // A disable comes before the enable even though nothing is registered yet. There is no trailing
  // disable, because the handle still holds the setting at this point.
  EXPECT_EQ(layer_->calls(), (std::vector<std::string>{"disable " + full_name(), "enable " + full_name(),
                                                      "activate " + package_.app_user_model_id}));

  // The helper resumed the suspended desktop, which runs with only the block's pairs.
  EXPECT_EQ(layer_->debugger_exit_codes(), std::vector<uint32_t>{0});
  auto record = testing::wait_for_desktop_record(app_dir_, desktop.pid());
  ASSERT_TRUE(record);
  std::vector<std::pair<std::string, std::string>> expected_env;
  for (const auto& [n, v] : expected) expected_env.emplace_back(narrow(n), narrow(v));
  EXPECT_EQ(without_wine_additions(record->environment), expected_env);
  // The last argument contains a space and must arrive as one argument, not two.
  EXPECT_EQ(record->args, (std::vector<std::string>{"--remote-debugging-address=127.0.0.1",
                                                    "--remote-debugging-port=" + std::to_string(port),
                                                    "--user-data-dir=C:\\user data"}));
  EXPECT_TRUE(loopback_reply(port).starts_with("HTTP/1.1 200")) << "remote-debugging port " << port;

  ASSERT_TRUE(release_appx_environment(desktop));
  EXPECT_FALSE(desktop.appx_environment());
  EXPECT_FALSE(layer_->registration(full_name()));
  // Release can be repeated: the first call removes the setting, and the second succeeds without
  // another call to the layer.
  const size_t calls = layer_->calls().size();
  ASSERT_TRUE(release_appx_environment(desktop));
  EXPECT_EQ(layer_->calls().size(), calls);

  // An empty result means the desktop is still running, so releasing the setting does not end it.
  // The exit code 1 below comes from the termination.
  EXPECT_EQ(try_wait_launched_desktop(desktop).value(), std::nullopt);
  ASSERT_TRUE(terminate_launched_desktop(desktop));
  EXPECT_EQ(wait_launched_desktop(desktop).value(), 1u);
}

TEST_F(StoreDesktopLaunch, ReleasesTheEnvironmentAtOnceForTheVuxRuntime) {
  // The file's presence in the app folder is what changes the launch, so it has to be written
  // before launch_desktop runs.
  testing::write_file(app_dir_ / L"vux-shell-runtime.json", "{}");
  auto launched = launch_desktop(request());
  ASSERT_TRUE(launched) << launched.error().to_string();
  EXPECT_FALSE(launched->appx_environment());
  EXPECT_FALSE(layer_->registration(full_name()));
  // The second disable is made inside launch_desktop, so the handle comes back with no setting to
  // release.
  const std::vector<std::string> calls = {"disable " + full_name(), "enable " + full_name(),
                                          "activate " + package_.app_user_model_id, "disable " + full_name()};
  EXPECT_EQ(layer_->calls(), calls);
  // The desktop gets far enough to write its record although its setting is already gone.
  EXPECT_TRUE(testing::wait_for_desktop_record(app_dir_, launched->pid()));
  // Nothing is left to release.
  ASSERT_TRUE(release_appx_environment(*launched));
  EXPECT_EQ(layer_->calls(), calls);

  // While that desktop runs outside any launch, the next Vux start refuses before activating.
  auto second = launch_desktop(request());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), PlatformError::Kind::UnmanagedDesktopConflict);
  EXPECT_EQ(layer_->calls(), calls);
}

TEST_F(StoreDesktopLaunch, ARootItDidNotCreateFailsTheActivationAndEndsItsOwn) {
  // The activated copy is ended early in its start, so it starts no CLI of its own.
  testing::write_desktop_scenario(app_dir_, "run-ms=60000\nrun-cli=0\n");
  // Another copy of the Store desktop already runs.
  const DesktopPackage other = testing::make_appx_stand_in_package(dir_ / L"other", "run-ms=60000\nrun-cli=0\n");
  other_desktop_ = canon(other.install_root) / L"app" / L"Parlune.exe";
  // Started directly, not through the activation layer, so the launch sees a root process that it
  // did not create.
  PreparedCommand command(other_desktop_);
  command.std_in = command.std_out = command.std_err = Stdio::null();
  auto running = start_process(command);
  ASSERT_TRUE(running) << running.error().to_string();
  // The copy must be up before the launch, or the launch might not observe it.
  ASSERT_TRUE(testing::wait_for_desktop_record(other_desktop_.parent_path(), running->pid));

  auto launched = launch_desktop(request());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind(), PlatformError::Kind::Invalid);
  const std::string text(launched.error().text());
  EXPECT_TRUE(text.starts_with("Vexal Desktop AppX activation did not own the observed root processes: ")) << text;
  EXPECT_NE(text.find(std::to_string(running->pid)), std::string::npos) << text;
  // The separator shows that more than one PID is listed: the other copy's and at least one more.
  EXPECT_NE(text.find(", "), std::string::npos) << text;
  // The activated root was ended and the setting removed; the other copy still runs.
  EXPECT_EQ(find_desktop_processes(installation_.desktop_executable).value(), std::vector<uint32_t>{});
  EXPECT_FALSE(layer_->registration(full_name()));
  EXPECT_EQ(layer_->calls().back(), "disable " + full_name());
  EXPECT_EQ(::WaitForSingleObject(running->process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(StoreDesktopLaunch, FailuresLeaveNoSettingBehind) {
  const std::string disable = "disable " + full_name(), enable = "enable " + full_name(),
                    activate = "activate " + package_.app_user_model_id;
  struct Case {
    const char* name;
    HRESULT StandInPackageActivation::*step;
    std::string context;
    std::vector<std::string> calls;
  };
  // Each case fails one stage later than the one before, and the expected calls grow to match.
  // Without debug settings not even the first disable happens. A refused enable needs no cleanup,
  // since nothing was installed. From there on, a failure must end with a second disable.
  const Case cases[] = {
      {"no debug settings", &StandInPackageActivation::create_debug_settings_result,
       "cannot initialize AppX package environment", {}},
      {"registration refused", &StandInPackageActivation::enable_result,
       "cannot install the temporary AppX environment", {disable, enable}},
      {"no activation manager", &StandInPackageActivation::create_activation_manager_result,
       "cannot initialize AppX activation manager", {disable, enable, disable}},
      {"activation refused", &StandInPackageActivation::activate_result, "cannot activate Vexal Desktop AppX package",
       {disable, enable, activate, disable}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new layer for each case starts with no recorded calls and no failure left from the case
    // before.
    auto layer = make_layer();
    (*layer).*c.step = REGDB_E_CLASSNOTREG;
    // Declared after the layer, so it ends before the layer is destroyed at the end of the
    // iteration.
    AppxActivationCalls::Override scope(*layer);
    auto launched = launch_desktop(request());
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().kind(), PlatformError::Kind::AppxActivation);
    EXPECT_EQ(launched.error().to_string(), c.context + ": " + describe_hresult(REGDB_E_CLASSNOTREG));
    EXPECT_EQ(layer->calls(), c.calls);
    EXPECT_FALSE(layer->registration(full_name()));
  }
  // Checked after all four cases: no failed launch may leave a desktop process behind.
  EXPECT_EQ(find_desktop_processes(installation_.desktop_executable).value(), std::vector<uint32_t>{});

  // A per-drive directory pair fails before anything is registered.
  auto bad = launch_desktop(request({}, {{L"=C:", L"C:\\"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "AppX environment contains an invalid name or value");
  // Even the opening disable is missing, so the pairs are validated before the system is touched.
  EXPECT_TRUE(layer_->calls().empty());
}

// Covers two ways to lose the setting: ending the desktop through its handle, and destroying the
// handle while the desktop runs on.
TEST_F(StoreDesktopLaunch, EndingOrDroppingTheHandleRemovesTheSetting) {
  {
    auto launched = launch_desktop(request());
    ASSERT_TRUE(launched) << launched.error().to_string();
    ASSERT_TRUE(launched->appx_environment());
    ASSERT_TRUE(testing::wait_for_desktop_record(app_dir_, launched->pid()));
    // The removal fails, and the desktop app still ends.
    layer_->disable_result = E_ACCESSDENIED;
    ASSERT_TRUE(terminate_launched_desktop(*launched));
    EXPECT_EQ(layer_->calls().back(), "disable " + full_name());
    // The handle gives up its claim after the failed attempt, so it does not try the removal again
    // later.
    EXPECT_FALSE(launched->appx_environment());
    EXPECT_EQ(wait_launched_desktop(*launched).value(), 1u);
    // The next block uses the same layer and needs its removals to succeed.
    layer_->disable_result = S_OK;
  }
  // Kept outside the block so that the process can be checked after its handle is gone.
  uint32_t pid = 0;
  {
    auto launched = launch_desktop(request());
    ASSERT_TRUE(launched) << launched.error().to_string();
    ASSERT_TRUE(layer_->registration(full_name()));
    pid = launched->pid();
    ASSERT_TRUE(testing::wait_for_desktop_record(app_dir_, pid));
    // Moving the handle moves the duty to remove the setting.
    LaunchedDesktop moved = std::move(*launched);
    // Reading the moved-from handle is intended: it must hold no setting, or both handles would
    // try to remove the same one.
    EXPECT_FALSE(launched->appx_environment());
    EXPECT_TRUE(moved.appx_environment());
  }
  EXPECT_FALSE(layer_->registration(full_name()));
  // Dropping the handle removes the setting but leaves the desktop running; TearDown ends it.
  EXPECT_TRUE(is_process_running(pid));
}

TEST_F(StoreDesktopLaunch, RootWaitAndRootOpenFailures) {
  // A PID that no process is expected to have, with a timeout of 0 so that the test does not wait.
  // Finding no root is reported as NotFound, while failing to open one, below, is Invalid.
  auto waited = wait_for_activated_root(4'000'000'000u, 0);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), PlatformError::Kind::NotFound);
  EXPECT_EQ(waited.error().text(), "Vexal Desktop AppX activation did not create a root process before timeout");

  auto opened = open_activated_root(4'000'000'000u);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), PlatformError::Kind::Invalid);
  EXPECT_TRUE(opened.error().to_string().starts_with("cannot supervise activated Vexal Desktop: "))
      << opened.error().to_string();
}

TEST(AppxActivationSystemLayer, WineHasNoPackageDebugSettings) {
  // Wine's ntdll exports wine_get_version and the Windows one does not, so the test is skipped on
  // Windows.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) GTEST_SKIP();
  // With no Override in place, this call reaches the real system layer. It must fail at the same
  // stage as the "no debug settings" case above, with the same leading text.
  auto activated = activate_appx_desktop({"Vaskel.Vexal_1.0.0.0_x64__x", "Vaskel.Vexal_x!App"}, false, {}, {});
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error().kind(), PlatformError::Kind::AppxActivation);
  EXPECT_TRUE(activated.error().to_string().starts_with("cannot initialize AppX package environment: "))
      << activated.error().to_string();
}

}  // namespace
}  // namespace brinkmoor
