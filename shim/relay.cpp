#include "shim/relay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/state_files.h"
#include "platform/wait.h"

namespace brinkmoor::shim {
namespace {

using namespace std::chrono_literals;

std::expected<void, IoError> write_all(HANDLE output, const char* data, std::size_t size) {
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return {};  // no stream: the bytes go nowhere
  auto written = brinkmoor::write_all(output, std::string_view(data, size));
  if (!written) {
    const IoError* source = written.error().source();
    return std::unexpected(source ? *source : IoError::other(written.error().to_string()));
  }
  return {};
}

// Reads one chunk; 0 at end of input (a closed pipe counts as the end).
std::expected<std::size_t, IoError> read_chunk(HANDLE input, char* buffer, std::size_t size) {
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return 0;
  DWORD n = 0;
  if (::ReadFile(input, buffer, static_cast<DWORD>(size), &n, nullptr)) return n;
  const DWORD code = ::GetLastError();
  if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
  return std::unexpected(IoError::from_os(code));
}


// What an output pump thread leaves for the main thread.
struct PumpSlot {
  std::optional<std::expected<uint64_t, IoError>> result;
  bool panicked = false;
  std::atomic<bool> done{false};
  // The pump's own thread, so its blocked read or write can be cancelled.
  std::mutex thread_mutex;
  UniqueHandle thread;

  void remember_current_thread() {
    std::lock_guard lock(thread_mutex);
    const HANDLE self = ::GetCurrentProcess();
    ::DuplicateHandle(self, ::GetCurrentThread(), self, thread.put(), 0, FALSE, DUPLICATE_SAME_ACCESS);
  }
  void cancel_pending_io() {
    std::lock_guard lock(thread_mutex);
    if (thread) ::CancelSynchronousIo(thread.get());
  }
};

Result<std::thread> start_thread(const char* what, auto body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(Error(std::string("cannot start the official CLI ") + what + " pump thread: " + e.what()));
  }
}

// How long the output pumps may still drain after the child exited before whatever it left in
// its job is ended, and how long they then get to stop before the Shim exits without them: a
// process that left the job may hold the pipe for ever, and a reader may stop reading ours.
constexpr auto kOutputDrainGrace = 1s;
constexpr auto kPumpStopLimit = 1500ms;

}  // namespace

void write_stream(HANDLE output, std::string_view text) { (void)write_all(output, text.data(), text.size()); }

ShimStreams ShimStreams::standard() {
  return {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE), ::GetStdHandle(STD_ERROR_HANDLE)};
}

void StdinChannel::send(Message message) {
  std::lock_guard lock(mutex_);
  if (!message_) message_ = std::move(message);
}

std::optional<StdinChannel::Message> StdinChannel::try_receive() {
  std::lock_guard lock(mutex_);
  return message_;
}

std::expected<uint64_t, IoError> pump_stdin_to_child(HANDLE input, UniqueHandle child_stdin) {
  std::array<char, kPumpChunkSize> buffer;
  uint64_t copied = 0;
  for (;;) {
    auto n = read_chunk(input, buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return copied;  // child_stdin closes here, and the child sees end of input
    auto written = write_all(child_stdin.get(), buffer.data(), *n);
    if (!written) return std::unexpected(written.error());
    copied += *n;
  }
}

std::expected<uint64_t, IoError> pump_child_output(UniqueHandle child_output, HANDLE output) {
  std::array<char, kPumpChunkSize> buffer;
  uint64_t copied = 0;
  for (;;) {
    auto n = read_chunk(child_output.get(), buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return copied;
    // Unbuffered writes: each chunk reaches the Shim's stream before the next read.
    auto written = write_all(output, buffer.data(), *n);
    if (!written) return std::unexpected(written.error());
    copied += *n;
  }
}

Result<SupervisionOutcome> supervise_child(SupervisedChild& child, StdinChannel* stdin_closed) {
  SupervisionOutcome outcome;
  std::optional<Clock::time_point> force_deadline;
  auto ended = poll_until_or_error(20ms, Clock::time_point::max(), [&]() -> Result<bool> {
    auto exited = try_wait_supervised_child(child);
    if (!exited) return std::unexpected(Error(exited.error().to_string()));
    if (exited->has_value()) {
      outcome.exit_code = **exited;
      return true;
    }
    if (stdin_closed == nullptr) return false;
    if (!outcome.closed_after_stdin_eof) {
      if (!stdin_closed->try_receive()) return false;
      auto terminated = terminate_supervised_tree(child);
      if (!terminated) return std::unexpected(Error(terminated.error()));
      outcome.closed_after_stdin_eof = true;
      force_deadline = Clock::now() + 2s;
      return false;
    }
    if (!outcome.forced_termination && Clock::now() >= *force_deadline) {
      auto terminated = terminate_supervised_tree(child);
      if (!terminated) return std::unexpected(Error(terminated.error()));
      outcome.forced_termination = true;
    }
    return false;
  });
  if (!ended) return std::unexpected(ended.error());
  return outcome;
}

Result<uint32_t> relay_and_supervise(SupervisedChild& child, const ShimStreams& streams, bool lease_held) {
  if (!child.child.std_in) return std::unexpected(Error("official CLI stdin is unavailable"));
  if (!child.child.std_out) return std::unexpected(Error("official CLI stdout is unavailable"));
  if (!child.child.std_err) return std::unexpected(Error("official CLI stderr is unavailable"));

  auto channel = std::make_shared<StdinChannel>();
  auto stdin_pump = [input = streams.input, pipe = std::move(child.child.std_in), channel]() mutable {
    channel->send(pump_stdin_to_child(input, std::move(pipe)));
  };
  auto stdin_thread = start_thread("stdin", std::move(stdin_pump));
  if (!stdin_thread) return std::unexpected(stdin_thread.error());
  // Not waited for: it may still be blocked reading the desktop app's input when the Shim exits.
  stdin_thread->detach();

  const auto output_pump = [](std::shared_ptr<PumpSlot> slot, UniqueHandle pipe, HANDLE output) {
    return [slot = std::move(slot), pipe = std::move(pipe), output]() mutable {
      slot->remember_current_thread();
      try {
        slot->result = pump_child_output(std::move(pipe), output);
      } catch (...) {
        slot->panicked = true;
      }
      slot->done = true;
    };
  };
  auto out_slot = std::make_shared<PumpSlot>();
  auto err_slot = std::make_shared<PumpSlot>();
  auto stdout_thread = start_thread("stdout", output_pump(out_slot, std::move(child.child.std_out), streams.output));
  if (!stdout_thread) return std::unexpected(stdout_thread.error());
  auto stderr_thread = start_thread("stderr", output_pump(err_slot, std::move(child.child.std_err), streams.error));
  if (!stderr_thread) {
    stdout_thread->detach();
    return std::unexpected(stderr_thread.error());
  }

  auto outcome = supervise_child(child, lease_held ? channel.get() : nullptr);
  if (!outcome) {
    // The pumps end once the run closes the child's job.
    stdout_thread->detach();
    stderr_thread->detach();
    return std::unexpected(outcome.error());
  }

  // Something the child left in its job may still hold the output pipes; give them a moment
  // to drain, then end it so the pumps see the end of their pipes.
  const auto pumps_done = [&] { return out_slot->done.load() && err_slot->done.load(); };
  if (poll_until(10ms, Clock::now() + kOutputDrainGrace, pumps_done) == PollOutcome::TimedOut) {
    (void)terminate_supervised_tree(child);
    // Whatever still blocks a pump is outside the job or outside the Shim: cancel its I/O until
    // it stops, and leave it behind past the limit.
    (void)poll_until(20ms, Clock::now() + kPumpStopLimit, [&] {
      if (pumps_done()) return true;
      out_slot->cancel_pending_io();
      err_slot->cancel_pending_io();
      return false;
    });
  }
  for (auto* thread : {&*stdout_thread, &*stderr_thread}) thread->detach();
  for (const auto& [slot, name] : {std::pair{out_slot.get(), "stdout"}, std::pair{err_slot.get(), "stderr"}}) {
    if (!slot->done) continue;  // stopped by the limit: what it had left is lost, the exit code is not
    if (slot->panicked || !slot->result) {
      return std::unexpected(Error(std::string("official CLI ") + name + " pump panicked"));
    }
    const auto& pumped = *slot->result;
    if (!pumped && pumped.error().os_code() != std::optional<uint32_t>(ERROR_OPERATION_ABORTED)) {
      return std::unexpected(Error(pumped.error().to_string()));
    }
  }

  if (outcome->closed_after_stdin_eof) {
    write_stream(streams.error, "brinkmoor shim: closed the local Host Runtime after Desktop stdin EOF\n");
  }
  if (outcome->forced_termination) {
    write_stream(streams.error, "brinkmoor shim: forced official CLI process-group termination after timeout\n");
  }
  return outcome->closed_after_stdin_eof ? 0u : outcome->exit_code;
}

}  // namespace brinkmoor::shim
