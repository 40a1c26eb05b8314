#pragma once

// The test transport: the shell's DevTools messages over a loopback socket to relay.mjs.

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
  void close() override;

 private:
  explicit SocketTransport(UniqueSocket socket) : socket_(std::move(socket)) {}
  std::mutex write_mutex_;
  UniqueSocket socket_;
};

}  // namespace brinkmoor::shell::testing
