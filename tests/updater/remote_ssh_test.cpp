#include "updater/remote_ssh.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/environment.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/test_support.h"
#include "update_fixture.h"
#include "support/scoped_env.h"

namespace brinkmoor::updater {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Lets the planned wide arguments be compared with plain string literals; order and count are
// kept.
std::vector<std::string> narrowed(const std::vector<std::wstring>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(narrow(a));
  return out;
}

TEST(SshRequest, BuildsExactlyTheArgumentsOfSsh) {
  auto inspect = plan_ssh_request(R"({"hostname":"u@127.0.0.1","port":2222,"identity":"C:\\k","action":"inspect"})");
  ASSERT_TRUE(inspect) << inspect.error().message();
  // The order matters as well as the content: `--` ends the options, so the address after it
  // cannot be read as one. These twelve entries plus the remote command make thirteen.
  const std::vector<std::string> head = {"-o", "BatchMode=yes",  "-o", "ConnectTimeout=10", "-o",
                                         "StrictHostKeyChecking=yes", "-p", "2222", "-i", "C:\\k", "--",
                                         "u@127.0.0.1"};
  auto args = narrowed(inspect->args);
  ASSERT_EQ(args.size(), head.size() + 1);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), head);
  // The remote command is a single argument, since ssh hands the remote side one command line; the
  // quoting keeps the whole script one word for the remote shell.
  EXPECT_EQ(args.back(), "exec /bin/sh -c " + shell_single_quote(ssh_action_script(SshAction::Inspect, {})));

  // A null port counts as no port, and the identity is left out too, so neither `-p` nor `-i` may
  // appear.
  auto install = plan_ssh_request(R"({"hostname":"h","action":"install","version":"01.002.3","port":null})");
  ASSERT_TRUE(install) << install.error().message();
  args = narrowed(install->args);
  // Three `-o` pairs take indexes 0 to 5, `--` is 6, the host 7 and the remote command 8, which
  // gives nine.
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[7], "h");
  // Install goes through the login wrapper, unlike inspect above. After `sh -c wrapper`, the word
  // `sh` becomes `$0` and the quoted script that follows becomes `$1` of the wrapper.
  EXPECT_TRUE(args[8].starts_with("exec /bin/sh -c " + shell_single_quote(ssh_login_wrapper()) + " sh '")) << args[8];
  // The version reaches the script as it was written: the leading zeros of 01.002.3 pass the check
  // and are not normalised away.
  EXPECT_NE(args[8].find("brinkmoor_version=01.002.3"), std::string::npos);
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote is added and the string is opened again.
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
}

TEST(SshRequest, RefusesBadRequestsWithTheirMessages) {
  const struct {
    const char* input;
    std::string error;  // "~": a JSON error
  } cases[] = {
      {R"({"hostname":"-oProxyCommand=x","action":"inspect"})", "Invalid SSH address or port"},
      {R"({"hostname":"a b","action":"inspect"})", "Invalid SSH address or port"},
      {R"({"hostname":"a\tb","action":"inspect"})", "Invalid SSH address or port"},
      {R"({"hostname":"","action":"inspect"})", "Invalid SSH address or port"},
      {R"({"hostname":"host\u0000-oProxyCommand=x","action":"inspect"})", "Invalid SSH address or port"},
      {R"({"hostname":"host\u001b","action":"inspect"})", "Invalid SSH address or port"},
      {R"({"hostname":"host\u007f","action":"inspect"})", "Invalid SSH address or port"},
      {R"({"hostname":"host\u009bx","action":"inspect"})", "Invalid SSH address or port"},
      {R"({"hostname":"h","port":0,"action":"inspect"})", "Invalid SSH address or port"},
      {R"({"hostname":"h","port":70000,"action":"inspect"})", "~"},
      {R"({"hostname":"h","action":"inspect","extra":1})", "~"},
      {R"({"action":"inspect"})", "~"},
      {R"({"hostname":"h","action":"reboot"})", "Unknown SSH action"},
      {R"({"hostname":"h","action":"install"})", "A release version is required"},
      {R"({"hostname":"h","action":"update","version":"1.2"})", "Install requires a published stable version"},
      {R"({"hostname":"h","action":"install","version":"1.2.3-rc.1"})", "Install requires a published stable version"},
      {R"({"hostname":"h","action":"install","version":"v1.2.3"})", "Install requires a published stable version"},
      {R"({"hostname":"h","action":"install","version":"1..3"})", "Install requires a published stable version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto refused = plan_ssh_request(c.input);
    ASSERT_FALSE(refused);
    // The wording of a JSON error is left open; the test asks just that there is one and that it
    // is not the address message. Port 0 fits a 16-bit port and gets the address message, while
    // 70000 exceeds 65535 and has to fail while the request is read.
    if (c.error == "~") {
      EXPECT_FALSE(refused.error().message().empty());
      EXPECT_NE(refused.error().message(), "Invalid SSH address or port");
    } else {
      EXPECT_EQ(refused.error().message(), c.error);
    }
  }
  // Uninstall needs no version, and `uninstallPackage` is a known member, in contrast to `extra`
  // in the table, which is refused.
  EXPECT_TRUE(plan_ssh_request(R"({"hostname":"h","action":"uninstall","uninstallPackage":true})"));
}

// The message depends on the action as well as the code: 64 reads as a failed connection for an
// update but as a failed service restart for a restart, where a detail from the output is appended
// if there is one.
TEST(SshResult, MapsExitCodesAndMarkers) {
  EXPECT_EQ(remote_exit_message(SshAction::Install, 49, std::nullopt),
            "Another remote installation is in progress. Wait and check again");
  EXPECT_EQ(remote_exit_message(SshAction::Update, 64, std::nullopt),
            "SSH failed. Check the address, key authentication and trusted host key");
  EXPECT_EQ(remote_exit_message(SshAction::Restart, 64, std::nullopt),
            "Remote service restart failed; check the remote CLI and retry");
  EXPECT_EQ(remote_exit_message(SshAction::Restart, 64, "port in use"), "Remote service restart failed: port in use");
  // 255 is the code ssh itself returns when the connection fails, so it is reported as an SSH
  // failure and not as a result of the remote script.
  EXPECT_EQ(remote_exit_message(SshAction::Inspect, 255, std::nullopt),
            "SSH failed. Check the address, key authentication and trusted host key");

  // Banner text before the marker is skipped, and the carriage return and blank lines after it are
  // trimmed, because a login shell may add either.
  EXPECT_EQ(*ssh_state_from_output("Welcome!\n\n__BRINKMOOR_SSH_STATE__=installed\r\n  \n"), "installed");
  EXPECT_EQ(*ssh_state_from_output("\n__BRINKMOOR_SSH_STATE__=not-installed"), "not-installed");
  // Other text after the marker makes the answer invalid, even though the marker itself is well
  // formed.
  EXPECT_EQ(ssh_state_from_output("\n__BRINKMOOR_SSH_STATE__=installed\nbye\n").error().message(),
            "Unexpected SSH inspection response");
  // The detail ends up in a message for the user, so the control character is dropped and the
  // outer spaces are trimmed.
  EXPECT_EQ(restart_failure_detail("x\n__BRINKMOOR_SSH_RESTART_ERROR__= port\x01 in use \r\n"), "port in use");
  // A blank detail counts as none, which leads remote_exit_message to the general restart text
  // instead of a message ending in a bare colon.
  EXPECT_EQ(restart_failure_detail("__BRINKMOOR_SSH_RESTART_ERROR__=  \n"), std::nullopt);
}

// The updater's `ssh` command with the ssh stand-in found on PATH.
class SshCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(path_folder_);
    ASSERT_TRUE(::CopyFileW(testing::fixture_path(L"ssh_standin").c_str(), (path_folder_ / L"ssh.exe").c_str(), FALSE));
    env_.set(L"SSH_STANDIN_SCENARIO", scenario_.native());
  }

  // Replaces the whole scenario, so it holds for the runs that follow until the next call. The log
  // path is part of it, which is what makes runs() see those runs.
  void script(const std::string& stdout_text, uint32_t exit_code, uint32_t sleep_ms = 0) {
    json::Value s = json::Value::object();
    s["log"] = narrow(runs_.native());
    s["stdout"] = stdout_text;
    s["exit_code"] = exit_code;
    s["sleep_ms"] = sleep_ms;
    write_file(scenario_, json::dump_compact(s));
  }

  struct Launched {
    // Stays empty when the updater could not be started; collect() tests for that.
    StartedProcess process;
    Path out;
    Path err;
  };

  // Starts the updater and returns without waiting, so that a test can act while it runs. The
  // result has to go through collect() before its output files are read.
  Launched launch(const std::string& request, const Path& updater, const std::wstring& path_value,
                  const std::optional<Path>& cwd = std::nullopt) {
    // Fresh files each run: a file the previous run used may still be held for a moment.
    const std::wstring n = std::to_wstring(++run_count_);
    const Path input = dir_ / (L"request-" + n + L".json");
    Launched launched{{}, dir_ / (L"out-" + n + L".txt"), dir_ / (L"err-" + n + L".txt")};
    write_file(input, request);
    // These three handles must stay open until start_process has returned, since the command just
    // borrows them through get(). They close when this function ends, while the updater goes on
    // with its own.
    UniqueHandle in(::CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    UniqueHandle out(::CreateFileW(launched.out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                                   nullptr));
    UniqueHandle err(::CreateFileW(launched.err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                                   nullptr));
    PreparedCommand command(updater);
    command.arg(L"ssh");
    // Replaces PATH as a whole, so an ssh installed on the test computer is not found by way of
    // it.
    command.env.set(L"PATH", path_value);
    command.working_directory = cwd;
    command.std_in = Stdio::from_handle(in.get());
    command.std_out = Stdio::from_handle(out.get());
    command.std_err = Stdio::from_handle(err.get());
    if (auto started = start_process(command)) launched.process = std::move(*started);
    return launched;
  }

  // Waits for the exit before reading the files, as the output is complete only then. 999 stands
  // for a wait that gave no exit code, so a check for 0 or 1 fails clearly.
  static testing::ProgramRun collect(Launched& launched) {
    testing::ProgramRun run;
    // A failed start gives a default ProgramRun with no output, which the tests notice when they
    // compare the text.
    if (!launched.process.process) return run;
    run.exit_code = wait_exit_code(launched.process.process.get()).value_or(999);
    run.out = read_file(launched.out);
    run.err = read_file(launched.err);
    return run;
  }

  testing::ProgramRun ssh(const std::string& request, const Path& updater, const std::wstring& path_value,
                          const std::optional<Path>& cwd = std::nullopt) {
    Launched launched = launch(request, updater, path_value, cwd);
    return collect(launched);
  }
  Launched launch(const std::string& request) {
    return launch(request, testing::staged_program(L"libexec\\brinkmoor-updater.exe"), path_folder_.native());
  }
  // Uses the staged updater and a PATH with a single folder, the one that holds the test's
  // `ssh.exe`.
  testing::ProgramRun ssh(const std::string& request) {
    return ssh(request, testing::staged_program(L"libexec\\brinkmoor-updater.exe"), path_folder_.native());
  }

  [[nodiscard]] std::vector<json::Value> runs() const { return testing::read_json_lines(runs_); }

  // Must stay the first member: the paths below are initialised from it in order of declaration.
  TempDir dir_;
  Path path_folder_ = dir_ / L"openssh";
  Path scenario_ = dir_ / L"ssh-scenario.json";
  Path runs_ = dir_ / L"ssh-runs.jsonl";
  int run_count_ = 0;
  ScopedEnv env_;
};

TEST_F(SshCommandTest, PrintsTheStateOrTheMessageOfTheRemoteExitCode) {
  script("banner\n\n__BRINKMOOR_SSH_STATE__=installed\n", 0);
  auto installed = ssh(R"({"hostname":"u@127.0.0.1","port":2222,"action":"inspect"})");
  EXPECT_EQ(installed.exit_code, 0u) << installed.err;
  EXPECT_EQ(installed.out, "{\"state\":\"installed\"}\n");
  EXPECT_EQ(installed.err, "");
  ASSERT_EQ(runs().size(), 1u);
  // With a port but no identity the address is at index 9: six option words, `-p`, `2222` and `--`
  // come before it.
  EXPECT_EQ(runs()[0]["argv"][9], "u@127.0.0.1");

  // The exit code alone selects this message, as the output is empty.
  script("", 49);
  auto busy = ssh(R"({"hostname":"h","action":"install","version":"0.49.2"})");
  EXPECT_EQ(busy.exit_code, 1u);
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(busy.err, "brinkmoor updater: Another remote installation is in progress. Wait and check again\n");

  script("\n__BRINKMOOR_SSH_RESTART_ERROR__=address in use\n", 64);
  auto restart = ssh(R"({"hostname":"h","action":"restart"})");
  EXPECT_EQ(restart.err, "brinkmoor updater: Remote service restart failed: address in use\n");
}

TEST_F(SshCommandTest, TakesSshOnlyFromAnAbsolutePathFolder) {
  // Copies of ssh.exe in the current folder and beside the updater, and relative and empty PATH
  // entries before the real one: only the one in the absolute folder runs.
  const Path updater_folder = dir_ / L"updater";
  const Path cwd = dir_ / L"cwd";
  std::filesystem::create_directories(updater_folder);
  std::filesystem::create_directories(cwd / L"rel");
  // The updater gets a folder of its own so that an `ssh.exe` can be planted beside it; Windows
  // may look in a program's own folder and in the current one before PATH.
  const Path updater = updater_folder / L"brinkmoor-updater.exe";
  ASSERT_TRUE(::CopyFileW(testing::staged_program(L"libexec\\brinkmoor-updater.exe").c_str(), updater.c_str(), FALSE));
  for (const Path& planted : {updater_folder / L"ssh.exe", cwd / L"ssh.exe", cwd / L"rel" / L"ssh.exe"}) {
    ASSERT_TRUE(::CopyFileW(testing::fixture_path(L"ssh_standin").c_str(), planted.c_str(), FALSE));
  }
  script("\n__BRINKMOOR_SSH_STATE__=not-installed\n", 0);
  // Splits into an empty entry, `.`, `rel`, a quoted empty entry and last the absolute folder. The
  // first four could each lead to a planted copy or to the current folder.
  auto run = ssh(R"({"hostname":"h","action":"inspect"})", updater, L";.;rel;\"\";" + path_folder_.native(), cwd);
  EXPECT_EQ(run.out, "{\"state\":\"not-installed\"}\n") << run.err;
  ASSERT_EQ(runs().size(), 1u);
  // The planted copies are the same program and read the same scenario, so the output above would
  // look alike whichever ran. The logged program path is what tells them apart.
  EXPECT_EQ(runs()[0]["program"], narrow((path_folder_ / L"ssh.exe").native()));
}

// What the server fixture wrote to `ssh.json` about the running server; the names in json_fields()
// must match the members of that file.
struct SshServer {
  // Where the relay `ssh.exe` connects, passed to it in the environment; it is not the port in the
  // request.
  uint16_t relay_port = 0;
  // A port for the timeout test, where no SSH answer comes.
  uint16_t silent_port = 0;
  uint16_t sshd_port = 0;
  std::string user;
  std::string identity;
  // The home of the remote account as a path that this process can open, so tests can prepare and
  // inspect remote files directly.
  std::string home;
  static constexpr auto json_fields() {
    return std::tuple{json::field("relay_port", &SshServer::relay_port),
                      json::field("silent_port", &SshServer::silent_port),
                      json::field("sshd_port", &SshServer::sshd_port), json::field("user", &SshServer::user),
                      json::field("identity", &SshServer::identity), json::field("home", &SshServer::home)};
  }
};

// The updater's `ssh` command through the ssh.exe relay to Debian's ssh and the test's sshd.
class RealSshTest : public SshCommandTest {
 protected:
  void SetUp() override {
    SshCommandTest::SetUp();
    auto server = json::read<SshServer>(read_file(testing::test_binary_dir() / L"ssh-server" / L"ssh.json"));
    ASSERT_TRUE(server) << "the SSH server fixture did not run: " << server.error();
    server_ = *server;
    ASSERT_TRUE(::CopyFileW(testing::fixture_path(L"ssh_relay").c_str(), (path_folder_ / L"ssh.exe").c_str(), FALSE));
    env_.set(L"SSH_RELAY_PORT", std::to_wstring(server_.relay_port));
    // Each test starts from a remote computer without the product.
    std::error_code ec;
    // Clearing at the start also removes what an aborted test left behind. The error code is
    // ignored because an entry may simply not be there.
    for (const wchar_t* name : {L".brinkmoor", L"npm-global", kRemoteRuns, kRemoteScenario, kRemoteRelease}) {
      std::filesystem::remove_all(home() / name, ec);
    }
  }

  static constexpr const wchar_t* kRemoteRuns = L"brinkmoor-remote-runs.jsonl";
  static constexpr const wchar_t* kRemoteScenario = L"brinkmoor-remote-scenario.json";
  // A file whose appearance lets a held remote install step go on.
  static constexpr const wchar_t* kRemoteRelease = L"brinkmoor-remote-release";

  [[nodiscard]] Path home() const { return Path(widen(server_.home)); }
  // Lies outside the temporary folder and is not cleared by the setup, so it grows from test to
  // test; compare its length before and after a run.
  [[nodiscard]] static Path relay_runs() { return testing::test_binary_dir() / L"ssh-server" / L"relay-runs.jsonl"; }

  // The version of @brinkmoor/cli in the remote global npm folder, empty when it is not there.
  [[nodiscard]] std::string remote_cli_version() const {
    auto package = json::parse_strict(
        read_file(home() / L"npm-global" / L"lib" / L"node_modules" / L"@brinkmoor" / L"cli" / L"package.json"));
    return package && package->contains("version") ? (*package)["version"].get<std::string>() : "";
  }

  // Builds the request for the test's server; `extra` is raw JSON members without braces or a
  // leading comma.
  [[nodiscard]] std::string request(std::string_view action, uint16_t port, std::string_view extra = "") const {
    json::Value r = json::Value::object();
    r["hostname"] = server_.user + "@127.0.0.1";
    r["port"] = port;
    r["identity"] = server_.identity;
    r["action"] = std::string(action);
    std::string text = json::dump_compact(r);
    // Inserts before the closing brace: `{"port":22}` with `"version":"1.2.3"` becomes
    // `{"port":22,"version":"1.2.3"}`.
    if (!extra.empty()) text.insert(text.size() - 1, "," + std::string(extra));
    return text;
  }

  SshServer server_;
};

TEST_F(RealSshTest, InstallsOnceWhileASecondInstallFindsTheLock) {
  // The first install holds its lock in the remote install step until the test lets it go, so
  // the second comes while the first is under way however their starts stall.
  write_file(home() / kRemoteScenario, std::string(R"({"install":{"hold":")") + narrow(kRemoteRelease) + "\"}}");
  const std::string install = request("install", server_.sshd_port, R"("version":"0.49.2")");
  Launched first = launch(install);
  // The remote log shows that the step was reached: its lines hold arguments such as `remote
  // install`, so index 1 is the subcommand.
  const auto in_install_step = [&] {
    return std::ranges::any_of(testing::read_json_lines(home() / kRemoteRuns), [](const json::Value& line) {
      return line["args"].size() > 1 && line["args"][1] == "install";
    });
  };
  // A wait of zero milliseconds just asks whether the updater has exited, so the poll can stop
  // early when the first install fails.
  const auto ended = [&] { return ::WaitForSingleObject(first.process.process.get(), 0) == WAIT_OBJECT_0; };
  (void)poll_until(std::chrono::milliseconds(50), Clock::now() + std::chrono::seconds(60),
                   [&] { return in_install_step() || ended(); });
  // Asked again because the poll also ends on a timeout or an early exit. Both must hold for the
  // lock to be held: the step was reached and the install is still running.
  const bool holding = in_install_step() && !ended();
  testing::ProgramRun second;
  // Without a held lock the second install would do real work instead of being refused, so it is
  // skipped.
  if (holding) second = ssh(install);
  // Written whether or not the step was reached, since collect() below waits for the first
  // install, which may be holding for this file.
  write_file(home() / kRemoteRelease, "");
  const testing::ProgramRun a = collect(first);
  std::error_code ec;
  // Without this, the scenario would still ask a later install step to hold.
  for (const wchar_t* name : {kRemoteRelease, kRemoteScenario}) std::filesystem::remove(home() / name, ec);
  // Asserted only after the release and the cleanup, because a failed ASSERT leaves the test at
  // once and would leave the first install waiting.
  ASSERT_TRUE(holding) << "the first install did not reach the remote install step: " << a.out << a.err;
  const std::string installed = "{\"state\":\"installed\"}\n";
  EXPECT_EQ(a.out, installed) << a.err;
  EXPECT_EQ(second.err, "brinkmoor updater: Another remote installation is in progress. Wait and check again\n")
      << second.out;

  const testing::ProgramRun inspect = ssh(request("inspect", server_.sshd_port), testing::staged_program(L"libexec\\brinkmoor-updater.exe"), path_folder_.native());
  EXPECT_EQ(inspect.out, installed) << inspect.err;
  // The assignment is there to give collect() a named object: it takes a non-const reference, to
  // which a temporary cannot bind. By now the lock is free, so the refusal comes from the existing
  // installation.
  const testing::ProgramRun again = collect(first = launch(install));
  EXPECT_EQ(again.err, "brinkmoor updater: Remote service is already installed. Connect and use its update button\n");
}

// Runs a table of steps against one remote installation and compares, after each, the updater's
// output, the remote commands, the installed version and the ssh arguments.
TEST_F(RealSshTest, EveryActionRunsItsRemoteCommandsThroughRealSsh) {
  using Lines = std::vector<std::vector<std::string>>;
  const std::string installed = "{\"state\":\"installed\"}\n";
  const std::string not_installed = "{\"state\":\"not-installed\"}\n";
  const std::string failed = "brinkmoor updater: ";
  struct Step {
    const char* name;
    std::string action;
    std::string extra;     // more members of the request
    std::string scenario;  // of the remote `brinkmoor` stand-in
    std::string out;
    std::string err;
    // Compared in order, so a stop that moved behind an install would fail the step; empty means
    // that no `brinkmoor` command ran.
    Lines remote;             // the `brinkmoor` command lines run on the remote computer
    std::string cli_version;  // of the remote @brinkmoor/cli afterwards, empty: none
  };
  // The steps depend on their order, each starting from what the one before left. Version 0.49.2
  // is installed, survives the restarts and repairs, and is replaced by 0.49.1 in the update; the
  // refused update to 0.49.3 and the failed uninstall leave 0.49.1 in place, and the next
  // uninstall removes it. A step added or moved changes the expected `cli_version` of those after
  // it.
  const Step steps[] = {
      {"install", "install", R"("version":"0.49.2")", "{}", installed, "",
       {{"remote", "install", "--native-host", "shared"}, {"remote", "start"}}, "0.49.2"},
      {"inspect installed", "inspect", "", "{}", installed, "", {}, "0.49.2"},
      {"restart", "restart", "", "{}", installed, "", {{"remote", "restart"}}, "0.49.2"},
      {"restart that fails", "restart", "", R"({"restart":{"output":"starting\r\nport 8123 is in use\n","exit":1}})",
       "", failed + "Remote service restart failed: port 8123 is in use\n", {{"remote", "restart"}}, "0.49.2"},
      {"repair keeps the recorded options", "repair", "", "{}", installed, "",
       {{"remote", "stop"}, {"remote", "uninstall"}, {"remote", "install", "--native-host", "shared"},
        {"remote", "stop"}, {"remote", "start"}},
       "0.49.2"},
      {"repair with a broken platform package", "repair", "",
       R"({"stop":{"output":"missing optional platform package @brinkmoor/cli-linux-x64\n","exit":1}})", "",
       failed + remote_exit_message(SshAction::Repair, 61, std::nullopt) + "\n", {{"remote", "stop"}}, "0.49.2"},
      {"update", "update", R"("version":"0.49.1")", "{}", installed, "",
       {{"remote", "stop"}, {"remote", "install"}, {"remote", "stop"}, {"remote", "start"}}, "0.49.1"},
      {"update to an unpublished release", "update", R"("version":"0.49.3")", "{}", "",
       failed + remote_exit_message(SshAction::Update, 62, std::nullopt) + "\n", {}, "0.49.1"},
      {"uninstall whose stop fails", "uninstall", "", R"({"stop":{"exit":1}})", "",
       failed + remote_exit_message(SshAction::Uninstall, 50, std::nullopt) + "\n",
       {{"remote", "stop"}, {"remote", "status"}}, "0.49.1"},
      {"uninstall with the package while the stock CLI answers", "uninstall", R"("uninstallPackage":true)",
       R"({"stop":{"exit":1},"status":{"output":"{\"protocol\": \"stock-vexal\"}\n"}})", not_installed, "",
       {{"remote", "stop"}, {"remote", "status"}, {"remote", "uninstall"}}, ""},
      {"inspect uninstalled", "inspect", "", "{}", not_installed, "", {}, ""},
      {"restart when not installed", "restart", "", "{}", "",
       failed + remote_exit_message(SshAction::Restart, 52, std::nullopt) + "\n", {}, ""},
  };
  const std::vector<std::string> head = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                         "StrictHostKeyChecking=yes", "-p", std::to_string(server_.sshd_port), "-i",
                                         server_.identity, "--", server_.user + "@127.0.0.1"};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    write_file(home() / kRemoteScenario, step.scenario);
    std::error_code ec;
    // Clears the remote log so that it holds this step's commands alone.
    std::filesystem::remove(home() / kRemoteRuns, ec);
    // The relay's log is kept across steps, so the new entries are found by count.
    const size_t relayed_before = testing::read_json_lines(relay_runs()).size();

    const testing::ProgramRun run = ssh(request(step.action, server_.sshd_port, step.extra));
    // A step with an expected message must exit with 1, one without it with 0, so the table needs
    // no column for the code.
    EXPECT_EQ(run.exit_code, step.err.empty() ? 0u : 1u);
    EXPECT_EQ(run.out, step.out);
    EXPECT_EQ(run.err, step.err);

    Lines remote;
    for (const json::Value& line : testing::read_json_lines(home() / kRemoteRuns)) remote.push_back(line["args"]);
    EXPECT_EQ(remote, step.remote);
    EXPECT_EQ(remote_cli_version(), step.cli_version);

    // What reached Debian's ssh: the fixed options, the address and one remote command.
    const std::vector<json::Value> relayed = testing::read_json_lines(relay_runs());
    // One action means one ssh connection, even when several remote commands run. The ASSERT also
    // guards back() below against an empty log.
    ASSERT_EQ(relayed.size(), relayed_before + 1);
    const std::vector<std::string> argv = relayed.back();
    ASSERT_EQ(argv.size(), head.size() + 1);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1), head);
    // Holds for plain and wrapped scripts alike, since both begin with a quoted argument to `sh
    // -c`.
    EXPECT_TRUE(argv.back().starts_with("exec /bin/sh -c '")) << argv.back();
  }
}

TEST_F(RealSshTest, InspectOnAHostThatNeverAnswersTimesOut) {
  // Taken before the launch, so the measured time includes the start of the updater.
  const auto start = Clock::now();
  Launched launched = launch(request("inspect", server_.silent_port));
  const testing::ProgramRun run = collect(launched);
  const auto took = Clock::now() - start;
  EXPECT_EQ(run.err, "brinkmoor updater: SSH operation timed out; check the remote computer before retrying\n");
  // The lower bound lies well above the 10 seconds of `ConnectTimeout`, so a run cut short by that
  // option or by a refused connection fails here. The upper bound leaves room for a slow computer
  // but still catches a hang.
  EXPECT_GE(took, std::chrono::seconds(19));
  EXPECT_LT(took, std::chrono::seconds(40));
}

}  // namespace
}  // namespace brinkmoor::updater
