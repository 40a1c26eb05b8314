/*
 * Tests the readers of the update records and the guard that refuses to go on while an update
 * installs, first in this process and then through the staged launcher. The fixture writes one
 * valid update that waits for this test process; most cases restore it with reset(), change one
 * record and look at the result. Two readings of the same records are compared with expectations:
 * a strict one that looks for an update waiting for this launcher, and the guard's more lenient
 * one, which goes by the phase, a living lock owner and the data directory served. Real processes
 * play the lock owner, so their start, the writing of the lock and their end must happen in that
 * order.
 */
#include "launcher/update_state.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "launcher/desktop_shell_control.h"
#include "platform/environment.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/scoped_env.h"
#include "support/desktop_install.h"
#include "support/started_processes.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string shown(const Path& p) { return narrow(p.native()); }

// The guard's whole refusal, compared exactly in this process and, behind the launcher's prefix,
// on its standard error.
constexpr const char* kInstalling = "An update is installing; wait for it to restore the services";

// A per-user state folder of the test's own, with one prepared update `update-1` that waits for
// this test process: its status, its request, a sleeper copy as its updater and the lock.
class UpdateState : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set(L"LOCALAPPDATA", (dir_ / L"local").native());
    std::filesystem::create_directories(data_);
    reset();
  }
  // The prepared update, as the outside preparer leaves it. A running updater copy stays.
  void reset() {
    // Takes the errors for folders that do not exist yet, as on the first call; the iterator is
    // then at its end and the loop does nothing.
    std::error_code ec;
    // Besides the lock this clears operation folders that a case has renamed within the state
    // folder.
    for (const auto& entry : std::filesystem::directory_iterator(state_, ec)) {
      if (entry.path() != operation_) std::filesystem::remove_all(entry.path(), ec);
    }
    for (const auto& entry : std::filesystem::directory_iterator(operation_, ec)) {
      // The updater copy is kept because it may be running, and Windows does not delete the file
      // of a running program. A folder that a case put in its place is removed.
      if (entry.path() != updater_path() || !is_existing_file(updater_path())) std::filesystem::remove_all(entry.path(), ec);
    }
    // One case moves the whole operation folder there.
    std::filesystem::remove_all(dir_ / L"elsewhere", ec);
    std::filesystem::create_directories(operation_);
    write_status("prepared");
    // Kept as a member so that a case can change single keys and write the request again.
    request_ = json::Value::object();
    request_["schema_version"] = 1;
    // Pid and executable must both match the caller for read() to find the update.
    request_["wait_pid"] = ::GetCurrentProcessId();
    request_["wait_executable"] = shown(current_executable_path().value());
    request_["status_path"] = shown(status_path());
    request_["service_managed"] = false;
    request_["restart_target"] = "desktop";
    write_request();
    // The copy is missing on the first call and after a case that removed it or moved its folder
    // away.
    if (!is_existing_file(updater_path())) {
      // A failed assertion leaves only reset(), so the lock would be missing while the test itself
      // goes on.
      ASSERT_TRUE(testing::copy_test_file(testing::fixture_path(L"sleeper"), updater_path()));
    }
    // Stands in as owner until a test writes the pid of a process it started; read() finds the
    // update with it.
    write_lock(4242);
  }

  [[nodiscard]] Path status_path() const { return operation_ / L"status-v1.json"; }
  [[nodiscard]] Path updater_path() const { return operation_ / L"brinkmoor-updater.exe"; }
  [[nodiscard]] Path lock_path() const { return state_ / L"active-update-v1.lock"; }

  static void write_json(const Path& path, const json::Value& value) {
    testing::write_file(path, json::dump_compact(value) + "\n");
  }
  // Takes any text, so that cases can also write a phase that is not known, such as "paused".
  void write_status(std::string_view phase) {
    write_json(status_path(), json::Value{{"schemaVersion", 1}, {"phase", phase}, {"updatedAt", 1700000000}});
  }
  void write_request() { write_json(operation_ / L"request-v1.json", request_); }
  void write_lock(uint32_t owner) {
    testing::write_file(lock_path(), serialize_active_update_lock({owner, status_path()}));
  }

  // Asks as the launcher that the request waits for, with this process's own pid and executable.
  Result<std::optional<ActiveUpdate>> read() const {
    return read_active_update(state_, ::GetCurrentProcessId(), current_executable_path().value());
  }

  StartedProcess& start(const Path& program) { return processes_.start(program); }
  StartedProcess& start_updater() { return start(updater_path()); }

  // The paths below are built from dir_, so it comes first. processes_ comes last and is therefore
  // destroyed before the folder that holds the running copies.
  TempDir dir_;
  ScopedEnv env_;
  Path state_ = dir_ / L"local\\brinkmoor\\updates";
  Path operation_ = state_ / L"update-1";
  Path data_ = dir_ / L"data";
  json::Value request_;
  testing::StartedProcesses processes_;
};

// --- State folder and bounded readers ---

TEST_F(UpdateState, TheStateFolderIsBesideTheRuntimeDescriptor) {
  EXPECT_EQ(update_state_directory().value(), dir_ / L"local\\brinkmoor\\updates");
  // With no updates folder at all, no update can be installing, so the guard passes.
  std::filesystem::remove_all(state_);
  EXPECT_TRUE(ensure_no_update_installing(data_));
  env_.unset(L"LOCALAPPDATA");
  EXPECT_EQ(update_state_directory().error().message(), "LOCALAPPDATA is unavailable");
  // Without the variable the guard cannot find the records, and it reports that error rather than
  // letting the caller go on.
  EXPECT_EQ(ensure_no_update_installing(data_).error().message(), "LOCALAPPDATA is unavailable");
}

TEST_F(UpdateState, BoundedReadersKeepTheirLimitsAndMessages) {
  const Path file = dir_ / L"state.json";
  const Path folder = dir_ / L"folder";
  std::filesystem::create_directories(folder);

  // A missing file is an empty result and no error, and so is one whose parent folder is missing.
  EXPECT_EQ(read_bounded_update_file(dir_ / L"absent").value(), std::nullopt);
  EXPECT_EQ(read_bounded_update_file(state_ / L"absent\\x").value(), std::nullopt);
  EXPECT_EQ(read_bounded_update_state(dir_ / L"absent").value(), std::nullopt);

  // The limit is inclusive: 4096 bytes are read and 4097 are refused.
  testing::write_file(file, std::string(4096, ' '));
  EXPECT_EQ(read_bounded_update_file(file).value()->size(), 4096u);
  testing::write_file(file, std::string(4097, ' '));
  EXPECT_EQ(read_bounded_update_file(file).error().message(), "update state exceeds its size limit: " + shown(file));
  EXPECT_EQ(read_bounded_update_file(folder).error().message(), "update state is not a regular file: " + shown(folder));

  // The JSON text has 22 bytes, so the blanks fill the file to exactly 16384, the largest size
  // this reader takes; they do not disturb the parsing.
  testing::write_file(file, "{\"phase\":\"installing\"}" + std::string(16384 - 22, ' '));
  EXPECT_EQ(read_bounded_update_state(file).value().value()["phase"], "installing");
  testing::write_file(file, std::string(16385, ' '));
  EXPECT_EQ(read_bounded_update_state(file).error().message(), "Update state must be a bounded regular file");
  // This reader has one message for a file that is too large and for a folder, where the reader
  // above tells them apart.
  EXPECT_EQ(read_bounded_update_state(folder).error().message(), "Update state must be a bounded regular file");
  // A repeated key is an error; neither of the two values is picked.
  testing::write_file(file, "{\"a\":1,\"a\":2}");
  EXPECT_FALSE(read_bounded_update_state(file).error().message().empty());
}

TEST_F(UpdateState, StatusProbeReadsSchemaPhaseAndError) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // none: reads
  } cases[] = {
      {"failed", R"({"schemaVersion":1,"phase":"failed","error":"npm exited with 1","updatedAt":1})", std::nullopt},
      {"null error, unknown phase", R"({"schemaVersion":1,"phase":"later","error":null})", std::nullopt},
      {"schema 2", R"({"schemaVersion":2,"phase":"prepared"})", "active update status schema is unsupported"},
      {"no phase", R"({"schemaVersion":1})", "invalid active update status: missing field `phase`"},
      {"schema out of range", R"({"schemaVersion":256,"phase":"prepared"})",
       "invalid active update status: schemaVersion: 256 is out of range for an unsigned 8-bit integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(status_path(), c.text);
    auto status = read_update_status(status_path());
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), *c.error);
    } else {
      ASSERT_TRUE(status) << status.error().message();
      // An empty result would mean that there is no status file.
      ASSERT_TRUE(status->has_value());
    }
  }
  testing::write_file(status_path(), R"({"schemaVersion":1,"phase":"failed","error":"npm exited with 1"})");
  EXPECT_EQ(read_update_status(status_path()).value()->error, "npm exited with 1");
  std::filesystem::remove(status_path());
  EXPECT_EQ(read_update_status(status_path()).value(), std::nullopt);
}

TEST(ActiveUpdateLockRecord, IsCompactInDeclaredOrderAndStrict) {
  // A backslash of the path is doubled in JSON and doubled again in this literal.
  EXPECT_EQ(serialize_active_update_lock({77, Path(L"C:\\u\\update-1\\status-v1.json")}),
            "{\"ownerPid\":77,\"statusPath\":\"C:\\\\u\\\\update-1\\\\status-v1.json\"}\n");
  EXPECT_FALSE(json::read<ActiveUpdateLock>(R"({"ownerPid":1,"statusPath":"C:\\s","extra":1})"));
  // 4294967296 is one more than an unsigned 32-bit pid can hold; it must fail and not wrap round
  // to 0.
  EXPECT_FALSE(json::read<ActiveUpdateLock>(R"({"ownerPid":4294967296,"statusPath":"C:\\s"})"));
}

// --- read_active_update ---

TEST_F(UpdateState, FindsThePreparedUpdateThatWaitsForThisLauncher) {
  for (const char* phase : {"prepared", "waiting-for-exit"}) {
    SCOPED_TRACE(phase);
    write_status(phase);
    auto found = read();
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(found->has_value());
    const ActiveUpdate& update = **found;
    EXPECT_EQ(update.phase, parse_update_phase(phase));
    EXPECT_EQ(update.lock_path, lock_path());
    EXPECT_EQ(update.status_path, canonicalize(status_path()).value());
    EXPECT_EQ(update.updater_path, canonicalize(updater_path()).value());
    EXPECT_EQ(update.request_path, canonicalize(operation_ / L"request-v1.json").value());
    EXPECT_TRUE(update.status_path.native().starts_with(L"\\\\?\\")) << shown(update.status_path);
  }
}

TEST_F(UpdateState, ReadActiveUpdateGivesNothingOrTheFirstBrokenRule) {
  const Path other_state = dir_ / L"elsewhere\\update-1";
  // Moves the operation and rewrites lock and request to match, so that the folder's place or name
  // is all that differs from a valid update. Without that, the old status path would fail first.
  const auto move_operation = [&](const Path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::rename(operation_, to);
    const Path status = to / L"status-v1.json";
    testing::write_file(lock_path(), serialize_active_update_lock({4242, status}));
    request_["status_path"] = shown(status);
    write_json(to / L"request-v1.json", request_);
  };
  // A missing lock or request, or a phase past waiting-for-exit, means there is nothing to do, but
  // a missing status is an error once a lock names it. The error texts are compared as prefixes,
  // so the parser's own words may follow.
  const struct {
    const char* name;
    std::function<void()> edit;
    std::optional<std::string> error;  // none: nothing found
  } cases[] = {
      {"no updates folder", [&] { std::filesystem::remove_all(state_); }, std::nullopt},
      {"no lock", [&] { std::filesystem::remove(lock_path()); }, std::nullopt},
      {"lock with an extra key",
       [&] { testing::write_file(lock_path(), R"({"ownerPid":1,"statusPath":"C:\\s\\status-v1.json","x":1})"); },
       "invalid active update lock: unknown field `x`"},
      {"owner 0", [&] { write_lock(0); }, "active update lock identity is invalid"},
      {"relative status path",
       [&] { testing::write_file(lock_path(), serialize_active_update_lock({1, Path(L"update-1\\status-v1.json")})); },
       "active update lock identity is invalid"},
      {"status named otherwise",
       [&] { testing::write_file(lock_path(), serialize_active_update_lock({1, operation_ / L"status.json"})); },
       "active update status has an unexpected file name"},
      {"lock of 4097 bytes",
       [&] { testing::write_file(lock_path(), serialize_active_update_lock({1, status_path()}) + std::string(4097, ' ')); },
       "update state exceeds its size limit: " + shown(lock_path())},
      {"status missing", [&] { std::filesystem::remove(status_path()); }, "active update status is missing"},
      {"status schema 2", [&] { testing::write_file(status_path(), R"({"schemaVersion":2,"phase":"prepared"})"); },
       "active update status schema is unsupported"},
      {"phase unknown", [&] { write_status("paused"); }, "active update status phase is invalid"},
      {"installing", [&] { write_status("installing"); }, std::nullopt},
      {"restarting", [&] { write_status("restarting"); }, std::nullopt},
      {"downloading", [&] { write_status("downloading"); }, std::nullopt},
      {"succeeded", [&] { write_status("succeeded"); }, std::nullopt},
      {"failed", [&] { write_status("failed"); }, std::nullopt},
      {"operation folder not named update-*", [&] { move_operation(state_ / L"upgrade-1"); },
       "active update status is outside the update state directory"},
      {"operation folder outside updates", [&] { move_operation(other_state); },
       "active update status is outside the update state directory"},
      {"request missing", [&] { std::filesystem::remove(operation_ / L"request-v1.json"); }, std::nullopt},
      {"request unparsable", [&] { testing::write_file(operation_ / L"request-v1.json", "{"); },
       "invalid active update request: "},
      {"request schema 2",
       [&] {
         request_["schema_version"] = 2;
         write_request();
       },
       "active update request identity is invalid"},
      {"request waits for pid 0",
       [&] {
         request_["wait_pid"] = 0;
         write_request();
       },
       "active update request identity is invalid"},
      {"request names another status file",
       [&] {
         // The other file exists and has the expected name, so what breaks the rule is that it is
         // not the status the lock names.
         const Path other = operation_ / L"other\\status-v1.json";
         testing::make_file(other, "{}");
         request_["status_path"] = shown(other);
         write_request();
       },
       "active update request identity is invalid"},
      {"request waits for another launcher",
       [&] {
         // A valid pid of someone else makes this an update for another launcher, which is no
         // error, unlike pid 0 above.
         request_["wait_pid"] = ::GetCurrentProcessId() + 4;
         write_request();
       },
       std::nullopt},
      {"request waits for another executable",
       [&] {
         // The pid still matches, which shows that it is not enough without the executable.
         request_["wait_executable"] = shown(testing::fixture_path(L"sleeper"));
         write_request();
       },
       std::nullopt},
      {"updater copy is a folder",
       [&] {
         // The file has to go first, since a folder cannot be created under the same name.
         std::filesystem::remove(updater_path());
         std::filesystem::create_directories(updater_path());
       },
       "active update Helper is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases move, delete and replace files, so each needs the valid update back before its own
    // edit.
    reset();
    c.edit();
    auto found = read();
    if (c.error) {
      ASSERT_FALSE(found) << "found an update";
      EXPECT_TRUE(found.error().message().starts_with(*c.error)) << found.error().message();
    } else {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_FALSE(found->has_value());
    }
  }

  // The prefix alone is a name of an operation folder.
  reset();
  move_operation(state_ / L"update-");
  EXPECT_TRUE(read().value().has_value());
}

TEST_F(UpdateState, AMissingUpdaterCopyIsAnError) {
  std::filesystem::remove(updater_path());
  auto found = read();
  ASSERT_FALSE(found);
  // The error keeps the cause from the system, so a missing copy can be told from the folder in
  // its place, which has a message of its own.
  ASSERT_NE(found.error().platform(), nullptr);
  EXPECT_EQ(found.error().platform()->source()->kind(), IoErrorKind::NotFound);
}

TEST_F(UpdateState, ReadersChangeNoRecord) {
  write_status("installing");
  const std::string lock = testing::read_file(lock_path());
  const std::string status = testing::read_file(status_path());
  const std::string request = testing::read_file(operation_ / L"request-v1.json");
  (void)read();
  (void)ensure_no_update_installing(data_);
  // Comparing the raw text would also reveal a rewrite that kept the values but changed the
  // layout.
  EXPECT_EQ(testing::read_file(lock_path()), lock);
  EXPECT_EQ(testing::read_file(status_path()), status);
  EXPECT_EQ(testing::read_file(operation_ / L"request-v1.json"), request);
}

// --- The update guard in this process ---

TEST_F(UpdateState, TheGuardRefusesWhileTheUpdaterCopyInstallsThisDataDirectory) {
  StartedProcess& updater = start_updater();
  // The owner is a living process that runs from the updater copy. The request has no
  // data_directory here and so counts for data_ as well.
  write_lock(updater.pid);
  // waiting-for-exit already refuses, though nothing is installed yet, while prepared does not.
  const struct {
    const char* phase;
    bool refused;
  } phases[] = {{"installing", true}, {"restarting", true}, {"waiting-for-exit", true},
                {"prepared", false},  {"succeeded", false}, {"failed", false}};
  for (const auto& p : phases) {
    SCOPED_TRACE(p.phase);
    write_status(p.phase);
    auto guard = ensure_no_update_installing(data_);
    if (p.refused) {
      ASSERT_FALSE(guard);
      EXPECT_EQ(guard.error().message(), kInstalling);
    } else {
      EXPECT_TRUE(guard) << guard.error().message();
    }
  }
}

TEST_F(UpdateState, TheGuardDecidesByTheRecordsAsTheyStand) {
  StartedProcess& updater = start_updater();
  // A living process that does not run from the updater copy, for the case where the lock names
  // such a program.
  StartedProcess& stranger = start(testing::fixture_path(L"sleeper"));
  const Path other_data = dir_ / L"other-data";
  std::filesystem::create_directories(other_data);
  const struct {
    const char* name;
    std::function<void()> edit;
    bool refused;
  } cases[] = {
      {"no lock", [&] { std::filesystem::remove(lock_path()); }, false},
      {"status path not a string", [&] { testing::write_file(lock_path(), R"({"ownerPid":1,"statusPath":7})"); }, false},
      {"status missing", [&] { std::filesystem::remove(status_path()); }, false},
      {"status without phase", [&] { testing::write_file(status_path(), R"({"schemaVersion":1})"); }, false},
      {"request missing", [&] { std::filesystem::remove(operation_ / L"request-v1.json"); }, false},
      {"request serves another data directory",
       [&] {
         // An update for another data directory is no concern of this one, even with its owner
         // alive.
         request_["data_directory"] = shown(other_data);
         write_request();
       },
       false},
      {"request serves this data directory",
       [&] {
         request_["data_directory"] = shown(data_);
         write_request();
       },
       true},
      {"data directory not a string counts for every one",
       [&] {
         // A value of the wrong type is treated like a missing key, so the update counts for every
         // directory and the guard refuses.
         request_["data_directory"] = 5;
         write_request();
       },
       true},
      {"owner pid not an integer",
       [&] { testing::write_file(lock_path(), "{\"ownerPid\":\"" + std::to_string(updater.pid) + "\",\"statusPath\":" +
                                                  json::Value(shown(status_path())).dump() + "}"); },
       false},
      {"owner pid out of range",
       [&] { testing::write_file(lock_path(), "{\"ownerPid\":4294967296,\"statusPath\":" +
                                                  json::Value(shown(status_path())).dump() + "}"); },
       false},
      {"lock with an extra key and 4097 bytes",
       [&] {
         // read() rejects a lock for an unknown key or for more than 4096 bytes. The guard reads
         // the same lock with the larger limit and still finds the owner.
         testing::write_file(lock_path(), "{\"x\":1,\"ownerPid\":" + std::to_string(updater.pid) + ",\"statusPath\":" +
                                              json::Value(shown(status_path())).dump() + "}" + std::string(4097, ' '));
       },
       true},
      {"lock above 16384 bytes",
       [&] { testing::write_file(lock_path(), std::string(16385, ' ')); }, true},  // an error refuses too
      {"owner is another program", [&] { write_lock(stranger.pid); }, true},
      {"owner is this process", [&] { write_lock(::GetCurrentProcessId()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // reset() leaves phase prepared and owner 4242, with which the guard would have no running
    // updater to refuse for. Both are set before the edit, so that an edit can still replace or
    // delete them.
    write_status("installing");
    write_lock(updater.pid);
    c.edit();
    auto guard = ensure_no_update_installing(data_);
    // Only refusal or passage is compared, since the oversized lock is refused with a different
    // message.
    EXPECT_EQ(guard.has_value(), !c.refused) << (guard ? std::string("allowed") : guard.error().message());

  }

  // Once the owner has gone the update no longer counts.
  reset();
  write_status("installing");
  write_lock(stranger.pid);
  ::TerminateProcess(stranger.process.get(), 1);
  ::WaitForSingleObject(stranger.process.get(), 10000);
  // The wait matters because TerminateProcess returns before the process has ended. The test still
  // holds its handle, so Windows cannot give the pid to another process meanwhile.
  EXPECT_TRUE(ensure_no_update_installing(data_));
}

// --- `app --update-recovery` through the launcher ---

// The launcher runs for a data directory and a state folder of the test's own.
class UpdateGuardProgram : public UpdateState {
 protected:
  // A run that passes starts a shell for data_, which may outlive the launcher. The result is
  // ignored because a refused run leaves none to stop.
  void TearDown() override {
    (void)stop_desktop_shell(data_);
  }
  // The shell is the stand-in, whatever shell the staged installation carries.
  void in_test_state(Environment& env) const {
    // These go into the environment of the child process, as the launcher under test does not run
    // in this one.
    env.set(L"LOCALAPPDATA", (dir_ / L"local").native());
    env.set(L"BRINKMOOR_DATA_DIR", data_.native());
    env.set(L"BRINKMOOR_DESKTOP_SHELL_PATH", testing::fixture_path(L"brinkmoor-shell").native());
  }
  testing::ProgramRun run_recovery() {
    return testing::run_staged_launcher({L"app", L"--update-recovery"}, [&](Environment& env) { in_test_state(env); });
  }
  [[nodiscard]] bool shell_started() const { return std::filesystem::exists(data_ / L"shell-standin-runs.jsonl"); }

  void install_for_every_data_directory() {
    write_status("installing");
    // Without this key the request counts for every data directory, including the one the launcher
    // is given.
    request_.erase("data_directory");
    write_request();
  }
};

TEST_F(UpdateGuardProgram, RefusesWhileTheUpdaterCopyRunsAndPassesOnceItsOwnerHasGone) {
  install_for_every_data_directory();
  StartedProcess& updater = start_updater();
  write_lock(updater.pid);
  auto run = run_recovery();
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.err, std::string("brinkmoor launcher: ") + kInstalling + "\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(shell_started());

  // The same pid named by a process that is not the updater copy still refuses.
  StartedProcess& stranger = start(testing::fixture_path(L"sleeper"));
  write_lock(stranger.pid);
  run = run_recovery();
  EXPECT_EQ(run.err, std::string("brinkmoor launcher: ") + kInstalling + "\n");
  EXPECT_FALSE(shell_started());

  ::TerminateProcess(stranger.process.get(), 1);
  ::WaitForSingleObject(stranger.process.get(), 10000);
  // The records still say installing and name the same pid; the end of that process is all that
  // has changed.
  run = run_recovery();
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  EXPECT_TRUE(shell_started());
}

TEST_F(UpdateGuardProgram, SaysOnceWhereAnUpdaterThatEndedWhileInstallingLeftItsBackup) {
  install_for_every_data_directory();
  StartedProcess& updater = start_updater();
  // Needed twice below: in the lock as the owner that has gone, and in the name of the backup
  // folder.
  const uint32_t ended = updater.pid;
  ::TerminateProcess(updater.process.get(), 1);
  ::WaitForSingleObject(updater.process.get(), 10000);
  const Path root = dir_ / L"Brinkmoor";
  // The backup lies beside install_root, so the launcher needs this entry to know where to look.
  request_["installation"] = json::Value{{"kind", "windows-installer"}, {"install_root", shown(root)}};
  write_request();
  write_lock(ended);
  // The name joins the pid of the updater that made the backup with a number; the pid must equal
  // the lock's owner for the message to appear.
  const Path backup = dir_ / (L".brinkmoor-backup-" + std::to_wstring(ended) + L"-1700000000000000000");
  std::filesystem::create_directories(backup / L"app");

  auto run = run_recovery();
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  // The whole of standard error is compared, so the notice must appear exactly once, and the run
  // still succeeds.
  EXPECT_EQ(run.err, "brinkmoor launcher: an update ended while installing; the previous installation is kept at " +
                         shown(backup) + " and the next update restores it if the installation does not verify\n");
  EXPECT_TRUE(shell_started());
}

TEST_F(UpdateGuardProgram, PassesForALauncherTheUpdaterStarted) {
  install_for_every_data_directory();
  // The sleeper from reset() makes way for a program that can run the launcher as its child, while
  // still being the updater copy by its path.
  std::filesystem::remove(updater_path());
  ASSERT_TRUE(testing::copy_test_file(testing::fixture_path(L"command_runner"), updater_path()));
  const Path out = dir_ / L"runner";
  // Suspended until the lock names it, as the hand-off rewrites the lock once the updater runs.
  PreparedCommand command(updater_path());
  // The runner starts what follows the "--" and leaves the exit code and the error output in files
  // named after `out`.
  command.args = {L"--out", out.native(), L"--", testing::staged_program(L"bin\\brinkmoor.exe").native(), L"app",
                  L"--update-recovery"};
  in_test_state(command.env);
  command.creation_flags |= CREATE_SUSPENDED;
  StartedProcess& updater = processes_.start(std::move(command));
  // Suspended, the process already has a pid but has run nothing, so the launcher cannot start
  // before the lock names its parent.
  write_lock(updater.pid);
  ::ResumeThread(updater.thread.get());
  ASSERT_EQ(::WaitForSingleObject(updater.process.get(), 60000), WAIT_OBJECT_0);
  // Phase and living owner are those of the refused run in the first test. What differs is that
  // this launcher was started by the owner itself, and refusing it would keep the updater from
  // restoring the services.
  EXPECT_EQ(testing::read_file(Path(out.native() + L".code")), "0") << testing::read_file(Path(out.native() + L".err"));
  EXPECT_TRUE(shell_started());
}

}  // namespace
}  // namespace brinkmoor::launcher
