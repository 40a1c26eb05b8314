#pragma once

// `brinkmoor web ssh-handshake`, run here by a peer over SSH: makes sure the local Web service
// runs, trades the local authentication token of its login URL for a remote access token,
// checks that the Web server's peer manifest accepts that token, and prints one line:
// `__BRINKMOOR_SSH_HANDSHAKE__=` and a JSON object with the port, the token, the node's identity
// and version, and the Web data folder.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "launcher/service_lifecycle.h"
#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

// What the handshake needs of the Web service's lifecycle, behind one small interface.
class HandshakeWebService {
 public:
  virtual ~HandshakeWebService() = default;
  // Takes web-service-lifecycle.lock in the data directory; held until unlock_lifecycle().
  virtual Result<void> lock_lifecycle() = 0;
  virtual void unlock_lifecycle() = 0;
  // Ensures the Web service (the lock is held).
  virtual Result<void> ensure_web_service() = 0;
  // The loginUrl of the Web service's ready record; none when there is no live record.
  virtual Result<std::optional<std::string>> read_login_url() = 0;
};

// The Web service of a data directory as the launcher runs it: web-service-lifecycle.lock and
// the ready record web-service-ready.json there. `ensure` ensures the Web service with the
// command's configuration.
class DataDirectoryWebService : public HandshakeWebService {
 public:
  DataDirectoryWebService(Path data_dir, std::function<Result<void>()> ensure)
      : data_dir_(std::move(data_dir)), ensure_(std::move(ensure)) {}

  Result<void> lock_lifecycle() override;
  void unlock_lifecycle() override { lock_.reset(); }
  Result<void> ensure_web_service() override { return ensure_(); }
  Result<std::optional<std::string>> read_login_url() override;

 private:
  Path data_dir_;
  std::function<Result<void>()> ensure_;
  std::optional<LifecycleLock> lock_;
};

struct SshHandshakeTimings {
  std::chrono::milliseconds request_timeout{15'000};
  std::chrono::milliseconds manifest_deadline{15'000};
  std::chrono::milliseconds manifest_retry{250};
};

// The handshake line, with its line feed. The lifecycle lock is held only while the Web service
// is ensured and its record read; the HTTP requests run without it.
Result<std::string> ssh_handshake_line(const Path& data_dir, HandshakeWebService& web,
                                       const SshHandshakeTimings& timings = {});

// The command: the handshake line on standard output.
Result<void> run_ssh_handshake(const Path& data_dir, HandshakeWebService& web);

}  // namespace brinkmoor::launcher
