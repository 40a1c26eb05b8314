#pragma once

// The one poll-until-deadline helper: no hand-written sleep loops elsewhere.

#include <chrono>
#include <concepts>
#include <expected>
#include <optional>
#include <thread>
#include <type_traits>

namespace brinkmoor {

using Clock = std::chrono::steady_clock;

enum class PollOutcome { Done, TimedOut };

// Calls `ready()` until it returns true or the deadline passes, sleeping `interval` between
// calls. The predicate is always called at least once, and once more at the deadline.
template <typename Predicate>
  requires std::same_as<std::invoke_result_t<Predicate&>, bool>
PollOutcome poll_until(Clock::duration interval, Clock::time_point deadline, Predicate ready) {
  for (;;) {
    if (ready()) return PollOutcome::Done;
    const auto now = Clock::now();
    if (now >= deadline) return PollOutcome::TimedOut;
    std::this_thread::sleep_for(std::min<Clock::duration>(interval, deadline - now));
  }
}

// The same with a predicate that may fail: it returns expected<bool, E>; the first error
// ends the wait and is returned.
template <typename Predicate>
auto poll_until_or_error(Clock::duration interval, Clock::time_point deadline, Predicate ready)
    -> std::expected<PollOutcome, typename std::invoke_result_t<Predicate&>::error_type> {
  for (;;) {
    auto r = ready();
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) return PollOutcome::Done;
    const auto now = Clock::now();
    if (now >= deadline) return PollOutcome::TimedOut;
    std::this_thread::sleep_for(std::min<Clock::duration>(interval, deadline - now));
  }
}

}  // namespace brinkmoor
