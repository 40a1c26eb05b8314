#pragma once

// The Shared Host: one Host Runtime per data directory, run on Node.js by a detached
// `brinkmoor host serve` supervisor. The supervisor publishes `shared-host-ready.json`, which
// names the Host Runtime process (the supervisor's Node.js child), tells its starter through
// the launch ready file, hands prepared updates to the updater while it runs, and takes its
// tree down and clears the record when the Host Runtime ends.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "platform/process_identity.h"

namespace brinkmoor::launcher {

inline constexpr std::wstring_view kHostReadyRecordFile = L"shared-host-ready.json";

// The parsed options of the `host` command. Every path is absolute.
struct HostServiceConfig {
  Path node;          // --node
  Path host_runtime;  // --host-runtime
  Path data;          // --data
  // --plugins, --vexal-home and --stock-vexal, each followed by its value, in command-line order.
  std::vector<std::string> passthrough;
  std::optional<Path> ready_file;  // --ready-file, required by `serve`
};

// `shared-host-ready.json`: the Host Runtime process that serves, not its supervisor. Written
// compact in this order; read with "runtime" optional (empty) and "version" optional or null.
struct HostReadyOwner {
  uint32_t pid = 0;
  uint64_t started_at_micros = 0;
  std::string executable;  // the Node.js executable of that process
  std::string runtime;     // the Host Runtime script as the supervisor received it
  std::optional<std::string> version;

  static constexpr auto json_fields() {
    return std::tuple{json::field("pid", &HostReadyOwner::pid),
                      json::field("started_at_micros", &HostReadyOwner::started_at_micros),
                      json::field("executable", &HostReadyOwner::executable),
                      json::field("runtime", &HostReadyOwner::runtime, json::kDefaulted),
                      json::field("version", &HostReadyOwner::version)};
  }

  friend bool operator==(const HostReadyOwner&, const HostReadyOwner&) = default;
};

// What the record's readers compare and show: the Host Runtime script and its version.
struct HostReadyRuntime {
  Path runtime;
  std::optional<std::string> version;

  friend bool operator==(const HostReadyRuntime&, const HostReadyRuntime&) = default;
};

std::string serialize_host_ready_record(const HostReadyOwner& record);
std::expected<HostReadyOwner, std::string> parse_host_ready_record(std::string_view text);
// The record file read whole and parsed; a missing or unreadable file or a parse error is an
// error with the reader's text.
Result<HostReadyOwner> read_host_ready_file(const Path& data_directory);

// The stamp of the recorded Host Runtime while a process with its pid runs with its start time;
// none for a missing, unparsable or stale record. Never an error.
std::optional<ProcessStamp> live_host_ready_owner(const Path& data_directory);
// The recorded runtime and version while the record is live; none otherwise.
std::optional<HostReadyRuntime> read_host_ready_record(const Path& data_directory);
// Deletes the record while it names `pid` (the start time is not compared); errors are ignored.
void clear_host_ready_record(const Path& data_directory, uint32_t pid);

// Captures the identity of `pid` and replaces the record through an exclusive
// `shared-host-ready-<own pid>.tmp` in the data directory.
Result<void> publish_host_ready_record(const Path& data_directory, uint32_t pid, const Path& host_runtime);

// The Host Runtime's own ready file: the launch ready file with the extension "node".
Path host_runtime_ready_file(const Path& launch_ready_file);

// The Host Runtime command of a supervisor, with `passthrough` as given (the official CLI
// already appended where it applies).
Result<PreparedCommand> shared_host_command(const HostServiceConfig& config, const Path& runtime_ready_file);

// `brinkmoor host serve`: runs until the Host Runtime has ended and its tree is down, or until
// a step fails. Takes no lifecycle lock.
Result<void> serve_shared_host(const HostServiceConfig& config);

}  // namespace brinkmoor::launcher
