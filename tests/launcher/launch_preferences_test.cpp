/*
 * Tests the stored launch preferences from three sides: the launch-prefs command called in this
 * process, read_preferences_file on hand-written files, and the staged launcher run as a child
 * process for the get output. Commands find the folder through BRINKMOOR_DATA_DIR, which each test
 * sets or clears within a ScopedEnv. The set command writes a compact JSON record that the reader
 * then takes back, so several tests check one through the other.
 */
#include "launcher/launch_preferences.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "platform/environment.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor::launcher {
namespace {

using brinkmoor::testing::TempDir;

TEST(LaunchPrefsCommand, RefusesMalformedCommandsBeforeTouchingTheDataDirectory) {
  ScopedEnv env;
  // With no data directory to be found, a command that looked for it before checking its arguments
  // would report that instead of its own mistake.
  env.unset(L"BRINKMOOR_DATA_DIR").unset(L"USERPROFILE");
  const std::string form =
      "expected `launch-prefs get --json` or `launch-prefs set --surface <native-shell|vexal-desktop>`";
  // The last row is the one well-formed command, and so the one that gets as far as the data
  // directory. A missing --surface is reported even when another option is given, and a second
  // --surface is refused rather than overriding the first.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "launch-prefs requires get or set"},
      {{"get"}, form},
      {{"get", "--json", "x"}, form},
      {{"show"}, form},
      {{"set"}, "--surface is required"},
      {{"set", "--onboarding-completed", "true"}, "--surface is required"},
      {{"set", "--surface"}, "--surface requires a value"},
      {{"set", "--surface", "web"}, "--surface must be native-shell or vexal-desktop"},
      {{"set", "--surface", "native-shell", "--surface", "vexal-desktop"},
       "Unknown or repeated launch-prefs option: --surface"},
      {{"set", "--Surface", "native-shell"}, "Unknown or repeated launch-prefs option: --Surface"},
      {{"set", "--surface", "native-shell", "--onboarding-completed", "yes"},
       "--onboarding-completed must be true or false"},
      {{"set", "--surface", "native-shell"}, "User data directory is unavailable"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(error);
    auto r = run_launch_prefs_command(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
  }
}

TEST(LaunchPrefsCommand, SetWritesTheCompactRecordAndCreatesTheFolder) {
  TempDir dir;
  // Neither "new" nor "data" exists yet, so the command has to create both levels.
  const Path data = dir / L"new" / L"data";
  ScopedEnv env;
  env.set(L"BRINKMOOR_DATA_DIR", data.native());
  // Without --onboarding-completed the record says true: choosing a surface counts as finishing
  // onboarding.
  ASSERT_TRUE(run_launch_prefs_command(std::vector<std::string>{"set", "--surface", "native-shell"}));
  EXPECT_EQ(brinkmoor::testing::read_file(data / L"launch-preferences-v1.json"),
            R"({"version":1,"defaultDesktopSurface":"native-shell","onboardingCompleted":true})");
  // The options may come in either order, and the second set replaces the record of the first.
  ASSERT_TRUE(run_launch_prefs_command(
      std::vector<std::string>{"set", "--onboarding-completed", "false", "--surface", "vexal-desktop"}));
  // value() unwraps the Result; what remains is an optional that would be empty if there were no
  // file.
  const auto stored = read_preferences_file(data).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->defaultDesktopSurface, Surface::VexalDesktop);
  EXPECT_FALSE(stored->onboardingCompleted);
}

TEST(LaunchPrefsCommand, SetGoesOnOverAStaleTemporaryOfItsOwnPid) {
  TempDir dir;
  ScopedEnv env;
  env.set(L"BRINKMOOR_DATA_DIR", dir.path().native());
  // Left by an ended writer that had this process's id.
  const Path stale = dir / (L"launch-preferences-v1." + std::to_wstring(::GetCurrentProcessId()) + L".tmp");
  // A cut-off record: if its bytes survived into the final file, reading the preferences below
  // would fail.
  brinkmoor::testing::write_file(stale, "{\"version\":1,");
  auto set = run_launch_prefs_command(std::vector<std::string>{"set", "--surface", "native-shell"});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(read_preferences_file(dir.path()).value()->defaultDesktopSurface, Surface::NativeShell);
  // The leftover is gone as well, since the writer used that name for its own temporary file.
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST(LaunchPrefsCommand, AFolderInThePreferencesPlaceIsNamed) {
  TempDir dir;
  ScopedEnv env;
  env.set(L"BRINKMOOR_DATA_DIR", dir.path().native());
  const Path file = dir / L"launch-preferences-v1.json";
  // A folder with the name of the preferences file can't be replaced by a file, so the write fails
  // at its last step.
  std::filesystem::create_directories(file);
  auto set = run_launch_prefs_command(std::vector<std::string>{"set", "--surface", "native-shell"});
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message().find("cannot replace " + narrow(file.native())), std::string::npos)
      << set.error().message();
}

TEST(ReadPreferencesFile, MissingInvalidAndUnsupportedFiles) {
  TempDir dir;
  // A missing file is not an error: the read succeeds with an empty optional.
  EXPECT_EQ(read_preferences_file(dir.path()).value(), std::nullopt);
  const Path file = dir / L"launch-preferences-v1.json";
  // The other fields are valid, so the version alone causes the refusal.
  brinkmoor::testing::write_file(file, R"({"version":2,"defaultDesktopSurface":"native-shell","onboardingCompleted":true})");
  EXPECT_EQ(read_preferences_file(dir.path()).error().message(), "Unsupported launch-preferences-v1.json version: 2");
  brinkmoor::testing::write_file(file, R"({"version":1,"defaultDesktopSurface":"native-shell"})");
  EXPECT_EQ(read_preferences_file(dir.path()).error().message(),
            "Invalid launch-preferences-v1.json: missing field `onboardingCompleted`");
  brinkmoor::testing::write_file(file, R"({"version":1,"defaultDesktopSurface":null,"onboardingCompleted":true})");
  // Just the prefix is compared; the detail after it is left open.
  EXPECT_TRUE(read_preferences_file(dir.path()).error().message().starts_with("Invalid launch-preferences-v1.json: "));
}

// Runs the staged launcher with the given data folder and returns its exit code and standard
// output. The install root is removed from the child's environment, so a value set on the test
// machine can't change vexalDesktopInstalled.
std::pair<uint32_t, std::string> run_get(const Path& data_dir) {
  const auto run = brinkmoor::testing::run_staged_launcher({L"launch-prefs", L"get", L"--json"}, [&](Environment& env) {
    env.set(L"BRINKMOOR_DATA_DIR", data_dir.native());
    env.remove(L"BRINKMOOR_INSTALL_ROOT");
  });
  return {run.exit_code, run.out};
}

// The stand-in installation carries a desktop shell.
TEST(LaunchPrefsCommand, GetPrintsTheSortedObject) {
  TempDir dir;
  // The staged installation carries the desktop shell.
  auto [code, out] = run_get(dir.path());
  EXPECT_EQ(code, 0u);
  // With no file the surface is null and onboarding false, while version is still 1. The keys are
  // in alphabetical order and a newline ends the line, so the text can be compared exactly.
  EXPECT_EQ(out,
            "{\"defaultDesktopSurface\":null,\"desktopShellAvailable\":true,\"onboardingCompleted\":false,"
            "\"version\":1,\"vexalDesktopInstalled\":false}\n");

  brinkmoor::testing::write_file(dir / L"launch-preferences-v1.json",
                                 R"({"version":1,"defaultDesktopSurface":"vexal-desktop","onboardingCompleted":true})");
  // The names from the structured binding above already exist, so std::tie assigns the second
  // result to them.
  std::tie(code, out) = run_get(dir.path());
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(out,
            "{\"defaultDesktopSurface\":\"vexal-desktop\",\"desktopShellAvailable\":true,\"onboardingCompleted\":true,"
            "\"version\":1,\"vexalDesktopInstalled\":false}\n");
}

}  // namespace
}  // namespace brinkmoor::launcher
