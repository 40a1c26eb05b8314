/*
 * Passes values between threads through one State that both ends share by pointer. create() makes
 * the State with one counted Sender and its Receiver. Senders append under the mutex and signal
 * the receiver, which sleeps until an item is there or the sender count is zero. Items queued
 * before the last Sender left are still delivered.
 */
#pragma once

// An unbounded first-in first-out channel between threads. Sending fails once the receiver is
// gone; receiving ends once every sender is gone and the queue is empty.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brinkmoor::shell {

template <typename T>
class Channel {
  // The mutex guards items, senders and receiver; receiver turns false once and stays so.
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    size_t senders = 0;
    bool receiver = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { add(); }
    Sender(const Sender& other) : state_(other.state_) { add(); }
    // The share moves along with the pointer, so the sender count stays the same and the source is
    // left detached.
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    // Taking the argument by value serves both copy and move; after the swap its destructor gives
    // up this sender's old share.
    Sender& operator=(Sender other) {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    // False when the receiving end is gone.
    bool send(T item) const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver) return false;
      state_->items.push_back(std::move(item));
      state_->ready.notify_one();
      return true;
    }
    void reset() {
      if (!state_) return;
      {
        // The inner scope unlocks the mutex before state_.reset(), which may destroy the State and
        // the mutex in it.
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->ready.notify_all();
      }
      state_.reset();
    }

   private:
    void add() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  enum class Status { Item, TimedOut, Closed };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      reset();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Receiver() { reset(); }

    // The next item; none once the channel is closed and empty.
    std::optional<T> recv() {
      // The receiver must still be attached to a channel here.
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
      return take(lock);
    }
    // Waits at most `limit`.
    std::pair<Status, std::optional<T>> recv_for(std::chrono::steady_clock::duration limit) {
      std::unique_lock lock(state_->mutex);
      // wait_for returns the condition's final value, so an item that arrives just at the limit is
      // still delivered and not reported as a timeout.
      if (!state_->ready.wait_for(lock, limit, [&] { return !state_->items.empty() || state_->senders == 0; })) {
        return {Status::TimedOut, std::nullopt};
      }
      auto item = take(lock);
      return {item ? Status::Item : Status::Closed, std::move(item)};
    }
    void reset() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        // No wake-up is needed, since senders never wait for the receiver. Unread items stay in
        // the queue until the State is destroyed.
        state_->receiver = false;
      }
      state_.reset();
    }

   private:
    // Runs with the mutex held, which the unnamed lock parameter stands for. Both callers have
    // waited first, so an empty queue here means that every sender is gone.
    std::optional<T> take(std::unique_lock<std::mutex>&) {
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace brinkmoor::shell
