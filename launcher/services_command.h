#pragma once

// `brinkmoor status`, `stop`, `stop-for-update` and `web` (with `web pair` and
// `web ssh-handshake`): their argument grammar, the status report and the two stop sequences.

#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/web_service_config.h"
#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

enum class ServiceCommandMode { Plain, Pair, SshHandshake };

struct ServiceCommandOptions {
  ServiceCommandMode mode = ServiceCommandMode::Plain;
  std::optional<Path> node;
  std::optional<Path> web_runtime;
  std::optional<Path> host_runtime;
  std::optional<Path> data;
  bool background = false;
  bool connect_devices = false;
  bool update_recovery = false;
  std::vector<std::string> web_options;     // plain `web`: each Web option followed by its value
  std::vector<std::string> pair_arguments;  // `web pair`: the validated pairing arguments
  bool relay = false;
  bool lan = false;
  bool public_url = false;
  bool trusted_proxy = false;
};

// The arguments without the first of `words`, when it comes before anything but the options
// --node, --web-runtime and --host-runtime with their values; none otherwise.
std::optional<std::vector<std::string>> split_web_subcommand(std::span<const std::string> args,
                                                             std::initializer_list<std::string_view> words);

// The words after `stop`, `stop-for-update` or `web`, by the grammar of the command's mode.
std::expected<ServiceCommandOptions, std::string> parse_service_command(std::string_view command,
                                                                        std::span<const std::string> args);
// The combinations `web pair` refuses once the configuration is known.
std::optional<std::string> pair_combination_error(const ServiceCommandOptions& options);

// Prints the Host, Web, last Web failure and autostart lines.
Result<void> print_service_status();

// Stops the desktop shell, the managed desktop app, the Web service, the Shared Host and the
// console; one failing service keeps none of the others running. The error holds one line per
// failed service.
Result<void> stop_services(const WebServiceConfig& config);
// The same for an update: only this installation's services, and the first failure ends it.
Result<void> stop_services_for_update(const WebServiceConfig& config);

}  // namespace brinkmoor::launcher
