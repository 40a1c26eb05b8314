#pragma once

// A mutex that remembers a holder that failed mid-update: a guard released without commit()
// (an exception left the holder's work) poisons the lock, and every later taker is refused.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace brinkmoor::shell {

class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& owner) : owner_(&owner), lock_(owner.mutex_) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), committed_(other.committed_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && !committed_) owner_->poisoned_.store(true);
    }
    // The holder's update finished; releasing no longer poisons.
    void commit() { committed_ = true; }

   private:
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    bool committed_ = false;
  };

  // None when the lock is poisoned.
  std::optional<Guard> lock() {
    std::optional<Guard> guard(std::in_place, *this);
    if (poisoned_.load()) {
      guard->commit();
      return std::nullopt;
    }
    return guard;
  }
  [[nodiscard]] bool poisoned() const { return poisoned_.load(); }
  // Marks the lock poisoned, as a holder that failed would.
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace brinkmoor::shell
