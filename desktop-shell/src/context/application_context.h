#pragma once

// The shell's built-in application context: identity, package information, security policy,
// capabilities, icons, the permission manifest with the resolved access table, and the embedded
// front end. Built once per process on a thread of its own and read-only afterwards.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-shell/src/context/access_table.h"
#include "desktop-shell/src/context/embedded_assets.h"
#include "desktop-shell/src/context/identity.h"
#include "platform/icon_pixels.h"

namespace brinkmoor::shell::context {

struct PermissionManifest {
  std::vector<Permission> permissions;
};

struct GeneratedContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package_info;
  std::string content_security_policy;        // the configured policy
  std::vector<std::string> capabilities;      // identifiers, in the configuration's order
  std::string frontend_dist;                  // relative to the configuration's folder
  std::vector<std::string> icons;
  std::optional<IconPixels> default_window_icon;
  std::map<std::string, PermissionManifest, std::less<>> manifests;  // the shell's under "__app-acl__"
  AccessTable access_table;
  std::span<const EmbeddedAssetEntry> assets;
  std::span<const std::string_view> global_script_hashes;
};

// Fills the context on the calling thread (the body of the context-building thread), its access
// table from `grants`.
std::expected<GeneratedContext, std::string> build_generated_context();
std::expected<GeneratedContext, std::string> build_generated_context(std::span<const generated::CommandGrantsData> grants);

// Builds the context on a thread with an 8 MiB stack and waits for it. Fails with "unable to
// create thread with 8MiB stack: <system error>" when the thread cannot start, and with "the
// generated application context failed during its creation: <why>" when building fails; the
// caller reports either and exits with status 101.
std::expected<GeneratedContext, std::string> build_generated_context_on_big_stack();
std::expected<GeneratedContext, std::string> build_generated_context_on_big_stack(
    std::span<const generated::CommandGrantsData> grants);

// The standard icon size for a system metric: 0 or less gives 32.
int standard_icon_dimension(int system_metric);

// The program's application icon (icon group 32512) at the system's standard icon size, as
// RGBA pixels; none when the resource cannot be read.
std::optional<IconPixels> load_default_window_icon();

}  // namespace brinkmoor::shell::context
