#pragma once

// The background services around a launch: the Web service configuration every service command
// and hook works with, the Web ensure that runs beside the desktop app's start, the Shared Host
// of an update recovery and the desktop shell's persistent tray.

#include <optional>

#include "launcher/install_layout.h"
#include "launcher/web_service_config.h"
#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

// The given paths, else the installation's own; the data directory and the development Web UI
// of this process. Without a host Node, the Node.js of `node` serves the Shared Host too.
Result<WebServiceConfig> resolve_web_service_config(const std::optional<Path>& node,
                                                    const std::optional<Path>& host_runtime,
                                                    const std::optional<Path>& web_runtime,
                                                    const std::optional<Path>& host_node);

// The same with the installation layout given.
Result<WebServiceConfig> resolve_web_service_config_in(const InstallLayout& layout, const std::optional<Path>& node,
                                                       const std::optional<Path>& host_runtime,
                                                       const std::optional<Path>& web_runtime,
                                                       const std::optional<Path>& host_node);

// The body of the background Web ensure thread; failures go to web-service-failure.txt.
void run_background_web_ensure(const WebServiceConfig& config, bool update_recovery);

// Marks the Web login URL as printed by this process, so that the end of a launch does not
// print it again.
void set_web_address_reported();

// Starts the desktop shell with `--tray` for this data directory unless the session runs over
// SSH; a failed start is only a warning.
void ensure_persistent_tray(const Path& data_directory);

}  // namespace brinkmoor::launcher
