#include "start/starter.h"

#include <gtest/gtest.h>

#include "platform/json_record.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/message_boxes.h"
#include "support/test_support.h"

namespace brinkmoor::start {
namespace {

using namespace std::chrono_literals;

// brinkmoor-start.exe in a bin folder of its own, beside the launcher stand-in as brinkmoor.exe
// (unless `with_launcher` is false); the stand-in's runs go to runs.jsonl.
class StartFolder {
 public:
  explicit StartFolder(const std::string& scenario_steps, bool with_launcher = true) {
    std::filesystem::create_directories(bin());
    std::filesystem::copy_file(testing::staged_program(L"bin\\brinkmoor-start.exe"), bin() / L"brinkmoor-start.exe");
    if (with_launcher) std::filesystem::copy_file(testing::fixture_path(L"launcher_standin"), bin() / L"brinkmoor.exe");
    // Invalid scenario text fails here, before anything is started. The log path is added to the
    // parsed value so that each folder's runs are recorded separately and a count of runs covers
    // one folder only.
    json::Value scenario = json::parse_strict(scenario_steps).value();
    scenario["log"] = narrow(log().native());
    testing::write_file(dir_ / L"scenario.json", json::dump_compact(scenario));
  }

  [[nodiscard]] Path bin() const { return dir_ / L"bin"; }
  [[nodiscard]] Path log() const { return dir_ / L"runs.jsonl"; }

  struct Outcome {
    std::optional<uint32_t> exit_code;  // none: still running after 30 s
    std::vector<std::string> boxes;
  };

  // Runs brinkmoor-start with the arguments, answering its message boxes.
  Outcome run(const std::vector<std::wstring>& args) const {
    PreparedCommand command(bin() / L"brinkmoor-start.exe");
    command.args = args;
    command.env.set(L"LAUNCHER_STANDIN_SCENARIO", (dir_ / L"scenario.json").native());
    command.std_in = command.std_out = command.std_err = Stdio::null();
    Outcome outcome;
    auto started = start_process(command);
    EXPECT_TRUE(started) << started.error().to_string();
    if (!started) return outcome;
    // Fills `boxes` while it waits; a plain wait on the process would stall at the first message
    // box until the 30 seconds were up.
    outcome.exit_code = testing::wait_answering_message_boxes(started->process.get(), 30s, outcome.boxes);
    return outcome;
  }

  // The launcher runs logged so far: each one's pid and arguments.
  [[nodiscard]] std::vector<json::Value> runs() const { return testing::read_json_lines(log()); }

 private:
  // Has to be declared before `left_`, which is built from its path. Members are destroyed in
  // reverse order, so the folder still exists when `left_` goes.
  testing::TempDir dir_;
  // The launcher stand-in runs from this folder, however a test ended.
  testing::EndProcessesRunningFrom left_{dir_.path()};
};

// The logged list leaves out the program name, so it is compared with the arguments alone.
std::vector<std::string> argv_of(const json::Value& run) { return run["argv"].get<std::vector<std::string>>(); }

TEST(BrinkmoorStart, AutostartWaitsForTheLauncherAndEndsWithItsCode) {
  // The 300 ms delay means the 7 can be known only by waiting for the launcher to end.
  StartFolder folder(R"({"commands": {"web": {"exit_code": 7, "sleep_ms": 300}}})");
  // The extra "x" is ignored: it neither changes the chosen command nor reaches the launcher.
  const auto outcome = folder.run({L"--autostart", L"x"});
  EXPECT_EQ(outcome.exit_code, 7u);
  EXPECT_TRUE(outcome.boxes.empty());
  const auto runs = folder.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(argv_of(runs[0]), (std::vector<std::string>{"web", "--background"}));
}

TEST(BrinkmoorStart, AnyOtherFirstArgumentStartsTheStartMenuLaunchAndReturnsAtOnce) {
  // Only an exact first argument selects another mode: a different letter case, a later position
  // or a longer word that begins with "--console" all fall back to the Start Menu launch.
  for (const std::vector<std::wstring>& args : std::vector<std::vector<std::wstring>>{
           {}, {L"--AUTOSTART"}, {L"--start-menu", L"--autostart"}, {L"--console-x"}}) {
    SCOPED_TRACE(args.empty() ? "no argument" : narrow(args.front()));
    // The launcher runs for a minute; brinkmoor-start must not wait for it.
    StartFolder folder(R"({"default": {"sleep_ms": 60000}})");
    const auto outcome = folder.run(args);
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_TRUE(outcome.boxes.empty());
    std::vector<json::Value> runs;
    // brinkmoor-start has already returned and the launcher starts on its own time, so its log
    // line may come later.
    poll_until(20ms, Clock::now() + 10s, [&] {
      runs = folder.runs();
      return !runs.empty();
    });
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(argv_of(runs[0]), (std::vector<std::string>{"--start-menu"}));
    const auto pid = runs[0]["pid"].get<uint32_t>();
    // Still being alive shows that the launcher outlives the program that started it.
    EXPECT_TRUE(is_process_running(pid));
  }
}

TEST(BrinkmoorStart, ConsoleShowsTheLaunchersTrimmedErrorOutput) {
  struct Case {
    const char* label;
    std::string step;
    std::vector<std::string> boxes;
  } cases[] = {
      {"success", R"({"stdout": "brinkmoor console: http://127.0.0.1:4000/\n"})", {}},
      {"only white space", R"({"stdout": "ignored", "stderr": " \t\r\n \u3000", "exit_code": 1})",
       {"brinkmoor console could not open: "}},
      {"a failure line", R"({"stderr": "\n brinkmoor launcher: brinkmoor open failed\r\n", "exit_code": 1})",
       {"brinkmoor console could not open: brinkmoor launcher: brinkmoor open failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The step is pasted in as the value of "console", so each `step` must be a complete JSON
    // object.
    StartFolder folder(R"({"commands": {"console": )" + c.step + "}}");
    const auto outcome = folder.run({L"--console"});
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_EQ(outcome.boxes, c.boxes);
    const auto runs = folder.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(argv_of(runs[0]), (std::vector<std::string>{"console"}));
  }
}

TEST(BrinkmoorStart, AMissingLauncherFailsSilentlyOnlyForAutostart) {
  StartFolder folder("{}", false);
  const std::string missing =
      "executable path '" + narrow((folder.bin() / L"brinkmoor.exe").native()) + "' does not exist or is not a file";

  // Autostart shows the failure in its exit code alone; the two interactive forms below return 0
  // and put the same reason in a box, each with its own opening words.
  const auto autostart = folder.run({L"--autostart"});
  EXPECT_EQ(autostart.exit_code, 1u);
  EXPECT_TRUE(autostart.boxes.empty());

  const auto start_menu = folder.run({});
  EXPECT_EQ(start_menu.exit_code, 0u);
  EXPECT_EQ(start_menu.boxes, (std::vector<std::string>{"brinkmoor could not start: " + missing}));

  const auto console = folder.run({L"--console"});
  EXPECT_EQ(console.exit_code, 0u);
  EXPECT_EQ(console.boxes, (std::vector<std::string>{"brinkmoor console could not open: " + missing}));
}

TEST(SiblingLauncherCommand, NeedsAFolderAndAnExistingLauncher) {
  // A bare file name has no parent folder in which to look for the launcher, so this fails before
  // any file is looked up.
  const auto rootless = sibling_launcher_command(Path(L"brinkmoor-start.exe"));
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error().to_string(), "brinkmoor Start Menu executable has no parent directory");

  testing::TempDir dir;
  const Path launcher = testing::make_file(dir / L"brinkmoor.exe");
  const auto command = sibling_launcher_command(dir / L"brinkmoor-start.exe");
  ASSERT_TRUE(command) << command.error().to_string();
  // Compared by key because the returned program is in the "\\?\" form while `launcher` is spelled
  // plainly.
  EXPECT_EQ(path_comparison_key(command->program), path_comparison_key(launcher));
  EXPECT_TRUE(command->program.native().starts_with(L"\\\\?\\"));
  EXPECT_EQ(command->creation_flags, static_cast<DWORD>(CREATE_NO_WINDOW));
  // The arguments are left to the caller, since each mode passes its own.
  EXPECT_TRUE(command->args.empty());
}

}  // namespace
}  // namespace brinkmoor::start
