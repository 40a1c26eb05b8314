#pragma once

// Supervised child trees in kill-on-close jobs, detached spawns and the console control handler.
// (replace_file now lives in state_files, included here for its callers.)

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "platform/scoped_override.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "platform/state_files.h"

namespace brinkmoor {

// A child started in its own job, whose only limits are kill-on-close and breakaway-allowed.
// Dropping it closes the job and with it every process still inside.
struct SupervisedChild {
  StartedProcess child;
  UniqueHandle job;  // empty when the child had exited before it could be assigned

  [[nodiscard]] bool has_job() const { return job.valid(); }
};

// The job's limit flags: JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK.
inline constexpr DWORD kSupervisionJobLimits = 0x2800;

// Where the processes a supervised child starts belong.
enum class ChildProcesses {
  InJob,       // in the child's job, ending with it
  OutsideJob,  // outside it (silent breakaway): what the child starts in the background lives on
};

// Starts the command inside a new cleanup job (created in it, or assigned to it while still
// suspended), then lets it run. A child that cannot be put in the job is ended and reported;
// one that ended before it could be assigned is returned without a job.
PlatformResult<SupervisedChild> spawn_supervised(const PreparedCommand& command,
                                                 ChildProcesses children = ChildProcesses::InJob);

// Terminates every process in the job (exit code 1), or the child alone when it has no job.
PlatformResult<void> terminate_supervised_tree(SupervisedChild& child);
// Whether the job still reports active processes.
PlatformResult<bool> supervised_tree_active(const SupervisedChild& child);
PlatformResult<void> ensure_tree_ownership(const SupervisedChild& child);
// Waits until the child has exited and its job holds no process; the child's exit code.
PlatformResult<uint32_t> wait_supervised_tree_exit(const SupervisedChild& child, std::chrono::milliseconds limit);
uint32_t supervised_child_pid(const SupervisedChild& child);
// Closes the child's standard-input pipe first, then waits without limit.
std::expected<uint32_t, IoError> wait_supervised_child(SupervisedChild& child);
std::expected<std::optional<uint32_t>, IoError> try_wait_supervised_child(const SupervisedChild& child);
// The step background-service supervisors take after a spawn; always succeeds.
PlatformResult<void> finish_service_spawn(const SupervisedChild& child);

// Makes the command start as a detached background supervisor: this process's own standard
// handles stop being inheritable, the command's inherited streams become the null device, and
// the flags become DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, plus CREATE_BREAKAWAY_FROM_JOB
// when this process is in no job or its job allows breakaway.
PlatformResult<void> configure_detached_spawn(PreparedCommand& command);

// Removes VEXAL_DESKTOP_MANAGED from the command's environment.
void clear_desktop_managed_marker(PreparedCommand& command);

// Reports every console event as handled, so Ctrl+C and Ctrl+Break do not end the process.
BOOL WINAPI ignore_console_ctrl(DWORD event);
PlatformResult<void> install_console_ctrl_handler();

// The job calls a test must be able to fail or answer (Wine always nests jobs and reports no
// limits for a job), in the form Win32 gives: FALSE with the thread's last error set.
class JobSystemCalls {
 public:
  virtual ~JobSystemCalls() = default;
  virtual BOOL assign(HANDLE job, HANDLE process);
  // Whether a child is created inside its job; when not, it is assigned after creation.
  virtual bool create_in_job();
  // The limit flags of the job this process is in.
  virtual BOOL own_job_limit_flags(DWORD* flags);

  class Override : public ScopedOverride<JobSystemCalls> {
   public:
    explicit Override(JobSystemCalls& calls);
  };
};

}  // namespace brinkmoor
