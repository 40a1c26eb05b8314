#include "updater/remote_ssh.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "update_fixture.h"

namespace brinkmoor::updater {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

std::vector<std::string> narrowed(const std::vector<std::wstring>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(narrow(a));
  return out;
}

TEST(SshRequest, BuildsExactlyTheArgumentsOfSsh) {
  auto inspect = plan_ssh_request(R"({"hostname":"u@127.0.0.1","port":2222,"identity":"C:\\k","action":"inspect"})");
  ASSERT_TRUE(inspect) << inspect.error().message();
  const std::vector<std::string> head = {"-o", "BatchMode=yes",  "-o", "ConnectTimeout=10", "-o",
                                         "StrictHostKeyChecking=yes", "-p", "2222", "-i", "C:\\k", "--",
                                         "u@127.0.0.1"};
  auto args = narrowed(inspect->args);
  ASSERT_EQ(args.size(), head.size() + 1);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), head);
  EXPECT_EQ(args.back(), "exec /bin/sh -c " + shell_single_quote(ssh_action_script(SshAction::Inspect, {})));

  auto install = plan_ssh_request(R"({"hostname":"h","action":"install","version":"01.002.3","port":null})");
  ASSERT_TRUE(install) << install.error().message();
  args = narrowed(install->args);
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[7], "h");
  EXPECT_TRUE(args[8].starts_with("exec /bin/sh -c " + shell_single_quote(ssh_login_wrapper()) + " sh '")) << args[8];
  EXPECT_NE(args[8].find("brinkmoor_version=01.002.3"), std::string::npos);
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
    if (c.error == "~") {
      EXPECT_FALSE(refused.error().message().empty());
      EXPECT_NE(refused.error().message(), "Invalid SSH address or port");
    } else {
      EXPECT_EQ(refused.error().message(), c.error);
    }
  }
  EXPECT_TRUE(plan_ssh_request(R"({"hostname":"h","action":"uninstall","uninstallPackage":true})"));
}

TEST(SshResult, MapsExitCodesAndMarkers) {
  EXPECT_EQ(remote_exit_message(SshAction::Install, 49, std::nullopt),
            "Another remote installation is in progress. Wait and check again");
  EXPECT_EQ(remote_exit_message(SshAction::Update, 64, std::nullopt),
            "SSH failed. Check the address, key authentication and trusted host key");
  EXPECT_EQ(remote_exit_message(SshAction::Restart, 64, std::nullopt),
            "Remote service restart failed; check the remote CLI and retry");
  EXPECT_EQ(remote_exit_message(SshAction::Restart, 64, "port in use"), "Remote service restart failed: port in use");
  EXPECT_EQ(remote_exit_message(SshAction::Inspect, 255, std::nullopt),
            "SSH failed. Check the address, key authentication and trusted host key");

  EXPECT_EQ(*ssh_state_from_output("Welcome!\n\n__BRINKMOOR_SSH_STATE__=installed\r\n  \n"), "installed");
  EXPECT_EQ(*ssh_state_from_output("\n__BRINKMOOR_SSH_STATE__=not-installed"), "not-installed");
  EXPECT_EQ(ssh_state_from_output("\n__BRINKMOOR_SSH_STATE__=installed\nbye\n").error().message(),
            "Unexpected SSH inspection response");
  EXPECT_EQ(restart_failure_detail("x\n__BRINKMOOR_SSH_RESTART_ERROR__= port\x01 in use \r\n"), "port in use");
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

  void script(const std::string& stdout_text, uint32_t exit_code, uint32_t sleep_ms = 0) {
    json::Value s = json::Value::object();
    s["log"] = narrow(runs_.native());
    s["stdout"] = stdout_text;
    s["exit_code"] = exit_code;
    s["sleep_ms"] = sleep_ms;
    write_file(scenario_, json::dump_compact(s));
  }

  testing::ProgramRun ssh(const std::string& request, const Path& updater, const std::wstring& path_value,
                          const std::optional<Path>& cwd = std::nullopt) {
    testing::ProgramRun run;
    // Fresh files each run: a file the previous run used may still be held for a moment.
    const std::wstring n = std::to_wstring(++run_count_);
    const Path input = dir_ / (L"request-" + n + L".json");
    write_file(input, request);
    UniqueHandle in(::CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    const Path out_path = dir_ / (L"out-" + n + L".txt");
    const Path err_path = dir_ / (L"err-" + n + L".txt");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    UniqueHandle out(::CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr));
    UniqueHandle err(::CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr));
    PreparedCommand command(updater);
    command.arg(L"ssh");
    command.env.set(L"PATH", path_value);
    command.working_directory = cwd;
    command.std_in = Stdio::from_handle(in.get());
    command.std_out = Stdio::from_handle(out.get());
    command.std_err = Stdio::from_handle(err.get());
    auto started = start_process(command);
    if (!started) return run;
    run.exit_code = wait_exit_code(started->process.get()).value_or(999);
    out.reset();
    err.reset();
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
  }
  testing::ProgramRun ssh(const std::string& request) {
    return ssh(request, testing::staged_program(L"libexec\\brinkmoor-updater.exe"), path_folder_.native());
  }

  [[nodiscard]] std::vector<json::Value> runs() const {
    std::vector<json::Value> lines;
    const std::string text = read_file(runs_);
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      if (auto v = json::parse_strict(text.substr(start, end - start))) lines.push_back(*v);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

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
  EXPECT_EQ(runs()[0]["argv"][9], "u@127.0.0.1");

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
  const Path updater = updater_folder / L"brinkmoor-updater.exe";
  ASSERT_TRUE(::CopyFileW(testing::staged_program(L"libexec\\brinkmoor-updater.exe").c_str(), updater.c_str(), FALSE));
  for (const Path& planted : {updater_folder / L"ssh.exe", cwd / L"ssh.exe", cwd / L"rel" / L"ssh.exe"}) {
    ASSERT_TRUE(::CopyFileW(testing::fixture_path(L"ssh_standin").c_str(), planted.c_str(), FALSE));
  }
  script("\n__BRINKMOOR_SSH_STATE__=not-installed\n", 0);
  auto run = ssh(R"({"hostname":"h","action":"inspect"})", updater, L";.;rel;\"\";" + path_folder_.native(), cwd);
  EXPECT_EQ(run.out, "{\"state\":\"not-installed\"}\n") << run.err;
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0]["program"], narrow((path_folder_ / L"ssh.exe").native()));
}

}  // namespace
}  // namespace brinkmoor::updater
