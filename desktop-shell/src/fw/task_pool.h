#pragma once

// A pool of detached worker threads that grows on demand up to a limit; queued work waits for a
// free worker. Workers keep the shared queue alive, so the pool may go before its work ends.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace brinkmoor::shell::fw {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  void submit(std::function<void()> work);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };
  std::shared_ptr<Shared> shared_;
  std::size_t max_threads_;
};

}  // namespace brinkmoor::shell::fw
