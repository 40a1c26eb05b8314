// The staged brinkmoor-shim.exe run as Vexal Desktop runs it: over pipes, from a Windows parent.

#include <windows.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <span>
#include <map>
#include <sstream>
#include <vector>

#include "platform/crypto.h"
#include "platform/path_utils.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "tests/shim/shim_harness.h"

namespace brinkmoor::shim {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The "env" lines of a stand-in report, by name.
std::map<std::string, std::string> reported_env(const std::string& report) {
  std::map<std::string, std::string> env;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("env ")) continue;
    const std::size_t eq = line.find('=', 5);  // names such as "=C:" begin with "="
    // For "env =C:=C:\dir" the search from 5 skips the "=" at 4 and stops at 7, giving the name
    // "=C:" and the value "C:\dir". If a name is reported twice, the last value stays.
    env[line.substr(4, eq - 4)] = line.substr(eq + 1);
  }
  return env;
}

// Keeps the order of the report, and an empty argument, written as "arg " alone, comes back as an
// empty string.
std::vector<std::string> reported_args(const std::string& report) {
  std::vector<std::string> args;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("arg ")) args.push_back(line.substr(4));
  }
  return args;
}

// Starts from an environment without any variable in shim_variables(), so a test has to set each
// one it depends on, including the path of the official CLI.
PreparedCommand shim_command(const std::vector<std::wstring>& args = {}) {
  PreparedCommand command(shim_program());
  command.env = clean_environment();
  for (const auto& a : args) command.arg(a);
  return command;
}

// Random bytes include zeros, line ends and invalid text, so a relay that treats the stream as
// text would alter them. A failure to get random bytes is recorded, but the buffer is still
// returned.
std::string random_payload(std::size_t size) {
  std::string bytes(size, '\0');
  EXPECT_TRUE(random_bytes(std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size())));
  return bytes;
}

TEST(ShimProgram, RelaysOneMebibyteBothWaysAndTheChildsExitCode) {
  TempDir dir;
  const std::string payload = random_payload(1 << 20);
  struct Case {
    const wchar_t* exit_code;
    uint32_t expected;
  };
  // 3000000000 lies above the signed 32-bit maximum, 3 is an ordinary failure, and 0 shows that
  // success is not replaced by a code of the Shim's own.
  for (const Case& c : {Case{L"3000000000", 3000000000u}, Case{L"3", 3u}, Case{L"0", 0u}}) {
    SCOPED_TRACE(narrow(c.exit_code));
    PreparedCommand command = shim_command({L"exec", L"--json"});
    command.env.set(L"BRINKMOOR_STOCK_VEXAL_PATH", vexal_standin().native());
    command.env.set(L"VEXAL_STANDIN_ECHO", L"1");
    command.env.set(L"VEXAL_STANDIN_STDERR", L"err\xFFline\r\n");
    command.env.set(L"VEXAL_STANDIN_EXIT", c.exit_code);
    const Captured run = run_program(command, payload);
    EXPECT_EQ(run.exit_code, c.expected);
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not a mebibyte of
    // random bytes.
    EXPECT_TRUE(run.out == payload) << "relayed " << run.out.size() << " of " << payload.size() << " bytes";
    // The child's error stream passes through and the Shim adds no line of its own.
    EXPECT_EQ(run.err, narrow(L"err\xFFline\r\n"));
  }
}

TEST(ShimProgram, RefusesAnOfficialCliThatIsTheShimItself) {
  TempDir dir;
  // The path names the Shim with forward slashes and in lower case, so a plain text comparison
  // with its own path would miss the match. The error line is expected to quote this spelling, not
  // a canonical one.
  std::wstring spelling = shim_program().native();
  std::transform(spelling.begin(), spelling.end(), spelling.begin(), [](wchar_t c) { return c == L'\\' ? L'/' : c; });
  spelling = to_lower(spelling);
  PreparedCommand command = shim_command({L"app-server"});
  command.env.set(L"BRINKMOOR_STOCK_VEXAL_PATH", spelling);
  const Captured run = run_program(command, "");
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.err, "brinkmoor shim: official Vexal CLI resolves to the Shim itself: " + narrow(spelling) + "\n");
  EXPECT_EQ(run.out, "");
}

// Each case stops before an official CLI runs. The whole error stream is compared, so a second
// line or a missing line end fails the test too.
TEST(ShimProgram, FailuresEndWithOneLineAndExitCodeOne) {
  TempDir dir;
  const std::wstring missing = (dir / L"missing.exe").native();
  struct Case {
    const char* name;
    std::vector<std::pair<std::wstring, std::wstring>> env;
    std::vector<std::wstring> args;
    std::string message;
  };
  // In the last case L"x" is no usable path, yet the message is about the pair: an incomplete pair
  // has to be reported ahead of any complaint about the path itself.
  const Case cases[] = {
      {"nothing configured", {}, {}, "BRINKMOOR_STOCK_VEXAL_PATH is required"},
      {"missing official CLI",
       {{L"BRINKMOOR_STOCK_VEXAL_PATH", missing}},
       {L"exec"},
       "executable path '" + narrow(missing) + "' does not exist or is not a file"},
      {"half the Host Runtime pair",
       {{L"BRINKMOOR_STOCK_VEXAL_PATH", vexal_standin().native()}, {L"BRINKMOOR_HOST_NODE_PATH", L"x"}},
       {L"app-server"},
       "BRINKMOOR_HOST_NODE_PATH and BRINKMOOR_HOST_RUNTIME_PATH must be configured together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedCommand command = shim_command(c.args);
    for (const auto& [name, value] : c.env) command.env.set(name, value);
    const Captured run = run_program(command, "");
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.err, "brinkmoor shim: " + c.message + "\n");
  }
}

// Runs the Shim below a chain of stand-ins (each running the next with the same arguments) and
// returns what the official CLI stand-in at the end saw.
std::string report_below_chain(const std::vector<Path>& chain, const std::vector<std::wstring>& args,
                               const std::vector<std::pair<std::wstring, std::wstring>>& extra_env,
                               const Path& report) {
  // chain[0] is started directly by the test, so the list begins with chain[1] and ends with the
  // Shim. A chain of three gives "second|third|shim"; a chain of one gives the Shim's path alone.
  std::wstring spawn;
  for (std::size_t i = 1; i < chain.size(); ++i) spawn += chain[i].native() + L"|";
  spawn += shim_program().native();
  PreparedCommand command(chain.front());
  command.env = clean_environment();
  for (const auto& a : args) command.arg(a);
  command.env.set(L"VEXAL_STANDIN_SPAWN", spawn);
  // The test process plays the launcher, so the length of `chain` sets how far above the Shim the
  // launcher sits: one entry makes it the grandparent, and each further entry adds a level.
  command.env.set(L"BRINKMOOR_LAUNCHER_PID", std::to_wstring(::GetCurrentProcessId()));
  command.env.set(L"BRINKMOOR_STOCK_VEXAL_PATH", vexal_standin().native());
  command.env.set(L"VEXAL_CLI_PATH", shim_program().native());
  command.env.set(L"BRINKMOOR_DATA_DIR", L"C:\\data");
  command.env.set(L"BRINKMOOR_CONTROL_PORT", L"4567");
  // Differs from the launch's own variables by its lower-case prefix; the nested test expects it
  // to survive, which pins the removal to the exact prefix "BRINKMOOR_".
  command.env.set(L"brinkmoor_low", L"kept");
  command.env.set(L"VEXAL_STANDIN_REPORT", report.native());
  for (const auto& [name, value] : extra_env) command.env.set(name, value);
  const Captured run = run_program(command, "");
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  return read_file(report);
}

TEST(ShimProgram, ANestedStartHidesTheLaunchFromTheOfficialCli) {
  TempDir dir;
  // The launcher (this test) is the Shim's great-great-grandparent: nested.
  const std::string report = report_below_chain({vexal_standin(), vexal_standin(), vexal_standin()},
                                                {L"exec", L"ls"}, {}, dir / L"report.txt");
  const auto env = reported_env(report);
  // Without this, a missing or empty report would let the loop below pass without checking a
  // single name.
  ASSERT_FALSE(env.empty());
  for (const auto& [name, value] : env) {
    EXPECT_FALSE(name.starts_with("BRINKMOOR_")) << name;
    // Windows treats variable names without regard to letter case, so another spelling of this one
    // would still be found by the official CLI.
    EXPECT_NE(ascii_lower(name), "vexal_cli_path");
  }
  EXPECT_EQ(env.count("brinkmoor_low"), 1u);
  EXPECT_EQ(reported_args(report), (std::vector<std::string>{"exec", "ls"}));
}

TEST(ShimProgram, DesktopAncestryDecidesNestingThroughARealChain) {
  TempDir dir;
  // Two copies of a stand-in named like the desktop app: the same copy twice above the Shim is
  // the desktop app's own app-server start, two different copies are not.
  const Path desktop = dir / L"Desktop" / L"Parlune.exe";
  // Same bytes and same file name as `desktop`, in another folder, so only the location of the
  // executable can tell the two apart.
  const Path other = dir / L"Other" / L"Parlune.exe";
  std::filesystem::create_directories(desktop.parent_path());
  std::filesystem::create_directories(other.parent_path());
  std::filesystem::copy_file(vexal_standin(), desktop);
  std::filesystem::copy_file(vexal_standin(), other);
  // All the cases pass these same arguments, so a difference in their results comes from the chain
  // or from the originator variable.
  const std::vector<std::wstring> desktop_form = {L"-c",
                                                  L"features.code_mode_host=true",
                                                  L"app-server",
                                                  L"--analytics-default-enabled",
                                                  L"-c",
                                                  L"user@example.com_servers.vexal_app.enabled=true"};
  const std::vector<std::pair<std::wstring, std::wstring>> originator = {
      {L"VEXAL_INTERNAL_ORIGINATOR_OVERRIDE", L"Vexal Desktop"}};
  struct Case {
    const char* name;
    std::vector<Path> chain;
    std::vector<std::pair<std::wstring, std::wstring>> env;
    // Whether the launch's BRINKMOOR_ settings must be hidden from the official CLI.
    bool nested;
  };
  // With two entries the launcher is three levels above the Shim. That counts as nested unless
  // both entries are the same executable and the originator is set: the first case meets both
  // conditions, and the second and third each drop one. With a single entry the launcher is two
  // levels up, and the start is not nested even without the originator.
  const Case cases[] = {
      {"same desktop executable twice", {desktop, desktop}, originator, false},
      {"two different executables", {other, desktop}, originator, true},
      {"without the originator", {desktop, desktop}, {}, true},
      {"launcher two levels up", {desktop}, {}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes to a file of its own, "1", "2" and so on, so a run that reports nothing
    // cannot pass on the report of the case before it.
    const auto env = reported_env(report_below_chain(c.chain, desktop_form, c.env, dir / std::to_wstring(++n)));
    ASSERT_FALSE(env.empty());
    // A start that is not nested keeps the launch's settings for the official CLI.
    EXPECT_EQ(env.count("BRINKMOOR_DATA_DIR"), c.nested ? 0u : 1u);
    // Removed whether the start is nested or not: it holds the Shim's own path, which would lead
    // the official CLI back to the Shim.
    EXPECT_EQ(env.count("VEXAL_CLI_PATH"), 0u);
  }
}

TEST(ShimProgram, HostRuntimeModeRunsTheScriptOnNode) {
  TempDir dir;
  const Path node = staged_program(L"runtime\\node.exe");
  const Path script = source_path(L"tests\\shim\\scripts\\host-runtime.mjs");
  ASSERT_TRUE(is_existing_file(node));
  // Spelled with forward slashes and another letter case: the child gets the canonical forms.
  const auto respell = [](const Path& p) {
    std::wstring s = p.native();
    std::replace(s.begin(), s.end(), L'\\', L'/');
    return to_lower(s);
  };
  PreparedCommand command = shim_command({L"app-server", L"--listen", L"stdio://"});
  command.env.set(L"BRINKMOOR_STOCK_VEXAL_PATH", vexal_standin().native());
  command.env.set(L"BRINKMOOR_HOST_NODE_PATH", respell(node));
  command.env.set(L"BRINKMOOR_HOST_RUNTIME_PATH", respell(script));
  command.env.set(L"VEXAL_CLI_PATH", shim_program().native());
  command.env.set(L"HOST_RUNTIME_STANDIN_REPORT", (dir / L"host.json").native());
  command.env.set(L"VEXAL_STANDIN_ECHO", L"1");
  command.env.set(L"VEXAL_STANDIN_EXIT", L"5");
  command.env.set(L"VEXAL_STANDIN_REPORT", (dir / L"cli.txt").native());
  const std::string request = "{\"id\":1,\"method\":\"initialize\"}\n";
  const Captured run = run_program(command, request);
  EXPECT_EQ(run.exit_code, 5u) << run.err;
  EXPECT_EQ(run.out, request);

  // With exceptions turned off, a missing or broken report parses to a discarded value, which the
  // is_object() check turns into an ordinary test failure.
  const auto report = nlohmann::json::parse(read_file(dir / L"host.json"), nullptr, false);
  ASSERT_TRUE(report.is_object()) << read_file(dir / L"host.json");
  const std::string canonical_script = narrow(canonicalize(script).value().native());
  ASSERT_TRUE(canonical_script.starts_with("\\\\?\\"));
  // Node is given the script without the "\\?\" prefix, while the environment variables checked
  // below keep the canonical form that has it.
  EXPECT_EQ(report["script"], narrow(simplify_verbatim_path(widen(canonical_script))));
  EXPECT_EQ(report["args"], nlohmann::json::array({"app-server", "--listen", "stdio://"}));
  EXPECT_EQ(report["env"]["BRINKMOOR_HOST_RUNTIME_PATH"], canonical_script);
  EXPECT_EQ(report["env"]["BRINKMOOR_HOST_NODE_PATH"], narrow(canonicalize(node).value().native()));
  EXPECT_EQ(report["env"]["BRINKMOOR_STOCK_VEXAL_PATH"], narrow(canonicalize(vexal_standin()).value().native()));
  EXPECT_FALSE(report["env"].contains("VEXAL_CLI_PATH"));
  // The official CLI the script ran got the same arguments.
  EXPECT_EQ(reported_args(read_file(dir / L"cli.txt")),
            (std::vector<std::string>{"app-server", "--listen", "stdio://"}));
}

// The Shim running the stand-in CLI, which leaves a sleeper holding its output and exits with
// `exit_code` once the sleeper has reported its id to `report`.
PreparedCommand shim_leaving_a_sleeper(const Path& report, const wchar_t* exit_code) {
  PreparedCommand command = shim_command({L"exec"});
  command.env.set(L"BRINKMOOR_STOCK_VEXAL_PATH", vexal_standin().native());
  // The fields are split at "|". Ten minutes of sleep far outlasts the test, so the sleeper will
  // not end by itself and release the output during a run.
  command.env.set(L"VEXAL_STANDIN_LEAVE",
                  fixture_path(L"sleeper").native() + L"|--report|" + report.native() + L"|--sleep-ms|600000");
  command.env.set(L"VEXAL_STANDIN_LEAVE_AWAIT", report.native());
  command.env.set(L"VEXAL_STANDIN_EXIT", exit_code);
  return command;
}

// Returns the entry numbered 0 of the sleeper's report, or nothing if it is absent. The stamp
// pairs the process id with its start time, so a later process that reuses the id is not taken for
// the sleeper.
std::optional<ProcessStamp> left_sleeper(const Path& report) {
  const auto reported = brinkmoor::testing::read_sleeper_report(report);
  const auto first = reported.find(0);
  return first != reported.end() ? std::optional(first->second) : std::nullopt;
}

TEST(ShimProgram, EndsWhatTheChildLeftHoldingItsOutput) {
  TempDir dir;
  const Captured run = run_program(shim_leaving_a_sleeper(dir / L"left.txt", L"12"), "");
  EXPECT_EQ(run.exit_code, 12u) << run.err;
  EXPECT_EQ(run.err, "");
  // The process left behind held the child's output pipe; it ran in the child's job and is gone.
  const auto left = left_sleeper(dir / L"left.txt");
  ASSERT_TRUE(left);
  // Checked once, without polling: the sleeper has to be gone by the time the Shim's run is over.
  EXPECT_FALSE(match_process_stamp(left->pid, left->started_at_micros));
}

TEST(ShimProgram, ExitsWithTheChildsCodeWhileAProcessOutsideItsJobHoldsTheOutput) {
  TempDir dir;
  PreparedCommand command = shim_leaving_a_sleeper(dir / L"left.txt", L"23");
  command.env.set(L"VEXAL_STANDIN_LEAVE_OUTSIDE", L"1");
  // Timed from the moment the sleeper is up, after which the child exits at once: how long the
  // processes took to start is not the Shim's wait.
  std::atomic<bool> finished = false;
  // Written by the watching thread alone and read here only after join(), so it needs no lock;
  // `finished` is shared while both threads run and is atomic for that reason.
  std::optional<Clock::time_point> up;
  std::thread watch([&] {
    (void)poll_until(10ms, Clock::time_point::max(), [&] {
      // The closing line end shows that the report is complete. Polling every 10 ms can set `up`
      // slightly late.
      if (!up && read_file(dir / L"left.txt").ends_with('\n')) up = Clock::now();
      // The deadline is unlimited, so `finished` is what ends the watch when the sleeper never
      // reports; without it the join below would hang.
      return up.has_value() || finished.load();
    });
  });
  const Captured run = run_program(command, "");
  // Taken before the join, so that the watching thread's last poll does not count as the Shim's
  // time.
  const auto ended = Clock::now();
  finished = true;
  // Has to come before the first ASSERT: an early return would destroy a thread that is still
  // joinable, which terminates the whole test process.
  watch.join();
  const auto left = left_sleeper(dir / L"left.txt");
  ASSERT_TRUE(left);
  // It broke away from the job, so it outlives the Shim; end it here.
  EXPECT_TRUE(match_process_stamp(left->pid, left->started_at_micros));
  (void)terminate_stamped_process(*left);
  EXPECT_EQ(run.exit_code, 23u) << run.err;
  ASSERT_TRUE(up);
  // The sleeper would hold the output for 600 seconds, so a Shim that waited for the stream to
  // close would miss this limit by far.
  EXPECT_LT(ended - *up, 5s);
}

}  // namespace
}  // namespace brinkmoor::shim
