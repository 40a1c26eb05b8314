#pragma once

// The Shared Host as the Web service commands and launch hooks use it: the live record's
// runtime and version, and the `host` actions run with a Web service configuration.

#include <optional>
#include <string>
#include <string_view>

#include "launcher/web_service_config.h"
#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

// Whether this build runs a real Shared Host behind the two calls below. Without it no
// Shared Host record is ever live and the actions have nothing to act on.
inline constexpr bool kSharedHostLinked = false;

// What a live `shared-host-ready.json` says.
struct LiveSharedHost {
  Path runtime;
  std::optional<std::string> version;
};

// The record while its Host Runtime runs with the recorded start time; none otherwise.
std::optional<LiveSharedHost> live_shared_host(const Path& data_directory);

// `brinkmoor host <action>` with the configuration's host Node, Host Runtime and data directory.
Result<void> run_shared_host_action(const WebServiceConfig& config, std::string_view action);

}  // namespace brinkmoor::launcher
