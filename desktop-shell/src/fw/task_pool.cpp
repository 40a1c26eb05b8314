#include "desktop-shell/src/fw/task_pool.h"

#include <system_error>
#include <thread>

namespace brinkmoor::shell::fw {

struct TaskPool::Shared : std::enable_shared_from_this<TaskPool::Shared> {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  std::size_t max_threads = 0;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t waiting = 0;  // workers inside a Waiting scope
  bool stopping = false;

  // An idle thread takes one task; woken threads still count as idle until they run, so more
  // tasks than idle threads need a new thread, or a task could wait behind a long one.
  [[nodiscard]] bool needs_thread() const { return work.size() > idle && threads - waiting < max_threads; }
};

namespace {

// The pool of the worker running on this thread; the worker keeps it alive. A plain pointer:
// a thread-local with a destructor would run code at every worker's exit.
thread_local TaskPool::Shared* current_pool = nullptr;

void work_loop(const std::shared_ptr<TaskPool::Shared>& shared) {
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
    if (shared->threads - shared->waiting > shared->max_threads) break;
  }
  --shared->threads;
  shared->cv.notify_all();
}

// Called with the lock held; throws std::system_error when the thread cannot start.
void start_worker(const std::shared_ptr<TaskPool::Shared>& shared) {
  std::thread([shared] {
    current_pool = shared.get();
    work_loop(shared);
    current_pool = nullptr;
  }).detach();
  ++shared->threads;
}

}  // namespace

TaskPool::TaskPool(std::size_t max_threads) : shared_(std::make_shared<Shared>()) { shared_->max_threads = max_threads; }

TaskPool::~TaskPool() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->cv.notify_all();
  // The work under way and the work queued use what the pool's owner holds: it ends before the
  // owner goes, within a bound, so that a task stuck on something outside cannot hold the end.
  shared_->cv.wait_for(lock, kStopWait, [&] { return shared_->threads == 0; });
}

void TaskPool::submit(std::function<void()> work) {
  std::lock_guard lock(shared_->mutex);
  shared_->work.push_back(std::move(work));
  if (shared_->needs_thread()) {
    try {
      start_worker(shared_);
      return;
    } catch (const std::system_error&) {
      // Without a thread to run it the work is refused; else it waits for a running worker.
      if (shared_->threads == 0) {
        shared_->work.pop_back();
        throw;
      }
    }
  }
  shared_->cv.notify_one();
}

TaskPool::Waiting::Waiting() : shared_(current_pool) {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  ++shared_->waiting;
  if (shared_->needs_thread()) {
    try {
      start_worker(shared_->shared_from_this());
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
