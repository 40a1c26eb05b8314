#pragma once

// `brinkmoor web` without `--background`: the Web service ensured, its login URL printed and
// opened in the default browser, or, over SSH, hints and the offer of the pairing wizard.

#include <span>
#include <string>

#include "launcher/web_service_config.h"
#include "platform/error.h"

namespace brinkmoor::launcher {

Result<void> run_web_command(const WebServiceConfig& config, std::span<const std::string> web_options,
                             bool update_recovery, bool connect_devices);

}  // namespace brinkmoor::launcher
