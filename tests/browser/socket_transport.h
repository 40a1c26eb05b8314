#pragma once

// The test transport: the shell's DevTools messages over a loopback socket to relay.mjs.

#include <condition_variable>
#include <mutex>
#include <string>

#include "desktop-shell/src/fw/devtools.h"
#include "platform/handle.h"

namespace brinkmoor::shell::testing {

class SocketTransport final : public fw::DevToolsTransport {
 public:
  // "127.0.0.1:<port>".
  static fw::Result<std::unique_ptr<SocketTransport>> connect(const std::string& address);
  fw::Result<void> send(const std::string& message) override;
  fw::Result<std::string> receive_bytes() override;
  // Ends the sending side and waits a while for the relay to close its end, which it does once
  // it has ended the browser.
  void close() override;

 private:
  explicit SocketTransport(UniqueSocket socket) : socket_(std::move(socket)) {}
  std::mutex write_mutex_;
  std::mutex end_mutex_;
  std::condition_variable ended_;
  bool peer_ended_ = false;
  UniqueSocket socket_;
};

}  // namespace brinkmoor::shell::testing
