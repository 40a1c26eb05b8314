#pragma once

// Ensuring and stopping the Web service of one data directory: one detached `web-service serve`
// supervisor, started after the Shared Host, reused while it lives, asked to stop through
// `web-service.stop`. Callers hold web-service-lifecycle.lock.

#include <chrono>
#include <optional>

#include "launcher/web_service_config.h"
#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

inline constexpr std::chrono::seconds kWebReadinessLimit{40};
inline constexpr std::chrono::seconds kWebShutdownLimit{60};

// Returns once a supervisor of the data directory serves: a live one is reused whatever
// installation its record names; otherwise what a dead one left is cleared (`expected_runtime`
// guards another installation's record) and a new one is started. A started supervisor is
// never terminated here, also not on a time-out.
Result<void> ensure_web_service(const WebServiceConfig& config, const std::optional<Path>& expected_runtime);

// Asks the live supervisor to end and waits for it, or clears what a dead one left. True when
// a Web service or an orphaned Web server was stopped.
Result<bool> stop_web_service(const WebServiceConfig& config, const std::optional<Path>& expected_runtime);

}  // namespace brinkmoor::launcher
