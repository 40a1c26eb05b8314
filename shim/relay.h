#pragma once

// The Shim's relay of its three standard streams to and from its one child, and the child's
// supervision to its end.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/process_supervision.h"

namespace brinkmoor::shim {

// The Shim's own standard handles (borrowed; any may be null).
struct ShimStreams {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;

  static ShimStreams standard();
};

// Writes the text to a stream of the Shim; a missing stream or a failed write is ignored.
void write_stream(HANDLE output, std::string_view text);

inline constexpr std::size_t kPumpChunkSize = 16384;

struct SupervisionOutcome {
  uint32_t exit_code = 0;
  bool closed_after_stdin_eof = false;
  bool forced_termination = false;
};

// The one message from the standard-input pump to the supervising thread.
class StdinChannel {
 public:
  using Message = std::expected<uint64_t, IoError>;
  void send(Message message);
  // The message when one has been sent; never waits.
  std::optional<Message> try_receive();

 private:
  std::mutex mutex_;
  std::optional<Message> message_;
};

// Copies the Shim's input into the child until end of input, then closes the child's input.
std::expected<uint64_t, IoError> pump_stdin_to_child(HANDLE input, UniqueHandle child_stdin);
// Copies one output pipe of the child to the Shim's stream, each chunk written at once.
std::expected<uint64_t, IoError> pump_child_output(UniqueHandle child_output, HANDLE output);

// Polls the child every 20 ms until it exits. With a channel (only under the lease), the end of
// the Shim's input terminates the child's job, and once more 2 s later if it still runs.
Result<SupervisionOutcome> supervise_child(SupervisedChild& child, StdinChannel* stdin_closed);

// The relay and supervision of a started child whose three pipe ends are still in `child`:
// pumps, supervision, then the closing lines on the Shim's standard error; the exit code.
Result<uint32_t> relay_and_supervise(SupervisedChild& child, const ShimStreams& streams, bool lease_held);

}  // namespace brinkmoor::shim
