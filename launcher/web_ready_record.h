#pragma once

// The Web service's ready record `web-service-ready.json`: who supervises the Web server, which
// Node.js process serves, which installation it belongs to and where the Web UI is reached.
// Also the Node.js server's own readiness file, from which the access fields come.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

inline constexpr std::wstring_view kWebReadyRecordFile = L"web-service-ready.json";
inline constexpr std::wstring_view kWebNodeReadyFile = L"web-service-node-ready.json";

// What the Node.js Web server writes to its --ready-file once it serves.
struct WebAccess {
  std::string address;
  std::string loginUrl;

  static constexpr auto json_fields() {
    return std::tuple{json::field("address", &WebAccess::address), json::field("loginUrl", &WebAccess::loginUrl)};
  }
};

struct WebReadyOwner {
  uint32_t pid = 0;  // the supervisor
  uint64_t started_at_micros = 0;
  std::string executable;
  uint32_t web_pid = 0;  // the Node.js Web server
  uint64_t web_started_at_micros = 0;  // 0: unknown
  std::string version;
  std::string runtime;  // the Web runtime script as the supervisor was given it
  std::optional<std::string> dev_web_ui;
  std::string address;
  std::string loginUrl;

  static constexpr auto json_fields() {
    return std::tuple{json::field("pid", &WebReadyOwner::pid),
                      json::field("started_at_micros", &WebReadyOwner::started_at_micros),
                      json::field("executable", &WebReadyOwner::executable),
                      json::field("web_pid", &WebReadyOwner::web_pid),
                      json::field("web_started_at_micros", &WebReadyOwner::web_started_at_micros, json::kDefaulted),
                      json::field("version", &WebReadyOwner::version),
                      json::field("runtime", &WebReadyOwner::runtime),
                      json::field("dev_web_ui", &WebReadyOwner::dev_web_ui),
                      json::field("address", &WebReadyOwner::address),
                      json::field("loginUrl", &WebReadyOwner::loginUrl)};
  }

  friend bool operator==(const WebReadyOwner&, const WebReadyOwner&) = default;
};

// Compact JSON in declared key order; `dev_web_ui` only when set.
std::string serialize_web_ready_record(const WebReadyOwner& record);
std::expected<WebReadyOwner, std::string> parse_web_ready_record(std::string_view text);
std::expected<WebAccess, std::string> parse_web_access(std::string_view text);
// The Node.js server's readiness file, read whole; a missing, unreadable or unparsable file is
// an error.
Result<WebAccess> read_web_access(const Path& path);

// The record when its supervisor runs with the recorded start time; none when the file is
// missing, unparsable or stale (a stale file is left alone).
Result<std::optional<WebReadyOwner>> read_web_ready_record(const Path& data_directory);

// Whether the record's supervisor may still run with its recorded start time: a lookup that
// fails counts as running.
bool web_supervisor_may_run(const WebReadyOwner& record);

// Whether the record's Web server still runs as a child of its supervisor.
Result<bool> web_child_running(const WebReadyOwner& record);

// The record names this runtime, this launcher's version and the same development Web UI.
bool web_record_matches_installation(const WebReadyOwner& record, const Path& expected_runtime,
                                     const std::optional<Path>& expected_dev_web_ui);

// Clears what a dead supervisor left, under web-service-ready.lock: an unparsable record, or a
// stale one of this installation, whose orphaned Web server is ended by identity. True when an
// orphan was stopped.
Result<bool> reconcile_web_ready_record(const Path& data_directory, const std::optional<Path>& expected_runtime,
                                        const Path& expected_web_executable);

// Deletes the record, under web-service-ready.lock, while it still names this supervisor.
Result<void> clear_own_web_ready_record(const Path& data_directory, uint64_t started_at_micros, uint32_t pid);

// Replaces the record atomically under web-service-ready.lock.
Result<void> publish_web_ready_record(const Path& data_directory, const WebReadyOwner& record);

}  // namespace brinkmoor::launcher
