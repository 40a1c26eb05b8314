#include "platform/desktop_launch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/environment.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "support/desktop_install.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor {
namespace {

using testing::TempDir;

Path canon(const Path& p) { return canonicalize(p).value(); }

Path copy_fixture(const std::wstring& fixture, const Path& target) {
  std::filesystem::create_directories(target.parent_path());
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  EXPECT_TRUE(testing::copy_test_file(testing::fixture_path(fixture), target));
  return target;
}

// Windows treats variable names without regard to case, and a child may see "Path" where the test
// says "PATH", so an exact comparison could miss a variable that was left in.
bool has_name_ignoring_case(const testing::DesktopRecord& record, std::string_view name) {
  for (const auto& [n, v] : record.environment) {
    if (ascii_iequals(n, name)) return true;
  }
  return false;
}

// A portable installation of the Vexal Desktop stand-in and a shim beside the tool proxy.
class DirectDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_desktop_folder(dir_ / L"desktop");
    testing::make_desktop_stand_in(dir_ / L"desktop", "run-ms=60000\n");
    auto found = inspect_install_root(dir_ / L"desktop");
    ASSERT_TRUE(found) << found.error().to_string();
    installation_ = std::move(*found);
    // The shim lives in libexec because the tool proxy is looked for beside it. SetUp puts no
    // proxy there, so tests that need one add it themselves.
    shim_ = copy_fixture(L"vexal_cli", dir_ / L"libexec" / L"brinkmoor-shim.exe");
    // An inherited value would change which tool proxy path the launch passes on.
    env_.unset(L"VEXAL_NODE_REPL_PATH");
  }
  void TearDown() override {
    // This also runs after a failed ASSERT. Results are dropped because the process may already
    // have ended. Waiting matters, since Windows does not delete the file of a running program and
    // the temporary folder is removed afterwards.
    for (LaunchedDesktop& desktop : launched_) {
      (void)terminate_launched_desktop(desktop);
      (void)wait_launched_desktop(desktop);
    }
  }
  // The returned reference points into the vector and holds only until the next call, which may
  // move the elements.
  LaunchedDesktop& keep(LaunchedDesktop desktop) { return launched_.emplace_back(std::move(desktop)); }

  // Declared first and therefore destroyed last, after the process handles and the environment
  // guard.
  TempDir dir_;
  ScopedEnv env_;
  DesktopInstallation installation_;
  Path shim_;
  std::vector<LaunchedDesktop> launched_;
};

TEST_F(DirectDesktop, StartsThePortableDesktopWithItsEnvironment) {
  // With a proxy beside the shim and no inherited path, the launch must add VEXAL_NODE_REPL_PATH
  // itself.
  const Path tool_proxy = copy_fixture(L"print_args", dir_ / L"libexec" / L"brinkmoor-node-repl.exe");
  env_.set(L"SSH_CONNECTION", L"10.0.0.1 22 10.0.0.2 22")
      .set(L"SSH_CLIENT", L"10.0.0.1 22 22")
      .set(L"SSH_TTY", L"/dev/pts/1")
      .set(L"BRINKMOOR_TEST_KEEP", L"kept")
      .set(L"VEXAL_INSTALL_DIR", L"C:\\kept");

  // BRINKMOOR_TEST_KEEP is set both in the parent and in the request, and the request must win.
  // The last list names variables to remove; "path" in lower case must still take out PATH.
  DesktopLaunchRequest request{installation_, shim_, DesktopStartMethod::Normal,
                               {L"--remote-debugging-address=127.0.0.1", L"--flag with space"},
                               {{L"BRINKMOOR_CONTROL_PORT", L"4100"}, {L"BRINKMOOR_TEST_KEEP", L"overridden"}},
                               {"path"}};
  auto launched = launch_desktop(request);
  ASSERT_TRUE(launched) << launched.error().to_string();
  LaunchedDesktop& desktop = keep(std::move(*launched));
  EXPECT_FALSE(desktop.is_activated_root());
  EXPECT_FALSE(desktop.appx_environment());

  // The record is matched by process id, which ties it to the process just launched.
  auto record = testing::wait_for_desktop_record(dir_ / L"desktop", desktop.pid());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args, (std::vector<std::string>{"--remote-debugging-address=127.0.0.1", "--flag with space"}));
  EXPECT_EQ(record->env("VEXAL_CLI_PATH"), narrow(canon(shim_).native()));
  EXPECT_TRUE(record->env("VEXAL_CLI_PATH")->starts_with("\\\\?\\"));
  // The desktop is pointed at the shim as its CLI, so the path of the installed one travels in a
  // variable of its own.
  EXPECT_EQ(record->env("BRINKMOOR_STOCK_VEXAL_PATH"), narrow(installation_.executable_vexal_cli.native()));
  EXPECT_EQ(record->env("VEXAL_NODE_REPL_PATH"), narrow(canon(tool_proxy).native()));
  EXPECT_EQ(record->env("BRINKMOOR_CONTROL_PORT"), "4100");
  EXPECT_EQ(record->env("BRINKMOOR_TEST_KEEP"), "overridden");
  EXPECT_EQ(record->env("VEXAL_INSTALL_DIR"), "C:\\kept");
  for (const char* gone : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "PATH"}) {
    EXPECT_FALSE(has_name_ignoring_case(*record, gone)) << gone;
  }
  // The stand-in ran the shim it was given as its agent CLI.
  EXPECT_TRUE(record->cli_pid);

  // An empty optional means that the process is still running; it is not an error.
  EXPECT_EQ(try_wait_launched_desktop(desktop).value(), std::nullopt);
  ASSERT_TRUE(terminate_launched_desktop(desktop));
  // Exit code 1 is the one that termination gives the process. Once it has ended, the call that
  // does not block keeps reporting the same code.
  EXPECT_EQ(wait_launched_desktop(desktop).value(), 1u);
  EXPECT_EQ(try_wait_launched_desktop(desktop).value(), std::optional<uint32_t>(1));
  // Ending it again is no failure.
  EXPECT_TRUE(terminate_launched_desktop(desktop));
}

TEST_F(DirectDesktop, ReportsTheDesktopsExitCode) {
  testing::write_desktop_scenario(dir_ / L"desktop", "run-ms=0\nexit-code=7\nrun-cli=0\n");
  auto launched = launch_desktop({installation_, shim_, DesktopStartMethod::Normal, {}, {}, {}});
  ASSERT_TRUE(launched) << launched.error().to_string();
  LaunchedDesktop& desktop = keep(std::move(*launched));
  EXPECT_EQ(wait_launched_desktop(desktop).value(), 7u);
  EXPECT_EQ(try_wait_launched_desktop(desktop).value(), std::optional<uint32_t>(7));
}

// Each case takes the valid installation and swaps only its platform identity, so the method and
// the identity alone decide the outcome. The kind of error matters too: Unsupported stands for a
// method this path does not serve, Invalid for an installation that does not suit the method.
TEST_F(DirectDesktop, RefusesMethodsThatDoNotFitTheInstallation) {
  struct Case {
    const char* name;
    DesktopStartMethod method;
    DesktopPlatformIdentity platform;
    PlatformError::Kind kind;
    std::string text;
  };
  const WindowsPlatformIdentity portable = std::get<WindowsPlatformIdentity>(installation_.platform);
  // The activation identity is what sets a Store installation apart from a portable folder.
  const WindowsPlatformIdentity store{"Vaskel.Vexal", "Vaskel.Vexal_x", AppxActivationIdentity{"full", "aumid"}};
  const Case cases[] = {
      {"packaged start, folder", DesktopStartMethod::Packaged, portable, PlatformError::Kind::Unsupported,
       "Windows packaged Desktop requires AppX activation"},
      {"packaged start, Store", DesktopStartMethod::Packaged, store, PlatformError::Kind::Unsupported,
       "Windows packaged Desktop requires AppX activation"},
      {"unknown method", static_cast<DesktopStartMethod>(7), portable, PlatformError::Kind::Unsupported,
       "Windows packaged Desktop requires AppX activation"},
      {"normal start without a Windows identity", DesktopStartMethod::Normal, MacosPlatformIdentity{"com.vaskel"},
       PlatformError::Kind::Invalid, "Windows Vexal Desktop has no package identity"},
      {"--windows-direct on a folder", DesktopStartMethod::WindowsDirect, portable, PlatformError::Kind::Invalid,
       "--windows-direct requires a registered Vexal Desktop Store installation"},
      {"--windows-direct without a Windows identity", DesktopStartMethod::WindowsDirect,
       LinuxPlatformIdentity{"vexal", "stable"}, PlatformError::Kind::Invalid,
       "--windows-direct requires a registered Vexal Desktop Store installation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopInstallation installation = installation_;
    installation.platform = c.platform;
    auto launched = launch_desktop({installation, shim_, c.method, {}, {}, {}});
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().kind(), c.kind);
    EXPECT_EQ(launched.error().text(), c.text);
  }
}

// An inherited path is kept when its last component has another name. When that component is
// brinkmoor-node-repl.exe in any letter case, it counts as a copy of the tool proxy: the one
// beside the shim replaces it, or the variable is left out if there is none. A path that ends in a
// separator has no last component to compare and passes through unchanged.
TEST_F(DirectDesktop, ToolProxyPath) {
  const Path beside = dir_ / L"libexec" / L"brinkmoor-node-repl.exe";
  struct Case {
    const char* name;
    std::optional<std::wstring> inherited;
    bool tool_proxy_beside;
    std::optional<std::wstring> expected;  // "beside" stands for the canonical tool proxy
  };
  const Case cases[] = {
      {"beside the shim", std::nullopt, true, L"beside"},
      {"missing beside the shim", std::nullopt, false, std::nullopt},
      {"another copy in any letter case", L"D:\\Elsewhere\\BRINKMOOR-Node-Repl.EXE", true, L"beside"},
      {"another copy, none beside the shim", L"D:\\Elsewhere\\brinkmoor-node-repl.exe", false, std::nullopt},
      {"a program of another name", L"D:\\tools\\repl.exe", true, L"D:\\tools\\repl.exe"},
      {"no last component", L"D:\\tools\\", true, L"D:\\tools\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error code takes up the case where an earlier round left no file to remove.
    std::filesystem::remove(beside, ec);
    if (c.tool_proxy_beside) copy_fixture(L"print_args", beside);
    ScopedEnv env;
    c.inherited ? env.set(L"VEXAL_NODE_REPL_PATH", *c.inherited) : env.unset(L"VEXAL_NODE_REPL_PATH");

    auto pairs =
        desktop_launch_environment(Path(L"C:\\cli\\vexal.exe"), shim_, {{L"A", L"1"}, {L"VEXAL_CLI_PATH", L"x"}});
    ASSERT_TRUE(pairs) << pairs.error().to_string();
    // The order is part of the check: the two fixed pairs, then the caller's, then the tool proxy.
    // A caller's pair that repeats VEXAL_CLI_PATH stays in the list as a second entry.
    EnvironmentPairs expected = {{L"VEXAL_CLI_PATH", canon(shim_).native()},
                                 {L"BRINKMOOR_STOCK_VEXAL_PATH", L"C:\\cli\\vexal.exe"},
                                 {L"A", L"1"},
                                 {L"VEXAL_CLI_PATH", L"x"}};
    if (c.expected) {
      expected.emplace_back(L"VEXAL_NODE_REPL_PATH", *c.expected == L"beside" ? canon(beside).native() : *c.expected);
    }
    EXPECT_EQ(*pairs, expected);
  }

  // The shim must exist, since its canonical path is needed. The error quotes the path as it was
  // given.
  auto missing = desktop_launch_environment(Path(L"C:\\cli\\vexal.exe"), dir_ / L"nowhere.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), PlatformError::Kind::NotFound);
  EXPECT_EQ(missing.error().text(),
            "executable path '" + narrow((dir_ / L"nowhere.exe").native()) + "' does not exist or is not a file");
}

// The SSH variable is dropped in every case, while the product's own variables go only when the
// remote marker is set. The command is built but not started, so its environment can be read
// directly.
TEST_F(DirectDesktop, InheritedEnvironmentOfADirectStart) {
  env_.set(L"SSH_CONNECTION", L"a").set(L"VEXAL_INSTALL_DIR", L"C:\\v").set(L"BRINKMOOR_DATA_DIR", L"C:\\d");
  env_.set(L"Brinkmoor_Test_Mixed", L"m").set(L"BRINKMOOR_TEST_EXACT", L"e");
  // Both spellings differ or agree in case with the names set above, and both variables must go.
  const std::vector<std::string> removed = {"brinkmoor_test_mixed", "BRINKMOOR_TEST_EXACT"};
  struct Case {
    const wchar_t* remote_managed;
    bool keeps_remote_variables;
  };
  // Only the exact value "1" turns the marker on. The word "true" and a "1" with a leading space
  // leave the variables in place, the marker included.
  for (const Case c : {Case{L"true", true}, Case{L" 1", true}, Case{L"1", false}}) {
    SCOPED_TRACE(narrow(c.remote_managed));
    ScopedEnv env;
    env.set(L"BRINKMOOR_REMOTE_SSH_MANAGED", c.remote_managed);
    auto command = build_direct_desktop_command(installation_, shim_, DesktopStartMethod::Normal, {L"a"},
                                                {{L"ADDED", L"1"}}, removed);
    ASSERT_TRUE(command) << command.error().to_string();
    EXPECT_EQ(command->program, installation_.desktop_launcher);
    EXPECT_EQ(command->args, std::vector<std::wstring>{L"a"});
    EXPECT_EQ(command->creation_flags, 0u);
    EXPECT_EQ(command->std_out.mode, Stdio::Mode::Null);
    const Environment& e = command->env;
    EXPECT_FALSE(e.contains(L"SSH_CONNECTION"));
    EXPECT_FALSE(e.contains(L"BRINKMOOR_TEST_MIXED"));
    EXPECT_FALSE(e.contains(L"BRINKMOOR_TEST_EXACT"));
    EXPECT_EQ(e.contains(L"VEXAL_INSTALL_DIR"), c.keeps_remote_variables);
    EXPECT_EQ(e.contains(L"BRINKMOOR_DATA_DIR"), c.keeps_remote_variables);
    EXPECT_EQ(e.contains(L"BRINKMOOR_REMOTE_SSH_MANAGED"), c.keeps_remote_variables);
    EXPECT_EQ(e.get(L"ADDED"), L"1");
    EXPECT_EQ(e.get(L"VEXAL_CLI_PATH"), canon(shim_).native());
  }
}

TEST_F(DirectDesktop, ActivatedRootHandle) {
  // A process this test did not start as a child of the handle: opened by id, as after activation.
  testing::write_desktop_scenario(dir_ / L"desktop", "run-ms=60000\nrun-cli=0\n");
  PreparedCommand command(installation_.desktop_executable);
  command.std_in = command.std_out = command.std_err = Stdio::null();
  auto started = start_process(command);
  ASSERT_TRUE(started) << started.error().to_string();
  // The three rights cover waiting, reading the exit code and ending the process. The id cannot
  // pass to another process meanwhile, because started still holds a handle to this one.
  UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                     started->pid));
  ASSERT_TRUE(process);
  ASSERT_TRUE(testing::wait_for_desktop_record(dir_ / L"desktop", started->pid));
  LaunchedDesktop& desktop = keep(LaunchedDesktop::activated_root(std::move(process), started->pid));
  EXPECT_TRUE(desktop.is_activated_root());
  EXPECT_EQ(desktop.pid(), started->pid);
  EXPECT_EQ(try_wait_launched_desktop(desktop).value(), std::nullopt);
  // Polling a running process caches nothing. The code is stored once the end has been observed,
  // as the checks after the wait show.
  EXPECT_EQ(desktop.cached_exit_code(), std::nullopt);
  ASSERT_TRUE(terminate_launched_desktop(desktop));
  EXPECT_EQ(wait_launched_desktop(desktop).value(), 1u);
  EXPECT_EQ(desktop.cached_exit_code(), std::optional<uint32_t>(1));
  EXPECT_EQ(try_wait_launched_desktop(desktop).value(), std::optional<uint32_t>(1));
}

// Either file is enough by itself, but it counts only when the installation carries an activation
// identity.
TEST(HasVuxRuntimeFiles, OnlyForAStoreInstallationWithTheFiles) {
  TempDir dir;
  const Path root = canon(dir.path());
  std::filesystem::create_directories(root / L"app" / L"resources");
  DesktopInstallation installation;
  installation.install_root = root;
  installation.platform = WindowsPlatformIdentity{"Vaskel.Vexal", "f", AppxActivationIdentity{"full", "aumid"}};
  EXPECT_FALSE(has_vux_runtime_files(installation));
  for (const Path& file :
       {root / L"app" / L"resources" / L"vux-electron-app.json", root / L"app" / L"vux-shell-runtime.json"}) {
    SCOPED_TRACE(narrow(file.native()));
    testing::write_file(file, "{}");
    EXPECT_TRUE(has_vux_runtime_files(installation));
    // The same folder and file without an activation identity describe a portable installation,
    // for which the answer must be no.
    DesktopInstallation portable = installation;
    portable.platform = WindowsPlatformIdentity{"Vaskel.Vexal", "f", std::nullopt};
    EXPECT_FALSE(has_vux_runtime_files(portable));
    // Removed so that the next round tests the other file alone.
    std::filesystem::remove(file);
  }
  // A folder by that name is not the file.
  std::filesystem::create_directories(root / L"app" / L"vux-shell-runtime.json");
  EXPECT_FALSE(has_vux_runtime_files(installation));
}

}  // namespace
}  // namespace brinkmoor
