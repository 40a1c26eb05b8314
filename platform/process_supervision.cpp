/*
 * Starts children inside jobs that end them when the job handle closes, watches and ends the
 * resulting trees, and prepares commands for children meant to outlive this process. A supervised
 * spawn makes the job, creates the child suspended, confirms its membership and then resumes it;
 * the returned object owns the process and job handles that later calls work on. Questions about a
 * whole tree need that job and fail without it, while termination falls back to the child alone. A
 * few job calls go through a process-wide slot that can be replaced for a scope.
 */
#include "platform/process_supervision.h"

#include <windows.h>

#include <string>

#include "platform/process_identity.h"
#include "platform/wait.h"

namespace brinkmoor {
namespace {

JobSystemCalls default_job_calls;
std::atomic<JobSystemCalls*> active_job_calls{&default_job_calls};


// The I/O error inside a platform error from a process-handle call.
IoError io_source(const PlatformError& error) {
  if (const IoError* source = error.source()) return *source;
  // Callers that return an IoError need one even when the platform error carries no source, so its
  // text is wrapped.
  return IoError::other(error.to_string());
}

PlatformError no_tree_ownership() { return PlatformError::invalid("process tree ownership was not established"); }

PlatformResult<JOBOBJECT_BASIC_ACCOUNTING_INFORMATION> job_accounting(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof(info), nullptr)) {
    return std::unexpected(PlatformError::last_error());
  }
  return info;
}

// The kill-on-close job a supervised child starts in.
PlatformResult<UniqueHandle> create_cleanup_job(ChildProcesses children) {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(PlatformError::last_error("create the cleanup Job"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = kSupervisionJobLimits;
  if (children == ChildProcesses::OutsideJob) {
    // Silent breakaway takes processes the child starts out of the job without the child asking
    // for it; the child itself stays in. The flags then become 0x2800 | 0x1000 = 0x3800.
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  }
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    return std::unexpected(PlatformError::last_error("set the cleanup Job's limits"));
  }
  return job;
}

// Whether this process may start a child that leaves its job.
bool can_break_away_from_own_job() {
  BOOL in_job = FALSE;
  // A null job asks whether the process is in any job at all.
  if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job)) return false;
  if (!in_job) return true;
  DWORD flags = 0;
  // Limits that cannot be read count as no breakaway: the detached child then stays in this
  // process's job, which is better than a start that is refused.
  if (!active_job_calls.load()->own_job_limit_flags(&flags)) return false;
  return (flags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0;
}

}  // namespace

BOOL JobSystemCalls::assign(HANDLE job, HANDLE process) { return ::AssignProcessToJobObject(job, process); }

bool JobSystemCalls::create_in_job() { return true; }

BOOL JobSystemCalls::own_job_limit_flags(DWORD* flags) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // A null job handle means the job of the calling process.
  if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof(limits), nullptr)) {
    return FALSE;
  }
  *flags = limits.BasicLimitInformation.LimitFlags;
  return TRUE;
}

JobSystemCalls::Override::Override(JobSystemCalls& calls) : ScopedOverride(active_job_calls, calls) {}

PlatformResult<SupervisedChild> spawn_supervised(const PreparedCommand& command, ChildProcesses children) {
  // The job exists before the child, which is created in it and suspended; where the system
  // cannot create a child in a job it is assigned before it runs. Nothing it starts can escape
  // the job, and this process ending at any moment leaves no child behind it.
  auto job = create_cleanup_job(children);
  if (!job) return std::unexpected(job.error());
  // Taken from the caller's command, because the copy below always carries the flag and could no
  // longer tell whether the caller wanted the child left suspended.
  const bool caller_suspends = (command.creation_flags & CREATE_SUSPENDED) != 0;
  PreparedCommand suspended = command;
  suspended.creation_flags |= CREATE_SUSPENDED;
  if (active_job_calls.load()->create_in_job()) suspended.job = job->get();
  auto started = start_process(suspended);
  if (!started) return std::unexpected(started.error());

  SupervisedChild supervised;
  supervised.child = std::move(*started);
  const HANDLE process = supervised.child.process.get();
  BOOL in_job = FALSE;
  // Membership is asked of the system instead of assumed from the way the child was created. A
  // failed query is treated like a child outside the job and leads to an assignment.
  if (!::IsProcessInJob(process, job->get(), &in_job) || !in_job) {
    if (!active_job_calls.load()->assign(job->get(), process)) {
      // Saved at once, since the calls below can overwrite the thread's last error.
      const DWORD assign_error = ::GetLastError();
      auto exit_code = try_exit_code(process);
      if (exit_code && exit_code->has_value()) return supervised;  // it ended before it could be assigned
      // It never ran: end it rather than let it run unsupervised.
      ::TerminateProcess(process, 1);
      return std::unexpected(PlatformError::os_error(
          "assign supervised child PID " + std::to_string(supervised.child.pid) + " to its cleanup Job", assign_error));
    }
  }
  supervised.job = std::move(*job);
  // ResumeThread answers the previous suspend count, normally 1 here, and (DWORD)-1 on failure. A
  // caller that set CREATE_SUSPENDED gets the child still suspended and has to resume it through
  // child.thread.
  if (!caller_suspends && ::ResumeThread(supervised.child.thread.get()) == static_cast<DWORD>(-1)) {
    return std::unexpected(PlatformError::last_error("resume supervised child PID " +
                                                     std::to_string(supervised.child.pid)));  // the job's close ends it
  }
  return supervised;
}

PlatformResult<void> terminate_supervised_tree(SupervisedChild& child) {
  if (child.has_job()) {
    // Success means that termination was started, not that every process is gone;
    // wait_supervised_tree_exit confirms the end.
    if (!::TerminateJobObject(child.job.get(), 1)) return std::unexpected(PlatformError::last_error());
    return {};
  }
  if (ProcessSystemCalls::current().terminate(child.child.process.get(), 1)) return {};
  const DWORD error = ::GetLastError();
  // Windows answers access denied for a process that has already ended; a refusal while it
  // still runs is a failure.
  if (error == ERROR_ACCESS_DENIED) {
    auto exit_code = try_exit_code(child.child.process.get());
    if (exit_code && exit_code->has_value()) return {};
  }
  return std::unexpected(PlatformError::os_error(error));
}

PlatformResult<bool> supervised_tree_active(const SupervisedChild& child) {
  if (!child.has_job()) return std::unexpected(no_tree_ownership());
  auto info = job_accounting(child.job.get());
  if (!info) return std::unexpected(info.error());
  // Counts descendants too, so the tree can be active after the child itself has exited.
  return info->ActiveProcesses > 0;
}

PlatformResult<void> ensure_tree_ownership(const SupervisedChild& child) {
  if (!child.has_job()) return std::unexpected(no_tree_ownership());
  // The figures are dropped; the query only shows that the job handle still answers.
  auto info = job_accounting(child.job.get());
  if (!info) return std::unexpected(info.error());
  return {};
}

PlatformResult<uint32_t> wait_supervised_tree_exit(const SupervisedChild& child, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  uint32_t code = 0;
  auto outcome = poll_until_or_error(10ms, Clock::now() + limit, [&]() -> PlatformResult<bool> {
    auto exit_code = try_exit_code(child.child.process.get());
    if (!exit_code) return std::unexpected(exit_code.error());
    if (!child.has_job()) return std::unexpected(no_tree_ownership());
    auto info = job_accounting(child.job.get());
    if (!info) return std::unexpected(info.error());
    // Both conditions are needed, because the child may end before the processes it started. With
    // an exit code of 0 and two processes still active, polling goes on.
    if (info->ActiveProcesses != 0 || !exit_code->has_value()) return false;
    code = **exit_code;
    return true;
  });
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == PollOutcome::TimedOut) {
    // Nothing is ended on a timeout; the tree runs on until the caller terminates it or drops the
    // job handle.
    return std::unexpected(PlatformError::invalid("supervised process tree exit is unconfirmed"));
  }
  return code;
}

uint32_t supervised_child_pid(const SupervisedChild& child) { return child.child.pid; }

std::expected<uint32_t, IoError> wait_supervised_child(SupervisedChild& child) {
  // A child that reads its input to the end would otherwise wait for more while this call waits
  // for the child.
  child.child.std_in.reset();
  auto code = wait_exit_code(child.child.process.get());
  if (!code) return std::unexpected(io_source(code.error()));
  return *code;
}

std::expected<std::optional<uint32_t>, IoError> try_wait_supervised_child(const SupervisedChild& child) {
  auto code = try_exit_code(child.child.process.get());
  if (!code) return std::unexpected(io_source(code.error()));
  // An empty optional means the child is still running. Unlike the blocking wait, this leaves its
  // standard input open.
  return *code;
}

PlatformResult<void> finish_service_spawn(const SupervisedChild& child) {
  [[maybe_unused]] const uint32_t pid = supervised_child_pid(child);
  return {};
}

PlatformResult<void> configure_detached_spawn(PreparedCommand& command) {
  for (const DWORD id : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = ::GetStdHandle(id);
    // A process without a console can have no standard handles, and then there is nothing to
    // change.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
    // The change applies to this process's own handle and is not undone here, so it also affects
    // children started later.
    if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0)) {
      return std::unexpected(PlatformError::last_error("cannot keep a standard handle from the detached child"));
    }
  }
  // A detached supervisor must hold none of this process's standard handles, or a reader of
  // our output would wait for it long after we have gone.
  for (Stdio* stream : {&command.std_in, &command.std_out, &command.std_err}) {
    if (stream->mode == Stdio::Mode::Inherit) *stream = Stdio::null();
  }
  // Plain assignment drops creation flags set earlier, so a caller that needs more must add them
  // after this call.
  command.creation_flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  // Asked for only after the check, because process creation fails with access denied when the job
  // forbids breakaway.
  if (can_break_away_from_own_job()) command.creation_flags |= CREATE_BREAKAWAY_FROM_JOB;
  return {};
}

void clear_desktop_managed_marker(PreparedCommand& command) { command.env.remove(L"VEXAL_DESKTOP_MANAGED"); }

// Handlers run from the last registered to the first, and a TRUE stops the search, so the default
// handler that would end the process on Ctrl+C is not reached.
BOOL WINAPI ignore_console_ctrl(DWORD /*event*/) { return TRUE; }

PlatformResult<void> install_console_ctrl_handler() {
  if (!::SetConsoleCtrlHandler(ignore_console_ctrl, TRUE)) {
    return std::unexpected(PlatformError::last_error("SetConsoleCtrlHandler failed"));
  }
  return {};
}

}  // namespace brinkmoor
