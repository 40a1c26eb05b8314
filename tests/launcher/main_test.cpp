/*
 * Checks the launcher's command line from its usage rules up to whole runs of the program. The
 * pure functions are called directly with argument tables; the staged executable is then run with
 * an edited environment, and its exit code, both output streams and the startup record left in the
 * data directory are compared. The last tests call launcher_main in this process instead, with the
 * standard streams sent to files and the dialogs answered by a recording presenter. Tests that
 * write records use a temporary data directory, because records pile up there from one run to the
 * next.
 */
#include "launcher/main.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "launcher/desktop_shell_control.h"
#include "launcher/startup_record.h"
#include "platform/environment.h"
#include "platform/handle.h"
#include "platform/prepared_command.h"
#include "platform/text.h"
#include "platform/windows_task_dialog.h"
#include "support/desktop_install.h"
#include "support/message_boxes.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor::launcher {
namespace {

using testing::TempDir;
using testing::read_file;

// This is the complete text, not just its beginning: two tests compare it for equality, so a
// change to the launch options has to be made here as well.
constexpr std::string_view kLaunchUsage =
    "brinkmoor launch [--shim <absolute-file>] [--node <absolute-file>]\n"
    "    [--host-runtime <absolute-file>] [--desktop-controller <absolute-file>]\n"
    "    [--renderer <absolute-file>] [--pi <absolute-file>]\n"
    "    [--windows-direct | --custom-install <absolute-directory>]\n"
    "--windows-direct and --custom-install are Windows-only.";
constexpr std::string_view kPairUsagePrefix =
    "brinkmoor web pair [--lang <zh|en>] [--relay <control-host> | --lan | --public-url <url> "
    "[--trusted-proxy <addresses>]] [--json] [--yes] [--non-interactive]\nAlias: brinkmoor web --pair\n";
constexpr std::string_view kPlainWebUsagePrefix = "brinkmoor web [--background] [--connect-devices]";
// Stops one word into the second line, which pins the line break without pinning the description
// after it.
constexpr std::string_view kSshHandshakeUsagePrefix = "brinkmoor web ssh-handshake [--data <dir>] [--json]\nEnsures";

// --- The usage texts and the help rules --------------------------------------------------

TEST(FullUsage, IsTheThirtyThreeLineBlock) {
  const std::string_view usage = full_usage();
  EXPECT_TRUE(usage.starts_with("usage:\n  brinkmoor\n  brinkmoor --help\n  brinkmoor --version\n"));
  EXPECT_TRUE(usage.ends_with("\n  brinkmoor client add|list|set|remove ...\n  brinkmoor events ..."));
  // The text has no newline at its end, so 33 lines hold 32 newlines. The program adds the last
  // one when it prints.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 32);
  EXPECT_NE(usage.find("\n  brinkmoor launch [--windows-direct] [--shim <absolute-file>] [--node <absolute-file>] "
                       "[--host-runtime <absolute-file>] [--desktop-controller <absolute-file>] [--renderer "
                       "<absolute-file>] [--pi <absolute-file>] [--custom-install <absolute-directory>]\n"),
            std::string_view::npos);
}

TEST(SubcommandUsage, FollowsTheWalkAndFirstArgumentRules) {
  // A help word counts only where the walk over the arguments reaches it as an option. In `launch
  // --node C:\node.exe --help` the path is used up as the value of --node and --help is reached;
  // in `launch --node -h` the -h itself is used up. A bare word such as `C:\bare` ends the walk
  // with no usage. For `status` the first argument decides: `--help x` gives usage, `x -h` does
  // not.
  const struct {
    std::vector<std::string> args;
    std::optional<std::string_view> prefix;  // none: no usage
  } cases[] = {
      {{"launch", "--help"}, kLaunchUsage},
      {{"launch", "--node", "C:\\node.exe", "--help"}, kLaunchUsage},
      {{"launch", "--windows-direct", "--update-recovery", "-h"}, kLaunchUsage},
      {{"launch", "--node", "-h"}, std::nullopt},  // -h is --node's value
      {{"launch", "C:\\bare", "--help"}, std::nullopt},
      {{"launch", "-", "--help"}, std::nullopt},
      {{"launch", "--", "x", "--help"}, kLaunchUsage},
      {{"launch"}, std::nullopt},
      {{"web", "--node", "a", "--pair", "--help"}, kPairUsagePrefix},
      {{"web", "pair", "--json", "--lang", "zh", "-h"}, kPairUsagePrefix},
      {{"web", "ssh-handshake", "-h"}, kSshHandshakeUsagePrefix},
      {{"web", "--host-runtime", "h", "--web-runtime", "w", "ssh-handshake", "--json", "-h"}, kSshHandshakeUsagePrefix},
      {{"web", "--port", "8080", "-h"}, kPlainWebUsagePrefix},
      {{"web", "--background", "--help"}, kPlainWebUsagePrefix},
      {{"web", "-h"}, kPlainWebUsagePrefix},
      {{"web", "--port", "1", "pair", "-h"}, std::nullopt},  // pair is no action there, nor a plain flag
      {{"web", "pair", "--lan", "--yes", "--non-interactive", "-h"}, kPairUsagePrefix},
      {{"status", "-h"}, "brinkmoor status"},
      {{"status", "--help", "x"}, "brinkmoor status"},
      {{"status", "x", "-h"}, std::nullopt},
      {{"status"}, std::nullopt},
      {{"stop", "--node", "a", "-h"}, "brinkmoor stop [--node"},
      {{"stop", "--json", "-h"}, std::nullopt},  // stop has no flags: -h is the value
      {{"stop-for-update", "--data", "d", "--help"}, "brinkmoor stop-for-update [--node"},
      {{"app", "--onboarding", "-h"}, "brinkmoor app [--onboarding]"},
      {{"app", "--update-recovery", "--help"}, "brinkmoor app [--onboarding]"},
      {{"inspect", "--json", "--custom-install", "C:\\x", "-h"}, "brinkmoor inspect [--json] [--custom-install"},
      {{"desktop-screenshot", "--list-displays", "-h"}, "brinkmoor desktop-screenshot [--list-displays"},
      {{"desktop-screenshot", "--display", "2", "--help"}, "brinkmoor desktop-screenshot [--list-displays"},
      {{"open-loopback-url", "-h"}, "brinkmoor open-loopback-url\nReads a loopback root URL from stdin."},
      {{"open-file-with", "--help"}, "brinkmoor open-file-with <application-id> <file>"},
      {{"web-service", "-h"}, "brinkmoor web-service <ensure|stop|serve> --node <absolute-file>\n"},
      {{"shortcut", "-h"}, "brinkmoor shortcut install|remove|status [--json]\n  brinkmoor shortcut"},
      {{"launch-prefs", "--help"}, "brinkmoor launch-prefs get --json\n  brinkmoor launch-prefs set"},
      {{"proxy-environment", "-h"}, "brinkmoor proxy-environment"},
      {{"host", "-h"}, std::nullopt},
      {{"internal", "--help"}, std::nullopt},
      {{"delegate", "--help"}, std::nullopt},
      {{"-h"}, std::nullopt},
      {{"--start-menu", "-h"}, std::nullopt},
      {{"web/pair", "-h"}, std::nullopt},
      {{"Status", "-h"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep the argument boundaries visible in a failure, so one argument with a space
    // differs from two.
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const auto usage = subcommand_usage(c.args);
    if (!c.prefix) {
      // The streamed part is evaluated only when the check fails, and then the optional holds a
      // value, so reading it is valid.
      EXPECT_FALSE(usage.has_value()) << *usage;
    } else {
      ASSERT_TRUE(usage.has_value());
      EXPECT_TRUE(usage->starts_with(*c.prefix)) << *usage;
    }
  }
  // The table compares beginnings, which would let extra text through; these two compare the whole
  // text.
  EXPECT_EQ(subcommand_usage(std::vector<std::string>{"launch", "-h"}), kLaunchUsage);
  EXPECT_EQ(subcommand_usage(std::vector<std::string>{"app", "-h"}), "brinkmoor app [--onboarding]");
}

TEST(SubcommandUsage, WebActionsStandAtEvenPositionsAfterPathOptions) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(has_web_action(Args{"pair"}, {"pair", "--pair"}));
  // The walk goes in steps of two, an option and its value: --node at 0, --host-runtime at 2, and
  // so --pair at 4 is in an action's place.
  EXPECT_TRUE(has_web_action(Args{"--node", "n", "--host-runtime", "h", "--pair"}, {"pair", "--pair"}));
  // Here `pair` stands at position 1 and is the value of --node.
  EXPECT_FALSE(has_web_action(Args{"--node", "pair"}, {"pair", "--pair"}));
  // --json is not a path option, so the walk stops at position 0 and does not look further.
  EXPECT_FALSE(has_web_action(Args{"--json", "pair"}, {"pair", "--pair"}));
  EXPECT_FALSE(has_web_action(Args{}, {"pair"}));
  EXPECT_FALSE(has_web_action(Args{"--node"}, {"pair"}));
  EXPECT_TRUE(has_web_action(Args{"ssh-handshake"}, {"ssh-handshake"}));

  // The second word must match exactly, including case, and further arguments such as --json do
  // not matter.
  EXPECT_TRUE(is_host_info_or_list(Args{"host", "info"}));
  EXPECT_TRUE(is_host_info_or_list(Args{"host", "list", "--json"}));
  EXPECT_FALSE(is_host_info_or_list(Args{"host"}));
  EXPECT_FALSE(is_host_info_or_list(Args{"host", "ensure"}));
  EXPECT_FALSE(is_host_info_or_list(Args{"host", "Info"}));
  EXPECT_FALSE(is_host_info_or_list(Args{"delegate", "info"}));
}

// --- The real program ---------------------------------------------------------------------

struct Outcome {
  uint32_t exit_code = 0;
  std::string out;
  std::string err;
};

Outcome run_brinkmoor(const std::vector<std::wstring>& args, const std::function<void(Environment&)>& edit = {}) {
  const auto run = testing::run_staged_launcher(args, edit);
  // 999 is an exit code that no run here should give. The check does not stop the test, so the
  // caller still gets the outcome and its own checks add their detail.
  EXPECT_NE(run.exit_code, 999u) << run.err;
  return {run.exit_code, run.out, run.err};
}

std::string shown(const std::vector<std::wstring>& args) {
  std::string text;
  // The arguments are wide strings, and the trace takes narrow text.
  for (const auto& a : args) text += "[" + narrow(a) + "]";
  return text;
}

TEST(LauncherProgram, AnswersTheVersionWords) {
  for (const wchar_t* word : {L"--version", L"-V", L"-v"}) {
    SCOPED_TRACE(narrow(word));
    const auto result = run_brinkmoor({word});
    EXPECT_EQ(result.exit_code, 0u);
    // The startup records carry the same version string, so a version change also has to reach the
    // check on launcher_version below.
    EXPECT_EQ(result.out, "0.49.1\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(LauncherProgram, PrintsTheFullUsageForHelp) {
  // The last list shows that words after a help word are ignored, unlike words after a version
  // word, which the next test expects to be refused.
  for (const auto& args : std::vector<std::vector<std::wstring>>{{L"-h"}, {L"--help"}, {L"help"}, {L"-h", L"x", L"y"}}) {
    SCOPED_TRACE(shown(args));
    const auto result = run_brinkmoor(args);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, std::string(full_usage()) + "\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(LauncherProgram, RefusesInvalidArgumentsAfterTheUsageBlock) {
  // Command words and options are matched with their case, so `Launch` and `--Help` are unknown.
  // `--version` given twice fails because the version words stand alone.
  const std::vector<std::vector<std::wstring>> cases = {
      {L"-v", L"x"}, {L"--version", L"--version"}, {L"bogus"}, {L"Launch"}, {L"--start-menu", L"x"}, {L"--Help"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(shown(args));
    const auto result = run_brinkmoor(args);
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.out, "");
    // Both the usage block and the message go to standard error, which leaves standard output
    // empty for a caller that reads it.
    EXPECT_EQ(result.err, std::string(full_usage()) + "\nbrinkmoor launcher: invalid launcher arguments\n");
  }
}

TEST(LauncherProgram, PrintsPerCommandUsageOnStandardOutput) {
  auto result = run_brinkmoor({L"web", L"--node", L"a", L"--pair", L"--help"});
  EXPECT_EQ(result.exit_code, 0u);
  // The program puts "usage: " in front; the text from subcommand_usage does not contain it.
  EXPECT_TRUE(result.out.starts_with("usage: " + std::string(kPairUsagePrefix))) << result.out;
  // The prefix constant covers only the start of the pairing text, so its end is pinned
  // separately.
  EXPECT_TRUE(result.out.ends_with("--yes / --non-interactive skip interactive prompts.\n")) << result.out;
  EXPECT_EQ(result.err, "");

  result = run_brinkmoor({L"launch", L"--help"});
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.out, "usage: " + std::string(kLaunchUsage) + "\n");
}

TEST(LauncherProgram, ChecksArgumentCounts) {
  // Too few and too many arguments are both covered: `reveal-file` is refused with none and with
  // two. The `app` rows answer with the usage line instead of a sentence about the count.
  const std::pair<std::vector<std::wstring>, std::string> cases[] = {
      {{L"console", L"x"}, "console accepts no arguments"},
      {{L"update", L"now"}, "update accepts no arguments"},
      {{L"open-loopback-url", L"http://127.0.0.1:1/"}, "open-loopback-url accepts no arguments"},
      {{L"reveal-file"}, "reveal-file requires one path"},
      {{L"reveal-file", L"a", L"b"}, "reveal-file requires one path"},
      {{L"open-file"}, "open-file requires one file path"},
      {{L"open-file-with", L"app"}, "open-file-with requires an application identifier and one file path"},
      {{L"file-applications", L"a", L"b"}, "file-applications requires one file path"},
      {{L"proxy-environment", L"--json"}, "proxy-environment accepts no arguments"},
      {{L"app", L"x"}, "usage: brinkmoor app [--onboarding]"},
      {{L"app", L"--onboarding", L"--onboarding"}, "usage: brinkmoor app [--onboarding]"},
      {{L"app", L"--update-recovery", L"x"}, "usage: brinkmoor app [--onboarding]"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(shown(args));
    const auto result = run_brinkmoor(args);
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.out, "");
    // Unlike an unknown command, a known one with wrong arguments prints its single message
    // without the full usage block.
    EXPECT_EQ(result.err, "brinkmoor launcher: " + message + "\n");
  }
}

TEST(LauncherProgram, RoutesEachCommandToItsHandler) {
  // The built handlers: a launch and the default action without Vexal Desktop (the stand-in
  // installation carries a desktop shell, so onboarding opens it), `web-service` without its
  // options, the askpass helper without its callback, the resume helper for a process that is
  // not there.
  const std::pair<std::vector<std::wstring>, std::string> built[] = {
      {{L"launch", L"--windows-direct"},
       "brinkmoor launcher: official Vaskel.Vexal AppX package is not installed for the current user\n"},
      {{L"internal", L"ssh-askpass"}, "brinkmoor launcher: BRINKMOOR_SSH_ASKPASS_URL is required for ssh-askpass\n"},
      {{L"web-service", L"ensure"}, "brinkmoor launcher: --node is required\n"},
      {{L"host", L"-h"}, "brinkmoor launcher: --node is required\n"},
      {{L"host"},
       "brinkmoor launcher: usage: brinkmoor host <ensure|restart|stop> --node <file> --host-runtime <file> --data "
       "<directory>\n"},
      {{L"web", L"--update-recovery"}, "brinkmoor launcher: --update-recovery requires --background\n"},
      {{L"web", L"pair", L"--lan", L"--relay", L"r"},
       "brinkmoor launcher: --relay, --lan, and --public-url cannot be combined\n"},
      {{L"status", L"x", L"-h"}, "brinkmoor launcher: status accepts no arguments\n"},
      {{L"stop", L"--background", L"x"}, "brinkmoor launcher: Unknown stop option: --background\n"},
      {{L"stop-for-update", L"--bogus"}, "brinkmoor launcher: --bogus requires a value\n"},
  };
  // Each message is particular to one handler, which is how a row proves where its command went.
  // `host -h` is such a case: it has no per-command usage, so the word reaches the host handler
  // and fails there on the absent --node. In the stop rows, `--background x` has a value and is
  // refused by name, while the lone `--bogus` is refused for lacking one.
  for (const auto& [args, err] : built) {
    SCOPED_TRACE(shown(args));
    // A new directory for each row keeps files written by one command from changing the next
    // result.
    TempDir fresh;
    const auto result = run_brinkmoor(args, [&](Environment& env) {
      env.set(L"BRINKMOOR_DATA_DIR", fresh.path().native());
      env.remove(L"BRINKMOOR_INSTALL_ROOT");
      // The ssh-askpass row expects the error for a missing callback, so an inherited value must
      // not reach the child.
      env.remove(L"BRINKMOOR_SSH_ASKPASS_URL");
      // A launch would bring up the Web service, which outlives it.
      env.set(L"BRINKMOOR_WEB_SERVICE", L"0");
    });
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, err);
  }
  const auto resumed = run_brinkmoor({L"--brinkmoor-resume-appx-thread", L"-p", L"1", L"-tid", L"2"});
  EXPECT_EQ(resumed.exit_code, 1u);
  // The exact reason is left open; the message only has to come from the launcher and must not
  // call something "not available".
  EXPECT_TRUE(resumed.err.starts_with("brinkmoor launcher: ")) << resumed.err;
  EXPECT_EQ(resumed.err.find("not available"), std::string::npos) << resumed.err;
}

TEST(LauncherProgram, ProxyEnvironmentPrintsTheSortedVariables) {
  // Proxy settings of the machine running the test would otherwise appear in the output, which is
  // compared in full.
  const auto result = run_brinkmoor({L"proxy-environment"}, [](Environment& env) {
    for (const wchar_t* name : {L"HTTP_PROXY", L"http_proxy", L"https_proxy", L"ALL_PROXY", L"all_proxy", L"NO_PROXY",
                                L"no_proxy", L"NODE_USE_ENV_PROXY"}) {
      env.remove(name);
    }
    // Set after the loop, which also removes https_proxy: Windows ignores case in variable names,
    // so the other order could take this value away again.
    env.set(L"HTTPS_PROXY", L"http://mine:1");
  });
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  // One variable grows into five: the proxy is repeated under its lower-case name, both no-proxy
  // names get the loopback hosts, and NODE_USE_ENV_PROXY is set to 1. No HTTP_PROXY is derived
  // from it. The order is by character code, so NODE_ comes before NO_PROXY ('D' is below '_') and
  // capitals come before lower case.
  EXPECT_EQ(result.out,
            "{\"HTTPS_PROXY\":\"http://mine:1\",\"NODE_USE_ENV_PROXY\":\"1\",\"NO_PROXY\":\"localhost,127.0.0.1,::1\","
            "\"https_proxy\":\"http://mine:1\",\"no_proxy\":\"localhost,127.0.0.1,::1\"}\n");
}

TEST(LauncherProgram, RefusesAnArgumentThatIsNotUnicode) {
  // 0xD800 is the first half of a surrogate pair with no second half, so the string cannot be
  // converted. The message counts from 1: `reveal-file` is argument 1 and the path is argument 2.
  const auto result = run_brinkmoor({L"reveal-file", std::wstring(L"C:\\a") + wchar_t(0xD800)});
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_EQ(result.err, "brinkmoor launcher: argument 2 is not valid Unicode\n");
}

TEST(LauncherProgram, AClosedOutputStreamDoesNotFailHelpOrVersion) {
  for (const auto& args : std::vector<std::vector<std::wstring>>{{L"-v"}, {L"--help"}, {L"launch", L"-h"}}) {
    SCOPED_TRACE(shown(args));
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
    UniqueHandle reader(read_end);
    UniqueHandle writer(write_end);
    reader.reset();  // nobody reads: every write fails
    PreparedCommand command(testing::staged_program(L"bin\\brinkmoor.exe"));
    command.args = args;
    command.std_in = Stdio::null();
    // The writer stays open in this process until the child has exited, as both end with the loop
    // body.
    command.std_out = Stdio::from_handle(writer.get());
    command.std_err = Stdio::null();
    auto child = start_process(command);
    ASSERT_TRUE(child.has_value());
    // A failed wait gives 999 and so cannot pass for a clean exit.
    EXPECT_EQ(wait_exit_code(child->process.get()).value_or(999), 0u);
  }
}

// Returns nothing both when no record file exists and when it cannot be parsed. The second case
// has already been reported as a failure with the file's text, so callers only need to assert that
// a value came back.
std::optional<StartupRecordFile> read_records(const Path& data_dir) {
  const Path path = data_dir / L"diagnostics" / L"launcher-startup-v1.json";
  if (!std::filesystem::exists(path)) return std::nullopt;
  auto file = json::read<StartupRecordFile>(read_file(path));
  EXPECT_TRUE(file.has_value()) << (file ? std::string() : file.error() + " in " + read_file(path));
  return file ? std::optional(*file) : std::nullopt;
}

TEST(LauncherProgram, RecordsTheFailedStartOfTheSurfaceCommands) {
  struct Case {
    std::vector<std::wstring> args;
    std::string error;  // the record's error begins with it
    bool ssh = false;
    // Needed for the empty argument list, which is a valid start: unreadable preferences are what
    // make it fail.
    bool broken_preferences = false;
  } cases[] = {
      {{L"--start-menu", L"x"}, "invalid launcher arguments"},
      {{L"launch", L"--shim"}, "--shim requires a path"},
      {{L"app", L"--onboarding"}, "Desktop shell onboarding requires a graphical session", true},
      {{L"app", L"x"}, "usage: brinkmoor app [--onboarding]"},
      {{}, "Invalid launch-preferences-v1.json: ", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    TempDir data;
    // Must be written before the run, since the launcher reads the preferences while starting.
    if (c.broken_preferences) testing::write_file(data / L"launch-preferences-v1.json", "not json");
    const auto result = run_brinkmoor(c.args, [&](Environment& env) {
      env.set(L"BRINKMOOR_DATA_DIR", data.path().native());
      if (c.ssh) env.set(L"SSH_TTY", L"");
    });
    EXPECT_EQ(result.exit_code, 1u) << result.err;
    const auto file = read_records(data.path());
    ASSERT_TRUE(file.has_value()) << result.err;
    // Exactly one, because the data directory is new for each case and the command begins a single
    // record.
    ASSERT_EQ(file->records.size(), 1u);
    const auto& record = file->records[0];
    EXPECT_EQ(record.outcome, StartupOutcome::Failed);
    ASSERT_TRUE(record.error.has_value());
    EXPECT_TRUE(record.error->starts_with(c.error)) << *record.error;
    // A failed start is still closed with an end time.
    EXPECT_TRUE(record.finished_at_ms.has_value());
    EXPECT_EQ(record.launcher_version, "0.49.1");
    // The id ends with the process id, so a record of process 1234 ends in "-1234".
    EXPECT_TRUE(record.id.ends_with("-" + std::to_string(record.pid)));
  }
}

TEST(LauncherProgram, KeepsEarlierStartsNewestFirst) {
  TempDir data;
  const auto in_data = [&](Environment& env) {
    env.set(L"BRINKMOOR_DATA_DIR", data.path().native());
    env.set(L"BRINKMOOR_WEB_SERVICE", L"0");  // no Web service outliving the launch
  };
  // Both runs share one data directory, and their order matters: the second must end up in front
  // of the first.
  run_brinkmoor({L"launch"}, in_data);
  run_brinkmoor({L"app", L"x"}, in_data);
  const auto file = read_records(data.path());
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->records.size(), 2u);
  EXPECT_EQ(file->records[0].error, "usage: brinkmoor app [--onboarding]");
  // This relies on the package being absent for the user who runs the tests.
  EXPECT_EQ(file->records[1].error, "official Vaskel.Vexal AppX package is not installed for the current user");
  EXPECT_NE(file->records[0].id, file->records[1].id);
}

TEST(LauncherProgram, OtherCommandsLeaveTheRecordAlone) {
  TempDir data;
  const auto in_data = [&](Environment& env) {
    env.set(L"BRINKMOOR_DATA_DIR", data.path().native());
    // Gives `app --update-recovery` a shell it can start, so that the command gets past the check
    // for the executable.
    env.set(L"BRINKMOOR_DESKTOP_SHELL_PATH", testing::fixture_path(L"brinkmoor-shell").native());
  };
  // `bogus` fails and `launch --help` names a command that does record its starts, yet neither may
  // leave a record: an unknown word is not a start, and help is answered before one begins.
  for (const auto& args : std::vector<std::vector<std::wstring>>{
           {L"status"}, {L"app", L"--update-recovery"}, {L"-v"}, {L"bogus"}, {L"launch", L"--help"}}) {
    SCOPED_TRACE(shown(args));
    run_brinkmoor(args, in_data);
    // The whole directory must be absent, not just the record file in it.
    EXPECT_FALSE(std::filesystem::exists(data / L"diagnostics"));
    (void)stop_desktop_shell(data.path());  // the one `app --update-recovery` started
  }
}

TEST(LauncherProgram, UpdateRecoveryChecksTheShellThenTheDataDirectory) {
  TempDir dir;
  const Path shell = dir / L"brinkmoor-shell.exe";
  // Plain text under an .exe name: the file exists, so a check for presence passes, but Windows
  // cannot start it.
  testing::write_file(shell, "stand-in");

  // A launcher installed without a desktop shell.
  const Path bare = dir / L"install\\bin\\brinkmoor.exe";
  std::filesystem::create_directories(bare.parent_path());
  ASSERT_TRUE(testing::copy_test_file(testing::staged_program(L"bin\\brinkmoor.exe"), bare));
  PreparedCommand command(bare);
  command.args = {L"app", L"--update-recovery"};
  // This variable can name a shell, as the runs below do, and would hide that the installation has
  // none.
  command.env.remove(L"BRINKMOOR_DESKTOP_SHELL_PATH");
  command.env.set(L"BRINKMOOR_DATA_DIR", dir.path().native());
  const auto bare_run = testing::run_program(std::move(command));
  EXPECT_EQ(bare_run.err, "brinkmoor launcher: Desktop Shell executable is missing from the installation\n");

  auto result = run_brinkmoor({L"app", L"--update-recovery"}, [&](Environment& env) {
    env.set(L"BRINKMOOR_DESKTOP_SHELL_PATH", shell.native());
    // Relative paths are not accepted for the data directory, and the profile is made relative too
    // so that it cannot serve as the fallback.
    env.set(L"BRINKMOOR_DATA_DIR", L"relative\\data");
    env.set(L"USERPROFILE", L"relative\\profile");
  });
  EXPECT_EQ(result.err, "brinkmoor launcher: User data directory is unavailable\n");

  // Shell and data directory both pass now, which leaves starting the shell as the step that
  // fails.
  result = run_brinkmoor({L"app", L"--update-recovery"}, [&](Environment& env) {
    env.set(L"BRINKMOOR_DESKTOP_SHELL_PATH", shell.native());
    env.set(L"BRINKMOOR_DATA_DIR", dir.path().native());
  });
  // A shell that cannot be started fails the command, and no startup is recorded.
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_TRUE(result.err.starts_with("brinkmoor launcher: ")) << result.err;
  EXPECT_FALSE(std::filesystem::exists(dir / L"diagnostics"));
}

TEST(LauncherProgram, TheStartMenuEntryShowsItsFailureInAnErrorBox) {
  using namespace std::chrono_literals;
  TempDir data;
  PreparedCommand command(testing::staged_program(L"bin\\brinkmoor.exe"));
  command.arg(L"--start-menu");
  // Broken preferences make the start fail early, before a desktop application could open.
  testing::write_file(data / L"launch-preferences-v1.json", "not json");
  command.env.set(L"BRINKMOOR_DATA_DIR", data.path().native());
  command.env.set(L"BRINKMOOR_CONSOLE", L"0");
  // An SSH session counts as interactive, as the last test shows, so inherited SSH variables are
  // taken out of the child.
  command.env.remove(L"SSH_CONNECTION");
  command.env.remove(L"SSH_TTY");
  command.std_in = Stdio::null();
  command.std_out = Stdio::null();
  command.std_err = Stdio::null();
  auto child = start_process(command);
  ASSERT_TRUE(child.has_value());

  std::vector<std::string> boxes;
  // A message box blocks the child until it is closed, so a plain wait would hang. This one
  // answers the boxes while it waits, collects their texts and is limited to 30 seconds.
  EXPECT_EQ(testing::wait_answering_message_boxes(child->process.get(), 30s, boxes), 1u);
  ASSERT_EQ(boxes.size(), 1u) << "no error box appeared";
  EXPECT_TRUE(boxes[0].starts_with("brinkmoor launcher: Invalid launch-preferences-v1.json: ")) << boxes[0];

  const auto file = read_records(data.path());
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->records.size(), 1u);
  EXPECT_EQ(file->records[0].outcome, StartupOutcome::Failed);
}

// --- In this process, with the dialogs answered by the test -------------------------------

class RecordedBoxes final : public DialogPresenter {
 public:
  std::vector<std::pair<std::wstring, UINT>> boxes;
  // Gives no choice and records nothing, so the tests count message boxes alone.
  std::optional<int> task_dialog(const TASKDIALOGCONFIG&) override { return std::nullopt; }
  // Answers at once with OK, so launcher_main goes on without a user. The style is kept with the
  // text because a test checks for the error icon.
  int message_box(const std::wstring& text, const std::wstring& caption, UINT style) override {
    EXPECT_EQ(caption, L"brinkmoor");
    boxes.emplace_back(text, style);
    return IDOK;
  }
  // A fixed locale keeps the texts from depending on the language of the machine.
  std::optional<std::wstring> user_locale_name() override { return L"en-US"; }
};

// The three standard streams redirected into files for the scope's life.
class CapturedStdio {
 public:
  CapturedStdio() {
    for (int i = 0; i < 3; ++i) {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
      // The old handle has to be read before it is replaced, or the destructor could not put it
      // back.
      previous_[i] = ::GetStdHandle(kIds[i]);
      // Sharing for reading lets err() open the file while this handle still holds it. The input
      // file is created empty, so a read from standard input ends at once.
      files_[i].reset(::CreateFileW((dir_ / kNames[i]).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &sa,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      ::SetStdHandle(kIds[i], files_[i].get());
    }
  }
  ~CapturedStdio() {
    // Runs before the members are destroyed, so the process is not left with a standard handle
    // that has been closed.
    for (int i = 0; i < 3; ++i) ::SetStdHandle(kIds[i], previous_[i]);
  }
  // A copy would put the old handles back a second time, possibly while another capture is in use.
  CapturedStdio(const CapturedStdio&) = delete;
  CapturedStdio& operator=(const CapturedStdio&) = delete;

  [[nodiscard]] std::string err() const { return read_file(dir_ / kNames[2]); }

 private:
  // The three arrays share one index: 0 is input, 1 is output and 2 is error.
  static constexpr DWORD kIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  static constexpr const wchar_t* kNames[3] = {L"in.txt", L"out.txt", L"err.txt"};
  // Declared before files_ on purpose: members are destroyed in reverse order, so the files are
  // closed before their directory is removed.
  TempDir dir_;
  HANDLE previous_[3] = {};
  UniqueHandle files_[3];
};

TEST(LauncherEntry, ShowsTheErrorBoxOnlyForTheStartMenuEntryAlone) {
  TempDir data;
  ScopedEnv env;
  env.set(L"BRINKMOOR_DATA_DIR", data.path().native()).unset(L"SSH_CONNECTION").unset(L"SSH_TTY");
  env.set(L"BRINKMOOR_CONSOLE", L"0");
  testing::write_file(data / L"launch-preferences-v1.json", "not json");
  // Declared before the scope that installs it, so it is still alive when that scope ends.
  RecordedBoxes dialogs;
  ScopedDialogPresenter scope(dialogs);
  CapturedStdio captured;

  // Both calls fail, but neither is the bare Start menu entry: the first has an extra argument and
  // the second is another command.
  EXPECT_EQ(launcher_main(std::vector<std::string>{"--start-menu", "x"}), 1);
  EXPECT_EQ(launcher_main(std::vector<std::string>{"launch"}), 1);
  EXPECT_TRUE(dialogs.boxes.empty());

  EXPECT_EQ(launcher_main(std::vector<std::string>{"--start-menu"}), 1);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  const std::wstring line = dialogs.boxes[0].first;
  EXPECT_TRUE(line.starts_with(L"brinkmoor launcher: Invalid launch-preferences-v1.json: ")) << narrow(line);
  EXPECT_EQ(dialogs.boxes[0].second, static_cast<UINT>(MB_ICONERROR));
  // The error file also holds the lines of the two earlier calls, so only its end is compared.
  EXPECT_TRUE(captured.err().ends_with(narrow(line) + "\n"));

  // This process began one record; the last failure is what it shows.
  const auto file = read_records(data.path());
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->records.size(), 1u);
  // The record stores the message without the program's prefix, so those 20 characters are cut off
  // before comparing.
  EXPECT_EQ(file->records[0].error, narrow(line).substr(std::string_view("brinkmoor launcher: ").size()));
}

TEST(LauncherEntry, AnSshSessionCountsAsInteractive) {
  CapturedStdio captured;  // no terminal on any stream
  ScopedEnv env;
  env.unset(L"SSH_CONNECTION").unset(L"SSH_TTY");
  EXPECT_FALSE(is_interactive_session());
  {
    // The inner scope ends the SSH_TTY setting, so the check after it depends on SSH_CONNECTION
    // alone.
    ScopedEnv ssh;
    ssh.set(L"SSH_TTY", L"");
    EXPECT_TRUE(is_interactive_session());
  }
  ScopedEnv ssh;
  ssh.set(L"SSH_CONNECTION", L"10.0.0.1 5000 10.0.0.2 22");
  EXPECT_TRUE(is_interactive_session());
}

}  // namespace
}  // namespace brinkmoor::launcher
