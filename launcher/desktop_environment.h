#pragma once

// Pieces of the environment and command line handed to Vexal Desktop, and the
// `proxy-environment` command.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "launcher/launch_options.h"
#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

using EnvironmentList = std::vector<std::pair<std::wstring, std::wstring>>;

// Whether a value is an absolute Windows path (a drive, UNC or verbatim prefix with a root).
bool is_absolute_path_value(std::wstring_view value);

// The npm installation variables whose values are absolute paths, first occurrence of each.
EnvironmentList pick_inherited_variables(const EnvironmentList& environment);

// HOME, ZDOTDIR, VEXAL_HOME, USERPROFILE and VEXAL_ELECTRON_USER_DATA_PATH with absolute values,
// in block order; nothing for a launch managed remotely over SSH.
EnvironmentList desktop_managed_environment(const EnvironmentList& block);

// The base arguments, then --user-data-dir= for an absolute VEXAL_ELECTRON_USER_DATA_PATH, then
// the extra arguments.
std::vector<std::wstring> electron_user_data_argument(std::span<const std::wstring> base,
                                                      const EnvironmentList& environment,
                                                      std::span<const std::wstring> extra);

// --proxy-server= and --proxy-bypass-list= from BRINKMOOR_DESKTOP_PROXY_SERVER and
// BRINKMOOR_DESKTOP_PROXY_BYPASS_LIST, or the validation error text.
std::expected<std::vector<std::wstring>, std::string> desktop_proxy_arguments();

// What Vexal Desktop must see: the pairs in order, and the names a direct start removes from
// the inherited environment.
struct DesktopEnvironment {
  EnvironmentList environment;
  std::vector<std::string> removed_variables;
};

// The environment of one launch cycle. Fails only when this program's own path cannot be read
// or made canonical.
Result<DesktopEnvironment> build_desktop_environment(const LaunchResources& resources, const Path& descriptor_path,
                                                     uint16_t control_port, const std::string& nonce);

// Prints the child-process proxy variables as one sorted JSON object.
Result<void> run_proxy_environment_command();

}  // namespace brinkmoor::launcher
