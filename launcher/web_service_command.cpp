/*
 * Turns the words after `web-service` into a WebServiceConfig and routes the action to the code
 * that carries it out. The options are parsed before the action is looked at, so a bad option is
 * reported even when the action is unknown too. `ensure` and `stop` run under the lifecycle lock
 * of the parsed data directory. `serve` must not take that lock: the `ensure` that started it
 * still holds it while waiting for the answer.
 */
#include "launcher/web_service_command.h"

#include <algorithm>
#include <array>
#include <utility>

#include "launcher/commands.h"
#include "launcher/service_lifecycle.h"
#include "launcher/web_service.h"
#include "launcher/web_service_supervisor.h"
#include "platform/text.h"

namespace brinkmoor::launcher {

std::expected<WebServiceConfig, std::string> parse_web_service_options(std::span<const std::string> words) {
  std::optional<Path> node, host_node, web_runtime, host_runtime, data;
  WebServiceConfig config;
  // The order matters: the loop after parsing requires the first five entries, so an optional
  // option belongs behind them.
  const std::array<std::pair<std::string_view, std::optional<Path>*>, 7> options = {{
      {"--node", &node},
      {"--host-node", &host_node},
      {"--web-runtime", &web_runtime},
      {"--host-runtime", &host_runtime},
      {"--data", &data},
      {"--ready-file", &config.ready_file},
      {"--dev-web-ui", &config.dev_web_ui},
  }};
  // Words are taken in pairs and a repeated option overwrites its earlier value. The value is
  // checked before the name, so `--other x` is refused for its relative path, not as an unknown
  // option.
  for (size_t i = 0; i < words.size(); i += 2) {
    if (i + 1 >= words.size()) return std::unexpected("Web service option requires a value");
    std::wstring value = widen(words[i + 1]);
    if (!is_absolute_windows_path(value)) return std::unexpected("Web service paths must be absolute");
    const auto option = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.first == words[i]; });
    if (option == options.end()) return std::unexpected("Unknown Web service option");
    *option->second = Path(std::move(value));
  }
  // The five required options, checked in this order.
  for (size_t i = 0; i < 5; ++i) {
    if (!*options[i].second) return std::unexpected(std::string(options[i].first) + " is required");
  }
  config.node = std::move(*node);
  config.host_node = std::move(*host_node);
  config.web_runtime = std::move(*web_runtime);
  config.host_runtime = std::move(*host_runtime);
  config.data = std::move(*data);
  return config;
}

Result<void> run_web_service_command(std::span<const std::string> args) {
  const std::string action = args.empty() ? std::string() : args.front();
  auto config = parse_web_service_options(args.empty() ? args : args.subspan(1));
  if (!config) return std::unexpected(Error(std::move(config.error())));
  if (action == "serve") return serve_web_service(*config);
  if (action == "ensure" || action == "stop") {
    auto lock = acquire_lifecycle_lock(config->data, kWebServiceLifecycleLock);
    if (!lock) return std::unexpected(lock.error());
    if (action == "ensure") return ensure_web_service(*config, std::nullopt);
    auto stopped = stop_web_service(*config, std::nullopt);
    if (!stopped) return std::unexpected(stopped.error());
    return {};
  }
  return std::unexpected(Error(std::string(kWebServiceUsage)));
}

}  // namespace brinkmoor::launcher
