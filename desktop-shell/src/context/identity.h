#pragma once

// The desktop shell's identity and the fixed origins of its web-view framework.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/url.h"

namespace brinkmoor::shell::context {

inline constexpr std::string_view kProductName = "Brinkmoor";
inline constexpr std::string_view kIdentifier = "com.brinkmoor.shell";  // also the notification identity
inline constexpr std::string_view kPackageName = "brinkmoor-shell";

// The host under which the framework serves the embedded front end (scheme http, no port), and
// the origin of its command bridge.
inline constexpr std::string_view kBuiltinPageHost = "app.brinkmoor.localhost";
inline constexpr std::string_view kBuiltinPageOrigin = "http://app.brinkmoor.localhost";
inline constexpr std::string_view kCommandBridgeOrigin = "http://ipc.brinkmoor.localhost";

// The application icon's resource id (icon group), the source of the default window icon.
inline constexpr int kApplicationIconResource = 32512;

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Parses MAJOR.MINOR.PATCH with an optional "-pre.release" and "+build" part.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The package information of the shell, its version parsed from the product version.
std::expected<PackageInfo, std::string> shell_package_info();

// Whether a URL is on the built-in page origin: http, the framework's host, no port, no user.
bool is_builtin_page_origin(const Url& url);

}  // namespace brinkmoor::shell::context
