#pragma once

// The data that generate-context.mjs produces from the shell's configuration, capability files,
// front-end folder and page script when the program is built. Read through the modules of this
// folder; nothing else includes it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brinkmoor::shell::context::generated {

inline constexpr std::size_t kAssetCount = 9;
inline constexpr std::size_t kGlobalScriptHashCount = 3;
inline constexpr std::size_t kPageCount = 2;

struct Configuration {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view frontend_dist;
  std::span<const std::string_view> icons;
  std::span<const std::string_view> csp_directives;
  std::span<const std::string_view> capabilities;
};

// One front-end file: its root-relative path, its Brotli stream and its plain size.
struct CompressedAsset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
  std::size_t plain_size;
};

struct PermissionData {
  std::string_view identifier;
  std::string_view allows;  // the allowed command, or empty
  std::string_view denies;  // the denied command, or empty
};

struct CapabilityData {
  std::string_view identifier;
  std::span<const std::string_view> windows;
  bool local;
  std::span<const std::string_view> remote_urls;
  std::span<const std::string_view> permissions;
};

struct GrantData {
  bool local;
  std::string_view url_pattern;  // empty for a local grant
  std::span<const std::string_view> windows;
};

struct CommandGrantsData {
  std::string_view command;
  std::span<const GrantData> grants;
};

extern const Configuration configuration;
extern const std::array<CompressedAsset, kAssetCount> assets;
extern const std::array<std::string_view, kGlobalScriptHashCount> global_script_hashes;
extern const std::array<std::string_view, kPageCount> pages_with_hashes;
extern const std::span<const std::uint8_t> page_script;
extern const std::span<const std::uint8_t> tray_icon_png;
extern const std::span<const PermissionData> permissions;
extern const std::span<const CapabilityData> capabilities;
extern const std::span<const CommandGrantsData> command_grants;

}  // namespace brinkmoor::shell::context::generated
