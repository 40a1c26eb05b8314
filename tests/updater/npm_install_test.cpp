#include "updater/npm_install.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/process_identity.h"
#include "platform/wait.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "update_fixture.h"
#include "support/scoped_env.h"

namespace brinkmoor::updater {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::read_file;

TEST(NpmConfig, ValuesComeFromTheFirstLineWithTheKeyAndAValue) {
  // The first registry line is empty and must be passed over for the second. Carriage returns and
  // the last line break go in normalizing, which keeps a digest of this text free of line-ending
  // differences.
  const std::string output =
      "registry=\r\nregistry=http://127.0.0.1:4873/\r\ncache=C:\\npm-cache\r\nprefix=C:\\npm\r\n"
      "@brinkmoor:registry=undefined\r\n";
  const std::string text = normalize_npm_config_text(output);
  EXPECT_EQ(text, "registry=\nregistry=http://127.0.0.1:4873/\ncache=C:\\npm-cache\nprefix=C:\\npm\n"
                  "@brinkmoor:registry=undefined");
  EXPECT_EQ(*npm_config_value(text, "registry"), "http://127.0.0.1:4873/");
  EXPECT_EQ(*npm_config_value(text, "cache"), "C:\\npm-cache");
  // The word undefined is returned like a value; this function gives it no meaning.
  EXPECT_EQ(*npm_config_value(text, "@brinkmoor:registry"), "undefined");
  EXPECT_EQ(npm_config_value(text, "proxy").error().message(), "Could not resolve the global npm configuration");
  EXPECT_EQ(*npm_config_value("a= spaced \n", "a"), " spaced ");
}

// Holds what the npm registry fixture wrote into registry.json; the tests of the fixture class can
// go no further without that file.
struct Registry {
  std::string url;
  std::string npm_cli;
  std::string preload;
  static constexpr auto json_fields() {
    return std::tuple{json::field("url", &Registry::url), json::field("npm_cli", &Registry::npm_cli),
                      json::field("preload", &Registry::preload)};
  }
};

// A scratch global npm prefix holding release 0.49.1 from the test registry, installed by the
// Windows Node.js runtime running npm.
class NpmUpdateTest : public ::testing::Test {
 protected:
  // npm reads npm_config_ variables as settings, so these lines keep its prefix and cache inside
  // the scratch folder and send it to the test registry. NODE_OPTIONS makes Node.js load the
  // preload script in npm's process and in children that inherit the environment. The package
  // paths are fixed here, but exist after install_first_release at the earliest.
  void SetUp() override {
    auto registry = json::read<Registry>(read_file(testing::test_binary_dir() / L"npm-registry" / L"registry.json"));
    ASSERT_TRUE(registry) << "the npm registry fixture did not run: " << registry.error();
    registry_ = *registry;
    env_.set(L"NODE_OPTIONS", L"--require " + widen(registry_.preload));
    env_.set(L"npm_config_registry", widen(registry_.url));
    env_.set(L"npm_config_prefix", prefix_.native());
    env_.set(L"npm_config_cache", (dir_ / L"cache").native());
    npm_.node_path = testing::staged_program(L"runtime\\node.exe");
    npm_.npm_cli_path = Path(widen(registry_.npm_cli));
    npm_.npm_launcher_path = modules() / L"@brinkmoor" / L"cli" / L"bin" / L"brinkmoor.js";
    npm_.npm_package_root = modules() / L"@brinkmoor" / L"cli-win32-x64";
  }

  // Called by the tests that need an installed release. A failed ASSERT leaves this function and
  // not its caller, so callers check HasFatalFailure afterwards.
  void install_first_release() {
    auto installed = testing::run_program(npm_command(
        npm_, {L"install", L"--global", L"--no-audit", L"--no-fund", L"@brinkmoor/cli@0.49.1",
               L"@brinkmoor/cli-win32-x64@0.49.1"}));
    ASSERT_EQ(installed.exit_code, 0u) << installed.out << installed.err;
  }

  // The services that the launcher stand-in's copies play.
  void TearDown() override { testing::end_logged_processes(copies_); }

  [[nodiscard]] Path modules() const { return prefix_ / L"node_modules"; }

  // The digest of the configuration as npm prints it now.
  std::string config_digest() {
    // These keys, their order and --global have to match what preflight asks npm for, or the
    // digests would differ with nothing changed.
    auto run = testing::run_program(npm_command(
        npm_, {L"config", L"get", L"registry", L"cache", L"prefix", L"@brinkmoor:registry", L"--global"}));
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    return hex_lower(*sha256(normalize_npm_config_text(run.out)));
  }

  // Copies npm_ as it is at the call, so a test sets the pinned digest or another package root
  // before it asks for a request.
  UpdateRequest request(std::string_view version) {
    UpdateRequest r;
    r.version = std::string(version);
    r.status_path = op_.status();
    r.installation = npm_;
    return r;
  }

  TempDir dir_;
  Path prefix_ = dir_ / L"prefix";
  Path copies_ = dir_ / L"copies.jsonl";
  testing::UpdateOperation op_{dir_};
  ScopedEnv env_;
  Registry registry_;
  NpmInstallation npm_;
};

TEST_F(NpmUpdateTest, UpdatesFromTheRegistryOnlyWithThePinnedConfiguration) {
  install_first_release();
  if (HasFatalFailure()) return;
  npm_.npm_config_sha256 = config_digest();
  const Path log = op_.folder() / L"npm-install.log";

  // A registry that changed after the download stops the update before npm installs anything.
  env_.set(L"npm_config_registry", L"http://127.0.0.1:9/");
  // The digest was pinned with the old registry address; npm now prints another one, so the
  // digests differ.
  auto changed = preflight_npm_installation(request("0.49.2"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "The global npm registry, cache or prefix changed after download; retry the update");
  EXPECT_FALSE(std::filesystem::exists(log));
  env_.set(L"npm_config_registry", widen(registry_.url));

  // A release that was never published: npm's code and the log.
  UpdateRequest missing = request("0.49.3");
  auto layout = preflight_npm_installation(missing);
  ASSERT_TRUE(layout && *layout) << (layout ? "" : layout.error().message());
  EXPECT_EQ((*layout)->platform_package, "@brinkmoor/cli-win32-x64");
  ASSERT_TRUE((*layout)->config);
  EXPECT_EQ((*layout)->config->registry, registry_.url);
  // SetUp gives no registry for the @brinkmoor scope, and the scoped registry comes out equal to
  // the general one.
  EXPECT_EQ((*layout)->config->scoped_registry, registry_.url);
  auto failed = install_update(missing, *layout);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "npm update failed with exit code: 1; npm error code ETARGET; log: " + narrow(log.native()));

  // The published release replaces the platform package, which is then checked.
  UpdateRequest update = request("0.49.2");
  // The failed install before this must not have harmed the installation, as a new preflight has
  // to pass on it.
  layout = preflight_npm_installation(update);
  ASSERT_TRUE(layout && *layout);
  auto installed = install_update(update, *layout);
  ASSERT_TRUE(installed) << installed.error().message();
  const Path root = std::get<NpmInstallation>(update.installation).npm_package_root;
  EXPECT_EQ(root, (*layout)->hoisted_root);
  EXPECT_EQ(read_file(root / L"app" / L"brinkmoor-distribution.json"),
            testing::distribution_record("0.49.2", "npm"));
}

TEST_F(NpmUpdateTest, APackageRootElsewhereIsNotThisNpmsInstallation) {
  TempDir other;
  const Path root = other / L"@brinkmoor";
  // Both folders exist, so the refusals come from where and what they are, not from a missing
  // folder. The name cli-win32-x64 is a known package, but outside this npm's prefix; cli_Win is
  // no known name.
  std::filesystem::create_directories(root / L"cli-win32-x64");
  std::filesystem::create_directories(root / L"cli_Win");
  npm_.npm_package_root = root / L"cli-win32-x64";
  auto elsewhere = preflight_npm_installation(request("0.49.2"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "npm uses a different global installation than " +
                                             narrow(npm_.npm_package_root.native()) +
                                             "; update manually with the npm that installed brinkmoor");
  npm_.npm_package_root = root / L"cli_Win";
  auto unknown = locate_npm_package(npm_);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("Unknown platform package path: ")) << unknown.error().message();
}

// The staged updater applying an npm update whose install fails, with the package's launcher
// stand-in as the launcher it waits for and as the one that stops and restarts the services.
TEST_F(NpmUpdateTest, AFailedNpmApplyHasNoRollbackAndRecoversTheServices) {
  install_first_release();
  if (HasFatalFailure()) return;
  npm_.npm_config_sha256 = config_digest();
  const Path data = dir_ / L"data";
  const Path runs = dir_ / L"runs.jsonl";
  const Path scenario = dir_ / L"launcher-scenario.json";
  std::filesystem::create_directories(data);
  // The wait command sleeps 60 seconds, long enough for the updater to find it alive; web
  // publishes a service as 0.49.1, the version that stays installed.
  testing::write_file(scenario, "{\"log\":" + testing::json_path(runs) +
                                    R"(,"commands":{"wait":{"sleep_ms":60000},"stop-for-update":{},)"
                                    R"("web":{"publish":"web","version":"0.49.1"}}})");
  env_.set(L"LAUNCHER_STANDIN_SCENARIO", scenario.native());
  env_.set(L"LAUNCHER_STANDIN_COPIES", copies_.native());
  const Path launcher = npm_.npm_package_root / L"bin" / L"brinkmoor.exe";
  PreparedCommand waiting(launcher);
  waiting.arg(L"wait");
  // With its streams on the null device and no console, the launcher shares nothing with the
  // test's own output.
  waiting.std_in = waiting.std_out = waiting.std_err = Stdio::null();
  waiting.creation_flags = DETACHED_PROCESS;
  auto started = start_process(waiting);
  ASSERT_TRUE(started);

  const std::string node = narrow(npm_.node_path.native());
  json::Value installation = {{"kind", "npm"},
                              {"node_path", node},
                              {"npm_cli_path", narrow(npm_.npm_cli_path.native())},
                              {"npm_launcher_path", narrow(npm_.npm_launcher_path.native())},
                              {"npm_package_root", narrow(npm_.npm_package_root.native())},
                              {"npm_config_sha256", *npm_.npm_config_sha256}};
  // The registry has no 0.49.3, so npm fails after the services were stopped. The launcher is
  // named by id and by path, both of the process started above.
  json::Value request = {{"schema_version", 1},
                         {"version", "0.49.3"},
                         {"wait_pid", started->pid},
                         {"wait_executable", narrow(launcher.native())},
                         {"runtime_descriptor_path", narrow((op_.folder() / L"desktop-runtime-v1.json").native())},
                         {"status_path", narrow(op_.status().native())},
                         {"restart_target", "web"},
                         {"data_directory", narrow(data.native())},
                         {"installation", installation}};
  testing::write_file(op_.request(), json::dump_compact(request));
  // The launcher is ended once the updater waits for it, as a launcher exits after its hand-off.
  const Path err = dir_ / L"updater-err.txt";
  UniqueHandle err_file(::CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
  PreparedCommand apply(testing::staged_program(L"libexec\\brinkmoor-updater.exe"));
  apply.arg(L"apply").arg(L"--request").arg(op_.request().native());
  apply.std_in = apply.std_out = Stdio::null();
  apply.std_err = Stdio::from_handle(err_file.get());
  auto updater = start_process(apply);
  ASSERT_TRUE(updater);
  // The test gives up its write handle here, since it reads the same file back below.
  err_file.reset();
  // Stops at whichever comes first, the waiting phase or the updater's end, so an early refusal
  // does not cost the full 60 seconds.
  poll_until(20ms, Clock::now() + 60s, [&] {
    return read_file(op_.status()).find("waiting-for-exit") != std::string::npos ||
           ::WaitForSingleObject(updater->process.get(), 0) == WAIT_OBJECT_0;
  });
  // Its run is counted below, so it has logged it before it goes.
  EXPECT_EQ(poll_until(10ms, Clock::now() + 20s, [&] { return !testing::read_json_lines(runs).empty(); }),
            PollOutcome::Done);
  ::TerminateProcess(started->process.get(), 0);
  testing::ProgramRun run;
  // False means that the updater had to be ended by force; the files are then printed because they
  // tell how far it came.
  if (!testing::end_if_still_running(updater->process.get(), 60'000)) {
    ADD_FAILURE() << "the updater did not end within 60 s of its launcher; stderr: [" << read_file(err)
                  << "]\nstatus: " << read_file(op_.status()) << "\nlauncher runs: " << read_file(runs)
                  << "\nupdater log: " << read_file(op_.folder() / L"updater.log")
                  << "\nnpm log: " << read_file(op_.folder() / L"npm-install.log");
  }
  // If no exit code can be had, 999 stands in and fails the comparison with 1 below.
  run.exit_code = wait_exit_code(updater->process.get()).value_or(999);
  run.err = read_file(err);

  // The same text is expected in two places: at the end of standard error, and as the error in the
  // status file.
  const std::string text = "npm update failed with exit code: 1; npm error code ETARGET; log: " +
                           narrow((op_.folder() / L"npm-install.log").native()) +
                           "; service recovery succeeded; updater log: " +
                           narrow((op_.folder() / L"updater.log").native());
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_TRUE(run.err.ends_with("brinkmoor updater: " + text + "\n")) << run.err;
  auto status = json::parse_strict(read_file(op_.status()));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["phase"], "failed");
  EXPECT_EQ((*status)["error"], text);

  // The services were stopped and brought back with this installation's Node.js.
  std::vector<json::Value> argvs;
  for (const json::Value& line : testing::read_json_lines(runs)) argvs.push_back(line["argv"]);
  // Three runs in order: the wait started by this test, then the stop, then the restart. A
  // repeated stop or restart would raise the count.
  ASSERT_EQ(argvs.size(), 3u);
  EXPECT_EQ(argvs[1], json::Value({"stop-for-update", "--node", node, "--data", narrow(data.native())}));
  EXPECT_EQ(argvs[2], json::Value({"web", "--background", "--update-recovery", "--node", node, "--data",
                                   narrow(data.native())}));
}

}  // namespace
}  // namespace brinkmoor::updater
