/*
 * Exercises supervised process trees with real processes: a child is started in a job, so dropping
 * it, killing its supervisor or terminating the tree also ends descendants that stayed in the job.
 * Tests that need a whole tree wait until the expected number of PIDs is reported and open handles
 * before they end anything. Failures that are hard to provoke come from doubles, which replace the
 * job or process calls for one scope. Detached starts depend on the job of the calling process, so
 * one test runs this program again inside a job of its own.
 */
#include "platform/process_supervision.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/process_identity.h"
#include "sleeper_tree.h"

namespace brinkmoor {
namespace {

using namespace std::chrono_literals;
using testing::SleeperTree;
using testing::all_exit_within;
using testing::open_for_wait;

TEST(SpawnSupervised, DroppingTheChildEndsItsWholeTree) {
  SleeperTree tree;
  auto child = spawn_supervised(tree.command({L"--child", testing::sleeper_path().native()}));
  ASSERT_TRUE(child) << child.error().to_string();
  ASSERT_TRUE(child->has_job());
  // PIDs are expected in start order, so index 0 is the direct child and index 1 the process that
  // child started. Waiting for both keeps the drop below from happening before the grandchild
  // exists.
  auto pids = tree.wait_for(2);
  ASSERT_TRUE(pids);
  EXPECT_EQ((*pids)[0], supervised_child_pid(*child));
  EXPECT_TRUE(ensure_tree_ownership(*child));
  auto active = supervised_tree_active(*child);
  ASSERT_TRUE(active);
  EXPECT_TRUE(*active);

  // The handles are opened while both processes run. An open handle keeps a process object
  // waitable after it ends, whereas a bare PID could by then belong to another process.
  UniqueHandle parent = open_for_wait((*pids)[0]);
  UniqueHandle grandchild = open_for_wait((*pids)[1]);
  ASSERT_TRUE(parent && grandchild);
  // Assigning an empty value drops the old child together with its job handle, which is what has
  // to end both processes.
  child.value() = SupervisedChild();
  EXPECT_TRUE(all_exit_within({parent.get(), grandchild.get()}, 1000));
}

TEST(SpawnSupervised, TerminatingTheSupervisorFromOutsideEndsTheTree) {
  SleeperTree tree;
  const std::wstring sleeper = testing::sleeper_path().native();
  // The supervisor itself is started without a job. It reports first, so index 0 below is the
  // supervisor, 1 its supervised child and 2 the grandchild.
  auto supervisor = start_process(tree.command({L"--start", L"supervised", L"--child", sleeper, L"--child", sleeper}));
  ASSERT_TRUE(supervisor) << supervisor.error().to_string();
  auto pids = tree.wait_for(3);
  ASSERT_TRUE(pids);
  UniqueHandle child = open_for_wait((*pids)[1]);
  UniqueHandle grandchild = open_for_wait((*pids)[2]);
  ASSERT_TRUE(child && grandchild);

  // TerminateProcess gives the supervisor no chance to run destructors or other cleanup. The tree
  // can end here only because the system closes the dead process's handles, including the one to
  // the job.
  ASSERT_TRUE(::TerminateProcess(supervisor->process.get(), 9));
  EXPECT_TRUE(all_exit_within({child.get(), grandchild.get()}, 5000));
  EXPECT_FALSE(is_process_running((*pids)[1]));
  EXPECT_FALSE(is_process_running((*pids)[2]));
}

TEST(SpawnSupervised, WhatLeavesTheJobOutlivesIt) {
  const std::wstring sleeper = testing::sleeper_path().native();
  struct Case {
    const char* name;
    // The 10240 passed in the first case is 0x2800, the same value that the own-job limit cases
    // further down list as breakaway allowed.
    std::vector<std::wstring> args;
    // With InJob the grandchild leaves the job because the sleeper starts it detached. With
    // OutsideJob a plain start is enough, so the second case passes no extra switches.
    ChildProcesses children;
  } cases[] = {
      // Wine reports no limits for a job, so the sleeper is told what Windows would report of
      // its job: breakaway allowed.
      {"a detached spawn", {L"--own-job-limits", L"10240", L"--start", L"detached", L"--child", sleeper},
       ChildProcesses::InJob},
      {"any child of a job its children leave", {L"--child", sleeper}, ChildProcesses::OutsideJob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SleeperTree tree;
    auto child = spawn_supervised(tree.command(c.args), c.children);
    ASSERT_TRUE(child) << child.error().to_string();
    ASSERT_TRUE(child->has_job());
    auto pids = tree.wait_for(2);
    ASSERT_TRUE(pids);
    UniqueHandle parent = open_for_wait((*pids)[0]);
    UniqueHandle outside = open_for_wait((*pids)[1]);
    ASSERT_TRUE(parent && outside);

    child.value() = SupervisedChild();
    // The parent's exit shows that dropping the child has taken effect. Only after that does a
    // timeout on the other process mean that it survived, rather than that nothing had been ended
    // yet.
    ASSERT_TRUE(all_exit_within({parent.get()}, 5000));
    EXPECT_EQ(::WaitForSingleObject(outside.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(is_process_running((*pids)[1]));
  }
}

TEST(WaitSupervisedTreeExit, KeepsWaitingWhileAGrandchildRuns) {
  SleeperTree tree;
  // With no sleep time the child exits with code 7 while the process it started keeps running, so
  // the tree outlives its root.
  auto child = spawn_supervised(
      tree.command({L"--sleep-ms", L"0", L"--exit-code", L"7", L"--child", testing::sleeper_path().native()}));
  ASSERT_TRUE(child) << child.error().to_string();
  ASSERT_TRUE(tree.wait_for(2));
  // The root must be gone before the timed wait; otherwise the wait could time out because of the
  // root instead of the grandchild.
  ASSERT_TRUE(wait_exit_code(child->child.process.get()));

  auto unconfirmed = wait_supervised_tree_exit(*child, 300ms);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().kind(), PlatformError::Kind::Invalid);
  EXPECT_EQ(unconfirmed.error().to_string(), "supervised process tree exit is unconfirmed");
  // A timed-out tree wait must not use up the root's exit code: it can still be read as 7, and the
  // tree still counts as active.
  auto code = try_wait_supervised_child(*child);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, std::optional<uint32_t>(7));
  // The fallback is the opposite of the expected value, so a failed query fails the check too. The
  // later check after termination uses true for the same reason.
  EXPECT_EQ(supervised_tree_active(*child).value_or(false), true);

  ASSERT_TRUE(terminate_supervised_tree(*child));
  auto exited = wait_supervised_tree_exit(*child, 10s);
  ASSERT_TRUE(exited) << exited.error().to_string();
  // The result is the exit code of the root, which ended by itself, and not a code given to the
  // grandchild by the termination.
  EXPECT_EQ(*exited, 7u);
  EXPECT_EQ(supervised_tree_active(*child).value_or(true), false);
}

TEST(WaitSupervisedChild, ReportsTheFullExitCode) {
  SleeperTree tree;
  // 300 does not fit in eight bits. A code cut to one byte would come back as 44, since 300 - 256
  // = 44.
  PreparedCommand command = tree.command({L"--sleep-ms", L"0", L"--exit-code", L"300"});
  // A child that reads its input to the end would never exit while the parent holds the write end
  // open, so the wait has to close this pipe first.
  command.std_in = Stdio::pipe();
  auto child = spawn_supervised(command);
  ASSERT_TRUE(child) << child.error().to_string();
  auto code = wait_supervised_child(*child);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 300u);
  EXPECT_FALSE(child->child.std_in);  // closed before waiting
  // Waiting for the tree after the child was already waited for must give the same code again, so
  // the first wait may not consume it.
  auto tree_code = wait_supervised_tree_exit(*child, 10s);
  ASSERT_TRUE(tree_code) << tree_code.error().to_string();
  EXPECT_EQ(*tree_code, 300u);
  EXPECT_TRUE(finish_service_spawn(*child));
}

TEST(SpawnSupervised, ReportsAStartFailure) {
  auto child = spawn_supervised(PreparedCommand(L"C:\\no\\such\\program.exe"));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), PlatformError::Kind::Io);
  // An ASSERT is needed here because the next line dereferences the source; an EXPECT would carry
  // on with a null pointer.
  ASSERT_NE(child.error().source(), nullptr);
  EXPECT_EQ(child.error().source()->kind(), IoErrorKind::NotFound);
}

// Refuses every assignment with access denied, first ending the child when asked to.
class RefusedAssignment : public JobSystemCalls {
 public:
  explicit RefusedAssignment(bool end_child_first) : end_child_first_(end_child_first) {}
  // Answering false sends the spawn down the path that starts the child first and assigns it to
  // the job in a separate call, which is the call refused below.
  bool create_in_job() override { return false; }
  BOOL assign(HANDLE /*job*/, HANDLE process) override {
    // The wait makes sure the child has really ended before the refusal is returned. The error
    // code is set last because the calls before it may change the thread's last error.
    if (end_child_first_) {
      ::TerminateProcess(process, 4);
      ::WaitForSingleObject(process, INFINITE);
    }
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }

 private:
  bool end_child_first_;
};

TEST(SpawnSupervised, AChildThatEndedBeforeAssignmentIsKeptWithoutAJob) {
  RefusedAssignment refuse(true);
  JobSystemCalls::Override scope(refuse);
  SleeperTree tree;
  auto child = spawn_supervised(tree.command({}));
  ASSERT_TRUE(child) << child.error().to_string();
  EXPECT_FALSE(child->has_job());

  // Without a job nothing can tell whether descendants are left, so the tree queries report this
  // error even though the child itself is known to have ended.
  const std::string no_ownership = "process tree ownership was not established";
  EXPECT_EQ(supervised_tree_active(*child).error().to_string(), no_ownership);
  EXPECT_EQ(ensure_tree_ownership(*child).error().to_string(), no_ownership);
  EXPECT_EQ(wait_supervised_tree_exit(*child, 1s).error().to_string(), no_ownership);
  EXPECT_EQ(wait_supervised_tree_exit(*child, 1s).error().kind(), PlatformError::Kind::Invalid);
  // Terminating the child alone: it has already ended, which is not an error.
  EXPECT_TRUE(terminate_supervised_tree(*child));
  // The 4 is the code the double passed to TerminateProcess, so the child's own result stays
  // readable without a job.
  EXPECT_EQ(try_wait_supervised_child(*child).value(), std::optional<uint32_t>(4));
}

TEST(SpawnSupervised, AChildThatCannotBeAssignedIsEndedAndReported) {
  // Here the child is still alive when the assignment is refused. It cannot be kept without a job,
  // so the spawn must end it and return an error instead.
  RefusedAssignment refuse(false);
  JobSystemCalls::Override scope(refuse);
  SleeperTree tree;
  auto child = spawn_supervised(tree.command({}));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), PlatformError::Kind::Io);
  ASSERT_NE(child.error().source(), nullptr);
  EXPECT_EQ(child.error().source()->kind(), IoErrorKind::PermissionDenied);
  // No child is returned, so the PID has to come from the message. For "assign supervised child
  // PID 1234 to its cleanup Job", the text after the prefix starts with 1234 and stoul stops at
  // the space.
  const std::string text = child.error().to_string();
  EXPECT_TRUE(text.starts_with("assign supervised child PID ")) << text;
  EXPECT_TRUE(text.ends_with(" to its cleanup Job: " + IoError::from_os(ERROR_ACCESS_DENIED).to_string())) << text;
  // It never ran: it reported nothing and is gone.
  const auto pid = static_cast<uint32_t>(std::stoul(text.substr(std::string("assign supervised child PID ").size())));
  // A terminated process may take a moment to disappear, so this polls every 20 ms for up to 5
  // seconds.
  EXPECT_FALSE(poll_until(20ms, Clock::now() + 5s, [&] { return !is_process_running(pid); }) == PollOutcome::TimedOut);
  // The report is read only once the process is gone, so a late write cannot slip past this check.
  EXPECT_TRUE(testing::read_file(tree.dir() / L"report.txt").empty());
}

TEST(SpawnSupervised, TheChildStartsInsideItsJob) {
  SleeperTree tree;
  PreparedCommand command = tree.command({});
  // The caller's own request for a suspended start is combined with supervision here, and job
  // membership must already hold when the spawn returns.
  command.creation_flags |= CREATE_SUSPENDED;
  auto child = spawn_supervised(command);
  ASSERT_TRUE(child) << child.error().to_string();
  BOOL in_job = FALSE;
  ASSERT_TRUE(::IsProcessInJob(child->child.process.get(), child->job.get(), &in_job));
  EXPECT_TRUE(in_job);
  ASSERT_TRUE(terminate_supervised_tree(*child));
}

TEST(TerminateSupervisedTree, WithoutAJobEndsTheChildAlone) {
  SleeperTree tree;
  auto started = start_process(tree.command({}));
  ASSERT_TRUE(started);
  // An empty job handle makes a child without tree ownership, so termination has to fall back to
  // the process handle.
  SupervisedChild child{std::move(*started), UniqueHandle()};
  ASSERT_TRUE(terminate_supervised_tree(child));
  // The fallback ends the child with exit code 1. Using 0 for a failed wait keeps such a failure
  // from passing as the expected code.
  EXPECT_EQ(wait_supervised_child(child).value_or(0), 1u);
}

// Refuses every termination with access denied.
class RefusedTermination : public ProcessSystemCalls {
 public:
  BOOL terminate(HANDLE /*process*/, UINT /*exit_code*/) override {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
};

TEST(TerminateSupervisedTree, WithoutAJobARefusalCountsOnlyForAnEndedChild) {
  SleeperTree tree;
  auto started = start_process(tree.command({}));
  ASSERT_TRUE(started);
  SupervisedChild child{std::move(*started), UniqueHandle()};
  {
    RefusedTermination refuse;
    // Declared after the double, the override goes out of scope before the object it refers to.
    // The order of these two lines matters wherever a double is installed.
    ProcessSystemCalls::Override scope(refuse);
    auto refused = terminate_supervised_tree(child);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().source()->os_code(), std::optional<uint32_t>(ERROR_ACCESS_DENIED));
  }
  ASSERT_TRUE(::TerminateProcess(child.child.process.get(), 2));
  // TerminateProcess returns before the process has necessarily ended. Without this wait the child
  // could still be running below, where the refusal would rightly be an error.
  ASSERT_TRUE(wait_exit_code(child.child.process.get()));
  RefusedTermination refuse;
  ProcessSystemCalls::Override scope(refuse);
  // Windows also refuses to terminate a process that has already ended, so the same access denied
  // error now counts as success.
  EXPECT_TRUE(terminate_supervised_tree(child));
}

TEST(ConfigureDetachedSpawn, ReplacesFlagsAndDropsInheritedStreams) {
  // Keep this process's standard handles as they were for the other tests.
  struct Restore {
    DWORD flags[3]{};
    HANDLE handles[3]{::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                      ::GetStdHandle(STD_ERROR_HANDLE)};
    Restore() {
      for (int i = 0; i < 3; ++i) ::GetHandleInformation(handles[i], &flags[i]);
    }
    ~Restore() {
      // The mask limits the write to the inherit bit, so other handle flags stay untouched.
      // Handles whose flags could not be read keep the initial 0.
      for (int i = 0; i < 3; ++i) ::SetHandleInformation(handles[i], HANDLE_FLAG_INHERIT, flags[i]);
    }
  } restore;

  BOOL in_job = TRUE;
  ASSERT_TRUE(::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job));
  PreparedCommand command(testing::sleeper_path());
  command.creation_flags = CREATE_NEW_CONSOLE;
  UniqueHandle log(::CreateFileW(L"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  command.std_err = Stdio::from_handle(log.get());
  ASSERT_TRUE(configure_detached_spawn(command));
  const DWORD first = command.creation_flags;
  // A second call must give the same flags, so configuring a command twice does no harm.
  ASSERT_TRUE(configure_detached_spawn(command));
  EXPECT_EQ(command.creation_flags, first);
  // Inside a job the result depends on what that job allows, so the exact value is checked only
  // outside one. It lacks CREATE_NEW_CONSOLE, which shows that the old flags are replaced and not
  // added to.
  if (!in_job) {
    EXPECT_EQ(first, 0x01000208u);
  }
  EXPECT_EQ(first & 0x208u, 0x208u);
  EXPECT_EQ(command.std_in.mode, Stdio::Mode::Null);
  EXPECT_EQ(command.std_out.mode, Stdio::Mode::Null);
  // A stream given an explicit handle is kept; the two that were left at their defaults become
  // null.
  EXPECT_EQ(command.std_err.mode, Stdio::Mode::Handle);
  for (HANDLE h : restore.handles) {
    DWORD flags = 0;
    // A process may have no standard handle for a stream, so null and invalid values are skipped.
    if (h && h != INVALID_HANDLE_VALUE && ::GetHandleInformation(h, &flags)) {
      EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    }
  }
}

TEST(ConfigureDetachedSpawn, StaysInAJobThatForbidsBreakaway) {
  // A sleeper inside a job without breakaway starts its child detached: the child stays in it.
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)));
  SleeperTree tree;
  PreparedCommand command = tree.command({L"--start", L"detached", L"--child", testing::sleeper_path().native()});
  // The parent starts suspended so that it enters the job before running any code. Otherwise it
  // could start its child while still outside, and that child would not belong to the job.
  command.creation_flags |= CREATE_SUSPENDED;
  auto parent = start_process(command);
  ASSERT_TRUE(parent);
  ASSERT_TRUE(::AssignProcessToJobObject(job.get(), parent->process.get()));
  ASSERT_NE(::ResumeThread(parent->thread.get()), static_cast<DWORD>(-1));
  auto pids = tree.wait_for(2);
  ASSERT_TRUE(pids);
  // Waiting needs SYNCHRONIZE and IsProcessInJob needs query access, so the handle is opened with
  // both rights.
  UniqueHandle detached(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, (*pids)[1]));
  ASSERT_TRUE(detached);
  BOOL inside = FALSE;
  ASSERT_TRUE(::IsProcessInJob(detached.get(), job.get(), &inside));
  EXPECT_TRUE(inside);
  // This is the only handle to the job, so closing it triggers the kill-on-close limit and
  // confirms the membership by its effect.
  job.reset();
  EXPECT_TRUE(testing::all_exit_within({detached.get()}, 5000));
}

// Runs one test of this program in a child process (the test sees SUPERVISION_TEST_CHILD=1),
// optionally put in `job` before it runs; its exit code and output.
testing::ProgramRun run_test_in_child(const std::wstring& test, DWORD creation_flags, HANDLE job = nullptr) {
  testing::TempDir dir;
  PreparedCommand command(current_executable_path().value());
  command.arg(L"--gtest_filter=" + test);
  command.env.set(L"SUPERVISION_TEST_CHILD", L"1");
  UniqueHandle out(::CreateFileW((dir / L"out.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  command.std_in = Stdio::null();
  command.std_out = command.std_err = Stdio::from_handle(out.get());
  // Starting suspended leaves time to assign the job before the test program runs.
  command.creation_flags = creation_flags | CREATE_SUSPENDED;
  testing::ProgramRun run;
  auto child = start_process(command);
  if (!child) return run;
  if (job && !::AssignProcessToJobObject(job, child->process.get())) {
    ::TerminateProcess(child->process.get(), 1);
    return run;
  }
  ::ResumeThread(child->thread.get());
  // The fallback 999 keeps a failed wait from looking like the exit code 0 of a passing run.
  run.exit_code = wait_exit_code(child->process.get()).value_or(999);
  // The writing handle is closed before the file is opened again for reading.
  out.reset();
  run.out = testing::read_file(dir / L"out.txt");
  return run;
}

// Only the presence of the variable counts; its value is not looked at.
bool is_test_child() { return get_env(L"SUPERVISION_TEST_CHILD").has_value(); }

// Answers the own-job limit query as given.
class OwnJobLimits : public JobSystemCalls {
 public:
  explicit OwnJobLimits(std::optional<DWORD> flags) : flags_(flags) {}
  BOOL own_job_limit_flags(DWORD* flags) override {
    // An empty optional stands for a failing query, and a value is reported as the job's limits.
    if (!flags_) {
      ::SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    *flags = *flags_;
    return TRUE;
  }

 private:
  std::optional<DWORD> flags_;
};

// Run as a child of the test below, inside the job that test put it in.
TEST(ConfigureDetachedSpawnInAJob, BreaksAwayOnlyWhenTheOwnJobAllowsIt) {
  if (!is_test_child()) GTEST_SKIP() << "runs only as a child of the job test";
  BOOL in_job = FALSE;
  ASSERT_TRUE(::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job));
  ASSERT_TRUE(in_job);
  struct Case {
    const char* name;
    std::optional<DWORD> limits;
    DWORD flags;
  };
  const Case cases[] = {
      {"breakaway allowed", 0x2800, 0x01000208},
      {"breakaway forbidden", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, 0x208},
      {"limit query fails", std::nullopt, 0x208},
  };
  // The two expected values differ by 0x01000000, which is present only when the limits allow
  // breakaway. A failed query is treated like a job that forbids it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnJobLimits limits(c.limits);
    JobSystemCalls::Override scope(limits);
    PreparedCommand command(testing::sleeper_path());
    ASSERT_TRUE(configure_detached_spawn(command));
    EXPECT_EQ(command.creation_flags, c.flags);
  }
}

// A launcher started by a job-owning parent: this test program again, in a job of its own, so
// no other test runs inside that job.
TEST(ConfigureDetachedSpawn, BreaksAwayOnlyWhenTheOwnJobAllowsIt) {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)));
  // The inner test answers the limit query itself, so this job's main part is to make the child
  // see that it is in a job.
  const auto run = run_test_in_child(L"ConfigureDetachedSpawnInAJob.BreaksAwayOnlyWhenTheOwnJobAllowsIt", CREATE_NO_WINDOW,
                                     job.get());
  EXPECT_EQ(run.exit_code, 0u) << run.out;
  // The exit code alone is not enough: it is also 0 when the filter matches nothing or the test is
  // skipped. Only a test that really ran and passed gives this line.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

TEST(ClearDesktopManagedMarker, RemovesTheVariableInAnyCase) {
  PreparedCommand command(testing::sleeper_path());
  // The name is set in lower case and looked up in upper case, as Windows ignores case in variable
  // names. The second variable shows that the rest of the environment is left alone.
  command.env.set(L"vexal_desktop_managed", L"1");
  command.env.set(L"OTHER", L"kept");
  clear_desktop_managed_marker(command);
  EXPECT_FALSE(command.env.contains(L"VEXAL_DESKTOP_MANAGED"));
  EXPECT_EQ(command.env.get(L"OTHER"), std::optional<std::wstring>(L"kept"));
}

TEST(ConsoleCtrlHandler, InstallsTheHandlerThatIgnoresEveryEvent) {
  ASSERT_TRUE(install_console_ctrl_handler());
  // Removing it succeeds only for a handler that is installed.
  EXPECT_TRUE(::SetConsoleCtrlHandler(ignore_console_ctrl, FALSE));
  // The second removal has to fail, which shows that the handler was registered just once and is
  // no longer in place for later tests.
  EXPECT_FALSE(::SetConsoleCtrlHandler(ignore_console_ctrl, FALSE));
}

}  // namespace
}  // namespace brinkmoor
