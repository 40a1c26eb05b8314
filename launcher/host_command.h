#pragma once

// `brinkmoor host <ensure|restart|restart-existing|stop|serve>` and its options. The handler
// itself, `run_host_command`, is declared in commands.h.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "launcher/shared_host.h"
#include "platform/error.h"

namespace brinkmoor::launcher {

inline constexpr std::string_view kHostUsage =
    "usage: brinkmoor host <ensure|restart|stop> --node <file> --host-runtime <file> --data <directory>";

// The option pairs after the action: every value an absolute path, the three paths required
// and naming existing files where they must.
std::expected<HostServiceConfig, std::string> parse_host_options(std::span<const std::string> words);

// Starts a detached `host serve` unless a live Shared Host serves the data directory, and
// waits up to 40 s for its launch ready file. `rest` are the words after the action.
Result<void> spawn_shared_host_service(std::span<const std::string> rest, const HostServiceConfig& config);

// Asks the running Shared Host to stop through its Host Runtime and waits up to 10 s for it.
Result<void> stop_shared_host(const HostServiceConfig& config);

}  // namespace brinkmoor::launcher
