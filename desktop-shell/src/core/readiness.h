#pragma once

// Whether the Web service is up (its readiness record checked against the live processes and a
// loopback connection), the watcher that keeps the main window's Web state current, the
// on-demand wait, and the shell's own record desktop-shell-ready.json.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "desktop-shell/src/core/channel.h"
#include "desktop-shell/src/core/launcher.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"
#include "platform/shell_ready_record.h"
#include "platform/url.h"

namespace brinkmoor::shell {

inline constexpr wchar_t kWebReadyName[] = L"web-service-ready.json";
inline constexpr wchar_t kShellReadyName[] = L"desktop-shell-ready.json";

struct WebRecord {
  uint32_t pid = 0;
  uint64_t started_at_micros = 0;
  uint32_t web_pid = 0;
  std::string loginUrl;
  static constexpr auto json_fields() {
    return std::tuple{json::field("pid", &WebRecord::pid),
                      json::field("started_at_micros", &WebRecord::started_at_micros),
                      json::field("web_pid", &WebRecord::web_pid), json::field("loginUrl", &WebRecord::loginUrl)};
  }
};

struct VerifiedWebRecord {
  std::string login_url_text;
  Url login_url;
  uint32_t pid = 0;
  uint64_t started_at_micros = 0;
  uint32_t web_pid = 0;
};

// The watcher's reports, applied on the main thread.
struct WebStatusUpdate {
  enum class Kind { Ready, Reconnecting, Error };
  Kind kind = Kind::Ready;
  std::string text;  // Ready: the login URL; Error: the message
  static WebStatusUpdate ready(std::string url) { return {Kind::Ready, std::move(url)}; }
  static WebStatusUpdate reconnecting() { return {Kind::Reconnecting, {}}; }
  static WebStatusUpdate error(std::string m) { return {Kind::Error, std::move(m)}; }
  friend bool operator==(const WebStatusUpdate&, const WebStatusUpdate&) = default;
};

struct WakeMessage {};
using WakeChannel = Channel<WakeMessage>;

struct WatcherTimings {
  std::chrono::steady_clock::duration ready_deadline = std::chrono::seconds(45);
  std::chrono::steady_clock::duration waiting_interval = std::chrono::milliseconds(600);
  std::chrono::steady_clock::duration ready_interval = std::chrono::seconds(8);
};

// One probe; the error is one of the six fixed messages.
std::expected<VerifiedWebRecord, std::string> read_web_readiness(const Path& data_directory);
// Whether a login URL has the loopback form the shell accepts.
bool is_loopback_login_url(const Url& url);

// Body of the thread `web-service-watch`. `post` hands an update to the main thread.
void wait_for_web_service(LauncherLink& link, WakeChannel::Receiver wake,
                          const std::function<void(const WebStatusUpdate&)>& post, const WatcherTimings& timings = {});

std::expected<VerifiedWebRecord, std::string> ensure_web_service_ready(LauncherLink& link,
                                                                       const WatcherTimings& timings = {});

using ShellRecord = ShellReadyRecord;

// The published record; discarding it retracts the file while it still names this process.
class ShellReady {
 public:
  ShellReady(Path path, ShellRecord record) : path_(std::move(path)), record_(std::move(record)) {}
  ~ShellReady() { retract_shell_ready(); }
  ShellReady(const ShellReady&) = delete;
  ShellReady& operator=(const ShellReady&) = delete;

  // Only the first call acts.
  void retract_shell_ready();
  [[nodiscard]] const Path& path() const { return path_; }
  [[nodiscard]] const ShellRecord& record() const { return record_; }

 private:
  Path path_;
  ShellRecord record_;
  bool retracted_ = false;
};

std::expected<std::unique_ptr<ShellReady>, std::string> publish_shell_ready(const Path& data_directory);

}  // namespace brinkmoor::shell
