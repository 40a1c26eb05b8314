#pragma once

// A DevTools protocol client: a transport that carries NUL-delimited JSON messages, and a
// session that sends commands with increasing ids, completes each with its reply or its
// deadline, and hands events to one handler. A closed transport fails every pending command.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop-shell/src/fw/fw.h"
#include "platform/handle.h"

namespace brinkmoor::shell::fw {

class DevToolsTransport {
 public:
  virtual ~DevToolsTransport() = default;
  // One whole message (without its NUL).
  virtual Result<void> send(const std::string& message) = 0;
  // Blocks for raw bytes; an error once the peer has gone.
  virtual Result<std::string> receive_bytes() = 0;
  // Makes a blocked receive_bytes() return.
  virtual void close() = 0;
};

// The pipe pair a browser started with --remote-debugging-pipe reads and writes.
class PipeTransport final : public DevToolsTransport {
 public:
  PipeTransport(UniqueHandle to_browser, UniqueHandle from_browser)
      : to_browser_(std::move(to_browser)), from_browser_(std::move(from_browser)) {}
  Result<void> send(const std::string& message) override;
  Result<std::string> receive_bytes() override;
  void close() override;

 private:
  std::mutex write_mutex_;
  UniqueHandle to_browser_;
  UniqueHandle from_browser_;
};

class DevToolsSession {
 public:
  using Done = std::function<void(Result<Json> result)>;
  using EventHandler = std::function<void(const std::string& method, const Json& params, const std::string& session_id)>;
  static constexpr std::chrono::seconds kDefaultDeadline{20};

  DevToolsSession(std::unique_ptr<DevToolsTransport> transport, EventHandler events, std::function<void()> closed);
  ~DevToolsSession();
  DevToolsSession(const DevToolsSession&) = delete;
  DevToolsSession& operator=(const DevToolsSession&) = delete;

  void call(const std::string& method, Json params, const std::string& session_id, Done done,
            std::chrono::steady_clock::duration deadline = kDefaultDeadline);
  // The same, waiting for the reply (never on the reader thread).
  Result<Json> call_sync(const std::string& method, Json params, const std::string& session_id = {},
                         std::chrono::steady_clock::duration deadline = kDefaultDeadline);
  [[nodiscard]] bool open() const;
  void close();

 private:
  struct Pending {
    std::string method;
    Done done;
    std::chrono::steady_clock::time_point deadline;
  };
  void read_loop();
  void watch_deadlines();
  void fail_all(const std::string& message);
  void handle_message(const std::string& text);
  void dispatch(const std::string& text);

  std::unique_ptr<DevToolsTransport> transport_;
  EventHandler events_;
  std::function<void()> closed_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<long long, Pending> pending_;
  long long next_id_ = 0;
  bool open_ = true;
  bool stopping_ = false;
  std::thread reader_;
  std::thread watchdog_;
};

// Splits a byte stream into NUL-delimited messages.
class MessageSplitter {
 public:
  template <typename F>
  void feed(std::string_view bytes, F on_message) {
    buffer_.append(bytes);
    size_t start = 0;
    for (size_t nul; (nul = buffer_.find('\0', start)) != std::string::npos; start = nul + 1)
      on_message(buffer_.substr(start, nul - start));
    buffer_.erase(0, start);
  }

 private:
  std::string buffer_;
};

}  // namespace brinkmoor::shell::fw
