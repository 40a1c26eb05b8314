#include "desktop-shell/src/fw/task_pool.h"

#include <thread>

namespace brinkmoor::shell::fw {

TaskPool::TaskPool(std::size_t max_threads) : shared_(std::make_shared<Shared>()), max_threads_(max_threads) {}

TaskPool::~TaskPool() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->cv.notify_all();
}

void TaskPool::submit(std::function<void()> work) {
  std::unique_lock lock(shared_->mutex);
  shared_->work.push_back(std::move(work));
  // An idle thread takes one task; woken threads still count as idle until they run, so more
  // tasks than idle threads need a new thread, or a task could wait behind a long one.
  if (shared_->work.size() <= shared_->idle || shared_->threads >= max_threads_) {
    shared_->cv.notify_one();
    return;
  }
  ++shared_->threads;
  lock.unlock();
  std::thread([shared = shared_] {
    std::unique_lock l(shared->mutex);
    for (;;) {
      ++shared->idle;
      shared->cv.wait(l, [&] { return shared->stopping || !shared->work.empty(); });
      --shared->idle;
      if (shared->work.empty()) break;
      auto next = std::move(shared->work.front());
      shared->work.pop_front();
      l.unlock();
      next();
      l.lock();
    }
    --shared->threads;
  }).detach();
}

}  // namespace brinkmoor::shell::fw
