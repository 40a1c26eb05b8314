/*
 * Checks how install paths are derived from the launcher's own location, how the desktop
 * application is found, and that staged programs run with redirected streams. LayoutFixture gives
 * the layout tests a temporary folder and an environment scope; they create only the folders and
 * files whose existence affects a result and compare the returned paths. The process tests start a
 * real program, read its output to the end and only then wait for the exit code. The discovery
 * tests start from CleanDiscoveryEnv and add variables step by step, so the order of their blocks
 * matters.
 */
#include "launcher/install_layout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/environment.h"
#include "platform/prepared_command.h"
#include "platform/text.h"
#include "support/desktop_install.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor::launcher {
namespace {

struct LayoutFixture : ::testing::Test {
  // An inherited value would change desktop_shell in the tests that expect it to be empty or to
  // lie under the root.
  LayoutFixture() { env.unset(L"BRINKMOOR_DESKTOP_SHELL_PATH"); }
  Path make_dir(const std::wstring& relative) {
    const Path p = dir / relative;
    std::filesystem::create_directories(p);
    return p;
  }
  // Creates the parent folders first, because callers name files in folders such as libexec that
  // they have not made. The content is irrelevant; the tests depend only on the file being there.
  void touch(const Path& p) {
    std::filesystem::create_directories(p.parent_path());
    brinkmoor::testing::write_file(p, "x");
  }
  brinkmoor::testing::TempDir dir;
  ScopedEnv env;
};

TEST_F(LayoutFixture, InstalledLayoutFromBinOrAnyFolderBelowTheRoot) {
  const Path root = make_dir(L"p");
  // The folders must exist because install_layout_for refuses an executable whose directory is
  // missing. The executable itself is never created, so its absence is accepted.
  make_dir(L"p\\bin");
  make_dir(L"p\\tools");
  for (const wchar_t* folder : {L"bin", L"tools"}) {
    SCOPED_TRACE(narrow(folder));
    auto layout = install_layout_for(root / folder / L"brinkmoor.exe");
    ASSERT_TRUE(layout) << layout.error();
    // The root is the parent of the launcher's folder, so p\tools\brinkmoor.exe gives
    // p\libexec\brinkmoor-shim.exe. None of these files exists here: the paths are named without a
    // check, while desktop_shell stays empty until a shell is found.
    EXPECT_EQ(layout->shim, root / L"libexec" / L"brinkmoor-shim.exe");
    EXPECT_EQ(layout->node, root / L"runtime" / L"node.exe");
    EXPECT_EQ(layout->host_runtime, root / L"app/host-runtime.mjs");
    EXPECT_EQ(layout->web_runtime, root / L"app/web-server.mjs");
    EXPECT_EQ(layout->desktop_controller, root / L"app/desktop-controller.mjs");
    EXPECT_EQ(layout->renderer, root / L"app/renderer-extension.js");
    EXPECT_EQ(layout->console_server, root / L"app/console-server.mjs");
    EXPECT_EQ(layout->screenshot, root / L"libexec/brinkmoor-screenshot.exe");
    EXPECT_EQ(layout->desktop_shell, std::nullopt);
  }
  // The shell in bin\ is found even for a launcher in tools\.
  touch(root / L"bin" / L"brinkmoor-shell.exe");
  EXPECT_EQ(install_layout_for(root / L"tools" / L"brinkmoor.exe")->desktop_shell, root / L"bin" / L"brinkmoor-shell.exe");
  // Both shells exist from here on, so this shows that libexec wins over bin. Creating this one
  // earlier would hide the bin lookup above.
  touch(root / L"libexec" / L"brinkmoor-shell.exe");
  EXPECT_EQ(install_layout_for(root / L"bin" / L"brinkmoor.exe")->desktop_shell,
            root / L"libexec" / L"brinkmoor-shell.exe");
}

TEST_F(LayoutFixture, RefusesRelativeAndRootlessExecutables) {
  EXPECT_EQ(install_layout_for(L"bin\\brinkmoor.exe").error(), "brinkmoor executable path must be absolute: bin\\brinkmoor.exe");
  // The path is absolute, but its folder is the drive root, which leaves no parent to serve as
  // installation root.
  EXPECT_EQ(install_layout_for(L"C:\\brinkmoor.exe").error(),
            "brinkmoor executable must be installed below an installation root: C:\\brinkmoor.exe");
  const Path missing = dir / L"absent" / L"brinkmoor.exe";
  EXPECT_EQ(install_layout_for(missing).error(),
            "brinkmoor executable has no installation directory: " + narrow(missing.native()));
}

TEST_F(LayoutFixture, DevelopmentCheckoutOnlyForLowerCaseProfileFolders) {
  const Path r = dir.path();
  // Neither target\release nor target\debug has been created, yet both lookups succeed. A checkout
  // is recognised from the folder names, without the directory check that an installed layout goes
  // through.
  auto dev = install_layout_for(r / L"target" / L"release" / L"brinkmoor.exe");
  ASSERT_TRUE(dev) << dev.error();
  // A bare name instead of a path below the root, the form that resolve_program_path looks up on
  // PATH.
  EXPECT_EQ(dev->node, Path(L"node.exe"));
  EXPECT_EQ(dev->shim, r / L"target" / L"release" / L"brinkmoor-shim.exe");
  EXPECT_EQ(dev->host_runtime, r / L"packages/host-runtime/dist/main.js");
  EXPECT_EQ(dev->web_runtime, r / L"packages/web-server/dist/main.js");
  // Once the packaged server.mjs exists it replaces dist/main.js, which was returned above without
  // existing.
  touch(r / L"packages/web-server/dist/brinkmoor-web/app/server.mjs");
  EXPECT_EQ(install_layout_for(r / L"target" / L"debug" / L"brinkmoor.exe")->web_runtime,
            r / L"packages/web-server/dist/brinkmoor-web/app/server.mjs");

  // With a capital R the folder no longer counts as a build profile, so the ordinary rule applies:
  // the root becomes target, and node is expected in target\runtime. That rule needs the directory
  // to exist, hence make_dir.
  make_dir(L"target\\Release");
  auto installed = install_layout_for(r / L"target" / L"Release" / L"brinkmoor.exe");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->node, r / L"target" / L"runtime" / L"node.exe");
  EXPECT_FALSE(development_checkout_root(r / L"Target" / L"debug" / L"brinkmoor.exe"));
}

TEST_F(LayoutFixture, ShellOverrideMustNameAnExistingFile) {
  const Path root = make_dir(L"p");
  make_dir(L"p\\bin");
  // The override names a folder, which exists but is not a file, so it gives no shell. The root
  // holds no shell either, so this does not show whether the lookup would go on to libexec and
  // bin.
  env.set(L"BRINKMOOR_DESKTOP_SHELL_PATH", dir.path().native());
  EXPECT_EQ(install_layout_for(root / L"bin" / L"brinkmoor.exe")->desktop_shell, std::nullopt);
  const Path shell = dir / L"custom-shell.exe";
  touch(shell);
  env.set(L"BRINKMOOR_DESKTOP_SHELL_PATH", shell.native());
  EXPECT_EQ(install_layout_for(root / L"bin" / L"brinkmoor.exe")->desktop_shell, shell);
}

TEST_F(LayoutFixture, SmallLookups) {
  const Path file = dir / L"node.exe";
  touch(file);
  // The first path wins if it exists. Otherwise the alternative is returned unchecked, and without
  // an alternative the missing first path comes back, so callers have to expect a path that does
  // not exist.
  EXPECT_EQ(prefer_existing_file(file, Path(L"C:\\alt")), file);
  EXPECT_EQ(prefer_existing_file(dir / L"absent", Path(L"C:\\alt")), Path(L"C:\\alt"));
  EXPECT_EQ(prefer_existing_file(dir / L"absent", std::nullopt), dir / L"absent");

  // An absolute path is returned without looking at the disk; only the bare names below are
  // searched for.
  EXPECT_EQ(resolve_program_path(L"C:\\not\\checked.exe").value(), Path(L"C:\\not\\checked.exe"));
  // PATH holds just the temporary folder, so a Node.js installed elsewhere on PATH cannot satisfy
  // the lookup.
  env.set(L"PATH", dir.path().native());
  EXPECT_EQ(path_comparison_key(resolve_program_path(L"node.exe").value()), path_comparison_key(file));
  EXPECT_EQ(resolve_program_path(L"missing.exe").error(),
            "bundled Node.js runtime 'missing.exe' was not found on PATH; pass an absolute --node path");

  EXPECT_EQ(validate_custom_install_dir(L"rel").error(), "--custom-install must be an absolute path");
  EXPECT_EQ(validate_custom_install_dir(file).error(),
            "--custom-install '" + narrow(file.native()) + "' is not an existing directory");
  EXPECT_EQ(validate_custom_install_dir(dir.path()).value(), dir.path());

  // The order is explicit path, then the bundled file if it exists, then this variable. Neither
  // the explicit path nor the variable's path is checked for existence.
  env.set(L"BRINKMOOR_NPM_NODE_PATH", L"C:\\npm\\node.exe");
  EXPECT_EQ(npm_node_path(Path(L"C:\\explicit.exe"), file), Path(L"C:\\explicit.exe"));
  EXPECT_EQ(npm_node_path(std::nullopt, file), file);
  EXPECT_EQ(npm_node_path(std::nullopt, dir / L"absent.exe"), Path(L"C:\\npm\\node.exe"));
}

TEST(LauncherProgram, PrintsTheProductVersion) {
  // The staged launcher under Wine.
  PreparedCommand command(brinkmoor::testing::staged_program(L"bin\\brinkmoor.exe"));
  command.arg(L"--version");
  command.std_out = Stdio::pipe();
  auto child = start_process(command);
  ASSERT_TRUE(child) << child.error().to_string();
  // ReadFile fails once the child has closed its end of the pipe, which ends the loop. Draining
  // comes before the wait because a child blocked on a full pipe would never exit.
  std::string out;
  char buffer[256];
  DWORD n = 0;
  while (::ReadFile(child->std_out.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  EXPECT_EQ(wait_exit_code(child->process.get()).value(), 0u);
  // The version is spelled out here and in installation_report_test.cpp, so both must change with
  // the product version. The output ends in a bare line feed, without a carriage return.
  EXPECT_EQ(out, "0.49.1\n");
}

}  // namespace
}  // namespace brinkmoor::launcher

namespace brinkmoor::launcher {
namespace {

// The staged runtime/node.exe runs the product's scripts under Wine when its standard streams
// are Windows pipes.
TEST(StagedLayout, NodeRuntimeRunsScriptsOverPipes) {
  PreparedCommand command(brinkmoor::testing::staged_program(L"runtime\\node.exe"));
  // The space in the second argument shows that it is quoted on the command line and arrives as
  // one argument, not two.
  command.arg(brinkmoor::testing::source_path(L"tests\\launcher\\scripts\\echo-stdin.mjs").native()).arg(L"a b");
  command.std_in = Stdio::pipe();
  command.std_out = Stdio::pipe();
  command.std_err = Stdio::null();
  auto child = start_process(command);
  ASSERT_TRUE(child) << child.error().to_string();
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(child->std_in.get(), "hello", 5, &n, nullptr));
  // Closing the write end is what signals end of input. A script that reads standard input to its
  // end would otherwise wait forever, and so would the read loop below.
  child->std_in.reset();
  std::string out;
  char buffer[256];
  while (::ReadFile(child->std_out.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  EXPECT_EQ(wait_exit_code(child->process.get()).value(), 3u);
  EXPECT_EQ(out, "{\"args\":[\"a b\"],\"input\":\"hello\"}\n");
}

}  // namespace
}  // namespace brinkmoor::launcher

namespace brinkmoor::launcher {
namespace {

using brinkmoor::testing::TempDir;

using DiscoveryEnv = brinkmoor::testing::CleanDiscoveryEnv;

TEST(DiscoverDesktopInstallation, ACustomFolderIsCheckedThenInspected) {
  DiscoveryEnv clean;
  TempDir dir;
  brinkmoor::testing::make_desktop_folder(dir / L"Custom" / L"app");
  std::filesystem::create_directories(dir / L"Empty");
  // A custom folder bypasses discovery, so a broken override does not matter to it.
  clean.env.set(L"BRINKMOOR_PROBE_PACKAGE_NAME", L"Vaskel.Vexal");

  auto found = discover_desktop_installation(dir / L"Custom");
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->install_root, canonicalize(dir / L"Custom").value());
  EXPECT_EQ(found->desktop_version, "7.8.9");

  // The platform flag tells whether the error must carry a PlatformError. Refusals of the folder
  // argument itself carry none; a failed inspection of an accepted folder does.
  struct Case {
    Path folder;
    std::string message;
    bool platform;
  };
  // The first two fail the same checks as in validate_custom_install_dir, with the same texts.
  // Empty exists, so it passes them and fails only when no executable is found inside.
  const Case cases[] = {
      {L"relative\\folder", "--custom-install must be an absolute path", false},
      {dir / L"missing", "--custom-install '" + narrow((dir / L"missing").native()) + "' is not an existing directory",
       false},
      {dir / L"Empty", "Vexal Desktop directory '" + narrow(canonicalize(dir / L"Empty").value().native()) +
                           "' does not contain app/Parlune.exe or Parlune.exe",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.folder.native()));
    auto failed = discover_desktop_installation(c.folder);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), c.message);
    // ASSERT stops the test here on a mismatch, since the next check dereferences platform().
    ASSERT_EQ(failed.error().platform() != nullptr, c.platform);
    if (c.platform) {
      EXPECT_TRUE(failed.error().platform()->is(PlatformError::Kind::NotFound));
    }
  }
}

TEST(DiscoverDesktopInstallation, WithoutAFolderDiscoveryDecides) {
  DiscoveryEnv clean;
  TempDir dir;
  // Here the executable lies directly in the root instead of in an app subfolder, the other place
  // that discovery accepts.
  brinkmoor::testing::make_desktop_folder(dir / L"Portable");
  clean.env.set(L"BRINKMOOR_INSTALL_ROOT", (dir / L"Portable").native());
  auto found = discover_desktop_installation(std::nullopt);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->install_root, canonicalize(dir / L"Portable").value());

  // A version without the other identity variables makes the override incomplete. That is an
  // Invalid error, not a reason to fall back to the portable folder, although its variable is
  // still set.
  clean.env.set(L"BRINKMOOR_PROBE_DESKTOP_VERSION", L"1.0");
  auto partial = discover_desktop_installation(std::nullopt);
  ASSERT_FALSE(partial);
  ASSERT_NE(partial.error().platform(), nullptr);
  EXPECT_TRUE(partial.error().platform()->is(PlatformError::Kind::Invalid));
  EXPECT_EQ(partial.error().to_string(),
            "Gate A installation override must set all package identity, version, and root variables");

  // Nothing set, and Wine has no package registry: not installed.
  clean.env.unset(L"BRINKMOOR_PROBE_DESKTOP_VERSION").unset(L"BRINKMOOR_INSTALL_ROOT");
  auto none = discover_desktop_installation(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "official Vaskel.Vexal AppX package is not installed for the current user");
}

}  // namespace
}  // namespace brinkmoor::launcher
