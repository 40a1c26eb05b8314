#pragma once

// The wait for the Host chain below the started desktop app: the shim, and the Host Runtime on
// Node.js below it.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launch_options.h"
#include "platform/path_utils.h"
#include "platform/process_identity.h"

namespace brinkmoor::launcher {

enum class HostChainWait { Ready, DesktopExited, CliWithoutShim, TimedOut };

// Receives the description of a wait that did not end ready, as a startup stage.
using StageRecorder = std::function<void(const std::string&)>;

// The Node.js executables that may run the Host Runtime.
std::vector<Path> host_chain_node_candidates(const Path& launch_node);

std::expected<HostChainWait, std::string> wait_for_host_chain(const ProcessIdentity& root,
                                                              const LaunchResources& resources,
                                                              const std::optional<Path>& official_cli,
                                                              std::chrono::milliseconds limit,
                                                              const StageRecorder& record_stage);

std::string describe_host_chain_failure(std::string_view reason, const ProcessIdentity& root, const Path& shim,
                                        std::span<const Path> node_candidates,
                                        const std::optional<HostChainProbe>& probe,
                                        const std::optional<std::string>& probe_error);

}  // namespace brinkmoor::launcher
