#include "launcher/shared_host.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "launcher/commands.h"
#include "launcher/host_command.h"
#include "launcher/service_lifecycle.h"
#include "platform/environment.h"
#include "platform/json_record.h"
#include "platform/process_identity.h"
#include "platform/process_supervision.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "product_version.h"
#include "support/started_processes.h"
#include "support/test_support.h"
#include "launcher/staged_services.h"
#include "update_operation.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::read_json_lines;
using testing::staged_program;
using testing::TempDir;
using testing::write_file;

std::string shown(const Path& p) { return narrow(p.native()); }
// Gives the path as a quoted JSON string, so that expected records carry the same escaping as the
// written ones: C:\h.mjs becomes "C:\\h.mjs", quotes included.
std::string json_text(const Path& p) { return json::dump_compact(json::Value(shown(p))); }

// --- The record and its readers ---

TEST(HostReadyRecord, ReadsEveryFormAndWritesCompactInOrder) {
  TempDir dir;
  testing::StartedProcesses processes;
  StartedProcess& sleeper = processes.start(testing::fixture_path(L"sleeper"));
  // A record counts as live when both pid and start time match a running process, so the cases
  // need the stamp of a real one.
  const auto stamp = capture_process_stamp(sleeper.pid).value();
  // Left without braces so that a case can add members around it. The "pid as text" case cuts it
  // at the first comma and keeps just the start time.
  const std::string live = "\"pid\":" + std::to_string(sleeper.pid) +
                           ",\"started_at_micros\":" + std::to_string(stamp.started_at_micros);
  struct Case {
    const char* name;
    std::string text;
    // What live_host_ready_owner should find. The field below is what read_host_ready_record
    // should return for the same text.
    bool live;
    std::optional<HostReadyRuntime> runtime;
  };
  // A missing runtime gives an empty path and a null version gives no version, yet the record
  // stays live; without an executable it does not. A right pid with start time 1 is refused, and
  // so is a repeated pid member, even though both values are equal.
  const Case cases[] = {
      {"whole", "{" + live + R"(,"executable":"C:\\node.exe","runtime":"C:\\app\\h.mjs","version":"1.2.3"})", true,
       HostReadyRuntime{Path(L"C:\\app\\h.mjs"), "1.2.3"}},
      {"no runtime, null version", "{" + live + R"(,"executable":"x","version":null,"extra":[1]})", true,
       HostReadyRuntime{Path(), std::nullopt}},
      {"no executable", "{" + live + "}", false, std::nullopt},
      {"another start time",
       "{\"pid\":" + std::to_string(sleeper.pid) + R"(,"started_at_micros":1,"executable":"x"})", false, std::nullopt},
      {"pid twice", "{" + live + ",\"pid\":" + std::to_string(sleeper.pid) + R"(,"executable":"x"})", false,
       std::nullopt},
      {"pid as text", "{\"pid\":\"1\"" + live.substr(live.find(',')) + R"(,"executable":"x"})", false, std::nullopt},
      {"not JSON", "{", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / L"shared-host-ready.json", c.text);
    EXPECT_EQ(live_host_ready_owner(dir.path()).has_value(), c.live);
    if (c.live) {
      EXPECT_EQ(live_host_ready_owner(dir.path())->pid, sleeper.pid);
    }
    EXPECT_EQ(read_host_ready_record(dir.path()), c.runtime);
  }
  // A missing file reads like a bad one: both readers return nothing.
  std::filesystem::remove(dir / L"shared-host-ready.json");
  EXPECT_FALSE(live_host_ready_owner(dir.path()));
  EXPECT_FALSE(read_host_ready_record(dir.path()));

  // Fixes the exact bytes: member order, no spaces, backslashes doubled and the quote inside the
  // executable escaped.
  EXPECT_EQ(serialize_host_ready_record({7, 8, "C:\\n\"ode.exe", "C:\\h.mjs", "0.49.1"}),
            R"({"pid":7,"started_at_micros":8,"executable":"C:\\n\"ode.exe","runtime":"C:\\h.mjs","version":"0.49.1"})");
}

TEST(HostReadyRecord, PublicationNamesTheProcessAndClearingOnlyItsOwnRecord) {
  TempDir dir;
  testing::StartedProcesses processes;
  StartedProcess& host = processes.start(testing::fixture_path(L"sleeper"));
  const Path runtime(L"C:\\app\\host-runtime.mjs");
  // The temporary name carries the pid of the publishing process, here the test itself, and not
  // the pid of the host being published.
  const Path temp = dir / (L"shared-host-ready-" + std::to_wstring(::GetCurrentProcessId()) + L".tmp");

  ASSERT_TRUE(publish_host_ready_record(dir.path(), host.pid, runtime));
  const std::string text = read_file(dir / L"shared-host-ready.json");
  const auto identity = capture_process_identity(host.pid).value();
  // The executable and start time come from the running process, while the runtime path is the
  // caller's and the version is the launcher's own.
  EXPECT_EQ(text, "{\"pid\":" + std::to_string(host.pid) + ",\"started_at_micros\":" +
                      std::to_string(identity.started_at_micros) + ",\"executable\":" + json_text(identity.executable) +
                      ",\"runtime\":" + json_text(runtime) + ",\"version\":\"" + std::string(product_version) + "\"}");
  EXPECT_EQ(read_host_ready_record(dir.path()), (HostReadyRuntime{runtime, std::string(product_version)}));
  EXPECT_FALSE(std::filesystem::exists(temp));

  // A leftover temporary file of this pid fails the publication and stays.
  write_file(temp, "left over");
  // The existing temporary file is neither overwritten nor removed, and the record published
  // earlier keeps its old text.
  EXPECT_FALSE(publish_host_ready_record(dir.path(), host.pid, Path(L"C:\\other.mjs")));
  EXPECT_EQ(read_file(temp), "left over");
  EXPECT_EQ(read_file(dir / L"shared-host-ready.json"), text);
  std::filesystem::remove(temp);
  // A failed replace leaves no temporary file of its own.
  const Path blocked = dir / L"blocked";
  // A non-empty directory under the record's name cannot be replaced by a file, which forces the
  // failure after the temporary file has been written.
  std::filesystem::create_directories(blocked / L"shared-host-ready.json" / L"in-the-way");
  EXPECT_FALSE(publish_host_ready_record(blocked, host.pid, runtime));
  EXPECT_FALSE(std::filesystem::exists(blocked / temp.filename()));
  // Paths that are not Unicode text are refused.
  auto invalid = publish_host_ready_record(dir.path(), host.pid, Path(std::wstring(L"C:\\bad\xD800.mjs")));
  ASSERT_FALSE(invalid);
  // The lone surrogate D800 has no UTF-8 form, so the path cannot be put into the JSON record and
  // the caller gets an error.
  EXPECT_EQ(invalid.error().message(), "path contains invalid UTF-8 characters");

  // This pid differs from the one in the record, so the call must leave the file alone; otherwise
  // a host that is ending could remove its successor's record.
  clear_host_ready_record(dir.path(), host.pid + 4);
  EXPECT_TRUE(std::filesystem::exists(dir / L"shared-host-ready.json"));
  ::TerminateProcess(host.process.get(), 1);
  ::WaitForSingleObject(host.process.get(), 10000);
  EXPECT_FALSE(read_host_ready_record(dir.path()));  // stale now
  clear_host_ready_record(dir.path(), host.pid);     // the start time is not compared
  EXPECT_FALSE(std::filesystem::exists(dir / L"shared-host-ready.json"));
}

// --- `host serve` started directly, with its standard error in a file ---

struct HostRun {
  // Tells the kinds of run apart: it is "stop" for the run that `host stop` makes to ask for
  // shutdown.
  std::string role;
  uint32_t pid = 0;
  uint32_t ppid = 0;
  // The whole journal line, from which tests read the args, cwd and env that the run was given.
  json::Value entry;
};

// Runs `host serve` against a private data directory, user profile and local application data, all
// below one temporary directory. A test writes its scenario first, calls start(), waits on the
// ready file or the exit, and then looks at the journal, the record and the captured standard
// error.
class HostServe : public ::testing::Test {
 protected:
  // Both scenario files begin as empty objects, so a test writes one just when it wants other
  // behaviour. The service-launches directory must be there because ready_file_ lies in it.
  void SetUp() override {
    std::filesystem::create_directories(data_ / L"service-launches");
    std::filesystem::create_directories(profile_);
    std::filesystem::create_directories(local_);
    runtime_scenario("{}");
    testing::write_file(updater_scenario_, "{}");
  }
  // Ends the updater and then the supervised tree, before the members are destroyed and the
  // temporary directory goes with them. supervisor_ is empty when a test never called start() or
  // has already reset it.
  void TearDown() override {
    update_.end_updater();
    // The supervisor and the Host Runtimes it started, all in its job.
    if (supervisor_) {
      (void)terminate_supervised_tree(*supervisor_);
      (void)wait_supervised_tree_exit(*supervisor_, 10s);
    }
  }

  void runtime_scenario(std::string_view text) const { write_file(runtime_scenario_, text); }

  void edit(Environment& env) const {
    for (const wchar_t* name : {L"SSH_CONNECTION", L"SSH_TTY", L"BRINKMOOR_DATA_DIR", L"BRINKMOOR_STARTUP_TRACE",
                                L"BRINKMOOR_INSTALL_ROOT", L"BRINKMOOR_DESKTOP_SHELL_PATH"}) {
      env.remove(name);
    }
    env.set(L"USERPROFILE", profile_.native());
    env.set(L"LOCALAPPDATA", local_.native());
    env.set(L"HOST_RUNTIME_STANDIN_SCENARIO", runtime_scenario_.native());
    env.set(L"UPDATER_STANDIN_SCENARIO", updater_scenario_.native());
  }

  // The words shared by the direct and the detached starts. --ready-file is left out because
  // start() adds it, and one test relies on its absence.
  [[nodiscard]] std::vector<std::wstring> options() const {
    return {L"--node", node().native(), L"--host-runtime", runtime().native(), L"--data", data_.native(),
            L"--stock-vexal", L"C:\\vexal\\vexal.exe"};
  }

  // Starts `host serve` in a job of this test, so that it never outlives the test.
  void start() {
    PreparedCommand command(staged_program(L"bin\\brinkmoor.exe"));
    command.args = {L"host", L"serve"};
    for (auto& o : options()) command.args.push_back(o);
    command.args.push_back(L"--ready-file");
    command.args.push_back(ready_file_.native());
    edit(command.env);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    // CREATE_ALWAYS empties the file, so err() shows the output of the latest start alone.
    // FILE_SHARE_READ lets the test read it while the handle is still open for writing.
    err_file_.reset(::CreateFileW((dir_ / L"err.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    command.std_in = command.std_out = Stdio::null();
    command.std_err = Stdio::from_handle(err_file_.get());
    auto child = spawn_supervised(command);
    ASSERT_TRUE(child) << child.error().to_string();
    supervisor_.emplace(std::move(*child));
  }

  [[nodiscard]] std::string wait_for_ready_file(std::chrono::seconds limit = 30s) const {
    const auto outcome = poll_until(25ms, Clock::now() + limit, [&] { return std::filesystem::exists(ready_file_); });
    return outcome == PollOutcome::Done ? read_file(ready_file_) : "<none>";
  }
  // An empty result means that the process was still running at the limit, which tests use to show
  // that supervision goes on. A failure to read the exit code gives an empty result too.
  [[nodiscard]] std::optional<uint32_t> wait_for_exit(std::chrono::milliseconds limit) const {
    if (::WaitForSingleObject(supervisor_->child.process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    return try_exit_code(supervisor_->child.process.get()).value_or(std::nullopt);
  }
  // Stops the Host Runtime as the stop request does.
  void request_stop() const { write_file(data_ / L"host-runtime-standin.stop", "stop\n"); }

  // Lists the journalled runs in file order, stop requests included, so the size and the index
  // show which command started what.
  [[nodiscard]] std::vector<HostRun> runs() const {
    std::vector<HostRun> runs;
    for (json::Value& entry : read_json_lines(data_ / L"host-runtime-standin.jsonl")) {
      // The move has to stay last: a braced list is evaluated from left to right, so role, pid and
      // ppid are read before entry is emptied.
      runs.push_back({entry["role"].get<std::string>(), entry["pid"].get<uint32_t>(), entry["ppid"].get<uint32_t>(),
                      std::move(entry)});
    }
    return runs;
  }
  [[nodiscard]] std::string err() const { return read_file(dir_ / L"err.txt"); }
  [[nodiscard]] bool record_exists() const { return std::filesystem::exists(data_ / L"shared-host-ready.json"); }

  static Path node() { return staged_program(L"runtime\\node.exe"); }
  static Path runtime() { return staged_program(L"app\\host-runtime.mjs"); }

  // Must stay the first member: the paths below are built from it, and as members are destroyed in
  // reverse order the directory outlives the handles and processes using it.
  TempDir dir_;
  Path data_ = dir_ / L"data";
  Path profile_ = dir_ / L"profile";
  Path local_ = dir_ / L"local";
  Path runtime_scenario_ = dir_ / L"host-runtime-scenario.json";
  Path updater_scenario_ = dir_ / L"updater-scenario.json";
  // The supervisor's answer to whoever launched it. The Host Runtime is given a sibling with the
  // extension .node, here 1-2.node, so the two ready files cannot be confused.
  Path ready_file_ = data_ / L"service-launches" / L"1-2.ready";
  UniqueHandle err_file_;
  std::optional<SupervisedChild> supervisor_;
  // Built from local_, so it has to be declared after it.
  testing_support::UpdateOperation update_{local_};
};

// The launch ready file is the signal to wait for: once it says "ready\n", the record is already
// published and can be read without polling.
TEST_F(HostServe, PublishesAfterReadinessAndClearsEverythingWhenTheHostRuntimeEnds) {
  start();
  ASSERT_EQ(wait_for_ready_file(), "ready\n") << err();
  const auto record = read_host_ready_file(data_);
  ASSERT_TRUE(record) << record.error().message();
  const auto serving = runs();
  ASSERT_EQ(serving.size(), 1u);
  EXPECT_EQ(record->pid, serving[0].pid);
  // The runtime is a direct child of the supervisor, while the record names the runtime's pid and
  // not the supervisor's.
  EXPECT_EQ(serving[0].ppid, supervisor_->child.pid);
  EXPECT_EQ(record->runtime, shown(runtime()));
  EXPECT_TRUE(same_path_key(Path(widen(record->executable)), node()));
  // The runtime's own ready file has been consumed and removed by the time the launcher's is
  // written.
  EXPECT_FALSE(std::filesystem::exists(data_ / L"service-launches" / L"1-2.node"));

  const json::Value& run = serving[0].entry;
  // --node and --host-runtime are used up by the supervisor, --ready-file is swapped for the .node
  // sibling, and --stock-vexal is passed on unchanged at the end.
  EXPECT_EQ(run["args"], json::Value({"--brinkmoor-shared-host", "--data", shown(data_), "--ready-file",
                                      shown(data_ / L"service-launches" / L"1-2.node"), "--stock-vexal",
                                      "C:\\vexal\\vexal.exe"}));
  EXPECT_EQ(run["cwd"], shown(data_));
  EXPECT_EQ(run["env"]["BRINKMOOR_UPDATE_SERVICE"], "1");
  EXPECT_EQ(run["env"]["BRINKMOOR_LAUNCHER_PID"], std::to_string(supervisor_->child.pid));
  EXPECT_EQ(run["env"]["BRINKMOOR_DESKTOP_SHELL_PATH"], shown(staged_program(L"libexec\\brinkmoor-shell.exe")));
  EXPECT_EQ(run["env"]["BRINKMOOR_DATA_DIR"], shown(data_));
  EXPECT_EQ(run["env"]["BRINKMOOR_HOST_RUNTIME_PATH"], shown(runtime()));
  EXPECT_EQ(run["env"]["BRINKMOOR_CLI_NODE_PATH"], shown(node()));
  EXPECT_EQ(run["env"]["BRINKMOOR_HOST_NODE_PATH"], shown(node()));
  EXPECT_EQ(run["env"]["BRINKMOOR_RUNTIME_DESCRIPTOR_PATH"], shown(local_ / L"brinkmoor\\desktop-runtime-v1.json"));
  EXPECT_TRUE(same_path_key(Path(widen(run["env"]["BRINKMOOR_LAUNCHER_EXECUTABLE"].get<std::string>())),
                            staged_program(L"bin\\brinkmoor.exe")));
  EXPECT_FALSE(run["env"].contains("VEXAL_DESKTOP_MANAGED"));
  // Counts the directory's entries: one while the Host Runtime is served, and none once it has
  // ended, as checked below.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(profile_ / L".brinkmoor\\independent-processes"), {}),
            1);

  request_stop();
  EXPECT_EQ(wait_for_exit(15s), 0u) << err();
  EXPECT_FALSE(record_exists());
  EXPECT_FALSE(is_process_running(serving[0].pid));
  EXPECT_TRUE(std::filesystem::is_empty(profile_ / L".brinkmoor\\independent-processes"));
  EXPECT_EQ(err(), "");
}

// Whatever the runtime writes is forwarded byte for byte, but just the exact text "ready\n" leads
// to a record.
TEST_F(HostServe, ForwardsAFailureTextAndAnEarlyExitWithoutARecord) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string ready;  // the launch ready file; "<none>" when unwritten
    bool runs_on;
  };
  // With "ready\r\n" the supervisor stays up without publishing. With exit code 3 it still ends
  // with 0 itself, so the text and not the code carries the failure.
  const Case cases[] = {
      {"ready with a carriage return", R"({"ready":"ready\r\n"})", "ready\r\n", true},
      {"failure text, then exit", R"({"ready":"port in use","exitCode":3})", "port in use", false},
      {"exits before its ready file", R"({"ready":null,"exitCode":0})", "<none>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The files of the previous case must go first, or the wait below would return at once with
    // the old text.
    std::filesystem::remove(ready_file_);
    std::filesystem::remove(data_ / L"host-runtime-standin.jsonl");
    runtime_scenario(c.scenario);
    start();
    if (c.runs_on) {
      EXPECT_EQ(wait_for_ready_file(), c.ready);
      EXPECT_FALSE(wait_for_exit(500ms)) << "the supervisor ended while its Host Runtime runs";
      request_stop();
    }
    EXPECT_EQ(wait_for_exit(15s), 0u) << err();
    EXPECT_EQ(std::filesystem::exists(ready_file_) ? read_file(ready_file_) : "<none>", c.ready);
    EXPECT_FALSE(record_exists());
    // Drops the ended supervisor so that the next start() fills the member afresh.
    supervisor_.reset();
  }
}

// A live record counts whichever runtime path it names: the sleeper is no Host Runtime, yet the
// supervisor answers ready, starts nothing and exits with 0.
TEST_F(HostServe, WithALiveRecordItAnswersReadyAtOnceAndWithoutAReadyFileItFails) {
  testing::StartedProcesses processes;
  StartedProcess& other = processes.start(testing::fixture_path(L"sleeper"));
  ASSERT_TRUE(publish_host_ready_record(data_, other.pid, Path(L"C:\\elsewhere\\host-runtime.mjs")));
  start();
  EXPECT_EQ(wait_for_exit(15s), 0u) << err();
  EXPECT_EQ(read_file(ready_file_), "ready\n");
  EXPECT_TRUE(runs().empty());

  std::vector<std::wstring> args = {L"host", L"serve"};
  for (auto& o : options()) args.push_back(o);
  // The same options without --ready-file, run to the end to catch the message and exit code.
  auto run = testing::run_staged_launcher(args, [&](Environment& env) { edit(env); });
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.err, "brinkmoor launcher: Internal Host startup requires --ready-file\n");
}

TEST_F(HostServe, HandsAServiceManagedUpdateToTheUpdaterAfterAmendingTheRequest) {
  start();
  ASSERT_EQ(wait_for_ready_file(), "ready\n") << err();
  update_.prepare(supervisor_->child.pid, staged_program(L"bin\\brinkmoor.exe"),
                  json::Value{{"service_managed", true}, {"data_directory", shown(data_)}, {"restart_desktop_shell", true}});
  // Waits for the status and the lock together, because the checks below parse the lock and must
  // not meet its earlier content.
  ASSERT_EQ(poll_until(25ms, Clock::now() + 20s, [&] {
              return update_.status_text().find("waiting-for-exit") != std::string::npos &&
                     update_.lock_text().find("4242") == std::string::npos;
            }),
            PollOutcome::Done)
      << update_.status_text() << err();
  const auto lock = json::read<ActiveUpdateLock>(update_.lock_text()).value();
  // The lock names the status file by its canonical path, which may differ in spelling from the
  // path the test built.
  const Path canonical_status = canonicalize(update_.status()).value();
  EXPECT_EQ(update_.lock_text(), "{\"ownerPid\":" + std::to_string(lock.ownerPid) + ",\"statusPath\":" +
                                     json_text(canonical_status) + "}\n");
  ASSERT_EQ(poll_until(25ms, Clock::now() + 10s,
                       [&] { return update_.log_text().find("names this updater") != std::string::npos; }),
            PollOutcome::Done)
      << update_.log_text();
  EXPECT_TRUE(update_.log_text().starts_with("brinkmoor updater: apply --request " +
                                             shown(canonicalize(update_.request_path()).value()) + "\n"));
  const std::string request = read_file(update_.request_path());
  const auto parsed = json::parse_strict(request).value();
  // Parsing the request and writing it again with sorted keys gives the same bytes, so the amended
  // file is in that form with one newline at the end.
  EXPECT_EQ(json::dump_sorted_compact(parsed) + "\n", request);
  // The request asked for restart_desktop_shell; the hand-off drops that member and names "web" as
  // the restart target.
  EXPECT_EQ(parsed["restart_target"], "web");
  EXPECT_FALSE(parsed.contains("restart_desktop_shell"));
  // The supervisor goes on supervising.
  EXPECT_FALSE(wait_for_exit(300ms));
  EXPECT_EQ(err(), "");
}

// The printed line has the blanks around the updater's text trimmed, while the status file keeps
// them.
TEST_F(HostServe, HandOffErrorsArePrintedOnceAndSupervisionGoesOn) {
  write_file(updater_scenario_, R"({"fail":"  disk full  "})");
  start();
  ASSERT_EQ(wait_for_ready_file(), "ready\n") << err();
  update_.prepare(supervisor_->child.pid, staged_program(L"bin\\brinkmoor.exe"),
                  json::Value{{"service_managed", true}, {"data_directory", shown(data_)}});
  ASSERT_EQ(poll_until(25ms, Clock::now() + 20s, [&] { return !err().empty(); }), PollOutcome::Done);
  // Leaves time for a second print, which an exact comparison would then show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(err(), "brinkmoor update handoff: disk full\n");
  const auto status = json::parse_strict(update_.status_text()).value();
  EXPECT_EQ(status["error"], "  disk full  ");  // the updater's own status, not rewritten

  // A lock beyond its size limit: the same error on every pass, printed once.
  ASSERT_TRUE(write_file_atomic(update_.lock(), std::string(5000, ' ')));
  std::this_thread::sleep_for(1500ms);
  // The first message is still there once and the new one is added once, although the oversized
  // lock stays in place through the wait.
  const std::string expected = "brinkmoor update handoff: disk full\nbrinkmoor update handoff: update state exceeds its "
                               "size limit: " + shown(update_.lock()) + "\n";
  EXPECT_EQ(err(), expected);
  EXPECT_FALSE(wait_for_exit(100ms));
}

// --- `host` through the launcher, with the detached supervisor ---

class HostCommand : public HostServe {
 protected:
  // Ends the launchers and their detached supervisors first. The base part then finds supervisor_
  // empty, since these tests do not call start().
  void TearDown() override {
    launchers_.end();
    HostServe::TearDown();
  }
  // Runs the command to its end inside launchers_, so the supervisor it leaves behind is still
  // ended by TearDown.
  testing::ProgramRun host(const std::wstring& action, std::vector<std::wstring> more = {}) {
    return testing::run_program(host_command(action, std::move(more)), &launchers_);
  }
  // Builds the command without running it, for the test that has to end it halfway. Extra words
  // come after the shared options.
  [[nodiscard]] PreparedCommand host_command(const std::wstring& action, std::vector<std::wstring> more = {}) const {
    std::vector<std::wstring> args = {L"host", action};
    for (auto& o : options()) args.push_back(o);
    for (auto& m : more) args.push_back(std::move(m));
    return testing::staged_launcher_command(args, [&](Environment& env) { edit(env); });
  }

  // Every launcher this test runs, and the supervisors they start.
  testing::ProcessJob launchers_;
};

TEST_F(HostCommand, EnsureStartsOneSupervisorAndStopEndsBoth) {
  auto ensured = host(L"ensure");
  ASSERT_EQ(ensured.exit_code, 0u) << ensured.err;
  EXPECT_EQ(ensured.out + ensured.err, "");
  const auto owner = live_host_ready_owner(data_);
  ASSERT_TRUE(owner);
  // The owner is the Host Runtime, so its parent is the supervisor. The identity is taken now
  // because it cannot be captured after the stop.
  const auto supervisor = capture_process_identity(owner->parent_pid);
  ASSERT_TRUE(supervisor);
  EXPECT_TRUE(same_path_key(supervisor->executable, staged_program(L"bin\\brinkmoor.exe")));
  EXPECT_TRUE(std::filesystem::is_empty(data_ / L"service-launches"));

  auto again = host(L"ensure");
  EXPECT_EQ(again.exit_code, 0u) << again.err;
  // The second ensure found the live record and started nothing.
  EXPECT_EQ(runs().size(), 1u);

  auto stopped = host(L"stop");
  EXPECT_EQ(stopped.exit_code, 0u) << stopped.err;
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].role, "stop");
  EXPECT_EQ(all[1].entry["args"], json::Value({"--brinkmoor-shared-host", "--data", shown(data_), "--stop"}));
  // Pid and start time are compared together, so a pid that Windows has given to a new process
  // does not look like the old one.
  EXPECT_FALSE(match_process_stamp(owner->pid, owner->started_at_micros));
  EXPECT_FALSE(match_process_stamp(supervisor->pid, supervisor->started_at_micros));
  EXPECT_FALSE(record_exists());

  // With nothing running, stop still asks the Host Runtime, and succeeds.
  stopped = host(L"stop");
  EXPECT_EQ(stopped.exit_code, 0u) << stopped.err;
  // One serve and two stops.
  EXPECT_EQ(runs().size(), 3u);
  runtime_scenario(R"({"stopExitCode":2})");
  stopped = host(L"stop");
  EXPECT_EQ(stopped.err, "brinkmoor launcher: Shared Host shutdown was not confirmed\n");
}

// However far a `host ensure` got before it was ended from outside, the next one leaves a single
// supervisor with a single Host Runtime, and `host stop` ends it.
TEST_F(HostCommand, AnEnsureEndedWhileItStartsLeavesTheNextOneASingleHostRuntime) {
  // Before, while and after the ended ensure starts its supervisor.
  for (const auto moment : {100ms, 200ms, 300ms, 400ms}) {
    SCOPED_TRACE(std::to_string(moment.count()) + " ms");
    // host() would wait for the end, so the command is started by hand to be terminated partway.
    PreparedCommand command = host_command(L"ensure");
    command.std_in = command.std_out = command.std_err = Stdio::null();
    auto ended = launchers_.start(std::move(command));
    ASSERT_TRUE(ended);
    ::Sleep(static_cast<DWORD>(moment.count()));
    ::TerminateProcess(ended->process.get(), 1);
    ::WaitForSingleObject(ended->process.get(), 10000);

    const auto next = host(L"ensure");
    ASSERT_EQ(next.exit_code, 0u) << next.err;
    // A supervisor the ended ensure left in its start ends once it finds the data directory taken.
    ::Sleep(1000);
    const auto owner = live_host_ready_owner(data_);
    ASSERT_TRUE(owner);
    // The single supervisor left must also be the parent of the recorded runtime, so a survivor
    // without the record would fail here.
    EXPECT_EQ(serving_supervisors(launchers_), std::vector<uint32_t>{owner->parent_pid});

    const auto stopped = host(L"stop");
    EXPECT_EQ(stopped.exit_code, 0u) << stopped.err;
    EXPECT_EQ(serving_supervisors(launchers_), std::vector<uint32_t>{});
  }
}

// For ensure, a ready text other than "ready\n" is an error message. It is printed as it stands
// with a newline added, hence "ready\r\n\n".
TEST_F(HostCommand, EnsureReportsTheHostRuntimesFailureTextAndAnEarlyExit) {
  runtime_scenario(R"({"ready":"ready\r\n"})");
  auto failed = host(L"ensure");
  EXPECT_EQ(failed.exit_code, 1u);
  EXPECT_EQ(failed.err, "brinkmoor launcher: ready\r\n\n");
  EXPECT_FALSE(record_exists());
  EXPECT_TRUE(std::filesystem::is_empty(data_ / L"service-launches"));
  // The failed ensure leaves its Host Runtime running, so it is stopped and waited for before the
  // next scenario.
  request_stop();
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(poll_until(25ms, Clock::now() + 10s, [&] { return !is_process_running(runs()[0].pid); }),
            PollOutcome::Done);

  runtime_scenario(R"({"ready":null,"exitCode":0})");
  failed = host(L"ensure");
  // The runtime ended without writing a ready file, so there is no text to report and the
  // supervisor's own exit code is shown instead.
  EXPECT_EQ(failed.err, "brinkmoor launcher: Shared Host supervisor exited before readiness: exit code: 0\n");
}

// restart-existing compares the recorded runtime path with its own and refuses a foreign one,
// whereas ensure accepts any live record.
TEST_F(HostCommand, RestartExistingLeavesAnotherInstallationsSharedHostAlone) {
  // No live Shared Host: nothing to do.
  auto nothing = host(L"restart-existing");
  EXPECT_EQ(nothing.exit_code, 0u) << nothing.err;
  EXPECT_TRUE(runs().empty());

  testing::StartedProcesses processes;
  StartedProcess& other = processes.start(testing::fixture_path(L"sleeper"));
  ASSERT_TRUE(publish_host_ready_record(data_, other.pid, Path(L"C:\\elsewhere\\host-runtime.mjs")));
  auto refused = host(L"restart-existing");
  EXPECT_EQ(refused.err,
            "brinkmoor launcher: The Shared Host belongs to another brinkmoor installation; restart it from that "
            "installation\n");
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(is_process_running(other.pid));
  // ensure counts any live Shared Host.
  EXPECT_EQ(host(L"ensure").exit_code, 0u);
  EXPECT_TRUE(runs().empty());
  // The sleeper is still running, so its record would go on counting as live; removing it lets
  // restart begin with no Shared Host.
  std::filesystem::remove(data_ / L"shared-host-ready.json");

  // restart brings up this installation's runtime.
  auto restarted = host(L"restart");
  EXPECT_EQ(restarted.exit_code, 0u) << restarted.err;
  EXPECT_EQ(read_host_ready_record(data_), (HostReadyRuntime{runtime(), std::string(product_version)}));
  auto again = host(L"restart-existing");
  EXPECT_EQ(again.exit_code, 0u) << again.err;
  // restart asks for a stop even when no record is present, so each of the two restarts adds a
  // stop and a serve.
  EXPECT_EQ(runs().size(), 4u);  // stop, serve, stop, serve
}

// No --stock-vexal is given here, so the supervisor has to find the program below
// BRINKMOOR_INSTALL_ROOT by itself.
TEST_F(HostCommand, TheSupervisorFindsTheOfficialCliOfTheInstallationRootItIsGiven) {
  const Path desktop = dir_ / L"desktop";
  testing::make_desktop_folder(desktop);
  auto ensured = testing::run_staged_launcher(
      {L"host", L"ensure", L"--node", node().native(), L"--host-runtime", runtime().native(), L"--data", data_.native(),
       L"--plugins", L"C:\\plugins"},
      [&](Environment& env) {
        // edit() removes BRINKMOOR_INSTALL_ROOT, so it must run before the variable is set.
        edit(env);
        env.set(L"BRINKMOOR_INSTALL_ROOT", desktop.native());
      },
      &launchers_);
  ASSERT_EQ(ensured.exit_code, 0u) << ensured.err;
  const auto serving = runs();
  ASSERT_EQ(serving.size(), 1u);
  const json::Value& args = serving[0].entry["args"];
  // The shared-host flag, then four pairs: --data, --ready-file, --plugins and --stock-vexal, each
  // with its value. That puts --plugins at 5 and --stock-vexal at 7.
  ASSERT_EQ(args.size(), 9u) << args.dump();
  // The official CLI comes after every other pass-through option.
  EXPECT_EQ(args[5], "--plugins");
  EXPECT_EQ(args[7], "--stock-vexal");
  EXPECT_EQ(args[8], shown(canonicalize(desktop / L"resources\\vexal.exe").value()));
  // The installation root is for the supervisor and is not handed on to the Host Runtime.
  EXPECT_FALSE(serving[0].entry["env"].contains("BRINKMOOR_INSTALL_ROOT"));
}

TEST(HostOptions, RefuseBadWordsBeforeTheAction) {
  TempDir dir;
  const Path node = testing::make_file(dir / L"node.exe");
  const Path runtime = testing::make_file(dir / L"host-runtime.mjs");
  const std::vector<std::string> three = {"--node", shown(node), "--host-runtime", shown(runtime), "--data",
                                          shown(dir / L"data")};
  // Puts the three required options between head and tail. As a later option wins, a tail can
  // replace one of them with a bad value.
  const auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), three.begin(), three.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::string usage(kHostUsage);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The cases fix the order of the checks. A value must be present and absolute before the
  // option's name is looked at, so "--bogus relative" complains about the path. Missing options
  // are reported as node, runtime, then data, next comes the check that both files exist, and the
  // action word is judged last.
  const Case cases[] = {
      {{}, usage},
      {{"ensure", "--node"}, "Host option requires a value"},
      {{"ensure", "--node", "node.exe"}, "Host paths must be absolute"},
      {{"ensure", "--bogus", "relative"}, "Host paths must be absolute"},
      {{"ensure", "--plugins", "relative"}, "Host paths must be absolute"},
      {{"ensure", "--bogus", "C:\\x"}, "Unknown Host option"},
      {{"ensure", "--host-runtime", shown(runtime), "--data", "C:\\d"}, "--node is required"},
      {{"ensure", "--node", shown(node), "--data", "C:\\d"}, "--host-runtime is required"},
      {{"bogus", "--node", shown(node), "--host-runtime", shown(runtime)}, "--data is required"},
      {with({"ensure"}, {"--node", shown(dir.path())}), "Host runtime or Node executable is missing"},
      {with({"ensure"}, {"--host-runtime", shown(dir / L"absent.mjs")}), "Host runtime or Node executable is missing"},
      {with({"bogus"}), usage},
      {with({"serve"}), "Internal Host startup requires --ready-file"},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const auto& a : c.args) words += a + " ";
    SCOPED_TRACE(words);
    auto result = run_host_command(c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_EQ(usage,
            "usage: brinkmoor host <ensure|restart|stop> --node <file> --host-runtime <file> --data <directory>");

  // parse_host_options takes the options without an action word, hence the empty head.
  auto config = parse_host_options(with({}, {"--vexal-home", "C:\\home", "--node", shown(runtime), "--plugins",
                                             "C:\\p", "--ready-file", "C:\\r.ready"}));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->node, runtime);  // the later --node wins
  // Options meant for the Host Runtime keep their order with their values, and the launcher's own,
  // --ready-file included, are left out.
  EXPECT_EQ(config->passthrough, (std::vector<std::string>{"--vexal-home", "C:\\home", "--plugins", "C:\\p"}));
  EXPECT_EQ(config->ready_file, Path(L"C:\\r.ready"));
}

}  // namespace
}  // namespace brinkmoor::launcher
