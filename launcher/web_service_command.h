#pragma once

// `brinkmoor web-service <ensure|stop|serve>` and its options.

#include <expected>
#include <span>
#include <string>

#include "launcher/web_service_config.h"

namespace brinkmoor::launcher {

inline constexpr std::string_view kWebServiceUsage =
    "usage: brinkmoor web-service <ensure|stop> --node <file> --host-node <file> --web-runtime <file> "
    "--host-runtime <file> --data <directory>";

// The option pairs after the action: every value an absolute path, the five paths required.
std::expected<WebServiceConfig, std::string> parse_web_service_options(std::span<const std::string> words);

}  // namespace brinkmoor::launcher
