#include "updater/install.h"

#include <windows.h>

#include <chrono>

#include <gtest/gtest.h>

#include "fixtures/independent_png.h"
#include "platform/crypto.h"
#include "platform/environment.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "update_fixture.h"
#include "updater/update_request.h"

namespace brinkmoor::updater {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Lists files and folders alike, which lets a test see a plain file survive a clean-up. A folder
// that cannot be opened gives an empty list instead of an exception. Directory order is
// unspecified, so the names are sorted before they are compared.
std::vector<std::wstring> sibling_names(const Path& folder, std::wstring_view prefix) {
  std::vector<std::wstring> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().native().starts_with(prefix)) names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Gives the clock in the unit that ends a backup folder's name, so a test can date a name before
// or after a process was created.
uint64_t nanos_since_1970() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The record a backup carries of the installation it copies.
std::string backup_record(const Path& install_root) {
  return "{\"schemaVersion\":1,\"installRoot\":" + testing::json_path(install_root) + "}\n";
}

// A Windows installation with the installer stand-in as its installer, and an update to 0.49.2.
class WindowsInstallTest : public ::testing::Test {
 protected:
  // Builds the request by way of JSON and the real reader, so the tests start from values that
  // have passed its checks. The digest is taken from the copied installer, because install_update
  // hashes that file and refuses a mismatch.
  void SetUp() override {
    ASSERT_TRUE(::CopyFileW(testing::fixture_path(L"installer_standin").c_str(), installer_.c_str(), FALSE));
    env_.set(L"INSTALLER_STANDIN_SCENARIO", scenario_.native());
    // The default run leaves version 0.49.2 and exits with 0, which matches the request; a test
    // that needs another outcome calls script again before the install.
    script(R"({"version":"0.49.2","exit_code":0})");
    auto digest = sha256_file(installer_);
    ASSERT_TRUE(digest);
    const json::Value fields = testing::windows_request(testing::fixture_path(L"sleeper"), installer_,
                                                        hex_lower(*digest), tree_.root(), op_.status());
    auto request = read_update_request(json::dump_compact(fields));
    ASSERT_TRUE(request) << request.error();
    request_ = std::move(*request);
    original_record_ = read_file(tree_.record_path());
  }

  void script(const std::string& scenario) { write_file(scenario_, scenario); }
  WindowsInstallation& windows() { return std::get<WindowsInstallation>(request_.installation); }

  // An ASSERT macro cannot stand in a function that returns a value, so a refused preflight is
  // recorded with EXPECT and the test goes on with an empty plan.
  WindowsInstallPlan plan() {
    auto plan = preflight_windows_installation(request_);
    EXPECT_TRUE(plan) << plan.error().message();
    return plan ? std::move(*plan) : WindowsInstallPlan{};
  }

  [[nodiscard]] Path parent() const { return tree_.root().parent_path(); }

  TempDir dir_;
  testing::InstallTree tree_;
  testing::UpdateOperation op_{dir_};
  Path installer_ = dir_ / L"brinkmoor-setup.exe";
  Path scenario_ = dir_ / L"installer-scenario.json";
  ScopedEnv env_;
  UpdateRequest request_;
  std::string original_record_;
};

TEST_F(WindowsInstallTest, PreflightPlansSiblingFoldersFromTheCanonicalRoot) {
  const WindowsInstallPlan p = plan();
  EXPECT_EQ(p.install_root, *canonicalize(tree_.root()));
  EXPECT_EQ(p.previous_version, "0.49.1");
  const std::wstring pid = std::to_wstring(::GetCurrentProcessId());
  const std::wstring backup = p.backup_path.filename();
  const std::wstring failed = p.failed_path.filename();
  EXPECT_TRUE(backup.starts_with(L".brinkmoor-backup-" + pid + L"-")) << narrow(backup);
  // The prefix .brinkmoor-backup- is 18 characters long, so substr(18) leaves the id and the time.
  // Both folders must share that ending, because clean-up pairs a failed folder with its backup by
  // it.
  EXPECT_EQ(failed, L".brinkmoor-failed-" + backup.substr(18));
  EXPECT_EQ(p.backup_path.parent_path(), p.install_root.parent_path());
}

TEST_F(WindowsInstallTest, PreflightRefusesWhatTheUpdateCannotProceedFrom) {
  // The message about a missing file uses the canonical root, while the messages about update
  // state repeat the path as the request gave it, dot-dot included.
  const Path canonical_root = *canonicalize(tree_.root());
  const struct {
    const char* name;
    std::function<void(UpdateRequest&)> edit;
    std::string error;  // "~": the start
  } cases[] = {
      {"data directory inside", [&](UpdateRequest& r) { r.data_directory = tree_.root() / L"data"; },
       "Update state must be outside Windows installation: " + narrow((tree_.root() / L"data").native())},
      {"status inside, through dot-dot",
       [&](UpdateRequest& r) { r.status_path = tree_.root() / L"app" / L".." / L"status-v1.json"; },
       "Update state must be outside Windows installation: " +
           narrow((tree_.root() / L"app" / L".." / L"status-v1.json").native())},
      {"missing root", [&](UpdateRequest& r) { std::get<WindowsInstallation>(r.installation).install_root = dir_ / L"gone"; },
       "~"},
      {"drive root", [](UpdateRequest& r) { std::get<WindowsInstallation>(r.installation).install_root = L"C:\\"; },
       "Windows installation has no parent directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one edit from reaching the next case or the checks after the
    // loop.
    UpdateRequest request = request_;
    c.edit(request);
    auto refused = preflight_windows_installation(request);
    ASSERT_FALSE(refused);
    // For the missing root the expected text is the mark alone; cut to an empty string it accepts
    // any message, so that case checks the refusal and no more.
    if (c.error.starts_with("~")) {
      EXPECT_TRUE(refused.error().message().starts_with(c.error.substr(1))) << refused.error().message();
    } else {
      EXPECT_EQ(refused.error().message(), c.error);
    }
  }

  write_file(tree_.record_path(), testing::distribution_record("0.49.1", "npm"));
  auto npm = preflight_windows_installation(request_);
  ASSERT_FALSE(npm);
  EXPECT_EQ(npm.error().message(), "installed distribution is not installer");
  write_file(tree_.record_path(), original_record_);

  std::filesystem::remove(tree_.executable(L"runtime/node.exe"));
  auto missing = preflight_windows_installation(request_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Previous installation is missing " + narrow((canonical_root / L"runtime" / L"node.exe").native()));
}

TEST_F(WindowsInstallTest, BacksUpRunsTheInstallerAndCleansUp) {
  const uint32_t launcher = tree_.start(L"bin/brinkmoor.exe");
  ASSERT_NE(launcher, 0u);
  const WindowsInstallPlan p = plan();
  auto backed_up = backup_windows_installation(p);
  ASSERT_TRUE(backed_up) << backed_up.error().message();
  EXPECT_FALSE(is_process_running(launcher));
  EXPECT_EQ(read_file(p.backup_path / L"app" / L"brinkmoor-distribution.json"), original_record_);
  EXPECT_TRUE(std::filesystem::is_regular_file(p.backup_path / L"libexec" / L"brinkmoor-updater.exe"));
  EXPECT_EQ(read_file(p.backup_path / L"brinkmoor-backup-v1.json"), backup_record(p.install_root));

  auto installed = install_update(request_, std::nullopt);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(read_file(tree_.record_path()), testing::distribution_record("0.49.2"));
  EXPECT_NE(read_file(op_.folder() / L"installer.log").find("installing into"), std::string::npos);

  // The backup bears this process's id and is still removed: clean-up takes the current updater's
  // own folders too.
  clean_stale_backups(p);
  EXPECT_TRUE(sibling_names(parent(), L".brinkmoor-").empty());
}

TEST_F(WindowsInstallTest, AFailedInstallerIsRolledBack) {
  const WindowsInstallPlan p = plan();
  ASSERT_TRUE(backup_windows_installation(p));
  script(R"({"version":"0.49.2","exit_code":1})");
  auto failed = install_update(request_, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Windows installer failed with exit code: 1");
  EXPECT_NE(read_file(tree_.record_path()), original_record_);

  auto restored = restore_windows_installation(p);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(read_file(tree_.record_path()), original_record_);
  EXPECT_FALSE(std::filesystem::exists(tree_.root() / L"brinkmoor-backup-v1.json"));
  EXPECT_TRUE(sibling_names(parent(), L".brinkmoor-").empty());
}

TEST_F(WindowsInstallTest, ABrokenInstallationIsMendedOnlyFromABackupOfItsOwn) {
  // A complete backup that an ended updater left beside the installation, which then broke.
  const Path backup = parent() / L".brinkmoor-backup-4000000-5";
  // Copied while the tree is intact, so the backup holds a sound 0.49.1 record that preflight can
  // read in place of the broken one.
  std::filesystem::copy(tree_.root(), backup, std::filesystem::copy_options::recursive);
  write_file(tree_.record_path(), "{");
  // This refusal is the reference: with an unusable backup the message must stay the same, about
  // the broken installation and not about the backup.
  auto broken = preflight_windows_installation(request_);
  ASSERT_FALSE(broken);
  const Path canonical_root = *canonicalize(tree_.root());
  // The accepted case comes last because its record stays in the folder, and the second half of
  // the test needs it there.
  const struct {
    const char* name;
    std::optional<std::string> record;  // none: the backup carries no record
    bool taken;
  } cases[] = {
      {"no record, as a copy that never completed", std::nullopt, false},
      {"another installation's", backup_record(*canonicalize(parent()) / L"Brinkmoor B"), false},
      {"a record that does not read", "{\"schemaVersion\":1", false},
      {"this installation's", backup_record(canonical_root), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(backup / L"brinkmoor-backup-v1.json");
    if (c.record) write_file(backup / L"brinkmoor-backup-v1.json", *c.record);
    auto planned = preflight_windows_installation(request_);
    if (!c.taken) {
      ASSERT_FALSE(planned);
      EXPECT_EQ(planned.error().message(), broken.error().message());
      continue;
    }
    ASSERT_TRUE(planned) << planned.error().message();
    EXPECT_EQ(planned->previous_version, "0.49.1");
    ASSERT_TRUE(planned->interrupted_backup);
    EXPECT_TRUE(same_path_key(*planned->interrupted_backup, backup));
  }

  // The id in the backup's name held by a running process: one created after the backup was
  // named holds a reused id, so the backup's updater has ended; one created before it is that
  // updater, still at work.
  const uint64_t before = nanos_since_1970();
  const uint32_t live = tree_.start(L"libexec/brinkmoor-shell.exe");
  ASSERT_NE(live, 0u);
  const uint64_t after = nanos_since_1970();
  Path named = backup;
  // The refused name comes second and needs the process still running, so preflight must not end
  // processes of the tree. The one folder is renamed, not copied, so that a single candidate lies
  // beside the installation.
  for (const auto& [time, taken] : {std::pair{before, true}, std::pair{after, false}}) {
    SCOPED_TRACE(taken ? "named before the process was created" : "named after it");
    const Path renamed = parent() / (L".brinkmoor-backup-" + std::to_wstring(live) + L"-" + std::to_wstring(time));
    std::filesystem::rename(named, renamed);
    named = renamed;
    auto planned = preflight_windows_installation(request_);
    if (!taken) {
      ASSERT_FALSE(planned);
      EXPECT_EQ(planned.error().message(), broken.error().message());
      continue;
    }
    ASSERT_TRUE(planned) << planned.error().message();
    ASSERT_TRUE(planned->interrupted_backup);
    EXPECT_TRUE(same_path_key(*planned->interrupted_backup, renamed));
  }
}

TEST_F(WindowsInstallTest, AVerificationFailureAfterTheInstallerFailsTheInstallation) {
  // Exit code 0 is not enough: the record left behind says 0.49.3, and the check after the run
  // wants the requested 0.49.2.
  script(R"({"version":"0.49.3","exit_code":0})");
  auto wrong = install_update(request_, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "installed distribution metadata does not match installer 0.49.2");
}

TEST_F(WindowsInstallTest, AnInstallerWithAnotherDigestNeverRuns) {
  std::string expected = windows().artifact_sha256;
  // Changes one digit and keeps the text valid hexadecimal: an a becomes b, anything else becomes
  // a, so the result differs whatever the digit was.
  expected[10] = expected[10] == 'a' ? 'b' : 'a';
  const std::string actual = windows().artifact_sha256;
  windows().artifact_sha256 = expected;
  auto refused = install_update(request_, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "update artifact SHA-256 mismatch: expected " + expected + ", got " + actual);
  // The installer's run creates this log, so its absence shows that the refusal came before the
  // start.
  EXPECT_FALSE(std::filesystem::exists(op_.folder() / L"installer.log"));
  EXPECT_EQ(read_file(tree_.record_path()), original_record_);
}

TEST_F(WindowsInstallTest, TheHashedInstallerCannotBeChangedBeforeItStarts) {
  std::map<std::string, uint32_t> results;
  // Called with the installer's path before the installer is started; the probes run inside this
  // call, while the file is held open.
  InstallerStartHook hook([&](const Path& installer) {
    // The attempts are made by a separate program, whose exit code is the Windows error it met.
    const auto probe = [&](std::vector<std::wstring> args) {
      PreparedCommand command(testing::fixture_path(L"file_access_probe"));
      command.args = std::move(args);
      return testing::run_program(std::move(command)).exit_code;
    };
    results["write"] = probe({L"write", installer.native()});
    results["rename"] = probe({L"rename", installer.native(), (dir_ / L"swapped.exe").native()});
    results["delete"] = probe({L"delete", installer.native()});
  });
  auto installed = install_update(request_, std::nullopt);
  ASSERT_TRUE(installed) << installed.error().message();
  // A key that was not set reads as 0 from the map, so these checks also fail if the hook was not
  // called.
  EXPECT_EQ(results["write"], static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(results["rename"], static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(results["delete"], static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(std::filesystem::exists(installer_));
}

TEST_F(WindowsInstallTest, ABackupRefusesAFolderLinkAndLeavesNothing) {
  std::filesystem::create_directories(dir_ / L"elsewhere");
  // The link sits in the tree but leads outside it. The backup must refuse it instead of following
  // it, and must also take away what it had copied so far.
  const testing::UnixFolderLink link(dir_ / L"elsewhere", tree_.root() / L"app" / L"linked", dir_);
  ASSERT_TRUE(link.made());
  const WindowsInstallPlan p = plan();
  auto refused = backup_windows_installation(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Cannot back up a reparse point: " + narrow((p.install_root / L"app" / L"linked").native()));
  EXPECT_TRUE(sibling_names(parent(), L".brinkmoor-").empty());
}

TEST_F(WindowsInstallTest, ARestoreFromADamagedBackupMovesNothing) {
  const WindowsInstallPlan p = plan();
  ASSERT_TRUE(backup_windows_installation(p));
  // The backup now says 0.48.0 while the plan remembers 0.49.1. Restore compares the two before it
  // moves a folder, so the installed tree stays as it was.
  write_file(p.backup_path / L"app" / L"brinkmoor-distribution.json", testing::distribution_record("0.48.0"));
  auto refused = restore_windows_installation(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "installed distribution metadata does not match installer 0.49.1");
  EXPECT_EQ(read_file(tree_.record_path()), original_record_);
  EXPECT_TRUE(std::filesystem::is_directory(p.backup_path));
}

TEST_F(WindowsInstallTest, CleanUpRemovesOnlyFoldersOfUpdatersThatEnded) {
  const uint64_t before = nanos_since_1970();
  // Started between the two clock readings, so the same id serves for a name older than the
  // process and for one younger than it.
  const uint32_t live = tree_.start(L"libexec/brinkmoor-shell.exe");
  ASSERT_NE(live, 0u);
  const std::wstring running = L".brinkmoor-backup-" + std::to_wstring(live) + L"-" + std::to_wstring(nanos_since_1970());
  const std::wstring own = std::to_wstring(::GetCurrentProcessId());
  const std::vector<std::wstring> made = {
      L".brinkmoor-backup-4000000-1",           // an ended updater
      L".brinkmoor-failed-+4000000-2",          // the same, with a plus sign
      L".brinkmoor-backup-" + own + L"-9",      // this updater's earlier folder
      running,                                  // a running updater, named after its start
      // An ended updater whose id a process created after the name was given holds now.
      L".brinkmoor-failed-" + std::to_wstring(live) + L"-" + std::to_wstring(before),
      L".brinkmoor-backup-4000000",             // no hyphen after the id
      L".brinkmoor-failed--1",                  // no id
  };
  for (const auto& name : made) testing::make_file(parent() / name / L"app" / L"file.txt", "x");
  // The name has the form of an ended updater's backup, yet the entry stays, because clean-up
  // removes folders and not files.
  testing::make_file(parent() / L".brinkmoor-backup-4000001-1", "a file, not a folder");
  // Ended updaters' folders whose records say whose installation they copy: a failed folder
  // carries the record it was restored with, or goes by its update's backup.
  const Path canonical_root = *canonicalize(tree_.root());
  const std::string other = backup_record(*canonicalize(parent()) / L"Brinkmoor B");
  // A failed folder is paired with a backup by the ending of their names: failed-4000002-2 has no
  // record of its own, so backup-4000002-2 speaks for it and, naming another installation, keeps
  // both.
  const struct {
    std::wstring name;
    std::optional<std::string> record;
  } recorded[] = {
      {L".brinkmoor-backup-4000002-1", backup_record(canonical_root)},   // this installation's
      {L".brinkmoor-failed-4000002-1", std::nullopt},                    // by its backup, this one's
      {L".brinkmoor-backup-4000002-2", other},                           // another installation's
      {L".brinkmoor-failed-4000002-2", std::nullopt},                    // by its backup, the other's
      {L".brinkmoor-failed-4000002-3", other},                           // restored with the other's
      {L".brinkmoor-failed-4000002-4", backup_record(canonical_root)},   // restored with this one's
      {L".brinkmoor-backup-4000002-5", "{\"schemaVersion\":1,"},        // does not read
  };
  for (const auto& folder : recorded) {
    testing::make_file(parent() / folder.name / L"app" / L"file.txt", "x");
    if (folder.record) write_file(parent() / folder.name / L"brinkmoor-backup-v1.json", *folder.record);
  }
  const WindowsInstallPlan p = plan();
  clean_stale_backups(p);
  // Fifteen entries were made; seven folders go and these eight stay: names without a full id and
  // time, a file, a running updater's folder, and folders whose record names another installation
  // or does not read.
  const std::vector<std::wstring> expected = {
      L".brinkmoor-backup-4000000",
      L".brinkmoor-backup-4000001-1",
      running,
      L".brinkmoor-failed--1",
      L".brinkmoor-backup-4000002-2",
      L".brinkmoor-failed-4000002-2",
      L".brinkmoor-failed-4000002-3",
      L".brinkmoor-backup-4000002-5",
  };
  std::vector<std::wstring> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sibling_names(parent(), L".brinkmoor-"), sorted);
}

TEST(InstallUpdate, DispatchesByKindAndReportsWhatCannotRun) {
  UpdateRequest request;
  request.installation = MacOsInstallation{};
  EXPECT_EQ(install_update(request, std::nullopt).error().message(), "macOS DMG updates require macOS");
  request.installation = LinuxArchiveInstallation{};
  EXPECT_EQ(install_update(request, std::nullopt).error().message(), "Linux archive updates require Linux");
  request.installation = NpmInstallation{};
  EXPECT_EQ(install_update(request, std::nullopt).error().message(), "Missing npm update preflight layout");

  TempDir dir;
  // A program that does not exist gives a text with the command's label and path; what follows the
  // colon is left open.
  PreparedCommand missing(dir / L"npm.exe");
  auto not_started = run_install_command(missing, "npm update");
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().message().starts_with("Could not run npm update executable " +
                                                        narrow((dir / L"npm.exe").native()) + ": "))
      << not_started.error().message();

  const Path scenario = dir / L"scenario.json";
  // JSON has no hexadecimal numbers; 3221225477 is 0xc0000005, the form in which the message shows
  // it. The exit code 1 of a failed installer is shown as plain 1.
  write_file(scenario, R"({"default":{"exit_code":3221225477}})");
  ScopedEnv env;
  env.set(L"LAUNCHER_STANDIN_SCENARIO", scenario.native());
  auto crashed = run_install_command(PreparedCommand(testing::fixture_path(L"launcher_standin")), "npm update");
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message(), "npm update failed with exit code: 0xc0000005");
}

TEST(InstallerSwitches, ComeInTheInstallersOrder) {
  UpdateRequest request;
  // The log's path is derived from here: the file name status-v1.json is dropped and installer.log
  // takes its place in the same folder.
  request.status_path = L"C:\\state\\updates\\op\\status-v1.json";
  request.installation = WindowsInstallation{L"C:\\setup.exe", std::string(64, 'a'), L"C:\\Programs\\Brinkmoor"};
  const std::vector<std::wstring> expected = {L"/VERYSILENT", L"/SUPPRESSMSGBOXES", L"/NORESTART", L"/SP-",
                                              L"/DIR=C:\\Programs\\Brinkmoor",
                                              L"/LOG=C:\\state\\updates\\op\\installer.log"};
  EXPECT_EQ(installer_switches(request), expected);
}

}  // namespace
}  // namespace brinkmoor::updater
