#pragma once

// Running a child to its end while its piped output is read into memory.

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/prepared_command.h"

namespace brinkmoor {

struct CollectedRun {
  uint32_t exit_code = 0;
  std::string out;  // the bytes of standard output, when the command piped it
  std::string err;  // the same for standard error
};

// Reads a pipe until its writer closes it.
PlatformResult<std::string> read_pipe_to_end(HANDLE pipe);

// Starts the command and waits for it. Standard output and error that the command sets to
// Stdio::pipe() are read to their ends meanwhile (standard error on a thread of its own), so a
// chatty child never blocks on a full pipe.
PlatformResult<CollectedRun> run_collecting_output(const PreparedCommand& command);

}  // namespace brinkmoor
