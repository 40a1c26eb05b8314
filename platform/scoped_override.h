#pragma once

// The one shape of a test seam: a process-wide slot naming the object in use (none: the real
// one), replaced for a scope and put back afterwards.

#include <atomic>

namespace brinkmoor {

template <typename T>
class ScopedOverride {
 public:
  ScopedOverride(std::atomic<T*>& slot, T& replacement) : slot_(slot), previous_(slot.exchange(&replacement)) {}
  ~ScopedOverride() { slot_.store(previous_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::atomic<T*>& slot_;
  T* previous_;
};

}  // namespace brinkmoor
