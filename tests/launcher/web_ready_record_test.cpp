/*
 * Checks the JSON record that a Web supervisor keeps in its data directory: its exact text, how it
 * is parsed, which installation it belongs to and when it may be deleted. The first tests work on
 * plain values. The fixture then writes records that name real processes, with this test program
 * as the supervisor and a sleeping child as the Web server. It derives the dead and orphaned
 * variants from one live record by changing start times and pids. A process counts as the recorded
 * one by pid and start time together, so a reused pid alone does not keep a record alive.
 */
#include "launcher/web_ready_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "launcher/service_lifecycle.h"
#include "platform/process_identity.h"
#include "platform/sleeper_tree.h"
#include "platform/text.h"
#include "product_version.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using brinkmoor::testing::make_file;
using brinkmoor::testing::read_file;
using brinkmoor::testing::SleeperTree;
using brinkmoor::testing::TempDir;
using brinkmoor::testing::write_file;

WebReadyOwner sample_record() {
  // No process has to match these values. The fixture replaces the pid, start time and executable
  // before a supervisor is looked up, while the value tests never look one up.
  return WebReadyOwner{.pid = 4120,
                       .started_at_micros = 13400000000000000,
                       .executable = "C:\\brinkmoor\\bin\\brinkmoor.exe",
                       .web_pid = 4200,
                       .web_started_at_micros = 13400000000000500,
                       .version = "0.49.1",
                       .runtime = "C:\\brinkmoor\\app\\web-server.mjs",
                       .dev_web_ui = std::nullopt,
                       .address = "127.0.0.1:50123",
                       .loginUrl = "http://127.0.0.1:50123/?token=abc"};
}

TEST(WebReadyRecord, IsCompactInDeclaredOrder) {
  WebReadyOwner record = sample_record();
  // The whole text is compared, so a changed field order or added whitespace fails here. An unset
  // dev_web_ui is left out entirely, not written as null.
  EXPECT_EQ(serialize_web_ready_record(record),
            R"({"pid":4120,"started_at_micros":13400000000000000,"executable":"C:\\brinkmoor\\bin\\brinkmoor.exe",)"
            R"("web_pid":4200,"web_started_at_micros":13400000000000500,"version":"0.49.1",)"
            R"("runtime":"C:\\brinkmoor\\app\\web-server.mjs","address":"127.0.0.1:50123",)"
            R"("loginUrl":"http://127.0.0.1:50123/?token=abc"})");
  // Once set, the key takes its declared place between runtime and address instead of being
  // appended at the end.
  record.dev_web_ui = "C:\\checkout\\ui";
  const std::string text = serialize_web_ready_record(record);
  EXPECT_NE(text.find(R"("runtime":"C:\\brinkmoor\\app\\web-server.mjs","dev_web_ui":"C:\\checkout\\ui","address")"),
            std::string::npos);
  EXPECT_EQ(parse_web_ready_record(text).value(), record);
}

TEST(WebReadyRecord, ParsesByKeyName) {
  const std::string base = serialize_web_ready_record(sample_record());
  // With the braces cut off, a case can put a key before or after the ordinary ones and close the
  // object again.
  const std::string body = base.substr(1, base.size() - 2);  // without the braces
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // Unknown keys and any order are accepted, but a repeated key is refused rather than letting one
  // value win. The pid 4294967296 is 2^32, one more than 32 bits can hold, and must be refused
  // instead of wrapping to 0.
  const Case cases[] = {
      {"as written", base, true},
      {"an extra key", "{\"schema\":2," + body + "}", true},
      {"keys in another order", R"({"loginUrl":"u","address":"a","runtime":"r","version":"v","web_pid":2,)"
                                R"("executable":"e","started_at_micros":1,"pid":1})",
       true},
      {"dev_web_ui null", "{" + body + ",\"dev_web_ui\":null}", true},
      {"a key given twice", "{" + body + ",\"pid\":1}", false},
      {"no pid", R"({"started_at_micros":1,"executable":"e","web_pid":2,"version":"v","runtime":"r",)"
                 R"("address":"a","loginUrl":"u"})",
       false},
      {"no loginUrl", R"({"pid":1,"started_at_micros":1,"executable":"e","web_pid":2,"version":"v",)"
                      R"("runtime":"r","address":"a"})",
       false},
      {"pid past 32 bits", R"({"pid":4294967296,"started_at_micros":1,"executable":"e","web_pid":2,)"
                           R"("version":"v","runtime":"r","address":"a","loginUrl":"u"})",
       false},
      {"pid as text", R"({"pid":"1","started_at_micros":1,"executable":"e","web_pid":2,"version":"v",)"
                      R"("runtime":"r","address":"a","loginUrl":"u"})",
       false},
      {"not JSON", "web service", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_web_ready_record(c.text).has_value(), c.parses);
  }
  // Index 2 is the reordered case, the one that leaves out both web_started_at_micros and
  // dev_web_ui. A case inserted above it would shift the index and make these checks look at
  // another record.
  auto defaulted = parse_web_ready_record(cases[2].text);
  ASSERT_TRUE(defaulted);
  // Zero stands for an unknown start time, which the process checks further down treat differently
  // from a wrong one.
  EXPECT_EQ(defaulted->web_started_at_micros, 0u);
  EXPECT_FALSE(defaulted->dev_web_ui);
}

TEST(WebReadyRecord, MatchesAnInstallationByRuntimeVersionAndDevelopmentUi) {
  WebReadyOwner record = sample_record();
  record.version = std::string(product_version);
  const Path runtime(L"C:/brinkmoor/app/web-server.mjs");  // other separators, the same components
  struct Case {
    const char* name;
    std::optional<std::string> record_dev_ui;
    std::optional<Path> expected_dev_ui;
    std::string version;
    Path expected_runtime;
    bool matches;
  };
  const std::string own(product_version);
  const Case cases[] = {
      {"the same installation", std::nullopt, std::nullopt, own, runtime, true},
      {"another runtime", std::nullopt, std::nullopt, own, Path(L"C:\\other\\web-server.mjs"), false},
      {"another version", std::nullopt, std::nullopt, "0.1.0", runtime, false},
      {"both with the same UI", "C:\\ui", Path(L"C:/ui"), own, runtime, true},
      {"both with other UIs", "C:\\ui", Path(L"C:\\ui2"), own, runtime, false},
      {"only the record with a UI", "C:\\ui", std::nullopt, own, runtime, false},
      {"only the caller with a UI", std::nullopt, Path(L"C:\\ui"), own, runtime, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are set anew for each case, so nothing carries over from the case before. The
    // record's own runtime stays that of the sample throughout.
    record.dev_web_ui = c.record_dev_ui;
    record.version = c.version;
    EXPECT_EQ(web_record_matches_installation(record, c.expected_runtime, c.expected_dev_ui), c.matches);
  }
}

TEST(WebAccessFile, NeedsAddressAndLoginUrl) {
  TempDir dir;
  const Path file = dir / L"web-service-node-ready.json";
  // The extra key is ignored here too, and only the two named fields are needed.
  write_file(file, R"({"address":"127.0.0.1:1","loginUrl":"http://127.0.0.1:1/?token=t","extra":1})");
  auto access = read_web_access(file);
  ASSERT_TRUE(access) << access.error().message();
  EXPECT_EQ(access->loginUrl, "http://127.0.0.1:1/?token=t");
  write_file(file, R"({"address":"127.0.0.1:1"})");
  ASSERT_FALSE(read_web_access(file));
  // The message names both the file and the absent field, and the supervisor tests rely on the
  // same "invalid web-service-node-ready.json: " beginning.
  EXPECT_EQ(read_web_access(file).error().message(), "invalid web-service-node-ready.json: missing field `loginUrl`");
  // An absent file is an error here, whereas reading the supervisor's record treats absence as an
  // ordinary empty result.
  EXPECT_FALSE(read_web_access(dir / L"missing.json"));
}

// Records in a data directory of the test's own, naming processes of this test.
class WebRecordState : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the helpers can use own_ without
  // checking it.
  void SetUp() override {
    auto own = capture_process_identity(::GetCurrentProcessId());
    ASSERT_TRUE(own);
    own_ = *own;
  }

  [[nodiscard]] Path record_path() const { return dir_ / L"web-service-ready.json"; }
  // Writes the file directly, without taking the ready lock that publication waits for, so a test
  // can plant any state at once.
  void write(const WebReadyOwner& record) const { write_file(record_path(), serialize_web_ready_record(record)); }
  [[nodiscard]] bool record_exists() const { return std::filesystem::exists(record_path()); }

  // A record whose supervisor is this test program.
  [[nodiscard]] WebReadyOwner live_record() const {
    // The sample's web_pid stays in place, but a start time of 0 keeps reconciliation from
    // searching for that process.
    WebReadyOwner record = sample_record();
    record.pid = own_.pid;
    record.started_at_micros = own_.started_at_micros;
    record.executable = narrow(own_.executable.native());
    record.web_started_at_micros = 0;
    return record;
  }
  // A record whose supervisor pid is reused by this test program: it names a process that has gone.
  [[nodiscard]] WebReadyOwner dead_record() const {
    WebReadyOwner record = live_record();
    // One microsecond is enough: the pid still exists, but the start time no longer fits, so the
    // recorded supervisor counts as gone.
    record.started_at_micros -= 1;
    return record;
  }

  // A dead supervisor's record whose Web server is `child`.
  [[nodiscard]] WebReadyOwner orphan_record(const ProcessStamp& child) const {
    // Taking the child's real start time makes this record differ from a plain dead one:
    // reconciliation now has a Web process to look for.
    WebReadyOwner record = dead_record();
    record.web_pid = child.pid;
    record.web_started_at_micros = child.started_at_micros;
    return record;
  }
  Result<bool> reconcile(const std::optional<Path>& expected_runtime = std::nullopt) const {
    // The last argument names the sleeper program, which is what the children started below
    // actually run.
    return reconcile_web_ready_record(dir_.path(), expected_runtime, brinkmoor::testing::sleeper_path());
  }

  // A sleeper child of this test program, by its stamp.
  ProcessStamp start_sleeper() {
    // Sixty seconds outlasts the waits in these tests, so a child does not end by itself halfway
    // through. On failure the stamp is empty with pid 0, which is why callers assert on the pid
    // first.
    auto started = start_process(tree_.command({L"--sleep-ms", L"60000"}));
    if (!started) return {};
    auto pids = tree_.wait_for(1);
    if (!pids) return {};
    return capture_process_stamp((*pids)[0]).value_or(ProcessStamp{});
  }

  TempDir dir_;
  SleeperTree tree_;
  ProcessIdentity own_;
};

TEST_F(WebRecordState, ReadingChecksThatTheSupervisorRuns) {
  // value() throws if the result holds an error, so these checks also show that an absent or
  // unreadable record is reported as "no record" and not as a failure.
  EXPECT_EQ(read_web_ready_record(dir_.path()).value(), std::nullopt);  // no file

  write_file(record_path(), "not json");
  EXPECT_EQ(read_web_ready_record(dir_.path()).value(), std::nullopt);

  write(live_record());
  auto live = read_web_ready_record(dir_.path());
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(*live, live_record());

  write(dead_record());
  EXPECT_EQ(read_web_ready_record(dir_.path()).value(), std::nullopt);
  EXPECT_TRUE(record_exists());  // a stale record is left to reconciliation
}

TEST_F(WebRecordState, TheWebChildMustRunUnderItsSupervisor) {
  const ProcessStamp child = start_sleeper();
  ASSERT_NE(child.pid, 0u);
  WebReadyOwner record = live_record();
  record.web_pid = child.pid;
  record.web_started_at_micros = child.started_at_micros;
  // Three things are compared: the pid, the parent and, unless it is 0, the start time. The steps
  // below change one of them at a time.
  EXPECT_TRUE(web_child_running(record).value());
  record.web_started_at_micros = 0;  // unknown start time
  EXPECT_TRUE(web_child_running(record).value());
  record.web_started_at_micros = child.started_at_micros + 1;
  EXPECT_FALSE(web_child_running(record).value());

  // This test program is not a child of the sleeper.
  WebReadyOwner reversed = record;
  reversed.pid = child.pid;
  reversed.web_pid = own_.pid;
  reversed.web_started_at_micros = 0;
  EXPECT_FALSE(web_child_running(reversed).value());

  tree_.cleanup();
  record.web_started_at_micros = child.started_at_micros;
  // The child may take a moment to disappear after cleanup, hence the polling. An error counts as
  // still running, so it cannot end the wait early.
  EXPECT_TRUE(poll_until(25ms, Clock::now() + 5s, [&] { return !web_child_running(record).value_or(true); }) ==
              PollOutcome::Done);
}

TEST_F(WebRecordState, ReconciliationClearsWhatADeadSupervisorLeft) {
  // The result says whether a Web process was ended, not whether the file was removed. The two are
  // therefore checked separately in the cases below.
  EXPECT_FALSE(reconcile().value());  // nothing there

  write_file(record_path(), "{\"pid\":");
  // A cut-off record names nobody who could still own it, so it is removed instead of blocking
  // later starts.
  EXPECT_FALSE(reconcile().value());
  EXPECT_FALSE(record_exists());

  write(live_record());
  EXPECT_FALSE(reconcile().value());
  EXPECT_TRUE(record_exists());

  // Without a Web start time nobody looks for a child.
  write(dead_record());
  EXPECT_FALSE(reconcile().value());
  EXPECT_FALSE(record_exists());

  // A child that has gone.
  const ProcessStamp gone = start_sleeper();
  ASSERT_NE(gone.pid, 0u);
  ASSERT_TRUE(terminate_stamped_process(gone));
  // Termination finishes asynchronously. Without this wait, reconciliation could still find the
  // child, end it itself and return true.
  ASSERT_TRUE(poll_until(10ms, Clock::now() + 5s, [&] { return !match_process_stamp(gone.pid, gone.started_at_micros); }) ==
              PollOutcome::Done);
  write(orphan_record(gone));
  EXPECT_FALSE(reconcile().value());
  EXPECT_FALSE(record_exists());
}

TEST_F(WebRecordState, AnOrphanedWebServerIsEndedByIdentity) {
  const ProcessStamp orphan = start_sleeper();
  ASSERT_NE(orphan.pid, 0u);
  write(orphan_record(orphan));
  auto stopped = reconcile();
  ASSERT_TRUE(stopped) << stopped.error().message();
  // Reconciliation returns only after the orphan has exited, so the identity check below needs no
  // polling.
  EXPECT_TRUE(*stopped);
  EXPECT_FALSE(record_exists());
  EXPECT_FALSE(match_process_stamp(orphan.pid, orphan.started_at_micros));
}

TEST_F(WebRecordState, AnotherInstallationsRecordIsLeftAlone) {
  // Both files must exist, because runtimes are compared after being resolved to canonical paths,
  // and that fails for a path with nothing behind it.
  const Path ours = make_file(dir_ / L"ours" / L"web-server.mjs", "");
  const Path theirs = make_file(dir_ / L"theirs" / L"web-server.mjs", "");
  const ProcessStamp orphan = start_sleeper();
  ASSERT_NE(orphan.pid, 0u);
  WebReadyOwner record = orphan_record(orphan);
  record.runtime = narrow(theirs.native());
  write(record);
  // The foreign record is skipped as a whole: the file stays and so does the process it names.
  EXPECT_FALSE(reconcile(ours).value());
  EXPECT_TRUE(record_exists());
  EXPECT_TRUE(match_process_stamp(orphan.pid, orphan.started_at_micros));

  // The same runtime under another spelling is this installation's.
  const Path spelled = dir_ / L"theirs" / L".." / L"theirs" / L"WEB-SERVER.MJS";
  EXPECT_TRUE(reconcile(spelled).value());
  EXPECT_FALSE(record_exists());

  // This folder is never created, so the recorded runtime cannot be resolved. Ownership then stays
  // undecided, and reconciliation returns an error and keeps the record instead of guessing.
  record.runtime = narrow((dir_ / L"removed" / L"web-server.mjs").native());
  write(record);
  auto unknown = reconcile(ours);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("cannot canonicalize the recorded Web runtime " + record.runtime +
                                                    ": "))
      << unknown.error().message();
  EXPECT_TRUE(record_exists());
}

// Termination calls that report success and end nothing: an orphan that will not exit.
class IgnoredTermination : public ProcessSystemCalls {
 public:
  // Reporting success sends the caller on to wait for an exit that never comes.
  BOOL terminate(HANDLE, UINT) override { return TRUE; }
};

TEST_F(WebRecordState, AnOrphanThatWillNotExitKeepsTheRecord) {
  const ProcessStamp orphan = start_sleeper();
  ASSERT_NE(orphan.pid, 0u);
  write(orphan_record(orphan));
  IgnoredTermination calls;
  // Declared after `calls`, so it is destroyed first and the override never refers to an object
  // that is gone.
  ProcessSystemCalls::Override scoped(calls);
  const auto start = Clock::now();
  auto stopped = reconcile();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "The orphaned Web process did not exit");
  // Reconciliation waits at least ten seconds before giving up. Keeping the record then leaves the
  // orphan's identity on disk for a later attempt.
  EXPECT_GE(Clock::now() - start, 10s);
  EXPECT_TRUE(record_exists());
}

TEST_F(WebRecordState, ASupervisorClearsOnlyItsOwnRecord) {
  // The start time comes before the pid in this call. With no record there is nothing to clear,
  // which counts as success.
  EXPECT_TRUE(clear_own_web_ready_record(dir_.path(), 1, 2));  // no file

  write_file(record_path(), "not json");
  EXPECT_TRUE(clear_own_web_ready_record(dir_.path(), 1, 2));
  // A record that cannot be read cannot be shown to be the caller's own, so it is left byte for
  // byte, unlike in reconciliation.
  EXPECT_EQ(read_file(record_path()), "not json");

  const WebReadyOwner record = live_record();
  write(record);
  // Each call gets one half of the identity wrong. Both report success yet delete nothing, so
  // success does not mean that a file was removed.
  EXPECT_TRUE(clear_own_web_ready_record(dir_.path(), record.started_at_micros + 1, record.pid));
  EXPECT_TRUE(clear_own_web_ready_record(dir_.path(), record.started_at_micros, record.pid + 1));
  EXPECT_TRUE(record_exists());
  EXPECT_TRUE(clear_own_web_ready_record(dir_.path(), record.started_at_micros, record.pid));
  EXPECT_FALSE(record_exists());
}

TEST_F(WebRecordState, PublicationWaitsForTheReadyLock) {
  auto held = acquire_lifecycle_lock(dir_.path(), kWebServiceReadyLock);
  ASSERT_TRUE(held);
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    // Assigning an error destroys the lock held in the result, and that releases it. Publication
    // starts while it is still held and has to wait instead of failing.
    held = std::unexpected(Error("released"));
  });
  auto published = publish_web_ready_record(dir_.path(), live_record());
  // The join comes before the assertion, which returns on failure: destroying a thread that is
  // still joinable would end the whole test program.
  release.join();
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(read_file(record_path()), serialize_web_ready_record(live_record()));
}

}  // namespace
}  // namespace brinkmoor::launcher
