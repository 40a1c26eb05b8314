/*
 * Runs a child to its end and gathers its piped output. Standard error drains on a helper thread
 * while standard output drains on the calling one, and the exit code is waited for once both are
 * finished. A failed read is held back until the child has ended.
 */
#include "platform/process_output.h"

#include <thread>

namespace brinkmoor {

PlatformResult<std::string> read_pipe_to_end(HANDLE pipe) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(pipe, chunk, sizeof chunk, &read, nullptr)) {
      const DWORD error = ::GetLastError();
      // A closed write end arrives as ERROR_BROKEN_PIPE, which is the normal end of the output.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
      return std::unexpected(PlatformError::os_error(error));
    }
    if (read == 0) break;
    bytes.append(chunk, read);
  }
  return bytes;
}

PlatformResult<CollectedRun> run_collecting_output(const PreparedCommand& command) {
  auto started = start_process(command);
  if (!started) return std::unexpected(std::move(started.error()));

  PlatformResult<std::string> err = std::string();
  std::thread err_reader;
  if (started->std_err) {
    err_reader = std::thread([&err, pipe = std::move(started->std_err)] { err = read_pipe_to_end(pipe.get()); });
  }
  PlatformResult<std::string> out = std::string();
  if (started->std_out) {
    out = read_pipe_to_end(started->std_out.get());
    started->std_out.reset();
  }
  // The thread writes err by reference, so it must finish before err is read or goes out of scope.
  if (err_reader.joinable()) err_reader.join();

  auto code = wait_exit_code(started->process.get());
  if (!code) return std::unexpected(std::move(code.error()));
  if (!out) return std::unexpected(std::move(out.error()));
  if (!err) return std::unexpected(std::move(err.error()));
  return CollectedRun{*code, std::move(*out), std::move(*err)};
}

}  // namespace brinkmoor
