#pragma once

// Processes a test starts and ends at scope end.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include "platform/handle.h"
#include "platform/prepared_command.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor::testing {

// Started with their streams on the null device and no console, whose host could outlive them
// under Wine; each is terminated and waited for.
class StartedProcesses {
 public:
  StartedProcesses() = default;
  StartedProcesses(const StartedProcesses&) = delete;
  StartedProcesses& operator=(const StartedProcesses&) = delete;
  ~StartedProcesses() {
    for (StartedProcess& p : started_) {
      ::TerminateProcess(p.process.get(), 1);
      ::WaitForSingleObject(p.process.get(), 10000);
    }
  }

  // The reference stays valid for the life of this object.
  StartedProcess& start(PreparedCommand command) {
    command.std_in = command.std_out = command.std_err = Stdio::null();
    command.creation_flags = (command.creation_flags & ~static_cast<DWORD>(CREATE_NO_WINDOW)) | DETACHED_PROCESS;
    auto started = start_process(command);
    EXPECT_TRUE(started) << started.error().to_string();
    started_.push_back(started ? std::move(*started) : StartedProcess{});
    return started_.back();
  }
  StartedProcess& start(const Path& program) { return start(PreparedCommand(program)); }

 private:
  std::deque<StartedProcess> started_;
};

// Notes the moment each process joins a job, in milliseconds of the Unix epoch (the clock of
// Node.js's Date.now()), from the job's own notifications: Wine sends them when the process is
// created, before its start can stall, while the creation time the process itself reads comes
// after such a stall.
class CreationLog {
 public:
  CreationLog() = default;
  CreationLog(const CreationLog&) = delete;
  CreationLog& operator=(const CreationLog&) = delete;
  ~CreationLog() {
    if (watcher_.joinable()) {
      ::PostQueuedCompletionStatus(port_.get(), 0, kStopKey, nullptr);
      watcher_.join();
    }
  }

  void watch(HANDLE job) {
    port_.reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{reinterpret_cast<void*>(kJobKey), port_.get()};
    ASSERT_TRUE(port_ && ::SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &association,
                                                   sizeof association));
    watcher_ = std::thread([this] {
      DWORD message = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* detail = nullptr;
      while (::GetQueuedCompletionStatus(port_.get(), &message, &key, &detail, INFINITE) && key == kJobKey) {
        if (message != JOB_OBJECT_MSG_NEW_PROCESS) continue;
        std::lock_guard lock(mutex_);
        created_.emplace(static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(detail)), now());  // ids are reused
      }
    });
  }
  // When the process with `pid` that ran at `seen_at` joined the job: the last such creation no
  // later than that moment, if there was one since watch().
  [[nodiscard]] std::optional<int64_t> created_at(uint32_t pid, int64_t seen_at = INT64_MAX) const {
    std::lock_guard lock(mutex_);
    std::optional<int64_t> latest;
    for (auto [it, end] = created_.equal_range(pid); it != end; ++it) {
      if (it->second <= seen_at && (!latest || it->second > *latest)) latest = it->second;
    }
    return latest;
  }
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  static constexpr ULONG_PTR kJobKey = 1;
  static constexpr ULONG_PTR kStopKey = 2;
  UniqueHandle port_;
  std::thread watcher_;
  mutable std::mutex mutex_;
  std::multimap<uint32_t, int64_t> created_;
};

// A kill-on-close job for the programs a test starts that start others: it allows no breakaway,
// so everything they start (detached services included) stays in it and ends with it.
class ProcessJob {
 public:
  ProcessJob() {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    EXPECT_TRUE(job_ && ::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits));
  }
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;
  ~ProcessJob() { end(); }

  // Starts the command inside the job, before it can start anything itself.
  PlatformResult<StartedProcess> start(PreparedCommand command) {
    const bool suspended = (command.creation_flags & CREATE_SUSPENDED) != 0;
    command.creation_flags |= CREATE_SUSPENDED;
    auto started = start_process(command);
    if (!started) return started;
    if (!::AssignProcessToJobObject(job_.get(), started->process.get())) {
      auto error = PlatformError::last_error("assign a test's process to its job");
      ::TerminateProcess(started->process.get(), 1);
      return std::unexpected(std::move(error));
    }
    if (!suspended) ::ResumeThread(started->thread.get());
    return started;
  }

  // The ids of the processes in the job now, those of nested jobs included.
  [[nodiscard]] std::vector<uint32_t> processes() const {
    std::vector<ULONG_PTR> buffer(4096);
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    std::vector<uint32_t> pids;
    if (!::QueryInformationJobObject(job_.get(), JobObjectBasicProcessIdList, list,
                                     static_cast<DWORD>(buffer.size() * sizeof(ULONG_PTR)), nullptr)) {
      ADD_FAILURE() << "cannot list a test job's processes: " << ::GetLastError();
      return pids;
    }
    for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) pids.push_back(static_cast<uint32_t>(list->ProcessIdList[i]));
    return pids;
  }

  // From now on notes when each process joins the job (see CreationLog).
  void record_creations() { creations_.watch(job_.get()); }
  [[nodiscard]] std::optional<int64_t> created_at(uint32_t pid, int64_t seen_at = INT64_MAX) const {
    return creations_.created_at(pid, seen_at);
  }

  // Ends every process still in the job and waits until they have gone; those still there after
  // 10 s are named on standard error, for the failure they cause (a test folder they hold).
  void end() {
    ::TerminateJobObject(job_.get(), 1);
    const auto gone = poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(10), [&] {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
      return !::QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) ||
             info.ActiveProcesses == 0;
    });
    if (gone == PollOutcome::Done) return;
    // One whose image cannot be read is likely a child that Wine left hung in its own start, its
    // parent ended while creating it: it is shown by its snapshot name.
    const auto rows = snapshot_processes();
    std::string left;
    for (const uint32_t pid : processes()) {
      left += " " + std::to_string(pid);
      if (auto identity = capture_process_identity(pid)) {
        left += " " + narrow(identity->executable.native());
        continue;
      }
      for (const ProcessEntry& row : rows.value_or(std::vector<ProcessEntry>{})) {
        if (row.pid == pid) left += " " + row.exe_name_utf8() + " (its image unreadable)";
      }
    }
    std::cerr << "still in a test's job 10 s after its end:" << left << std::endl;
  }

 private:
  UniqueHandle job_{::CreateJobObjectW(nullptr, nullptr)};
  CreationLog creations_;
};

}  // namespace brinkmoor::testing
