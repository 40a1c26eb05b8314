#pragma once

// Updating a product installed as a global npm package: the preflight that finds the platform
// package where this npm installs it and pins npm's configuration, and the npm installation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "updater/install.h"
#include "updater/update_request.h"

namespace brinkmoor::updater {

// Nothing for other kinds; for `npm` the layout, with the pinned configuration when the
// request carries its digest.
Result<std::optional<NpmPreflightLayout>> preflight_npm_installation(const UpdateRequest& request);

// The layout without `config`, or none when the package root is not where this npm installs it.
Result<std::optional<NpmPreflightLayout>> locate_npm_package(const NpmInstallation& npm);

Result<NpmGlobalConfig> read_npm_global_config(const NpmInstallation& npm, std::string_view expected_sha256);

// The value of `key` in npm's `key=value` lines: the first line with the key and a non-empty value.
Result<std::string> npm_config_value(std::string_view text, std::string_view key);

// The configuration text that the digest covers: CR LF as LF, trimmed.
std::string normalize_npm_config_text(std::string_view output);

// `node_path` running `npm_cli_path` with the arguments, in npm's folder, without a window.
PreparedCommand npm_command(const NpmInstallation& npm, const std::vector<std::wstring>& args);

// The npm branch of the installation; replaces the request's `npm_package_root` on success.
Result<void> install_with_npm(UpdateRequest& request, const NpmPreflightLayout& layout);

}  // namespace brinkmoor::updater
