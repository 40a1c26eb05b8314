#include "launcher/shared_host_link.h"

namespace brinkmoor::launcher {

// The Shared Host module is linked here: live_shared_host reads read_host_ready_record(data),
// run_shared_host_action runs run_host_command(host_command_args(config, action)). Until then
// there is no Shared Host to find, ensure, restart or stop.
std::optional<LiveSharedHost> live_shared_host(const Path&) { return std::nullopt; }

Result<void> run_shared_host_action(const WebServiceConfig&, std::string_view) { return {}; }

}  // namespace brinkmoor::launcher
