#include "platform/windows_autostart.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "support/registry_sandbox.h"
#include "support/test_support.h"

namespace brinkmoor {
namespace {

using testing::CurrentUserSandbox;
using testing::TempDir;

const std::wstring kRunKey(kAutostartRunKey);
const std::wstring kValue(kAutostartValueName);

using testing::make_file;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sandbox_.active()); }

  std::string stored() const { return narrow(testing::registry_string(kRunKey, kValue).value_or(L"<none>")); }

  CurrentUserSandbox sandbox_;
  TempDir dir_;
};

TEST_F(AutostartTest, BuildsTheCommandForEachForm) {
  const Path plain = dir_ / L"p" / L"bin";
  make_file(plain / L"brinkmoor-start.exe");
  const Path spaced = dir_ / L"Program Files" / L"brinkmoor" / L"bin";
  make_file(spaced / L"brinkmoor-start.exe");
  const Path node = make_file(dir_ / L"node" / L"node.exe");
  const Path script = make_file(dir_ / L"npm root" / L"brinkmoor.js");

  struct Case {
    const char* name;
    AutostartTarget target;
    std::wstring command;
  };
  const Case cases[] = {
      {"plain folder",
       {plain / L"brinkmoor.exe", std::nullopt},
       (plain / L"brinkmoor-start.exe").native() + L" --autostart"},
      {"folder with a space",
       {spaced / L"brinkmoor.exe", std::nullopt},
       L"\"" + (spaced / L"brinkmoor-start.exe").native() + L"\" --autostart"},
      {"npm", {node, script}, node.native() + L" \"" + script.native() + L"\" web --background"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = autostart_command_args(c.target);
    ASSERT_TRUE(args) << args.error().to_string();
    auto command = format_autostart_command(*args);
    ASSERT_TRUE(command) << command.error().to_string();
    EXPECT_EQ(narrow(*command), narrow(c.command));
    ASSERT_TRUE(enable_autostart(c.target));
    EXPECT_EQ(stored(), narrow(c.command));
    EXPECT_EQ(query_autostart(), AutostartState::enabled());
  }
}

TEST_F(AutostartTest, RefusesProgramsThatAreMissingOrRelative) {
  const Path missing_start = dir_ / L"empty" / L"bin" / L"brinkmoor-start.exe";
  std::filesystem::create_directories(missing_start.parent_path());
  const Path node = make_file(dir_ / L"node.exe");

  struct Case {
    const char* name;
    AutostartTarget target;
    std::string error;
  };
  const Case cases[] = {
      {"start program missing",
       {dir_ / L"empty" / L"bin" / L"brinkmoor.exe", std::nullopt},
       "autostart program is missing or not an absolute file: " + narrow(missing_start.native())},
      {"relative node", {Path(L"node.exe"), node}, "autostart program is missing or not an absolute file: node.exe"},
      {"script is a folder",
       {node, dir_.path()},
       "autostart program is missing or not an absolute file: " + narrow(dir_.path().native())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enabled = enable_autostart(c.target);
    ASSERT_FALSE(enabled);
    EXPECT_TRUE(enabled.error().is(PlatformError::Kind::Invalid));
    EXPECT_EQ(enabled.error().to_string(), c.error);
    EXPECT_EQ(stored(), "<none>");
  }
}

TEST_F(AutostartTest, LimitsTheCommandTo260Utf16Units) {
  const std::wstring fits(260, L'x');
  auto command = format_autostart_command(std::span(&fits, 1));
  ASSERT_TRUE(command);
  EXPECT_EQ(command->size(), 260u);
  ASSERT_TRUE(write_run_value(*command));
  EXPECT_EQ(testing::registry_string(kRunKey, kValue), fits);

  // A character outside the Basic Multilingual Plane counts two units.
  const std::wstring cases[] = {std::wstring(261, L'x'), std::wstring(259, L'x') + L"\U0001F600"};
  for (const std::wstring& args : cases) {
    auto refused = format_autostart_command(std::span(&args, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Windows Run autostart command is 261 characters; the limit is 260. Install brinkmoor and Node at "
              "shorter paths.");
  }
}

TEST_F(AutostartTest, ReadsWritesAndDeletesTheValue) {
  EXPECT_EQ(read_run_value().value(), std::nullopt);
  EXPECT_EQ(query_autostart(), AutostartState::disabled());
  EXPECT_TRUE(disable_autostart());

  const std::wstring command = L"C:\\x\\brinkmoor-start.exe --autostart";
  ASSERT_TRUE(write_run_value(command));
  EXPECT_EQ(read_run_value().value(), command);

  ASSERT_TRUE(disable_autostart());
  EXPECT_EQ(read_run_value().value(), std::nullopt);
  EXPECT_TRUE(disable_autostart());
}

TEST_F(AutostartTest, ReportsUnusableValuesAsBroken) {
  const Path program = make_file(dir_ / L"bin" / L"brinkmoor-start.exe");
  const Path gone = dir_ / L"old" / L"brinkmoor-start.exe";

  struct Case {
    const char* name;
    std::wstring value;
    AutostartState state;
  };
  const Case cases[] = {
      {"valid", program.native() + L" --autostart", AutostartState::enabled()},
      {"valid with a relative second word", program.native() + L" web --background", AutostartState::enabled()},
      {"empty", L"", AutostartState::broken("autostart command has no program")},
      {"moved installation", gone.native() + L" --autostart",
       AutostartState::broken("autostart program is missing: " + narrow(gone.native()))},
      {"missing script", program.native() + L" " + gone.native(),
       AutostartState::broken("autostart program is missing: " + narrow(gone.native()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::set_registry_string(kRunKey, kValue, c.value));
    EXPECT_EQ(query_autostart(), c.state);
  }

  // Another program's value of the wrong type, or with an unpaired surrogate.
  const DWORD number = 1;
  ASSERT_TRUE(testing::set_registry_value(kRunKey, kValue, REG_DWORD, &number, sizeof number));
  AutostartState state = query_autostart();
  EXPECT_EQ(state.kind, AutostartState::Kind::Broken);
  EXPECT_TRUE(state.text.starts_with("autostart registry: ")) << state.text;
  EXPECT_FALSE(read_run_value());

  const std::wstring lone = L"C:\\a\xD800.exe";
  ASSERT_TRUE(testing::set_registry_string(kRunKey, kValue, lone));
  state = query_autostart();
  EXPECT_EQ(state.kind, AutostartState::Kind::Broken);
  EXPECT_TRUE(state.text.starts_with("invalid autostart registry string: ")) << state.text;
}

TEST_F(AutostartTest, RepairPointsAnExistingValueAtTheTargetAndNeverCreatesOne) {
  const Path bin = dir_ / L"new" / L"bin";
  const Path start = make_file(bin / L"brinkmoor-start.exe");
  const AutostartTarget target{bin / L"brinkmoor.exe", std::nullopt};
  const std::wstring current = start.native() + L" --autostart";

  ASSERT_TRUE(repair_autostart(target));
  EXPECT_EQ(stored(), "<none>");

  const std::wstring old = (dir_ / L"old" / L"bin" / L"brinkmoor-start.exe").native() + L" --autostart";
  ASSERT_TRUE(testing::set_registry_string(kRunKey, kValue, old));
  EXPECT_EQ(query_autostart().kind, AutostartState::Kind::Broken);
  ASSERT_TRUE(repair_autostart(target));
  EXPECT_EQ(stored(), narrow(current));
  EXPECT_EQ(query_autostart(), AutostartState::enabled());

  // A target that cannot be built leaves the value as it is.
  std::filesystem::remove(start);
  auto failed = repair_autostart(target);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("autostart program is missing or not an absolute file: "));
  EXPECT_EQ(stored(), narrow(current));
}

}  // namespace
}  // namespace brinkmoor
