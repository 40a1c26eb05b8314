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

// Attempts that back off: `attempt()` returns expected<optional<T>, E>; an error or a value ends
// the wait and is returned, an empty optional asks for another attempt after a pause. The first
// pause is `first`, each later one `next(previous)`, never past the deadline. At the deadline the
// last empty result is returned.
template <typename Attempt, typename Next>
auto poll_with_backoff(Clock::duration first, Next next, Clock::time_point deadline, Attempt attempt)
    -> std::invoke_result_t<Attempt&> {
  Clock::duration pause = first;
  for (;;) {
    auto outcome = attempt();
    if (!outcome || outcome->has_value()) return outcome;
    const auto now = Clock::now();
    if (now >= deadline) return outcome;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = next(pause);
  }
}

}  // namespace brinkmoor
