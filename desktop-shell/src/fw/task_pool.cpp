#include "desktop-shell/src/fw/task_pool.h"

#include <list>
#include <system_error>
#include <thread>
#include <utility>

namespace brinkmoor::shell::fw {

struct TaskPool::Shared : std::enable_shared_from_this<TaskPool::Shared> {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  std::size_t max_threads = 0;
  std::list<std::jthread> workers;   // running
  std::list<std::jthread> finished;  // left, to be joined
  std::size_t idle = 0;
  std::size_t waiting = 0;  // workers inside a Waiting scope
  bool stopping = false;
  bool abandoned = false;  // the pool's end is over: workers go on alone, detached

  // An idle thread takes one task; woken threads still count as idle until they run, so more
  // tasks than idle threads need a new thread, or a task could wait behind a long one.
  [[nodiscard]] bool needs_thread() const { return work.size() > idle && workers.size() - waiting < max_threads; }
};

namespace {

// The pool of the worker running on this thread; the worker keeps it alive. A plain pointer:
// a thread-local with a destructor would run code at every worker's exit.
thread_local TaskPool::Shared* current_pool = nullptr;

void work_loop(const std::shared_ptr<TaskPool::Shared>& shared, std::list<std::jthread>::iterator self) {
  std::unique_lock l(shared->mutex);
  for (;;) {
    ++shared->idle;
    shared->cv.wait(l, [&] { return shared->stopping || !shared->work.empty(); });
    --shared->idle;
    if (shared->work.empty()) break;
    auto next = std::move(shared->work.front());
    shared->work.pop_front();
    l.unlock();
    try {
      next();
    } catch (...) {
      // The task's own reply or future reports what it could; the worker goes on.
    }
    next = nullptr;
    l.lock();
    // A worker started while others waited leaves once they are back.
    if (shared->workers.size() - shared->waiting > shared->max_threads) break;
  }
  shared->finished.splice(shared->finished.end(), shared->workers, self);
  shared->cv.notify_all();
}

// Called with the lock held; throws std::system_error when the thread cannot start. Hands back
// the workers that have left, for the caller to join once it has let go of the lock.
std::list<std::jthread> start_worker(const std::shared_ptr<TaskPool::Shared>& shared) {
  const auto self = shared->workers.emplace(shared->workers.end());
  try {
    *self = std::jthread([shared, self] {
      current_pool = shared.get();
      work_loop(shared, self);
      current_pool = nullptr;
    });
  } catch (...) {
    shared->workers.erase(self);
    throw;
  }
  if (shared->abandoned) self->detach();
  return std::exchange(shared->finished, {});
}

}  // namespace

TaskPool::TaskPool(std::size_t max_threads) : shared_(std::make_shared<Shared>()) { shared_->max_threads = max_threads; }

TaskPool::~TaskPool() {
  std::list<std::jthread> finished;  // joined after the lock below is let go
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->cv.notify_all();
  // The work under way and the work queued use what the pool's owner holds: it ends before the
  // owner goes, within a bound, so that a task stuck on something outside cannot hold the end.
  shared_->cv.wait_for(lock, kStopWait, [&] { return shared_->workers.empty(); });
  shared_->abandoned = true;
  for (auto& worker : shared_->workers) worker.detach();
  finished = std::exchange(shared_->finished, {});
}

void TaskPool::submit(std::function<void()> work) {
  std::list<std::jthread> finished;  // joined after the lock below is let go
  std::lock_guard lock(shared_->mutex);
  shared_->work.push_back(std::move(work));
  if (shared_->needs_thread()) {
    try {
      finished = start_worker(shared_);
      return;
    } catch (const std::system_error&) {
      // Without a thread to run it the work is refused; else it waits for a running worker.
      if (shared_->workers.empty()) {
        shared_->work.pop_back();
        throw;
      }
    }
  }
  shared_->cv.notify_one();
}

TaskPool::Waiting::Waiting() : shared_(current_pool) {
  if (!shared_) return;
  std::list<std::jthread> finished;  // joined after the lock below is let go
  std::lock_guard lock(shared_->mutex);
  ++shared_->waiting;
  if (shared_->needs_thread()) {
    try {
      finished = start_worker(shared_->shared_from_this());
    } catch (const std::system_error&) {
      // The queued work runs once this worker is back.
    }
  }
}

TaskPool::Waiting::~Waiting() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  --shared_->waiting;
}

}  // namespace brinkmoor::shell::fw
