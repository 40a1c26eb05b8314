#pragma once

// Bringing the services back after an update: the reader views of the other programs' records,
// the bounded record reader, the path comparison, the port probes, the installation paths, the
// environment of the restart commands, and the restart with its readiness poll.

#include <winsock2.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "platform/process_identity.h"
#include "platform/state_files.h"
#include "updater/update_request.h"

namespace brinkmoor::updater {

inline constexpr uint64_t kServiceDescriptorMaxBytes = 16384;

// `shared-host-ready.json` (and, in the ownership check, `web-service-ready.json`).
struct ServiceOwner {
  uint32_t pid = 0;
  uint64_t started_at_micros = 0;
  Path executable;
  Path runtime;
  std::string version;

  static constexpr auto json_fields() {
    return std::tuple{json::field("pid", &ServiceOwner::pid),
                      json::field("started_at_micros", &ServiceOwner::started_at_micros),
                      json::field("executable", &ServiceOwner::executable),
                      json::field("runtime", &ServiceOwner::runtime), json::field("version", &ServiceOwner::version)};
  }
};

// `web-service-ready.json`.
struct WebOwner {
  uint32_t web_pid = 0;
  std::string address;
  uint32_t pid = 0;
  uint64_t started_at_micros = 0;
  Path executable;
  Path runtime;
  std::string version;

  static constexpr auto json_fields() {
    return std::tuple{json::field("web_pid", &WebOwner::web_pid), json::field("address", &WebOwner::address),
                      json::field("pid", &WebOwner::pid),
                      json::field("started_at_micros", &WebOwner::started_at_micros),
                      json::field("executable", &WebOwner::executable), json::field("runtime", &WebOwner::runtime),
                      json::field("version", &WebOwner::version)};
  }
  [[nodiscard]] ServiceOwner owner() const { return {pid, started_at_micros, executable, runtime, version}; }
};

// `desktop-runtime-v1.json`; undeclared keys are refused.
struct DesktopDescriptor {
  uint8_t schema_version = 0;
  uint32_t launcher_pid = 0;
  uint16_t control_port = 0;
  std::string nonce;

  static constexpr auto json_fields() {
    return std::tuple{json::field("schema_version", &DesktopDescriptor::schema_version),
                      json::field("launcher_pid", &DesktopDescriptor::launcher_pid),
                      json::field("control_port", &DesktopDescriptor::control_port),
                      json::field("nonce", &DesktopDescriptor::nonce)};
  }
  static constexpr bool json_deny_unknown_fields = true;
};

// `desktop-shell-ready.json`.
struct ShellOwner {
  uint32_t pid = 0;
  uint64_t started_at_micros = 0;
  Path executable;
  std::string version;

  static constexpr auto json_fields() {
    return std::tuple{json::field("pid", &ShellOwner::pid),
                      json::field("started_at_micros", &ShellOwner::started_at_micros),
                      json::field("executable", &ShellOwner::executable), json::field("version", &ShellOwner::version)};
  }
};

// Reads a record of at most 16384 bytes that is a regular file (no link, no folder); none when
// the file does not exist.
Result<std::optional<std::string>> read_bounded_descriptor_text(const Path& path);

template <typename View>
Result<std::optional<View>> read_bounded_descriptor(const Path& path) {
  auto text = read_bounded_descriptor_text(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<View>();
  auto parsed = json::read<View>(**text);
  if (!parsed) return std::unexpected(Error(parsed.error()));
  return std::optional<View>(std::move(*parsed));
}

// Whether two paths name the same file: canonical forms where they exist, compared with `/` as
// `\` and letters folded to lower case.
bool paths_match(const Path& a, const Path& b);

// A TCP connection to the address succeeds within 300 ms.
bool probe_tcp_port(const sockaddr* address, int length);
bool probe_loopback_port(uint16_t port);
// "http://host:port" with optional trailing slashes, or "host:port" as the Web server writes it
// into its ready file; resolved and probed.
bool probe_web_address(std::string_view address);

std::optional<ProcessStamp> live_process_stamp_of(uint32_t pid);

bool service_owner_matches(const ServiceOwner& owner, const Path& expected_script,
                           const std::optional<std::string>& expected_version,
                           const std::optional<ProcessStamp>& stamp);

Path launcher_command_for_installation(const Installation& installation);
Path installation_root(const Installation& installation);
Path installation_node_path(const Installation& installation);

// The restart's and relaunch's environment and null standard streams.
void npm_relaunch_environment(PreparedCommand& command, const UpdateRequest& request);

// The restart command for the request, before its environment and log are applied.
PreparedCommand restart_command(const UpdateRequest& request);

// Starts the restart command and polls the readiness records for up to 120 s.
Result<void> restart_services(const UpdateRequest& request, const std::optional<std::string>& expected_version);

// How long the readiness poll waits; tests shorten it.
class RestartDeadlineOverride {
 public:
  explicit RestartDeadlineOverride(std::chrono::milliseconds limit);
  ~RestartDeadlineOverride();
  RestartDeadlineOverride(const RestartDeadlineOverride&) = delete;
  RestartDeadlineOverride& operator=(const RestartDeadlineOverride&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

}  // namespace brinkmoor::updater
