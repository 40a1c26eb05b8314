/*
 * Runs the on, off and status words of the autostart command, the refresh and the choice of target
 * program, and compares the registry value they leave with the expected command line. The fixture
 * tests build a fake installation in a temporary folder, act on it inside a registry sandbox and
 * read the value back through stored(). The reg.exe test has no sandbox, so it saves the value it
 * finds first and puts it back at the end.
 */
#include "launcher/autostart_command.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/prepared_command.h"
#include "platform/text.h"
#include "support/registry_sandbox.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor::launcher {
namespace {

using testing::CurrentUserSandbox;
using testing::TempDir;

const std::wstring kRunKey(kAutostartRunKey);
const std::wstring kValue(kAutostartValueName);

using testing::make_file;

// An installed layout with the launcher and the start program in bin.
struct FakeInstallation {
  // Both files are really created, because turning autostart on fails once the start program is
  // missing.
  explicit FakeInstallation(const Path& root)
      : launcher(make_file(root / L"bin" / L"brinkmoor.exe")),
        start(make_file(root / L"bin" / L"brinkmoor-start.exe")) {}
  Path launcher;
  Path start;
  // The program stands here without quotes, which matches the stored value only for a path that
  // needs none; the reg.exe test installs below "Program Files" and expects quotes.
  [[nodiscard]] std::string command() const { return narrow(start.native()) + " --autostart"; }
};

Result<void> run(std::initializer_list<std::string> words, const Path& launcher) {
  const std::vector<std::string> args(words);
  return run_autostart_command_for(args, launcher);
}

class AutostartCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test writes to the registry unless the
    // sandbox is active.
    ASSERT_TRUE(sandbox_.active());
    // A wrapper path inherited from the calling shell would select the npm form and change the
    // expected command.
    env_.unset(L"BRINKMOOR_NPM_LAUNCHER_PATH").unset(L"BRINKMOOR_NPM_NODE_PATH");
  }

  // The placeholder keeps an absent value apart from one that is present but empty.
  std::string stored() const { return narrow(testing::registry_string(kRunKey, kValue).value_or(L"<none>")); }

  ScopedEnv env_;
  CurrentUserSandbox sandbox_;
  TempDir dir_;
};

TEST_F(AutostartCommandTest, AcceptsExactlyOneOfOnOffStatus) {
  const FakeInstallation install(dir_ / L"app");
  // The word must match exactly and stand alone: "ON" fails on its case, while "on off" and
  // "status --json" fail on their count although the first word is valid.
  const std::vector<std::vector<std::string>> wrong = {{}, {"on", "off"}, {"enable"}, {"ON"}, {"status", "--json"}};
  for (const auto& words : wrong) {
    // The empty list is tested first because words[0] does not exist for it.
    SCOPED_TRACE(words.empty() ? "<none>" : words[0] + " (" + std::to_string(words.size()) + " words)");
    auto result = run_autostart_command_for(words, install.launcher);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "autostart expects on|off|status");
    EXPECT_EQ(stored(), "<none>");
  }
}

TEST_F(AutostartCommandTest, TurnsAutostartOnAndOff) {
  const FakeInstallation install(dir_ / L"app");
  EXPECT_EQ(autostart_status(), "off");

  ASSERT_TRUE(run({"on"}, install.launcher));
  // The launcher path goes in, but the value names the start program beside it.
  EXPECT_EQ(stored(), install.command());
  EXPECT_EQ(autostart_status(), "on");
  ASSERT_TRUE(run({"status"}, install.launcher));

  ASSERT_TRUE(run({"off"}, install.launcher));
  EXPECT_EQ(stored(), "<none>");
  EXPECT_EQ(autostart_status(), "off");
  // Turning off what is already off succeeds, so the command can be repeated.
  EXPECT_TRUE(run({"off"}, install.launcher));

  // The launcher file stays, so the refusal below can only come from the start program.
  std::filesystem::remove(install.start);
  auto missing = run({"on"}, install.launcher);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "autostart program is missing or not an absolute file: " + narrow(install.start.native()));
  ASSERT_NE(missing.error().platform(), nullptr);
  // The target is checked before the registry is touched: a refused "on" leaves no value behind.
  EXPECT_EQ(stored(), "<none>");
}

TEST_F(AutostartCommandTest, StatusExplainsAnUnusableValueOnOneLine) {
  // Windows allows no line breaks in file names, so this program cannot exist. Each of the two
  // characters must become one space in the message, which gives "old  bin" with two spaces.
  const Path gone = dir_ / L"old\r\nbin" / L"brinkmoor-start.exe";
  const std::string gone_on_one_line = narrow((dir_ / L"old  bin" / L"brinkmoor-start.exe").native());
  struct Case {
    std::wstring value;
    std::string status;
  };
  const Case cases[] = {
      {L"", "invalid autostart command has no program; run `brinkmoor` again to repair"},
      {L"\"" + gone.native() + L"\" --autostart",
       "invalid autostart program is missing: " + gone_on_one_line + "; run `brinkmoor` again to repair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(testing::set_registry_string(kRunKey, kValue, c.value));
    EXPECT_EQ(autostart_status(), c.status);
    // An unusable value is something to report, not a failure of the command. The launcher
    // argument is a mere folder here, so status cannot depend on it.
    EXPECT_TRUE(run({"status"}, dir_.path()));
  }
}

TEST_F(AutostartCommandTest, AnNpmInstallationRegistersNodeWithTheWrapper) {
  const FakeInstallation install(dir_ / L"app");
  const Path node = make_file(dir_ / L"node" / L"node.exe");
  const Path wrapper = make_file(dir_ / L"npm root" / L"brinkmoor.js");

  // With the wrapper named but no Node path, both "on" and the refresh must refuse instead of
  // falling back to the start program.
  env_.set(L"BRINKMOOR_NPM_LAUNCHER_PATH", wrapper.native());
  auto refused = run({"on"}, install.launcher);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "npm autostart requires the current Node path");
  // The refresh needs an existing value to get as far as the target; without one it succeeds and
  // does nothing.
  ASSERT_TRUE(testing::set_registry_string(kRunKey, kValue, widen(install.command())));
  auto warned = refresh_autostart_for(install.launcher);
  ASSERT_FALSE(warned);
  EXPECT_EQ(warned.error().message(), "npm autostart requires the current Node path");
  // A failed refresh keeps the old command in place.
  EXPECT_EQ(stored(), install.command());

  env_.set(L"BRINKMOOR_NPM_NODE_PATH", node.native());
  auto target = autostart_target_for(install.launcher);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->program, node);
  EXPECT_EQ(target->launcher_script, wrapper);
  ASSERT_TRUE(run({"on"}, install.launcher));
  // Quotes appear where a path has a space: the wrapper lies in "npm root" and gets them, node.exe
  // does not.
  EXPECT_EQ(stored(), narrow(node.native()) + " \"" + narrow(wrapper.native()) + "\" web --background");

  // Set but empty still selects the npm form, whose paths are then checked.
  env_.set(L"BRINKMOOR_NPM_LAUNCHER_PATH", L"");
  // The Node path is still set from the step above, so the wrapper path is what gets refused.
  auto empty = run({"on"}, install.launcher);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "autostart program is missing or not an absolute file: ");
}

TEST_F(AutostartCommandTest, RefreshFollowsAMovedInstallationButNeverTurnsAutostartOn) {
  const FakeInstallation old_install(dir_ / L"old");
  const FakeInstallation new_install(dir_ / L"new");

  // No value means autostart is off, and the refresh must respect that: it succeeds and writes
  // nothing.
  ASSERT_TRUE(refresh_autostart_for(new_install.launcher));
  EXPECT_EQ(stored(), "<none>");

  ASSERT_TRUE(run({"on"}, old_install.launcher));
  // Removing the old folder leaves a value that points nowhere, as after a move.
  std::filesystem::remove_all(dir_ / L"old");
  EXPECT_TRUE(autostart_status().starts_with("invalid autostart program is missing: "));
  ASSERT_TRUE(refresh_autostart_for(new_install.launcher));
  EXPECT_EQ(stored(), new_install.command());
  EXPECT_EQ(autostart_status(), "on");
  // A second refresh finds the value already right and must leave the same command.
  ASSERT_TRUE(refresh_autostart_for(new_install.launcher));
  EXPECT_EQ(stored(), new_install.command());
}

TEST_F(AutostartCommandTest, ADevelopmentBuildLeavesTheValueAlone) {
  const FakeInstallation install(dir_ / L"app");
  const Path dev_launcher = make_file(dir_ / L"checkout" / L"target" / L"debug" / L"brinkmoor.exe");
  // The start program exists here too, so its absence cannot be the reason why the value stays as
  // it was.
  make_file(dev_launcher.parent_path() / L"brinkmoor-start.exe");
  ASSERT_TRUE(testing::set_registry_string(kRunKey, kValue, widen(install.command())));

  // Even with an npm wrapper named (and no Node path, which would fail elsewhere).
  env_.set(L"BRINKMOOR_NPM_LAUNCHER_PATH", (dir_ / L"wrapper.js").native());
  ASSERT_TRUE(refresh_autostart_for(dev_launcher));
  EXPECT_EQ(stored(), install.command());

  auto target = autostart_target_for(dev_launcher);
  ASSERT_TRUE(target);
  // For a development build the target is the launcher itself, with neither the start program nor
  // the wrapper.
  EXPECT_EQ(target->program, dev_launcher);
  EXPECT_FALSE(target->launcher_script);
}

TEST(AutostartTarget, IsTheRunningLauncher) {
  ScopedEnv env;
  env.unset(L"BRINKMOOR_NPM_LAUNCHER_PATH");
  auto target = autostart_target();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->program, current_executable_path().value());
  EXPECT_FALSE(target->launcher_script);
}

// Output of a Windows console program, read from its standard output.
std::string run_and_read(PreparedCommand command) {
  command.std_in = Stdio::null();
  command.std_out = Stdio::pipe();
  command.std_err = Stdio::null();
  auto started = start_process(command);
  // A failed start comes back as text, so it shows up in the message of the caller's failed
  // comparison.
  if (!started) return "<" + started.error().to_string() + ">";
  std::string output;
  char buffer[4096];
  DWORD read = 0;
  // The pipe is drained before the wait below, since a child blocked on a full pipe would never
  // exit. ReadFile fails once the write end is closed, which ends the loop.
  while (::ReadFile(started->std_out.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
    output.append(buffer, read);
  }
  (void)wait_exit_code(started->process.get());
  return output;
}

// The one test on the real Run key of the test prefix, checked with the system's reg.exe.
TEST(AutostartRunKey, RegQueryShowsTheValueThatOnWrites) {
  TempDir dir;
  const FakeInstallation install(dir / L"Program Files" / L"brinkmoor");
  ScopedEnv env;
  env.unset(L"BRINKMOOR_NPM_LAUNCHER_PATH");
  // Read before "on" overwrites it, so that the test can restore it.
  const auto previous = testing::registry_string(kRunKey, kValue);

  ASSERT_TRUE(run({"on"}, install.launcher));
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  // The full path avoids a search that could find another reg.exe.
  PreparedCommand query(Path(system) / L"reg.exe");
  query.arg(L"query").arg(L"HKCU\\" + kRunKey).arg(L"/v").arg(L"brinkmoor");
  const std::string output = run_and_read(query);
  EXPECT_NE(output.find("brinkmoor    REG_SZ    \"" + narrow(install.start.native()) + "\" --autostart"),
            std::string::npos)
      << output;

  // Turning off comes before the restore, so a user who had no value ends up with none.
  ASSERT_TRUE(run({"off"}, install.launcher));
  if (previous) testing::set_registry_string(kRunKey, kValue, *previous);
}

}  // namespace
}  // namespace brinkmoor::launcher
