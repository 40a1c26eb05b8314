/*
 * Checks how the launcher picks the console address, judges a controller status, recognises an npm
 * distribution and hands commands to Node scripts. The first three are driven directly from tables
 * of input and expected result. The others run the staged launcher, or a copy of it, as a real
 * process; variables in its environment name the log, scenario and report files through which the
 * test steers the script and sees what reached it. Exit code and error text are then compared with
 * what the launcher promises its caller.
 */
#include "launcher/console.h"

#include <gtest/gtest.h>

#include "launcher/node_passthrough.h"
#include "platform/json_record.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

using testing::TempDir;

TEST(ConsoleAddress, TakesTheFirstPrefixedLineWhenItIsALoopbackRoot) {
  // The first line with the prefix decides alone: in the third case a file: address there gives no
  // result, although a good address follows. Blanks around the address are dropped and a query is
  // kept, but at least one blank must follow the colon.
  struct Case {
    std::string output;
    std::optional<std::string> address;
  } cases[] = {
      {"brinkmoor console: http://127.0.0.1:4471/\n", "http://127.0.0.1:4471/"},
      {"starting\r\nbrinkmoor console:    http://[::1]:80/?a=b  \r\nlater\n", "http://[::1]:80/?a=b"},
      {"brinkmoor console: file:///C:/x\nbrinkmoor console: http://127.0.0.1:4471/\n", std::nullopt},
      {"brinkmoor console: http://10.0.0.1:4471/\n", std::nullopt},
      {"brinkmoor console:http://127.0.0.1:4471/\n", std::nullopt},
      {"nothing here\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(console_address(c.output), c.address);
  }
}

TEST(ControllerStatus, TriggersOnlyForThisLaunchsFailingRenderer) {
  const uint64_t start = 1'000'000;
  const uint64_t now = 2'000'000;
  // Two failures trigger at once; a single one needs an update at least 60000 old. With now at
  // 2000000, an updatedAt of 1940000 is exactly that old and triggers, while 1940001 is 59999 old
  // and does not. A startedAt equal to start counts as this launch, 999999 belongs to an earlier
  // one. The updatedAt of 3000000 lies ahead of now and must not turn into a huge age through
  // unsigned subtraction.
  struct Case {
    const char* status;
    bool triggers;
  } cases[] = {
      {R"({"startedAt":1000000,"renderer":{"state":"unavailable","failures":2}})", true},
      {R"({"startedAt":1000001,"renderer":{"state":"unavailable","failures":1,"updatedAt":1940000}})", true},
      {R"({"startedAt":1000001,"renderer":{"state":"unavailable","failures":1,"updatedAt":1940001}})", false},
      {R"({"startedAt":999999,"renderer":{"state":"unavailable","failures":5}})", false},
      {R"({"renderer":{"state":"unavailable","failures":5}})", false},
      {R"({"startedAt":1000000,"renderer":{"state":"Unavailable","failures":5}})", false},
      {R"({"startedAt":1000000,"renderer":{"state":"unavailable","failures":"2"}})", false},
      {R"({"startedAt":1000000,"renderer":{"state":"unavailable","updatedAt":3000000}})", false},
      {R"({"startedAt":1000000,"renderer":"unavailable"})", false},
      {R"([1,2])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // value() requires each text to be valid JSON; the cases differ in shape and values, not in
    // syntax.
    EXPECT_EQ(controller_status_triggers(json::parse_strict(c.status).value(), start, now), c.triggers);
  }
}

TEST(IsNpmDistribution, NeedsSchemaVersionOneAndNpm) {
  // The version must be the integer 1: both 1.0 and the string "1" are refused. Broken JSON, an
  // array or no file simply mean "not npm", without an error.
  struct Case {
    const char* file;  // null: none
    bool npm;
  } cases[] = {
      {R"({"schemaVersion":1,"distribution":"npm"})", true},
      {R"({"schemaVersion":1.0,"distribution":"npm"})", false},
      {R"({"schemaVersion":"1","distribution":"npm"})", false},
      {R"({"schemaVersion":2,"distribution":"npm"})", false},
      {R"({"schemaVersion":1,"distribution":"installer"})", false},
      {R"(["npm"])", false},
      {"{", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "no file");
    // A new folder for each case keeps the file of an earlier case away from the one that has
    // none.
    TempDir dir;
    if (c.file) testing::write_file(dir / L"brinkmoor-distribution.json", c.file);
    // The script itself is never created: its path just tells in which folder to look for the
    // distribution file.
    EXPECT_EQ(is_npm_distribution(dir / L"console-server.mjs"), c.npm);
  }
}

TEST(ConsoleCommand, RunsTheConsoleServerAndReportsItsFailure) {
  TempDir dir;
  const Path log = dir / L"console.jsonl";
  // Rewrites the scenario before each launch, so every run has its own answer from the script
  // while the log path stays the same.
  const auto run = [&](const std::wstring& command, const std::string& scenario) {
    testing::write_file(dir / L"scenario.json", scenario);
    return testing::run_staged_launcher({command}, [&](Environment& env) {
      env.set(L"CONSOLE_SERVER_LOG", log.native());
      env.set(L"CONSOLE_SERVER_SCENARIO", (dir / L"scenario.json").native());
    });
  };
  const auto opened = run(L"console", "{}");
  EXPECT_EQ(opened.exit_code, 0u) << opened.err;
  EXPECT_EQ(opened.out, "brinkmoor console: http://127.0.0.1:4471/\n");
  auto lines = testing::read_json_lines(log);
  // Checked before the further runs, while the log can hold no line but that of the first one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["execArgv"], json::Value({"--disable-warning=UNDICI-EHPA", "--use-system-ca"}));
  // The launcher's word "console" reaches the script as "open", which is also the name used in the
  // failure message.
  EXPECT_EQ(lines[0]["argv"], json::Value({"open"}));
  const std::string script = lines[0]["script"].get<std::string>();
  EXPECT_TRUE(script.ends_with("\\app\\console-server.mjs")) << script;
  // The script path must reach Node in its plain form, without the extended-length prefix.
  EXPECT_FALSE(script.starts_with("\\\\?\\")) << script;

  const auto failed = run(L"console", R"({"open":{"exitCode":5,"stderr":"no luck\n"}})");
  // The script's own code is not passed on: 5 here and 2 below both become 1. Its output comes
  // through unchanged, ahead of the launcher's own line.
  EXPECT_EQ(failed.exit_code, 1u);
  EXPECT_EQ(failed.err, "no luck\nbrinkmoor launcher: brinkmoor open failed\n");

  const auto updated = run(L"update", R"({"update":{"stdout":"up to date\n","exitCode":2}})");
  EXPECT_EQ(updated.exit_code, 1u);
  EXPECT_EQ(updated.out, "up to date\n");
  EXPECT_EQ(updated.err, "brinkmoor launcher: brinkmoor update failed\n");
}

TEST(ConsoleCommand, AMissingScriptFailsBeforeAnyNodeLookup) {
  TempDir dir;
  const Path bin = dir / L"install" / L"bin";
  std::filesystem::create_directories(bin);
  // Nothing but the launcher is installed, so both the script and the Node runtime are absent. The
  // message must name the script, which shows that it is looked for first.
  std::filesystem::copy_file(testing::staged_program(L"bin\\brinkmoor.exe"), bin / L"brinkmoor.exe");
  for (const wchar_t* command : {L"console", L"update"}) {
    SCOPED_TRACE(narrow(command));
    PreparedCommand launcher(bin / L"brinkmoor.exe");
    launcher.arg(command);
    const auto run = testing::run_program(launcher);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_TRUE(run.err.starts_with("brinkmoor launcher: bundled console is missing: " +
                                    narrow((dir / L"install" / L"app").native())))
        << run.err;
    // The beginning and the end are compared separately, which leaves the separator after the app
    // folder open.
    EXPECT_TRUE(run.err.ends_with("console-server.mjs\n")) << run.err;
  }
}

TEST(DelegationCli, PassesTheArgumentsAndEndsWithTheScriptsExitCode) {
  TempDir dir;
  const Path report = dir / L"report.json";
  // Unlike the console commands, this one hands the script's exit code on as it is, so 3 must stay
  // 3.
  for (const uint32_t code : {3u, 0u}) {
    SCOPED_TRACE(code);
    const auto run = testing::run_staged_launcher({L"thread", L"list", L"--x"}, [&](Environment& env) {
      env.set(L"DELEGATION_CLI_REPORT", report.native());
      env.set(L"DELEGATION_CLI_EXIT", std::to_wstring(code));
      env.set(L"BRINKMOOR_CLI_NODE_PATH", L"C:\\nowhere\\node.exe");  // ignored: the runtime exists
    });
    EXPECT_EQ(run.exit_code, code);
    EXPECT_EQ(run.err, "");
    const auto seen = json::parse_strict(testing::read_file(report));
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ((*seen)["args"], json::Value({"thread", "list", "--x"}));
    const std::string cli = (*seen)["cliPath"].get<std::string>();
    // Here the launcher's path does carry the extended-length prefix, so the comparison below goes
    // through a key instead of the raw text.
    EXPECT_TRUE(cli.starts_with("\\\\?\\")) << cli;
    EXPECT_EQ(path_comparison_key(Path(widen(cli))), path_comparison_key(testing::staged_program(L"bin\\brinkmoor.exe")));
  }
  // No exit code is set this time, and the report is written anew with the arguments of this run.
  const auto host = testing::run_staged_launcher({L"host", L"info", L"--json"}, [&](Environment& env) {
    env.set(L"DELEGATION_CLI_REPORT", report.native());
  });
  EXPECT_EQ(host.exit_code, 0u) << host.err;
  EXPECT_EQ(json::parse_strict(testing::read_file(report)).value()["args"], json::Value({"host", "info", "--json"}));
}

TEST(AppCommand, OnboardingNeedsAGraphicalSession) {
  const auto run = testing::run_staged_launcher({L"app", L"--onboarding"}, [](Environment& env) {
    // Both variables are set for the launched process alone, so the result does not depend on the
    // session in which the tests run.
    env.set(L"SSH_TTY", L"");
    env.set(L"BRINKMOOR_CONSOLE", L"0");
  });
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.err, "brinkmoor launcher: Desktop shell onboarding requires a graphical session\n");
}

}  // namespace
}  // namespace brinkmoor::launcher
