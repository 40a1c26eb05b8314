/*
 * Pins what the macOS signing and native broker commands answer when the launcher runs on Windows.
 * Refusals are checked in process: the command function gets a bare argument list and must return
 * an error whose message matches in full. Answers that succeed are checked by running the staged
 * launcher and comparing its exit code and standard output. Several rows depend on the order of
 * checks, since a bad argument has to be named before the platform is refused.
 */
#include "launcher/macos_commands.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor::launcher {
namespace {

TEST(MacosSigningCommand, ParsesThenRefuses) {
  ScopedEnv env;
  env.set(L"BRINKMOOR_DATA_DIR", L"C:\\data");
  const std::string usage = "usage: brinkmoor macos-signing status|setup|remove [--app <path>] [--json]";
  // `setup` and `remove` differ when --app is left out: `setup` fails because it cannot find the
  // app, while `remove` gets as far as the platform refusal. The drive path counts as absolute, so
  // that row reaches the platform refusal too.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, usage},
      {{"status", "--app"}, "--app requires an absolute path to brinkmoor.app"},
      {{"status", "--app", "relative.app"}, "--app path must be absolute"},
      {{"status", "--verbose"}, "unknown macos-signing option: --verbose"},
      {{"setup"}, "could not locate brinkmoor.app; pass --app /Applications/brinkmoor.app"},
      {{"setup", "--app", "C:\\Apps\\brinkmoor.app"}, "macOS local signing is only supported on macOS"},
      {{"remove"}, "macOS local signing is only supported on macOS"},
      {{"rotate", "--json"}, usage},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(error);
    auto r = run_macos_signing_command(args);
    // error() is read next, so an unexpected success has to end the test here.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
  }
  // The relative --app is refused before the data directory is looked up.
  env.unset(L"BRINKMOOR_DATA_DIR").unset(L"USERPROFILE");
  EXPECT_EQ(run_macos_signing_command(std::vector<std::string>{"status", "--app", "x"}).error().message(),
            "--app path must be absolute");
  // Nothing is wrong with these arguments, so the lookup does run, and it fails with both
  // variables unset.
  EXPECT_EQ(run_macos_signing_command(std::vector<std::string>{"status"}).error().message(),
            "User data directory is unavailable");
}

TEST(MacosSigningCommand, StatusPrintsUnsupported) {
  const auto text = testing::run_staged_launcher({L"macos-signing", L"status"});
  EXPECT_EQ(text.exit_code, 0u) << text.err;
  EXPECT_EQ(text.out, "unsupported\n");
  const auto json = testing::run_staged_launcher({L"macos-signing", L"status", L"--json"});
  EXPECT_EQ(json.exit_code, 0u) << json.err;
  EXPECT_EQ(json.out,
            "{\"supported\":false,\"enabled\":false,\"certificatePresent\":false,\"appSignedWithLocalCert\":false,"
            "\"appPath\":null,\"certificateName\":\"Brinkmoor Local Signer\",\"certificateSha1\":null}\n");
}

TEST(BrokerCommand, ParsesThenRefuses) {
  // An option's value is looked for before its name is checked: a lone `--colour` lacks a value,
  // while `--colour red` is unknown. The last row is well formed, which leaves the platform
  // refusal.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"start"}, "unknown native Harness broker command 'start'; expected prepare, install, status, stop, or uninstall"},
      {{"install", "--harness", "Tessel"}, "invalid native Harness broker id"},
      {{"install", "--harness", "a", "--harness", "b"}, "duplicate option: --harness"},
      {{"install", "--node", "/usr/bin/node"}, "--node and --host-runtime must be supplied together"},
      {{"install", "--node", "C:\\node.exe", "--host-runtime", "/h.mjs"}, "--node must be an absolute macOS path"},
      {{"install", "--colour"}, "--colour requires a value"},
      {{"install", "--colour", "red"}, "unknown native Harness broker option: --colour"},
      {{"status", "--node", "/n", "--host-runtime", "/h"}, "the native Harness broker is available only on macOS"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(error);
    auto r = run_broker_command(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
  }
}

TEST(BrokerCommand, PrintsUsageForHelpForms) {
  const std::string usage =
      "usage: brinkmoor broker install|status|stop|uninstall [--harness <id>] [--node <absolute-file> "
      "--host-runtime <absolute-file>]\nThe native Harness broker is available only on macOS.\n";
  // Leaving out the action counts as asking for help, even when a complete pair of options is
  // given, as in the third list.
  for (const std::vector<std::wstring>& args : std::vector<std::vector<std::wstring>>{
           {L"broker"}, {L"broker", L"stop", L"--help"}, {L"broker", L"--node", L"/n", L"--host-runtime", L"/h"}}) {
    const auto run = testing::run_staged_launcher(args);
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_EQ(run.out, usage);
  }
}

}  // namespace
}  // namespace brinkmoor::launcher
