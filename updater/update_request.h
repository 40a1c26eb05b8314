#pragma once

// The update request (`request-v1.json`): the record, its strict reader, the validation rules,
// the semantic version rule and the path containment test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::updater {

// The largest request file the updater reads.
inline constexpr uint64_t kUpdateRequestMaxBytes = 1u << 20;

enum class RestartTarget { Desktop, Web };

struct NpmInstallation {
  Path node_path;
  Path npm_cli_path;
  Path npm_launcher_path;
  Path npm_package_root;
  std::optional<std::string> npm_config_sha256;

  static constexpr auto json_fields() {
    return std::tuple{json::field("node_path", &NpmInstallation::node_path),
                      json::field("npm_cli_path", &NpmInstallation::npm_cli_path),
                      json::field("npm_launcher_path", &NpmInstallation::npm_launcher_path),
                      json::field("npm_package_root", &NpmInstallation::npm_package_root),
                      json::field("npm_config_sha256", &NpmInstallation::npm_config_sha256)};
  }
  static constexpr bool json_deny_unknown_fields = true;
};

struct WindowsInstallation {
  Path installer_path;
  std::string artifact_sha256;
  Path install_root;

  static constexpr auto json_fields() {
    return std::tuple{json::field("installer_path", &WindowsInstallation::installer_path),
                      json::field("artifact_sha256", &WindowsInstallation::artifact_sha256),
                      json::field("install_root", &WindowsInstallation::install_root)};
  }
  static constexpr bool json_deny_unknown_fields = true;
};

struct MacOsInstallation {
  Path dmg_path;
  std::string artifact_sha256;
  Path app_path;

  static constexpr auto json_fields() {
    return std::tuple{json::field("dmg_path", &MacOsInstallation::dmg_path),
                      json::field("artifact_sha256", &MacOsInstallation::artifact_sha256),
                      json::field("app_path", &MacOsInstallation::app_path)};
  }
  static constexpr bool json_deny_unknown_fields = true;
};

struct LinuxArchiveInstallation {
  Path archive_path;
  std::string artifact_sha256;
  Path install_root;

  static constexpr auto json_fields() {
    return std::tuple{json::field("archive_path", &LinuxArchiveInstallation::archive_path),
                      json::field("artifact_sha256", &LinuxArchiveInstallation::artifact_sha256),
                      json::field("install_root", &LinuxArchiveInstallation::install_root)};
  }
  static constexpr bool json_deny_unknown_fields = true;
};

// The installation to update, tagged in the file by its `kind`.
using Installation = std::variant<NpmInstallation, WindowsInstallation, MacOsInstallation, LinuxArchiveInstallation>;

// The kind's tag: "npm", "windows-installer", "macos-dmg" or "linux-archive".
std::string_view installation_kind(const Installation& installation);

// The request's keys other than `installation`, in the file's order.
struct UpdateRequestSettings {
  uint8_t schema_version = 0;
  std::string version;
  uint32_t wait_pid = 0;
  Path wait_executable;
  Path runtime_descriptor_path;
  RestartTarget restart_target = RestartTarget::Desktop;
  bool restart_desktop_shell = false;
  std::optional<Path> data_directory;
  bool service_managed = false;
  Path status_path;
};

struct UpdateRequest : UpdateRequestSettings {
  Installation installation;
};

// Parses the bytes of a request file; the JSON reader's error names the offending key or value.
std::expected<UpdateRequest, std::string> read_update_request(std::string_view bytes);

// Reads the request file (at most kUpdateRequestMaxBytes) and applies every rule in order.
Result<UpdateRequest> validate_update_request(const Path& request_path);

// Nothing, or the first broken rule of major.minor.patch[-prerelease][+build].
std::optional<std::string> check_semantic_version(std::string_view version);

bool is_lowercase_sha256_hex(std::string_view text);

// Whether `candidate` lies inside `root` (or is it): by the written components, or else by the
// components that the file system resolves them to.
bool path_is_inside(const Path& candidate, const Path& root);

// A path's components: its prefix (drive, share) and root, then each name.
std::vector<std::wstring> lexical_path_components(const Path& path);
std::vector<std::wstring> resolve_path_components(const Path& path, int link_depth = 0);

}  // namespace brinkmoor::updater

template <>
struct brinkmoor::json::JsonEnumNames<brinkmoor::updater::RestartTarget> {
  static constexpr std::pair<brinkmoor::updater::RestartTarget, std::string_view> values[] = {
      {brinkmoor::updater::RestartTarget::Desktop, "desktop"},
      {brinkmoor::updater::RestartTarget::Web, "web"},
  };
};
