#pragma once

// The signed-in user's static system proxy as environment variables for child processes.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace brinkmoor {

struct SystemProxySettings {
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::optional<std::string> socks;
  std::vector<std::string> bypass;

  friend bool operator==(const SystemProxySettings&, const SystemProxySettings&) = default;
};

// Ordered (name, value) pairs for a child's environment.
using ProxyEnvironment = std::vector<std::pair<std::wstring, std::wstring>>;

// What the system call reports, before parsing.
struct RawProxyConfig {
  bool auto_detect = false;
  std::optional<std::wstring> auto_config_url;
  std::optional<std::wstring> proxy;
  std::optional<std::wstring> bypass;
};

// The per-user WinHTTP settings: none unless the configuration is purely static.
PlatformResult<std::optional<SystemProxySettings>> read_system_proxy();

// The parsing half of read_system_proxy.
PlatformResult<std::optional<SystemProxySettings>> parse_system_proxy(const RawProxyConfig& raw);
std::vector<std::string> parse_proxy_bypass(std::string_view bypass);

// Combines the system settings with an environment (exact names, as this process has them).
ProxyEnvironment proxy_environment_for(const std::optional<SystemProxySettings>& system,
                                       const std::vector<std::pair<std::wstring, std::wstring>>& environment);

// read_system_proxy combined with this process's environment; a failed read prints one warning
// and counts as no system proxy.
ProxyEnvironment system_proxy_environment();

}  // namespace brinkmoor
