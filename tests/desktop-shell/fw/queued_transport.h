#pragma once

// A DevTools transport whose browser side a test plays in process: the bytes fed into its queue
// are received in order, and closing it ends the receiving.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "desktop-shell/src/fw/devtools.h"

namespace brinkmoor::shell::fw {

struct TransportQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> incoming;
  bool closed = false;

  void feed(std::string bytes) {
    std::lock_guard lock(mutex);
    incoming.push_back(std::move(bytes));
    cv.notify_all();
  }
};

// `Shared` is a TransportQueue with what the test keeps of the browser's side.
template <class Shared>
class QueuedTransport : public DevToolsTransport {
 public:
  explicit QueuedTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  Result<std::string> receive_bytes() override {
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait(lock, [&] { return shared_->closed || !shared_->incoming.empty(); });
    if (shared_->incoming.empty()) return std::unexpected(std::string("closed"));
    std::string bytes = std::move(shared_->incoming.front());
    shared_->incoming.pop_front();
    return bytes;
  }
  void close() override {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->cv.notify_all();
  }

 protected:
  std::shared_ptr<Shared> shared_;
};

}  // namespace brinkmoor::shell::fw
