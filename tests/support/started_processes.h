#pragma once

// Processes a test starts and ends: their streams on the null device and no console, whose
// host could outlive them under Wine; each is terminated and waited for at scope end.

#include <windows.h>

#include <deque>
#include <gtest/gtest.h>

#include "platform/prepared_command.h"

namespace brinkmoor::testing {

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

}  // namespace brinkmoor::testing
