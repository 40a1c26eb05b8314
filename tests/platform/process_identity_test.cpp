/*
 * Checks how processes are identified, probed, ended and sorted into desktop trees, largely
 * against real sleeper processes. A process is known by its id together with its start time,
 * because Windows reuses ids. FakeProcessCalls, put in force by ProcessSystemCalls::Override,
 * answers chosen system calls with errors and passes the others on, so a failure can be staged
 * around a process that really runs. Tables cover the decisions that need no system, such as name
 * matching, root selection and chain classification; DesktopTree then runs copies of the sleeper
 * under other names to try the same on live trees.
 */
#include "platform/process_identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "platform/process_supervision.h"
#include "platform/text.h"
#include "sleeper_tree.h"

namespace brinkmoor {
namespace {

using namespace std::chrono_literals;
using testing::SleeperTree;

// Injects failures into the process calls; every call not answered here goes to Windows.
class FakeProcessCalls : public ProcessSystemCalls {
 public:
  // It receives the access mask as well as the id, so a test can refuse an open for termination
  // yet allow a query of the same process.
  std::function<std::optional<DWORD>(DWORD access, uint32_t pid)> open_error;  // an error code refuses the open
  // Wins over creation when both are set, because get_creation_time looks at it first.
  std::optional<DWORD> times_error;
  // Reported for any process handle, so a test can fix the start time of a real process.
  std::optional<FILETIME> creation;
  std::optional<DWORD> terminate_error;
  // Runs just before a refusal is reported, and only when terminate_error is set. It lets a test
  // make the process exit at that very moment.
  std::function<void(HANDLE)> before_refused_terminate;
  std::optional<DWORD> snapshot_error;
  // Appended after the real rows; a snapshot that fails gets none of them.
  std::vector<ProcessEntry> extra_rows;
  // Raised on entry, whether the call is then answered here or passed on, so tests can read off
  // the number of tries.
  int times_calls = 0;
  int snapshot_calls = 0;

  std::expected<std::vector<ProcessEntry>, IoError> snapshot() override {
    ++snapshot_calls;
    if (snapshot_error) return std::unexpected(IoError::from_os(*snapshot_error));
    auto rows = ProcessSystemCalls::snapshot();
    if (rows) rows->insert(rows->end(), extra_rows.begin(), extra_rows.end());
    return rows;
  }
  HANDLE open_process(DWORD access, uint32_t pid) override {
    if (open_error) {
      // An empty answer lets the call through, which is how a test limits the refusal to one
      // process or one kind of access. On a refusal the last-error code must be set before null is
      // returned, since Win32 callers fetch the reason from there.
      if (auto code = open_error(access, pid)) {
        ::SetLastError(*code);
        return nullptr;
      }
    }
    return ProcessSystemCalls::open_process(access, pid);
  }
  BOOL get_creation_time(HANDLE process, FILETIME* out) override {
    ++times_calls;
    if (times_error) {
      ::SetLastError(*times_error);
      return FALSE;
    }
    if (creation) {
      *out = *creation;
      return TRUE;
    }
    return ProcessSystemCalls::get_creation_time(process, out);
  }
  BOOL terminate(HANDLE process, UINT exit_code) override {
    if (terminate_error) {
      if (before_refused_terminate) before_refused_terminate(process);
      ::SetLastError(*terminate_error);
      return FALSE;
    }
    return ProcessSystemCalls::terminate(process, exit_code);
  }
};

FILETIME file_time(uint64_t ticks) {
  // FILETIME keeps its 64-bit count in two halves, with the low one as the first member.
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Builds the expected end of a message from the error code, so that the tests need not spell out
// the system's own text.
std::string os_text(DWORD code) { return IoError::from_os(code).to_string(); }

// One running sleeper started by this test process.
struct LiveSleeper {
  // Declared before process and therefore destroyed after it: what process holds is released while
  // the tree still exists.
  SleeperTree tree;
  StartedProcess process;
  // A copy that stays valid when a test resets process to release its handle and then asks about
  // the same id.
  uint32_t pid = 0;

  // Gives null when the process cannot be started or the tree's wait for one sleeper fails, so
  // callers must test the result before using it.
  static std::unique_ptr<LiveSleeper> start(const Path& program = testing::sleeper_path()) {
    auto live = std::make_unique<LiveSleeper>();
    auto started = start_process(live->tree.command(program, {}));
    if (!started) return nullptr;
    live->process = std::move(*started);
    live->pid = live->process.pid;
    if (!live->tree.wait_for(1)) return nullptr;
    return live;
  }
  // A wait of zero only polls. A process handle is signalled once the process has ended, so a
  // timeout means that it still runs.
  bool running() const { return ::WaitForSingleObject(process.process.get(), 0) == WAIT_TIMEOUT; }
};

TEST(StartedAtMicros, DividesTheCreationFileTimeByTen) {
  // A FILETIME counts steps of 100 ns, ten to a microsecond. The remainder is cut off, not
  // rounded: the final 5 disappears, and 9 steps give 0. The starting point of the count is not
  // shifted.
  EXPECT_EQ(started_at_micros_from_file_time(file_time(133000000000000005ull)), 13300000000000000ull);
  EXPECT_EQ(started_at_micros_from_file_time(file_time(9)), 0u);

  // The same through a captured stamp.
  auto live = LiveSleeper::start();
  ASSERT_TRUE(live);
  FakeProcessCalls calls;
  calls.creation = file_time(133000000000000005ull);
  // The override must not outlive the fake it points the code at, so calls is declared first and
  // destroyed last.
  ProcessSystemCalls::Override scope(calls);
  auto stamp = capture_process_stamp(live->pid);
  ASSERT_TRUE(stamp) << stamp.error().to_string();
  EXPECT_EQ(stamp->started_at_micros, 13300000000000000ull);
}

TEST(ProcessIdentity, CapturesALiveProcessAndLosesItOnceItEnds) {
  auto live = LiveSleeper::start();
  ASSERT_TRUE(live);
  auto identity = capture_process_identity(live->pid);
  ASSERT_TRUE(identity) << identity.error().to_string();
  EXPECT_TRUE(same_path_key(identity->executable, testing::sleeper_path()));
  EXPECT_EQ(identity->pid, live->pid);
  EXPECT_EQ(identity->parent_pid, ::GetCurrentProcessId());
  FILETIME creation{}, exit_time{}, kernel{}, user{};
  ASSERT_TRUE(::GetProcessTimes(live->process.process.get(), &creation, &exit_time, &kernel, &user));
  EXPECT_EQ(identity->started_at_micros, started_at_micros_from_file_time(creation));

  auto stamp = capture_process_stamp(live->pid);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(*stamp, (ProcessStamp{identity->started_at_micros, identity->pid, identity->parent_pid}));
  EXPECT_EQ(match_process_stamp(live->pid, identity->started_at_micros), stamp.value());
  // One microsecond of difference is enough to make it another process.
  EXPECT_EQ(match_process_stamp(live->pid, identity->started_at_micros + 1), std::nullopt);
  EXPECT_EQ(live_process_stamp(live->pid).value(), stamp.value());
  EXPECT_TRUE(is_process_running(live->pid));
  auto path = process_executable_path(live->pid);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, identity->executable);

  ASSERT_TRUE(::TerminateProcess(live->process.process.get(), 5));
  ASSERT_EQ(::WaitForSingleObject(live->process.process.get(), 5000), WAIT_OBJECT_0);
  // The test still holds a handle, so the ended process can still be opened by its id. A running
  // check that only tried to open it would be wrong here.
  EXPECT_FALSE(is_process_running(live->pid));
  // The old stamp as fallback would make a failed call differ from nullopt. The result has to be a
  // success that holds no stamp.
  EXPECT_EQ(live_process_stamp(live->pid).value_or(stamp.value()), std::nullopt);
  EXPECT_EQ(match_process_stamp(live->pid, identity->started_at_micros), std::nullopt);
  live->process = StartedProcess();  // let the id go
  auto gone = capture_process_identity(live->pid);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), PlatformError::Kind::NotFound);
  // No system error follows the text here, unlike the case where the process vanishes while its
  // start time is read.
  EXPECT_EQ(gone.error().to_string(), "cannot inspect PID " + std::to_string(live->pid));
}

TEST(ProcessIdentity, SnapshotFailures) {
  FakeProcessCalls calls;
  calls.snapshot_error = ERROR_NOT_ENOUGH_MEMORY;
  ProcessSystemCalls::Override scope(calls);
  const uint32_t self = ::GetCurrentProcessId();

  auto identity = capture_process_identity(self);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().kind(), PlatformError::Kind::Io);
  EXPECT_EQ(identity.error().to_string(),
            "enumerate processes while inspecting PID " + std::to_string(self) + ": " +
                os_text(ERROR_NOT_ENOUGH_MEMORY));
  auto stamp = capture_process_stamp(self);
  ASSERT_FALSE(stamp);
  EXPECT_EQ(stamp.error().source()->os_code(), std::optional<uint32_t>(ERROR_NOT_ENOUGH_MEMORY));
  // The two differ on failure: live_process_stamp passes the error on, while match_process_stamp
  // turns it into no match.
  EXPECT_FALSE(live_process_stamp(self));
  EXPECT_EQ(match_process_stamp(self, 0), std::nullopt);

  EXPECT_FALSE(is_process_running(0xFFFFFFF0u));

  // Wrapping the lambdas in std::function gives them one type to loop over. Each lookup must
  // report the failed snapshot, because an empty list would read as no desktop running.
  for (auto find : {std::function([] { return find_store_desktop_pids(); }),
                    std::function([] { return find_store_desktop_roots(); }),
                    std::function([] { return find_desktop_processes(Path(L"C:\\x\\Parlune.exe")); }),
                    std::function([] { return find_desktop_roots(Path(L"C:\\x\\Parlune.exe")); })}) {
    auto pids = find();
    ASSERT_FALSE(pids);
    EXPECT_EQ(pids.error().kind(), PlatformError::Kind::Io);
  }
  // Without a process list nobody can tell whether a desktop runs, so the answer is an error
  // rather than a go-ahead.
  EXPECT_FALSE(ensure_no_unmanaged_desktop(Path(L"C:\\x\\Parlune.exe")));
  EXPECT_FALSE(collect_process_tree(self));
}

TEST(ProcessIdentity, StartTimeFailures) {
  auto live = LiveSleeper::start();
  ASSERT_TRUE(live);
  FakeProcessCalls calls;
  ProcessSystemCalls::Override scope(calls);

  calls.times_error = ERROR_INVALID_PARAMETER;  // the process has gone
  auto gone = capture_process_stamp(live->pid);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), PlatformError::Kind::NotFound);
  EXPECT_EQ(gone.error().to_string(),
            "cannot inspect PID " + std::to_string(live->pid) + ": " + os_text(ERROR_INVALID_PARAMETER));
  // What capture_process_stamp reports as NotFound is a success without a stamp here.
  EXPECT_EQ(live_process_stamp(live->pid).value_or(ProcessStamp{}), std::nullopt);

  calls.times_error = ERROR_ACCESS_DENIED;
  auto denied = capture_process_stamp(live->pid);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), PlatformError::Kind::ProcessInspection);
  EXPECT_EQ(denied.error().to_string(),
            "read start time while inspecting PID " + std::to_string(live->pid) + ": " + os_text(ERROR_ACCESS_DENIED));
  // Denied access says nothing about whether the process has ended, so this stays an error, unlike
  // the case above.
  auto live_denied = live_process_stamp(live->pid);
  ASSERT_FALSE(live_denied);
  EXPECT_EQ(live_denied.error().kind(), PlatformError::Kind::ProcessInspection);

  // Clears the earlier fault, leaving the refused open as the only one.
  calls.times_error.reset();
  calls.open_error = [&](DWORD, uint32_t pid) -> std::optional<DWORD> {
    return pid == live->pid ? std::optional<DWORD>(ERROR_ACCESS_DENIED) : std::nullopt;
  };
  auto unreadable = capture_process_identity(live->pid);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), PlatformError::Kind::ProcessInspection);
  // Reading the path and reading the start time both need an open, and both would be refused. The
  // error names the path, so that failure is the one reported.
  EXPECT_STREQ(unreadable.error().operation(), "read executable");
  // Called directly, the path lookup gives a plain Io error without the inspection context.
  EXPECT_EQ(process_executable_path(live->pid).error().kind(), PlatformError::Kind::Io);
}

TEST(ProcessIdentity, PidZeroIsNeverTakenForAnExitedProcess) {
  FakeProcessCalls calls;
  ProcessEntry idle;
  idle.pid = 0;
  idle.parent_pid = 0;
  // Adds a row for id 0, so the lookup in the snapshot finds one and goes on to the refused open.
  calls.extra_rows.push_back(idle);
  // For other ids this code means that the process has gone. Windows gives the same code for id 0,
  // so the usual reading would declare the idle process exited.
  calls.open_error = [](DWORD, uint32_t pid) -> std::optional<DWORD> {
    return pid == 0 ? std::optional<DWORD>(ERROR_INVALID_PARAMETER) : std::nullopt;
  };
  ProcessSystemCalls::Override scope(calls);

  auto stamp = capture_process_stamp(0);
  ASSERT_FALSE(stamp);
  EXPECT_EQ(stamp.error().kind(), PlatformError::Kind::ProcessInspection);
  EXPECT_EQ(stamp.error().process_id(), 0u);
  EXPECT_EQ(stamp.error().to_string(), "read start time while inspecting PID 0: " + os_text(ERROR_INVALID_PARAMETER));

  // A process that has gone counts as successfully ended, so reading this code in the usual way
  // would report success without ending anything.
  auto terminated = terminate_stamped_process(ProcessStamp{1, 0, 0});
  ASSERT_FALSE(terminated);
  EXPECT_EQ(terminated.error().to_string(), "OpenProcess PID 0: " + os_text(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(terminated.error().source()->kind(), IoErrorKind::InvalidInput);

  auto probed = probe_process_start(0, ProcessExpectation{});
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().kind(), PlatformError::Kind::ProcessInspection);
}

TEST(ProbeProcessStart, RetriesOnlyWhileTheProcessMayBeTheExpectedOne) {
  auto live = LiveSleeper::start();
  ASSERT_TRUE(live);
  const uint32_t self = ::GetCurrentProcessId();
  struct Case {
    const char* name;
    DWORD error;
    // Its parts are whether to compare the parent, the parent's id, and an optional name, where an
    // empty name is not compared either.
    ProcessExpectation expected;
    bool gives_error;  // else none
    // Compared with the number of start-time reads, so 5 means one try and four repeats.
    int attempts;
  };
  // Denied access is retried only while parent and name fit the expectation; a mismatch shows that
  // it is some other process and gives none after one read. A device failure is retried even when
  // both differ. A process that has gone gives none at once, and another error is reported at
  // once.
  const Case cases[] = {
      {"denied, parent and name match", ERROR_ACCESS_DENIED, {true, self, "sleeper.exe"}, true, 5},
      {"denied, name matches without suffix", ERROR_ACCESS_DENIED, {true, self, "SLEEPER"}, true, 5},
      {"denied, nothing compared", ERROR_ACCESS_DENIED, {false, 0, std::nullopt}, true, 5},
      {"denied, empty name not compared", ERROR_ACCESS_DENIED, {false, 0, ""}, true, 5},
      {"denied, other parent", ERROR_ACCESS_DENIED, {true, self + 4, "sleeper.exe"}, false, 1},
      {"denied, parent not checked", ERROR_ACCESS_DENIED, {false, self + 4, std::nullopt}, true, 5},
      {"denied, other name", ERROR_ACCESS_DENIED, {true, self, "node.exe"}, false, 1},
      {"device failure", ERROR_GEN_FAILURE, {true, self + 4, "node.exe"}, true, 5},
      {"gone", ERROR_INVALID_PARAMETER, {}, false, 1},
      {"other error", ERROR_NOT_ENOUGH_MEMORY, {}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row starts the counter from zero.
    FakeProcessCalls calls;
    calls.times_error = c.error;
    ProcessSystemCalls::Override scope(calls);
    auto probed = probe_process_start(live->pid, c.expected);
    EXPECT_EQ(calls.times_calls, c.attempts);
    if (c.gives_error) {
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error().kind(), PlatformError::Kind::ProcessInspection);
      EXPECT_STREQ(probed.error().operation(), "read start time");
      EXPECT_EQ(probed.error().source()->os_code(), std::optional<uint32_t>(c.error));
    } else {
      ASSERT_TRUE(probed) << probed.error().to_string();
      EXPECT_EQ(*probed, std::nullopt);
    }
  }

  // The fakes went out of force with their loop passes, so this probe meets the real system.
  auto stamp = probe_process_start(live->pid, ProcessExpectation{});
  ASSERT_TRUE(stamp);
  EXPECT_EQ(*stamp, capture_process_stamp(live->pid).value());
  EXPECT_EQ(probe_process_start(0xFFFFFFF0u, ProcessExpectation{}).value(), std::nullopt);

  FakeProcessCalls broken;
  broken.snapshot_error = ERROR_NOT_ENOUGH_MEMORY;
  ProcessSystemCalls::Override scope(broken);
  auto failed = probe_process_start(live->pid, ProcessExpectation{});
  // A failed snapshot is retried as well, up to the same limit of five, and is then reported as Io
  // instead of ProcessInspection.
  EXPECT_EQ(broken.snapshot_calls, 5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), PlatformError::Kind::Io);
}

TEST(ExecutableNamesMatch, SuffixOptionalOnTheExpectedSideOnly) {
  struct Case {
    const char* actual;
    const char* expected;
    bool match;
  };
  // The suffix may be missing from the expected name only, and letter case is ignored: node.exe
  // fits node, but node does not fit node.exe, and node.com does not fit node. One suffix at most
  // is forgiven, so node.exe.exe does not fit node.exe... an empty expected name fits only an
  // empty actual one.
  const Case cases[] = {
      {"NODE.EXE", "node.exe", true}, {"node.exe", "node", true},      {"node", "node.exe", false},
      {".exe", "", false},            {"Node.Exe", "NODE", true},      {"node.exe", "nodejs", false},
      {"", "", true},                 {"xnode.exe", "node", false},    {"node.exe.exe", "node.exe", false},
      {"node.EXE", "node", true},     {"node.com", "node", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.actual) + " / " + c.expected);
    EXPECT_EQ(executable_names_match(c.actual, c.expected), c.match);
  }
}

TEST(VerifiedTermination, TerminatesOnlyTheRecordedProcess) {
  auto live = LiveSleeper::start();
  ASSERT_TRUE(live);
  auto identity = capture_process_identity(live->pid);
  ASSERT_TRUE(identity);

  ProcessIdentity other_start = *identity;
  // With another start time the record describes a different process that once had this id. That
  // one is no longer there, so the call succeeds and must leave the current holder of the id
  // alone.
  other_start.started_at_micros += 1;
  EXPECT_TRUE(terminate_identified_process(other_start));
  EXPECT_TRUE(terminate_stamped_process(identity->started_at_micros - 1, identity->pid));
  EXPECT_TRUE(live->running());

  EXPECT_TRUE(terminate_identified_process(*identity));
  // Termination sets exit code 1, and the fallback of 0 makes a failed wait show up as a mismatch.
  EXPECT_EQ(wait_exit_code(live->process.process.get()).value_or(0), 1u);
  // Once it has gone, terminating it again succeeds.
  EXPECT_TRUE(terminate_identified_process(*identity));
  // An id that no process holds counts as already ended.
  EXPECT_TRUE(terminate_stamped_process(ProcessStamp{1, 0xFFFFFFF0u, 0}));
}

TEST(VerifiedTermination, AProcessThatCannotBeOpenedForTermination) {
  auto live = LiveSleeper::start();
  ASSERT_TRUE(live);
  auto stamp = capture_process_stamp(live->pid);
  ASSERT_TRUE(stamp);
  struct Case {
    const char* name;
    std::optional<DWORD> query_open_error;  // the second, query-only open
    uint64_t recorded;
    bool succeeds;
  };
  // After the refused open for termination, a second open decides what the refusal means. Another
  // start time, or no process at all, shows that the recorded one has gone, which is success. The
  // same start time, or a second refusal, leaves the error standing.
  const Case cases[] = {
      {"same creation time", std::nullopt, stamp->started_at_micros, false},
      {"other creation time", std::nullopt, stamp->started_at_micros + 10, true},
      {"query open says gone", ERROR_INVALID_PARAMETER, stamp->started_at_micros, true},
      {"query open denied too", ERROR_ACCESS_DENIED, stamp->started_at_micros, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessCalls calls;
    calls.open_error = [&](DWORD access, uint32_t pid) -> std::optional<DWORD> {
      if (pid != live->pid) return std::nullopt;
      // The access bit tells the open for termination from the one that only queries, so the two
      // can get different answers.
      if (access & PROCESS_TERMINATE) return ERROR_ACCESS_DENIED;
      return c.query_open_error;
    };
    ProcessSystemCalls::Override scope(calls);
    auto result = terminate_stamped_process(c.recorded, live->pid);
    if (c.succeeds) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(),
                "OpenProcess PID " + std::to_string(live->pid) + ": " + os_text(ERROR_ACCESS_DENIED));
      EXPECT_EQ(result.error().source()->kind(), IoErrorKind::PermissionDenied);
    }
    // This holds in the succeeding rows too: success there means that nothing was left to end, not
    // that something was ended.
    EXPECT_TRUE(live->running());
  }
}

TEST(VerifiedTermination, ARefusedTerminationSucceedsOnlyWhenTheProcessExits) {
  for (const bool exits : {true, false}) {
    SCOPED_TRACE(exits ? "exits while refused" : "stays");
    auto live = LiveSleeper::start();
    ASSERT_TRUE(live);
    auto identity = capture_process_identity(live->pid);
    ASSERT_TRUE(identity);
    FakeProcessCalls calls;
    calls.terminate_error = ERROR_ACCESS_DENIED;
    // Ends the sleeper through the test's own handle and the real Windows call, bypassing the
    // fake. The code under test then sees a refusal for a process that is exiting anyway.
    if (exits) calls.before_refused_terminate = [&](HANDLE) { ::TerminateProcess(live->process.process.get(), 3); };
    ProcessSystemCalls::Override scope(calls);
    auto result = terminate_identified_process(*identity);
    if (exits) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(),
                "TerminateProcess PID " + std::to_string(live->pid) + ": " + os_text(ERROR_ACCESS_DENIED));
      EXPECT_TRUE(live->running());
    }
  }
}

TEST(VerifiedTermination, UnverifiedTerminationOfAPid) {
  auto live = LiveSleeper::start();
  ASSERT_TRUE(live);
  // Works from the id alone, with no start time to compare, so whichever process holds the id is
  // ended.
  EXPECT_TRUE(terminate_process(live->pid));
  EXPECT_EQ(wait_exit_code(live->process.process.get()).value_or(0), 1u);
  EXPECT_TRUE(terminate_pid(live->pid, 1));  // refused for an ended process we still hold: success
  live->process = StartedProcess();
  // An unused id is an error here, whereas terminate_stamped_process counts it as success.
  auto missing = terminate_process(0xFFFFFFF0u);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), PlatformError::Kind::Io);
}

// --- Desktop process discovery ---

TEST(StoreDesktopExecutable, RecognisesThePackageLayout) {
  struct Case {
    const char* key;
    bool store;
  };
  // The input must already be a comparison key, so matching is on exact lower-case text. The
  // package folder has to sit directly under windowsapps and begin with the package prefix, and
  // app\parlune.exe must end the path. The mixed-case row fails as it stands, while a similar path
  // passes below after path_comparison_key.
  const Case cases[] = {
      {"c:\\program files\\windowsapps\\vaskel.vexal_1.2.3.0_x64__abc123\\app\\parlune.exe", true},
      {"d:\\windowsapps\\vaskel.vexal_\\app\\parlune.exe", true},
      {"c:\\program files\\windowsapps\\vaskel.vexal_1.2.3.0_x64__abc123\\app\\parlune.exe.old", false},
      {"c:\\program files\\vaskel.vexal_1.2.3.0_x64__abc123\\app\\parlune.exe", false},
      {"c:\\program files\\windowsapps\\vaskel.vexal_1.2.3.0_x64__abc123\\parlune.exe", false},
      {"c:\\program files\\windowsapps\\vaskel.other_1.0\\app\\parlune.exe", false},
      {"C:\\Program Files\\WindowsApps\\Vaskel.Vexal_1.2.3.0_x64__abc123\\app\\Parlune.exe", false},  // not a key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(is_store_desktop_executable(c.key), c.store);
  }
  EXPECT_TRUE(is_store_desktop_executable(
      path_comparison_key(L"\\\\?\\C:\\Program Files\\WindowsApps\\Vaskel.Vexal_1.2.3.0_x64__abc\\app\\Parlune.exe")));
}

// Root selection is tested on the two ids alone, so the rest of the entry keeps its defaults.
ProcessEntry row(uint32_t pid, uint32_t parent) {
  ProcessEntry entry;
  entry.pid = pid;
  entry.parent_pid = parent;
  return entry;
}

TEST(SelectRootPids, KeepsTheGroupMembersWhoseParentIsOutside) {
  // 4 is the parent of 10 and 40, and 10, 20 and 30 form a chain. 50 names a parent that has no
  // row.
  const std::vector<ProcessEntry> rows = {row(4, 1), row(10, 4), row(20, 10), row(30, 20), row(40, 4), row(50, 7)};
  struct Case {
    const char* name;
    std::vector<uint32_t> group;
    std::vector<uint32_t> roots;
  };
  // A member is a root when its direct parent is not in the group, even if a more distant ancestor
  // is. With 30 and 10 the link 20 is missing, so both are roots, and they do not come back in the
  // group's order. 99 has no row, hence no known parent, and is dropped.
  const Case cases[] = {
      {"a chain", {10, 20, 30}, {10}},
      {"two copies from outside", {10, 40}, {10, 40}},
      {"parent gone from the group", {30, 10}, {10, 30}},
      {"not in the snapshot", {99}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_root_pids(rows, c.group), c.roots);
  }
}

ProcessIdentity member(const wchar_t* exe, uint64_t started, uint32_t pid, uint32_t parent) {
  return ProcessIdentity{Path(exe), started, pid, parent};
}

TEST(ClassifyHostChain, JudgesTheTreeBelowTheRoot) {
  const wchar_t* desktop = L"C:\\App\\Parlune.exe";
  const wchar_t* shim = L"C:\\Brinkmoor\\libexec\\brinkmoor-shim.exe";
  const wchar_t* node = L"C:\\Brinkmoor\\runtime\\node.exe";
  const wchar_t* cli = L"C:\\App\\resources\\vexal.exe";
  // The root has id 10 and start time 100. The other times in the table matter only by being
  // before or after their parent's.
  const ProcessIdentity root = member(desktop, 100, 10, 1);
  struct Case {
    const char* name;
    std::vector<ProcessIdentity> members;
    // In order: number of members in the tree, root found, node running below the shim, shim
    // found, node found, and CLI running without a shim.
    HostChainProbe expected;
  };
  // Parent links count only when the child is not older than the parent. A shim started at 90
  // cannot belong to a root started at 100 that merely has the id it names, so it drops out
  // together with the node below it, and the count is 1. The root must match in id, start time and
  // executable; otherwise the whole result is empty. Paths match regardless of case and
  // separators, as the first row shows.
  const Case cases[] = {
      {"shim then node",
       {root, member(L"c:/brinkmoor/LIBEXEC/brinkmoor-shim.exe", 110, 20, 10), member(node, 120, 30, 20)},
       {3, true, true, true, true, false}},
      {"node directly under the root", {root, member(node, 110, 30, 10)}, {2, true, false, false, true, false}},
      {"official CLI without a shim", {root, member(cli, 110, 40, 10)}, {2, true, false, false, false, true}},
      {"official CLI with a shim elsewhere",
       {root, member(cli, 110, 40, 10), member(shim, 111, 20, 10)},
       {3, true, false, true, false, false}},
      {"official CLI only under the shim",
       {root, member(shim, 110, 20, 10), member(cli, 120, 40, 20)},
       {3, true, false, true, false, false}},
      {"child older than its named parent",
       {root, member(shim, 90, 20, 10), member(node, 95, 30, 20)},
       {1, true, false, false, false, false}},
      {"root gone", {member(shim, 110, 20, 10)}, {}},
      {"root pid with another start time", {member(desktop, 101, 10, 1), member(shim, 110, 20, 10)}, {}},
      {"root pid with another executable", {member(node, 100, 10, 1), member(shim, 110, 20, 10)}, {}},
      {"the root itself is the shim", {member(shim, 100, 10, 1), member(node, 110, 30, 10)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The matching node path comes second, so the whole list has to be searched.
    EXPECT_EQ(classify_host_chain(root, shim, {Path(L"C:\\other\\node.exe"), Path(node)}, Path(cli), c.members),
              c.expected);
  }
  // Without a CLI path the CLI is not looked for.
  EXPECT_FALSE(classify_host_chain(root, shim, {Path(node)}, std::nullopt, {root, member(cli, 110, 40, 10)})
                   .cli_without_shim);
}

// The members that descend from the root: a process that names a member as its parent but
// started before it had a parent whose id the member reuses (parent links alone decide the tree).
std::vector<ProcessIdentity> descendants(const std::vector<ProcessIdentity>& members, uint32_t root) {
  std::vector<ProcessIdentity> found;
  for (const auto& m : members) {
    if (m.pid == root) found.push_back(m);
  }
  // The list grows while it is walked, so children of newly added members are looked up in turn.
  // An index is used because push_back may move the elements and invalidate iterators.
  for (size_t i = 0; i < found.size(); ++i) {
    for (const auto& m : members) {
      // Leaving out the root's id keeps the root from being added twice if its own parent link
      // leads back into the tree. Equal times are accepted, since a parent and child may start
      // within the same microsecond.
      if (m.parent_pid == found[i].pid && m.pid != root && m.started_at_micros >= found[i].started_at_micros) {
        found.push_back(m);
      }
    }
  }
  return found;
}

// Tree members other than the console hosts Windows starts beside each console program.
size_t own_members(const std::vector<ProcessIdentity>& members) {
  // Console hosts are recognised by file name alone, in any letter case.
  return static_cast<size_t>(std::count_if(members.begin(), members.end(), [](const ProcessIdentity& m) {
    return !ascii_iequals(narrow(m.executable.filename().native()), "conhost.exe");
  }));
}

// Copies of the sleeper under the names of the programs of a desktop tree.
class DesktopTree : public ::testing::Test {
 protected:
  // Programs are told apart by path, so one binary can play several roles under different names.
  // An existing target is overwritten, because the last CopyFileW argument is FALSE. A failed copy
  // is recorded as a test failure, but the path is still returned.
  Path copy(const std::wstring& folder, const std::wstring& name) {
    const Path dir = tree_.dir() / folder;
    std::filesystem::create_directories(dir);
    const Path target = dir / name;
    EXPECT_TRUE(::CopyFileW(testing::sleeper_path().c_str(), target.c_str(), FALSE));
    return target;
  }
  std::optional<std::vector<uint32_t>> start(const Path& root, std::vector<std::wstring> args, size_t count) {
    auto started = start_process(tree_.command(root, args));
    if (!started) return std::nullopt;
    // Kept in the fixture so that the handle stays open until the test ends, even if the wait
    // below fails. An open handle keeps Windows from giving the id to another process.
    roots_.push_back(std::move(*started));
    return tree_.wait_for(count);
  }
  // Destroyed after roots_, because members go in reverse order of declaration.
  SleeperTree tree_;
  std::vector<StartedProcess> roots_;
};

TEST_F(DesktopTree, ParluneShimNodeIsTheHostChain) {
  const Path desktop = copy(L"app", L"Parlune.exe");
  const Path shim = copy(L"libexec", L"brinkmoor-shim.exe");
  const Path node = copy(L"runtime", L"node.exe");
  const Path cli = copy(L"app\\resources", L"vexal.exe");
  // The arguments nest: the desktop starts the shim, and the shim starts node. The first id
  // returned is that of the root.
  auto pids = start(desktop, {L"--child", shim.native(), L"--child", node.native()}, 3);
  ASSERT_TRUE(pids);
  auto root = capture_process_identity((*pids)[0]);
  ASSERT_TRUE(root) << root.error().to_string();

  auto members = collect_process_tree(root->pid);
  ASSERT_TRUE(members);
  const auto tree = descendants(*members, root->pid);
  EXPECT_EQ(own_members(tree), 3u);
  auto probe = probe_host_chain(*root, shim, {node}, cli);
  ASSERT_TRUE(probe) << probe.error().to_string();
  // The probe also counts console hosts, whose number the test does not fix, so the total is taken
  // from the filtered tree rather than written as 3.
  EXPECT_EQ(*probe, (HostChainProbe{tree.size(), true, true, true, true, false}));
}

TEST_F(DesktopTree, OfficialCliUnderTheDesktopIsCliWithoutShim) {
  const Path desktop = copy(L"app", L"Parlune.exe");
  const Path shim = copy(L"libexec", L"brinkmoor-shim.exe");
  const Path node = copy(L"runtime", L"node.exe");
  const Path cli = copy(L"app\\resources", L"vexal.exe");
  // The shim and node exist as files but are not started, so the CLI runs without a shim in its
  // tree.
  auto pids = start(desktop, {L"--child", cli.native()}, 2);
  ASSERT_TRUE(pids);
  auto root = capture_process_identity((*pids)[0]);
  ASSERT_TRUE(root);
  auto members = collect_process_tree(root->pid);
  ASSERT_TRUE(members);
  const auto tree = descendants(*members, root->pid);
  EXPECT_EQ(own_members(tree), 2u);
  auto probe = probe_host_chain(*root, shim, {node}, cli);
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, (HostChainProbe{tree.size(), true, false, false, false, true}));

  // Once the root has gone the probe finds nothing.
  ASSERT_TRUE(terminate_identified_process(*root));
  // Waits for the real exit, so that the probe below cannot still find the root in its last
  // moments.
  ASSERT_TRUE(wait_exit_code(roots_[0].process.get()));
  auto after = probe_host_chain(*root, shim, {node}, cli);
  ASSERT_TRUE(after);
  // A root that has gone gives an empty result, not an error.
  EXPECT_EQ(*after, HostChainProbe{});
}

TEST_F(DesktopTree, FindsTheInstallationsProcessesAndRoots) {
  const Path desktop = copy(L"install\\app", L"Parlune.exe");
  const Path elsewhere = copy(L"other", L"Parlune.exe");
  // One executable runs at three levels. The three processes belong to the installation, but only
  // the top one is a root.
  auto pids = start(desktop, {L"--child", desktop.native(), L"--child", desktop.native()}, 3);
  ASSERT_TRUE(pids);
  // A program of the same file name runs from another folder, which shows that the full path
  // decides.
  auto other = start(elsewhere, {L"--depth", L"10"}, 4);
  ASSERT_TRUE(other);

  // The lookups also take a plain path. This local type shows that otherwise a desktop_executable
  // member is enough.
  struct Installation {
    Path desktop_executable;
  };
  // The key ignores case, separators and the verbatim prefix.
  const Installation installation{Path(L"\\\\?\\" + widen(path_comparison_key(desktop)))};
  auto processes = find_desktop_processes(installation);
  ASSERT_TRUE(processes) << processes.error().to_string();
  // Both lists are sorted because the order of the result is not part of what is tested.
  std::vector<uint32_t> sorted = *processes;
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint32_t> expected(pids->begin(), pids->begin() + 3);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
  auto roots = find_desktop_roots(installation);
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots, std::vector<uint32_t>{(*pids)[0]});
  // The fallback holds an id, so a failed call cannot pass for an empty list. The copies are not
  // in the Store layout and must not appear; the test also needs a machine where no Store copy is
  // running.
  EXPECT_EQ(find_store_desktop_pids().value_or(std::vector<uint32_t>{1}), std::vector<uint32_t>{});
  EXPECT_EQ(find_store_desktop_roots().value_or(std::vector<uint32_t>{1}), std::vector<uint32_t>{});
}

TEST_F(DesktopTree, UnmanagedDesktopCheck) {
  const Path desktop = copy(L"install\\app", L"Parlune.exe");
  const Path lower = copy(L"lower\\app", L"parlune.exe");
  auto pids = start(desktop, {L"--child", lower.native()}, 2);
  ASSERT_TRUE(pids);

  auto conflict = ensure_no_unmanaged_desktop(desktop);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind(), PlatformError::Kind::UnmanagedDesktopConflict);
  // Another folder's copy is not this installation; a lower-case name is not looked at.
  EXPECT_TRUE(ensure_no_unmanaged_desktop(tree_.dir() / L"elsewhere\\app\\Parlune.exe"));
  EXPECT_TRUE(ensure_no_unmanaged_desktop(tree_.dir() / L"lower\\app\\Parlune.exe"));

  FakeProcessCalls calls;
  const uint32_t desktop_pid = (*pids)[0];
  // Captured by reference, so a later assignment changes the fake's answer without a new override.
  DWORD code = ERROR_ACCESS_DENIED;
  calls.open_error = [&](DWORD, uint32_t pid) -> std::optional<DWORD> {
    return pid == desktop_pid ? std::optional<DWORD>(code) : std::nullopt;
  };
  ProcessSystemCalls::Override scope(calls);
  auto refused = ensure_no_unmanaged_desktop(desktop);
  ASSERT_FALSE(refused);
  // A running program with the desktop's name whose path cannot be read might be this
  // installation, so the check ends in an error instead of passing it over.
  EXPECT_EQ(refused.error().kind(), PlatformError::Kind::ProcessInspection);
  EXPECT_EQ(refused.error().to_string(), "check for a running Vexal Desktop before Store launch while inspecting PID " +
                                             std::to_string(desktop_pid) + ": " + os_text(ERROR_ACCESS_DENIED));
  code = ERROR_INVALID_PARAMETER;  // exited between the snapshot and the path read
  EXPECT_TRUE(ensure_no_unmanaged_desktop(desktop));
}

}  // namespace
}  // namespace brinkmoor
