#pragma once

// A pool of worker threads that grows on demand up to a limit; queued work waits for a free
// worker. A worker that waits for other work (inside a `Waiting` scope) does not count against
// the limit, so waits never starve the pool's short tasks. The pool's end waits for the work
// under way and queued, which uses what the pool's owner holds, for `kStopWait` at most, and
// joins every worker that is done by then, so none of their threads outlives the pool; work
// still running then goes on alone on detached threads (workers keep the shared queue alive).
// Workers that leave while the pool lives are joined when the pool next starts one. An
// exception that a task lets out is dropped with the task.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace brinkmoor::shell::fw {

class TaskPool {
 public:
  static constexpr std::chrono::seconds kStopWait{3};
  explicit TaskPool(std::size_t max_threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  void submit(std::function<void()> work);

  struct Shared;
  // While it lives, the calling worker (of any pool; nothing on other threads) counts as
  // waiting: its pool starts another worker for queued work when none is free.
  class Waiting {
   public:
    Waiting();
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    Shared* shared_;  // the calling worker's pool, alive while the worker runs
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace brinkmoor::shell::fw
