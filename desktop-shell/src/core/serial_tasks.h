#pragma once

// Tasks that run one after another in the order they were posted, each on a worker that the
// spawner provides: the task that runs holds the turn until it returns, and the next one waits
// without holding a worker.

#include <deque>
#include <functional>
#include <mutex>

namespace brinkmoor::shell {

class SerialTasks {
 public:
  using Spawn = std::function<void(std::function<void()>)>;

  void post(const Spawn& spawn, std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      if (running_) return;
      running_ = true;
    }
    spawn([this] { drain(); });
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

}  // namespace brinkmoor::shell
