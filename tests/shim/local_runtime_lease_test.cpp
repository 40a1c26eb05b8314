// The local Host Runtime lease: the owner record, its lock, and real Shims under desktop
// stand-ins taking over, refusing and cleaning up.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/process_identity.h"
#include "platform/process_supervision.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "shim/local_runtime_lease.h"
#include "tests/shim/shim_harness.h"

namespace brinkmoor::shim {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using brinkmoor::testing::write_file;

// A pid counts only together with its start time, so a number that Windows has since given to a
// later process does not pass for the process a test recorded.
bool still_runs(uint32_t pid, uint64_t started_at_micros) {
  return match_process_stamp(pid, started_at_micros).has_value();
}

// Turns the variant into a word, so that a failed comparison prints something like "legacy"
// against "unreadable". The last line can use std::get because the other two alternatives have
// already returned; "current" is split by whether a child id is set.
std::string record_kind(const OwnerRecordRead& read) {
  if (std::holds_alternative<UnreadableOwnerRecord>(read)) return "unreadable";
  if (std::holds_alternative<LegacyOwnerRecord>(read)) return "legacy";
  return std::get<OwnerRecord>(read).child_process_id ? "current with child" : "current";
}

// The cases fix the rules of the format. Versions 1 and 2 are accepted, lines may come in any
// order and unknown ones are skipped. A version 1 text with no owner start time is legacy, while
// version 2 without one is unreadable. In a current record the child's id and start time come
// together or not at all.
TEST(OwnerRecord, ParsesEveryForm) {
  struct Case {
    const char* name;
    std::string text;
    OwnerRecordRead expected;
  };
  // Two numbers are worth tracing. In the third case process_id appears as 10 and then as 99, and
  // 10 is expected, so the first line of a name wins. 4294967296 is one more than a uint32_t holds
  // and must make the record unreadable instead of wrapping to 0.
  const Case cases[] = {
      {"written form",
       "version=1\nprocess_id=10\nprocess_started_at_micros=20\ndesktop_process_id=30\nchild_process_id=\n"
       "child_process_started_at_micros=\n",
       OwnerRecord{10, 20, 30, std::nullopt, std::nullopt}},
      {"with child and CRLF",
       "version=1\r\nprocess_id=10\r\nprocess_started_at_micros=20\r\ndesktop_process_id=30\r\n"
       "child_process_id=40\r\nchild_process_started_at_micros=50\r\n",
       OwnerRecord{10, 20, 30, 40u, 50u}},
      {"version 2, other order, plus signs, extra lines",
       "x=1\ndesktop_process_id=+30\nversion=2\nprocess_started_at_micros=+20\nprocess_id=10\nprocess_id=99\n",
       OwnerRecord{10, 20, 30, std::nullopt, std::nullopt}},
      {"invalid child id means no child", "version=2\nprocess_id=1\nprocess_started_at_micros=2\n"
                                          "desktop_process_id=3\nchild_process_id=x\n",
       OwnerRecord{1, 2, 3, std::nullopt, std::nullopt}},
      {"legacy with child", "version=1\nprocess_id=7\ndesktop_process_id=8\nchild_process_id=9\n",
       LegacyOwnerRecord{7, 8, 9u}},
      {"legacy whatever its child lines hold",
       "version=1\nprocess_id=7\ndesktop_process_id=8\nchild_process_id=\nchild_process_started_at_micros=5\n",
       LegacyOwnerRecord{7, 8, std::nullopt}},
      {"version 3", "version=3\nprocess_id=1\nprocess_started_at_micros=2\ndesktop_process_id=3\n",
       UnreadableOwnerRecord{}},
      {"version 10", "version=10\nprocess_id=1\nprocess_started_at_micros=2\ndesktop_process_id=3\n",
       UnreadableOwnerRecord{}},
      {"no version", "process_id=1\nprocess_started_at_micros=2\ndesktop_process_id=3\n", UnreadableOwnerRecord{}},
      {"version 2 without start time", "version=2\nprocess_id=1\ndesktop_process_id=3\n", UnreadableOwnerRecord{}},
      {"pid too large", "version=1\nprocess_id=4294967296\nprocess_started_at_micros=2\ndesktop_process_id=3\n",
       UnreadableOwnerRecord{}},
      {"pid with sign and space", "version=1\nprocess_id=+ 1\nprocess_started_at_micros=2\ndesktop_process_id=3\n",
       UnreadableOwnerRecord{}},
      {"missing desktop", "version=1\nprocess_id=1\nprocess_started_at_micros=2\n", UnreadableOwnerRecord{}},
      {"child without start time",
       "version=1\nprocess_id=1\nprocess_started_at_micros=2\ndesktop_process_id=3\nchild_process_id=4\n"
       "child_process_started_at_micros=\n",
       UnreadableOwnerRecord{}},
      {"start time without child",
       "version=1\nprocess_id=1\nprocess_started_at_micros=2\ndesktop_process_id=3\nchild_process_id=\n"
       "child_process_started_at_micros=5\n",
       UnreadableOwnerRecord{}},
      {"empty", "", UnreadableOwnerRecord{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnerRecordRead read = parse_owner_record(c.text);
    // The kinds are compared first because their words make a readable failure; the comparison
    // after it also covers the field values, which the kind does not show.
    EXPECT_EQ(record_kind(read), record_kind(c.expected));
    EXPECT_TRUE(read == c.expected);
  }
}

TEST(OwnerRecord, WritesSixLinesThroughATemporaryFileAndReadsBack) {
  TempDir dir;
  // Both numbers sit high in their ranges: 4000000000 is above the signed 32-bit maximum of
  // 2147483647, and the start time is the largest uint64_t. A signed conversion on the way out or
  // back would change them.
  OwnerRecord record{4000000000u, 18446744073709551615ull, 12, std::nullopt, std::nullopt};
  ASSERT_TRUE(write_owner_record(dir.path(), record));
  // The comparison is byte for byte: without a child its two lines are still written, with nothing
  // after the equals sign, and lines end in a bare LF.
  EXPECT_EQ(read_file(dir / L"owner"),
            "version=1\nprocess_id=4000000000\nprocess_started_at_micros=18446744073709551615\n"
            "desktop_process_id=12\nchild_process_id=\nchild_process_started_at_micros=\n");
  EXPECT_TRUE(read_owner_record(dir.path()) == OwnerRecordRead(record));

  // A start time of 0 is a value, not a missing one. The record must read back with child 7 and
  // start time 0, so presence has to come from the optional and not from a test against zero.
  record.child_process_id = 7;
  record.child_process_started_at_micros = 0;
  ASSERT_TRUE(write_owner_record(dir.path(), record));
  EXPECT_TRUE(read_owner_record(dir.path()) == OwnerRecordRead(record));
  // The name looked for is "owner.tmp-" followed by the record's process_id. After the second
  // write, which replaced an existing owner file, nothing by that name may be left beside it.
  EXPECT_FALSE(std::filesystem::exists(dir / L"owner.tmp-4000000000"));

  // Not text: unreadable.
  write_file(dir / L"owner", "version=1\nprocess_id=1\nprocess_started_at_micros=2\ndesktop_process_id=\xff\n");
  // The byte 0xff cannot occur in UTF-8, so the whole record is rejected although its version,
  // owner id and start time lines are well formed.
  EXPECT_EQ(record_kind(read_owner_record(dir.path())), "unreadable");
  // A missing directory gives the same answer as a damaged file, so a caller that must tell the
  // two apart has to look at the file system itself.
  EXPECT_EQ(record_kind(read_owner_record(dir / L"missing")), "unreadable");
}

// A true result means that nothing went wrong, not that something was removed: clearing with a
// record that does not match also succeeds and leaves the file in place. Callers learn the outcome
// from the directory.
TEST(OwnerRecord, ClearsOnlyAnUnchangedRecord) {
  TempDir dir;
  const Path record_dir = dir / L"local-host-runtime-owner-v1";
  const OwnerRecord record{1, 2, 3, 4u, 5u};
  std::filesystem::create_directories(record_dir);
  ASSERT_TRUE(write_owner_record(record_dir, record));

  // One differing field is enough to keep the record: here only the child's start time differs, 6
  // against the stored 5.
  OwnerRecord other = record;
  other.child_process_started_at_micros = 6;
  ASSERT_TRUE(clear_owner_record_if_unchanged(record_dir, other));
  // The legacy form carries the same ids 1, 3 and 4 as the stored record, yet it does not match,
  // because the kind of record is part of the comparison.
  ASSERT_TRUE(clear_owner_record_if_unchanged(record_dir, LegacyOwnerRecord{1, 3, 4u}));
  EXPECT_TRUE(std::filesystem::exists(record_dir / L"owner"));

  // A match removes the directory along with the owner file, so an existing record directory can
  // be taken as a sign that something was left behind.
  ASSERT_TRUE(clear_owner_record_if_unchanged(record_dir, record));
  EXPECT_FALSE(std::filesystem::exists(record_dir));
  // Nothing there: nothing to do.
  EXPECT_TRUE(clear_owner_record_if_unchanged(record_dir, record));

  std::filesystem::create_directories(record_dir);
  // With no start time line this text reads as legacy, and it is cleared by a legacy record with
  // the same three ids.
  write_file(record_dir / L"owner", "version=1\nprocess_id=1\ndesktop_process_id=3\nchild_process_id=4\n");
  ASSERT_TRUE(clear_owner_record_if_unchanged(record_dir, LegacyOwnerRecord{1, 3, 4u}));
  EXPECT_FALSE(std::filesystem::exists(record_dir));
}

// Both handles are opened by one process and still exclude each other, so the lock belongs to the
// handle and not to the process. That is what lets the tests below play a second Shim without
// starting one.
TEST(OwnerLock, IsExclusiveAcrossHandles) {
  TempDir dir;
  auto first = OwnerLockFile::open(dir / L"local-host-runtime-owner.lock");
  auto second = OwnerLockFile::open(dir / L"local-host-runtime-owner.lock");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->lock());
  EXPECT_FALSE(second->try_lock());
  first->unlock();
  EXPECT_TRUE(second->try_lock());
}

// A lease over a claimed record of this process, as acquisition leaves it.
std::unique_ptr<LocalRuntimeLease> claimed_lease(const Path& data_dir, const OwnerRecord& record) {
  std::filesystem::create_directories(data_dir / L"local-host-runtime-owner-v1");
  // EXPECT is used in this helper because the ASSERT macros return without a value, which does not
  // compile in a function that returns a lease.
  EXPECT_TRUE(write_owner_record(data_dir / L"local-host-runtime-owner-v1", record));
  auto lock = OwnerLockFile::open(data_dir / L"local-host-runtime-owner.lock");
  EXPECT_TRUE(lock && lock->lock());
  // The lock moves into the lease while still held, so from here on the lease decides when it is
  // given up: on publishing a child, or on release.
  return std::make_unique<LocalRuntimeLease>(record, std::move(*lock), data_dir);
}

// Four leases live one after another over the same data directory. Whether the record directory is
// still there after each one ends shows what its release did, so each block has to leave the
// directory ready for the next.
TEST(HeldLease, PublishesOnceAndReleasesOnlyWhileTheLockIsFree) {
  TempDir dir;
  const Path record_dir = dir / L"local-host-runtime-owner-v1";
  // The test process plays both owner and child: it is certain to be running, and its start time
  // is known for the comparison with what gets published.
  const auto self = capture_process_identity(::GetCurrentProcessId()).value();
  const OwnerRecord claimed{self.pid, self.started_at_micros, self.parent_pid, std::nullopt, std::nullopt};

  {
    auto lease = claimed_lease(dir.path(), claimed);
    ASSERT_TRUE(lease->publish_child_identity(self.pid));
    // Publishing gives up the lock although the lease lives on. A later Shim can then take the
    // lock and find a complete record, child included, to take over from.
    EXPECT_FALSE(lease->lock_held());
    OwnerRecord published = claimed;
    published.child_process_id = self.pid;
    published.child_process_started_at_micros = self.started_at_micros;
    EXPECT_TRUE(read_owner_record(record_dir) == OwnerRecordRead(published));
    // A second publication is refused even for the same pid, so a lease names one child for its
    // whole life.
    const auto again = lease->publish_child_identity(self.pid);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "local Host Runtime child identity was already published");

    // Another Shim taking over holds the lock: the release leaves the record to it.
    auto other = OwnerLockFile::open(dir / L"local-host-runtime-owner.lock");
    ASSERT_TRUE(other && other->lock());
    release_local_runtime_lease(*lease);
    EXPECT_TRUE(std::filesystem::exists(record_dir / L"owner"));
  }
  // Locals are destroyed in reverse order, so `other` frees the lock before `lease` goes. The
  // destructor must not repeat the release made above: with the lock free it would remove the
  // record, the read here would come back unreadable and std::get would throw.
  ASSERT_TRUE(clear_owner_record_if_unchanged(record_dir, std::get<OwnerRecord>(read_owner_record(record_dir))));

  {
    // Released with the lock free: the record is removed.
    auto lease = claimed_lease(dir.path(), claimed);
    ASSERT_TRUE(lease->publish_child_identity(self.pid));
  }
  EXPECT_FALSE(std::filesystem::exists(record_dir));

  {
    // The record changed before the child started: refused, and the release leaves it.
    auto lease = claimed_lease(dir.path(), claimed);
    OwnerRecord changed = claimed;
    // One changed field stands for another writer having replaced the claim. Publishing compares
    // the file with the claimed record before it adds the child, and so does not overwrite the
    // newer owner.
    changed.desktop_process_id += 1;
    ASSERT_TRUE(write_owner_record(record_dir, changed));
    const auto published = lease->publish_child_identity(self.pid);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message(), "local Host Runtime ownership changed before child startup");
  }
  // The lock was free of other holders here, so it is the changed content alone that kept the
  // release from removing the record.
  EXPECT_TRUE(std::filesystem::exists(record_dir / L"owner"));
  std::filesystem::remove_all(record_dir);

  {
    // Never published: the release clears the claim and unlocks.
    auto lease = claimed_lease(dir.path(), claimed);
  }
  EXPECT_FALSE(std::filesystem::exists(record_dir));
  // A fresh handle gets the lock at once, which shows that the lease gave it up on destruction
  // even though it never published a child.
  auto lock = OwnerLockFile::open(dir / L"local-host-runtime-owner.lock");
  EXPECT_TRUE(lock && lock->try_lock());
}

// With the variable unset the name is plain "node", without an extension. A configured file gives
// its own file name, as in "Node.exe", and a configured path that does not exist gives no name at
// all instead of falling back to the default.
TEST(HostRuntimeExecutableName, ComesFromTheConfiguredNode) {
  TempDir dir;
  std::filesystem::copy_file(vexal_standin(), dir / L"Node.exe");
  struct Case {
    const char* name;
    std::optional<std::wstring> node_path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "node"},
      {"an existing file", (dir / L"Node.exe").native(), "Node.exe"},
      {"a missing file", (dir / L"missing.exe").native(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own CleanShimEnv. The unset case sets nothing and depends on
    // BRINKMOOR_HOST_NODE_PATH being absent, whatever the environment of the test run holds.
    CleanShimEnv env;
    if (c.node_path) env.env.set(L"BRINKMOOR_HOST_NODE_PATH", *c.node_path);
    EXPECT_EQ(host_runtime_executable_name(), c.expected);
  }
}

// --- Acquisition steps in this process ---

TEST(AcquireLease, ClaimsAnEmptyDataDirectoryAndRefusesARecordOfItsOwnOrAMissingParent) {
  TempDir dir;
  // Neither "nested" nor "data" exists yet, so acquisition has to create the whole path before it
  // can lock or write anything in it.
  const Path data_dir = dir / L"nested" / L"data";
  const Path record_dir = data_dir / L"local-host-runtime-owner-v1";
  const auto self = capture_process_identity(::GetCurrentProcessId()).value();
  if (self.parent_pid == 0) {
    // Wine reports no parent for a process started from the build machine.
    const auto refused = acquire_local_runtime_lease(data_dir, self.executable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "brinkmoor Shim parent process identity is unavailable");
    // A refusal for want of a parent must come before any record is written, and must give the
    // lock back as well; otherwise this process would leave a claim that it cannot stand behind.
    EXPECT_FALSE(std::filesystem::exists(record_dir));
    auto lock = OwnerLockFile::open(data_dir / L"local-host-runtime-owner.lock");
    EXPECT_TRUE(lock && lock->try_lock());
    return;
  }
  {
    auto lease = acquire_local_runtime_lease(data_dir, self.executable);
    ASSERT_TRUE(lease) << lease.error().message;
    // The lock stays held after acquisition because the record names no child yet. A Shim that got
    // in now would find an owner whose child it could not identify; publishing the child is what
    // opens the lock.
    EXPECT_TRUE((*lease)->lock_held());
    const OwnerRecord expected{self.pid, self.started_at_micros, self.parent_pid, std::nullopt, std::nullopt};
    EXPECT_TRUE((*lease)->record() == expected);
    EXPECT_TRUE(read_owner_record(record_dir) == OwnerRecordRead(expected));
  }
  EXPECT_FALSE(std::filesystem::exists(record_dir));

  // A record naming this process, whatever its start time.
  std::filesystem::create_directories(record_dir);
  // The start time 1 is not this process's, yet the matching pid alone leads to a refusal. Taking
  // such a record for a previous owner would put the process that is asking in the place of the
  // one to be stopped.
  ASSERT_TRUE(write_owner_record(record_dir, OwnerRecord{self.pid, 1, self.parent_pid, std::nullopt, std::nullopt}));
  const auto refused = acquire_local_runtime_lease(data_dir, self.executable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "current brinkmoor Shim already owns the local Host Runtime");
  EXPECT_EQ(refused.error().kind, LeaseError::Kind::Failed);
  // A failed acquisition leaves the record it found untouched, since it never became its own.
  EXPECT_TRUE(std::filesystem::exists(record_dir / L"owner"));
  // The failed acquisition let go of the lock.
  auto lock = OwnerLockFile::open(data_dir / L"local-host-runtime-owner.lock");
  EXPECT_TRUE(lock && lock->try_lock());
}

TEST(StopPreviousRuntime, EndsOnlyTheRecordedProcesses) {
  // Sleepers play a previous Shim and its Host Runtime child.
  const auto start_sleeper = [] {
    PreparedCommand command(fixture_path(L"sleeper"));
    // 600000 ms is ten minutes, far longer than the test needs, so a sleeper found gone was ended
    // and did not simply finish.
    command.arg(L"--sleep-ms").arg(L"600000");
    command.std_in = command.std_out = command.std_err = Stdio::null();
    return spawn_supervised(command);
  };
  auto owner = start_sleeper();
  auto child = start_sleeper();
  auto bystander = start_sleeper();
  ASSERT_TRUE(owner && child && bystander);
  const auto owner_id = capture_process_identity(supervised_child_pid(*owner)).value();
  const auto child_id = capture_process_identity(supervised_child_pid(*child)).value();
  const auto bystander_id = capture_process_identity(supervised_child_pid(*bystander)).value();
  const auto self = capture_process_identity(::GetCurrentProcessId()).value();
  // Both expected executable names are sleeper.exe, which the bystander bears too. The names
  // therefore cannot tell it apart, and its start time is the one thing that keeps it alive below.
  const LeaseContext context{self, "sleeper.exe", "sleeper.exe"};

  // A start time that is not the bystander's: not the recorded process, left alone.
  const OwnerRecord stale{bystander_id.pid, bystander_id.started_at_micros + 1, 1, bystander_id.pid,
                          bystander_id.started_at_micros + 1};
  ASSERT_TRUE(terminate_recorded_child(context, stale));
  // The result has two levels: the outer one says whether the check worked, the inner one whether
  // the owner is gone. A wait of 0 ms asks about the present moment, and a pid with a different
  // start time counts as gone at once.
  const auto gone = wait_for_owner_exit(context, stale, std::chrono::milliseconds(0));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_TRUE(still_runs(bystander_id.pid, bystander_id.started_at_micros));

  const OwnerRecord live{owner_id.pid, owner_id.started_at_micros, 1, child_id.pid, child_id.started_at_micros};
  // The same zero wait on a live owner whose start time does match gives false: no error, just
  // still running.
  const auto running = wait_for_owner_exit(context, live, std::chrono::milliseconds(0));
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  // Unlike a real Shim, this owner holds no job over its child: the second round ends it.
  const auto stopped = stop_previous_runtime(context, live);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_FALSE(still_runs(owner_id.pid, owner_id.started_at_micros));
  EXPECT_FALSE(still_runs(child_id.pid, child_id.started_at_micros));
  EXPECT_TRUE(still_runs(bystander_id.pid, bystander_id.started_at_micros));
}

// --- Real Shims under desktop stand-ins ---

// A desktop stand-in in a job of this test, starting Shims in the desktop app's app-server form.
class Desktop {
 public:
  Desktop(const Environment& env, const Path& out_dir) {
    PreparedCommand command(fixture_path(L"desktop_app"));
    command.env = env;
    // LeaseScene passes its own directory here, the one in which err() looks for "<name>.err", so
    // the two have to stay the same.
    command.env.set(L"DESKTOP_STANDIN_DIR", out_dir.native());
    // These two pipes carry the commands and answers of ask(); both must be pipes for it to work.
    command.std_in = command.std_out = Stdio::pipe();
    command.std_err = Stdio::null();
    auto started = spawn_supervised(command);
    EXPECT_TRUE(started) << started.error().to_string();
    if (started) process_.emplace(std::move(*started));
  }

  [[nodiscard]] uint32_t pid() const { return process_ ? supervised_child_pid(*process_) : 0; }
  // Ends the desktop app alone, leaving what it started.
  bool end_alone() const { return process_ && ::TerminateProcess(process_->child.process.get(), 1); }

  // Starts a Shim; its pid.
  uint32_t start(const std::string& name) {
    const std::string line = ask("start " + name);
    EXPECT_TRUE(line.starts_with("started " + name + " ")) << line;
    // For the Shim "a" the answer looks like "started a 1234". "started " has 8 characters, the
    // name 1 and the space after it 1, so the number begins at 9 + 1 = 10. Any other answer fails
    // the check above and gives 0.
    return line.starts_with("started ") ? static_cast<uint32_t>(std::stoul(line.substr(9 + name.size()))) : 0;
  }
  // The Shim sees this as the end of its stdin, upon which it closes its Host Runtime and exits
  // with 0.
  void close(const std::string& name) { EXPECT_EQ(ask("close " + name), "closed " + name); }
  // Waits for the Shim; its exit code.
  uint32_t wait(const std::string& name) {
    const std::string line = ask("wait " + name);
    EXPECT_TRUE(line.starts_with("exited " + name + " ")) << line;
    // "exited a 1" is cut at 8 + 1 = 9, leaving "1". The fallback 0xDEAD differs from the 0 and 1
    // that the tests expect, so a lost answer is not mistaken for an exit code.
    return line.starts_with("exited ") ? static_cast<uint32_t>(std::stoul(line.substr(8 + name.size()))) : 0xDEAD;
  }

 private:
  // One line goes out and one comes back, strictly in turn. There is no time limit: a "wait"
  // command blocks here for as long as the Shim runs.
  std::string ask(const std::string& command) {
    if (!process_) return {};
    const std::string line = command + "\n";
    DWORD n = 0;
    EXPECT_TRUE(::WriteFile(process_->child.std_in.get(), line.data(), static_cast<DWORD>(line.size()), &n, nullptr));
    std::string answer;
    for (;;) {
      char c = 0;
      if (!::ReadFile(process_->child.std_out.get(), &c, 1, &n, nullptr) || n == 0 || c == '\n') return answer;
      answer += c;
    }
  }

  std::optional<SupervisedChild> process_;
};

// A data directory and the environment of Shims that take its lease, with a stand-in for
// Node.js (named node.exe) running the Host Runtime.
class LeaseScene {
 public:
  LeaseScene() {
    std::filesystem::create_directories(dir_ / L"node");
    std::filesystem::copy_file(vexal_standin(), node());
    env_ = clean_environment();
    env_.set(L"BRINKMOOR_STOCK_VEXAL_PATH", vexal_standin().native());
    env_.set(L"BRINKMOOR_DATA_DIR", data_dir().native());
    env_.set(L"BRINKMOOR_HOST_NODE_PATH", node().native());
    env_.set(L"BRINKMOOR_HOST_RUNTIME_PATH", source_path(L"tests\\shim\\scripts\\host-runtime.mjs").native());
    // The Host Runtime ignores its input: only the Shim reacts to the desktop closing it.
    env_.set(L"VEXAL_STANDIN_SLEEP_MS", L"600000");
    // Program and argument share one variable, joined by '|'.
    env_.set(L"DESKTOP_STANDIN_AGENT", shim_program().native() + L"|app-server");
  }

  [[nodiscard]] Path data_dir() const { return dir_ / L"data"; }
  [[nodiscard]] Path record_dir() const { return data_dir() / L"local-host-runtime-owner-v1"; }
  [[nodiscard]] Path node() const { return dir_ / L"node" / L"node.exe"; }
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  [[nodiscard]] std::string err(const std::string& name) const { return read_file(dir_ / widen(name + ".err")); }

  // Desktops made from one scene share its data directory and differ in their process ids, which
  // is how the tests set two desktop apps against each other over one lease.
  Desktop desktop() const { return Desktop(env_, dir_.path()); }

  // The record once it names `shim_pid` with a published child.
  std::optional<OwnerRecord> wait_for_published(uint32_t shim_pid) const {
    std::optional<OwnerRecord> found;
    // Looks every 20 ms for up to 20 s. On a timeout the result is empty and the caller's ASSERT
    // reports it, in most tests with what the Shim wrote to stderr.
    poll_until(20ms, Clock::now() + 20s, [&] {
      const OwnerRecordRead read = read_owner_record(record_dir());
      const auto* record = std::get_if<OwnerRecord>(&read);
      // Both conditions are needed. During a takeover the file may still name the previous Shim,
      // and a new claim is first written without a child. Unreadable and legacy reads simply count
      // as not yet.
      if (record && record->process_id == shim_pid && record->child_process_id) found = *record;
      return found.has_value();
    });
    return found;
  }

 private:
  TempDir dir_;
  Environment env_;
};

TEST(LocalRuntimeLease, AShimOfTheSameDesktopTakesOverAndStdinEofClosesIt) {
  LeaseScene scene;
  Desktop desktop = scene.desktop();
  const uint32_t a = desktop.start("a");
  const auto first = scene.wait_for_published(a);
  ASSERT_TRUE(first) << read_file(scene.record_dir() / L"owner");
  EXPECT_EQ(first->desktop_process_id, desktop.pid());
  EXPECT_EQ(first->process_started_at_micros, capture_process_stamp(a).value().started_at_micros);
  const auto child = capture_process_identity(*first->child_process_id).value();
  // The published child is started by the Shim directly, which is what lets a later Shim get from
  // a runtime's pid back to its owner.
  EXPECT_EQ(child.parent_pid, a);
  EXPECT_EQ(child.started_at_micros, *first->child_process_started_at_micros);
  EXPECT_TRUE(ascii_iequals(narrow(child.executable.filename().native()), "node.exe"));
  EXPECT_EQ(read_file(scene.record_dir() / L"owner"), format_owner_record(*first));

  const uint32_t b = desktop.start("b");
  // Once b has published, the takeover is complete, so the checks on a and its child below need no
  // waiting of their own for the takeover itself.
  const auto second = scene.wait_for_published(b);
  ASSERT_TRUE(second) << read_file(scene.record_dir() / L"owner");
  // A Shim that is taken over ends with 1, while one whose stdin is closed ends with 0, as b does
  // below.
  EXPECT_EQ(desktop.wait("a"), 1u);
  EXPECT_FALSE(still_runs(a, first->process_started_at_micros));
  EXPECT_FALSE(still_runs(child.pid, child.started_at_micros));
  EXPECT_EQ(second->desktop_process_id, desktop.pid());

  desktop.close("b");
  EXPECT_EQ(desktop.wait("b"), 0u);
  EXPECT_EQ(scene.err("b"), "brinkmoor shim: closed the local Host Runtime after Desktop stdin EOF\n");
  // An orderly close leaves neither record nor runtime behind, so the next Shim starts from an
  // empty claim and has nothing to stop.
  EXPECT_FALSE(std::filesystem::exists(scene.record_dir()));
  EXPECT_FALSE(still_runs(*second->child_process_id, *second->child_process_started_at_micros));
}

TEST(LocalRuntimeLease, AShimOfAnotherLiveDesktopIsRefused) {
  LeaseScene scene;
  Desktop first_desktop = scene.desktop();
  Desktop other_desktop = scene.desktop();
  const uint32_t a = first_desktop.start("a");
  const auto owner = scene.wait_for_published(a);
  ASSERT_TRUE(owner);
  // Kept before the second Shim starts, to show at the end that a refused Shim did not rewrite the
  // record, not even with equal content in another form.
  const std::string record_text = read_file(scene.record_dir() / L"owner");

  other_desktop.start("b");
  EXPECT_EQ(other_desktop.wait("b"), 1u);
  EXPECT_EQ(scene.err("b"), "brinkmoor shim: another Vexal Desktop process owns the local Host Runtime (Shim PID " +
                                std::to_string(a) + ", Desktop PID " + std::to_string(first_desktop.pid()) + ")\n");
  EXPECT_TRUE(still_runs(a, owner->process_started_at_micros));
  EXPECT_TRUE(still_runs(*owner->child_process_id, *owner->child_process_started_at_micros));
  EXPECT_EQ(read_file(scene.record_dir() / L"owner"), record_text);
}

TEST(LocalRuntimeLease, EndsTheOrphanedChildOfAGoneOwner) {
  LeaseScene scene;
  // The orphan: a process named node.exe whose recorded owner no longer runs.
  PreparedCommand orphan_command(scene.node());
  orphan_command.env = clean_environment();
  orphan_command.env.set(L"VEXAL_STANDIN_SLEEP_MS", L"600000");
  orphan_command.std_in = orphan_command.std_out = orphan_command.std_err = Stdio::null();
  auto orphan = spawn_supervised(orphan_command);
  ASSERT_TRUE(orphan);
  const auto orphan_id = capture_process_identity(supervised_child_pid(*orphan)).value();
  const auto self = capture_process_stamp(::GetCurrentProcessId()).value();
  std::filesystem::create_directories(scene.record_dir());
  // This process's id with another start time: an owner that is gone.
  ASSERT_TRUE(write_owner_record(scene.record_dir(), OwnerRecord{self.pid, self.started_at_micros + 1, 4, orphan_id.pid,
                                                                 orphan_id.started_at_micros}));

  Desktop desktop = scene.desktop();
  const uint32_t a = desktop.start("a");
  ASSERT_TRUE(scene.wait_for_published(a)) << scene.err("a");
  // The owner being gone does not excuse its child: id, start time and name all fit, so the orphan
  // has to be ended before the new Shim publishes its own runtime.
  EXPECT_FALSE(still_runs(orphan_id.pid, orphan_id.started_at_micros));
}

TEST(LocalRuntimeLease, ClaimsOverDebrisAndLeavesForeignProcessesAlone) {
  // What the data directory holds before the Shim starts; `bystander` is a live process that is
  // no Shim and no Host Runtime, which a record or the legacy store may name.
  enum class Holds { FolderOnly, UnreadableOwner, GoneOwnerWithoutChild, OwnerThatIsNoShim, LegacyStoreNotNode };
  struct Case {
    const char* name;
    Holds holds;
  };
  const Case cases[] = {
      {"folder without owner", Holds::FolderOnly},
      {"unreadable owner", Holds::UnreadableOwner},
      {"gone owner without child", Holds::GoneOwnerWithoutChild},
      {"owner id now held by another program", Holds::OwnerThatIsNoShim},
      {"legacy store naming a process that is not node", Holds::LegacyStoreNotNode},
  };
  const auto self = capture_process_stamp(::GetCurrentProcessId()).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for each case, so that neither the debris nor the record of one case reaches the
    // next.
    LeaseScene scene;
    PreparedCommand bystander_command(fixture_path(L"sleeper"));
    bystander_command.arg(L"--sleep-ms").arg(L"600000");
    bystander_command.std_in = bystander_command.std_out = bystander_command.std_err = Stdio::null();
    auto bystander = spawn_supervised(bystander_command);
    ASSERT_TRUE(bystander);
    const auto bystander_id = capture_process_stamp(supervised_child_pid(*bystander)).value();

    std::filesystem::create_directories(scene.record_dir());
    const Path store = scene.data_dir() / L"mapping-store" / L"store.lock";
    switch (c.holds) {
      case Holds::FolderOnly:
        break;
      case Holds::UnreadableOwner:
        // Version 9 is not one the parser accepts, so this reads as unreadable. Such a record
        // names nobody who could be asked or ended, and the Shim claims over it instead of
        // refusing.
        write_file(scene.record_dir() / L"owner", "version=9\n");
        break;
      case Holds::GoneOwnerWithoutChild:
        ASSERT_TRUE(write_owner_record(scene.record_dir(),
                                       OwnerRecord{self.pid, self.started_at_micros + 1, 4, std::nullopt, std::nullopt}));
        break;
      case Holds::OwnerThatIsNoShim:
        // Id, start time and parent all belong to a process that is really running, so the record
        // matches it fully. Only its executable name tells that it is no Shim.
        ASSERT_TRUE(write_owner_record(scene.record_dir(), OwnerRecord{bystander_id.pid, bystander_id.started_at_micros,
                                                                       bystander_id.parent_pid, std::nullopt,
                                                                       std::nullopt}));
        break;
      case Holds::LegacyStoreNotNode:
        std::filesystem::create_directories(store.parent_path());
        // The pid stands after another key and behind two spaces, so finding it must not depend on
        // key order or on exact spacing.
        write_file(store, "{\"port\": 1, \"pid\":  " + std::to_string(bystander_id.pid) + "}");
        break;
    }
    Desktop desktop = scene.desktop();
    const uint32_t a = desktop.start("a");
    ASSERT_TRUE(scene.wait_for_published(a)) << scene.err("a");
    EXPECT_TRUE(still_runs(bystander_id.pid, bystander_id.started_at_micros));
    // Claiming over any of these is silent; a message here would mean that the Shim believed it
    // had a real owner to deal with.
    EXPECT_EQ(scene.err("a"), "");
    if (c.holds == Holds::LegacyStoreNotNode) {
      EXPECT_TRUE(std::filesystem::exists(store));
    }
  }
}

// A legacy record has no start times, so b must check its ids against the running processes: a
// still belongs to the recorded desktop and has a recorded child. The next test breaks these two
// conditions one at a time.
TEST(LocalRuntimeLease, UpgradesALegacyRecordOfALiveShimAndTakesOver) {
  LeaseScene scene;
  Desktop desktop = scene.desktop();
  const uint32_t a = desktop.start("a");
  const auto first = scene.wait_for_published(a);
  ASSERT_TRUE(first);
  // The same owner as an earlier writer would have recorded it: ids only.
  write_file(scene.record_dir() / L"owner", "version=1\nprocess_id=" + std::to_string(a) + "\ndesktop_process_id=" +
                                                std::to_string(desktop.pid()) + "\nchild_process_id=" +
                                                std::to_string(*first->child_process_id) + "\n");

  const uint32_t b = desktop.start("b");
  ASSERT_TRUE(scene.wait_for_published(b)) << scene.err("b");
  EXPECT_EQ(desktop.wait("a"), 1u);
  EXPECT_FALSE(still_runs(*first->child_process_id, *first->child_process_started_at_micros));
}

TEST(LocalRuntimeLease, RefusesALegacyRecordItCannotVerify) {
  struct Case {
    const char* name;
    bool other_desktop;  // the record names a desktop that is not the owner's parent
    bool with_child;
    std::string message;  // "{}" stands for the owner's pid
  };
  const Case cases[] = {
      {"owner moved to another desktop", true, true,
       "live version-one local Host Runtime owner PID {} no longer belongs to its recorded Desktop PID 4; refusing "
       "unsafe takeover"},
      {"owner never publishes its child", false, false,
       "live version-one local Host Runtime owner PID {} did not publish its child process identity; refusing unsafe "
       "takeover"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseScene scene;
    Desktop desktop = scene.desktop();
    const uint32_t a = desktop.start("a");
    const auto first = scene.wait_for_published(a);
    ASSERT_TRUE(first);
    // In the first case the text keeps the true child but names desktop 4, which is not the parent
    // of a. In the second the desktop is right and the child line is empty.
    const std::string legacy = "version=1\nprocess_id=" + std::to_string(a) + "\ndesktop_process_id=" +
                               (c.other_desktop ? std::string("4") : std::to_string(desktop.pid())) +
                               "\nchild_process_id=" +
                               (c.with_child ? std::to_string(*first->child_process_id) : std::string()) + "\n";
    write_file(scene.record_dir() / L"owner", legacy);

    desktop.start("b");
    EXPECT_EQ(desktop.wait("b"), 1u);
    std::string message = c.message;
    // Each message in the table contains "{}" once. A new case needs it too, because replace()
    // throws when find() comes back with npos.
    message.replace(message.find("{}"), 2, std::to_string(a));
    EXPECT_EQ(scene.err("b"), "brinkmoor shim: " + message + "\n");
    EXPECT_TRUE(still_runs(a, first->process_started_at_micros));
    // The refusal leaves the legacy text as it was, without upgrading it, and so the next Shim
    // meets the same question again.
    EXPECT_EQ(read_file(scene.record_dir() / L"owner"), legacy);
  }
}

TEST(LocalRuntimeLease, TakesOverFromAShimWhoseDesktopIsGone) {
  LeaseScene scene;
  Desktop gone = scene.desktop();
  const uint32_t a = gone.start("a");
  const auto first = scene.wait_for_published(a);
  ASSERT_TRUE(first);
  // The desktop app ends alone; its Shim keeps running.
  ASSERT_TRUE(gone.end_alone());
  // TerminateProcess returns before the process has ended. If b started while the desktop still
  // seemed alive, it would be refused as the Shim of another live desktop, so the test first waits
  // for the pid to disappear.
  ASSERT_EQ(poll_until(10ms, Clock::now() + 10s, [&] { return !is_process_running(first->desktop_process_id); }),
            PollOutcome::Done);

  Desktop other = scene.desktop();
  const uint32_t b = other.start("b");
  ASSERT_TRUE(scene.wait_for_published(b)) << scene.err("b");
  EXPECT_FALSE(still_runs(a, first->process_started_at_micros));
  EXPECT_FALSE(still_runs(*first->child_process_id, *first->child_process_started_at_micros));
}

TEST(LocalRuntimeLease, RetiresTheLegacyStoresRuntimeOfThisDesktopOnly) {
  // The same store is met once by a Shim of the owning desktop and once by one of another. The
  // store holds only the runtime's pid, yet the messages name the owning Shim and its desktop, so
  // both must be found by going from the runtime to its parent and on to that one's parent.
  for (const bool same_desktop : {true, false}) {
    SCOPED_TRACE(same_desktop ? "same desktop" : "another desktop");
    LeaseScene scene;
    Desktop first_desktop = scene.desktop();
    Desktop other_desktop = scene.desktop();
    const uint32_t a = first_desktop.start("a");
    const auto first = scene.wait_for_published(a);
    ASSERT_TRUE(first);
    // An earlier writer knew its runtime only from the store's lock.
    std::filesystem::remove_all(scene.record_dir());
    std::filesystem::create_directories(scene.data_dir() / L"mapping-store");
    // With a runtime pid of 1234 the second line reads "pid": 1234 followed by a comma. Here the
    // pid comes first and the text spans several lines, unlike the one-line form used in the
    // debris test.
    const std::string store = "{\n  \"pid\": " + std::to_string(*first->child_process_id) + ",\n  \"port\": 1\n}";
    write_file(scene.data_dir() / L"mapping-store" / L"store.lock", store);

    Desktop& desktop = same_desktop ? first_desktop : other_desktop;
    const uint32_t b = desktop.start("b");
    if (same_desktop) {
      ASSERT_TRUE(scene.wait_for_published(b)) << scene.err("b");
      EXPECT_EQ(first_desktop.wait("a"), 1u);
      EXPECT_FALSE(still_runs(*first->child_process_id, *first->child_process_started_at_micros));
      EXPECT_EQ(scene.err("b"), "brinkmoor shim: retiring legacy local Host Runtime owned by Shim PID " +
                                    std::to_string(a) + "\n");
    } else {
      EXPECT_EQ(desktop.wait("b"), 1u);
      EXPECT_EQ(scene.err("b"),
                "brinkmoor shim: another Vexal Desktop process owns the legacy local Host Runtime (Shim PID " +
                    std::to_string(a) + ", Desktop PID " + std::to_string(first_desktop.pid()) + ")\n");
      EXPECT_TRUE(still_runs(*first->child_process_id, *first->child_process_started_at_micros));
      // The refused Shim must not leave a claim behind, or later Shims would find a record of an
      // owner that never ran a runtime.
      EXPECT_FALSE(std::filesystem::exists(scene.record_dir()));
    }
    // The store's lock file is read but neither changed nor removed, whether the runtime was
    // retired or left alone.
    EXPECT_EQ(read_file(scene.data_dir() / L"mapping-store" / L"store.lock"), store);
  }
}

}  // namespace
}  // namespace brinkmoor::shim
