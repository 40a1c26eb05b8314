#pragma once

// Where the launcher's companions are installed, and lookups of programs on PATH.

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/installation.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

struct InstallLayout {
  Path shim;
  Path node;  // the bare name node.exe in a development checkout
  Path host_runtime;
  Path web_runtime;
  Path desktop_controller;
  Path renderer;
  Path console_server;
  std::optional<Path> desktop_shell;
  std::optional<Path> screenshot;
};

struct DevelopmentCheckout {
  Path root;
  Path profile_dir;  // R\target\debug or R\target\release
};

std::optional<DevelopmentCheckout> development_checkout_root(const Path& exe);
bool running_from_development_checkout();

std::expected<InstallLayout, std::string> install_layout_for(const Path& exe);
std::expected<InstallLayout, std::string> current_install_layout();

Path npm_node_path(const std::optional<Path>& explicit_path, const Path& layout_node);
Path prefer_existing_file(const Path& primary, const std::optional<Path>& alternative);
std::expected<Path, std::string> resolve_program_path(const Path& path);
std::expected<Path, std::string> validate_custom_install_dir(const Path& path);

// The installation in an explicit --custom-install folder, else the one discovery finds.
Result<DesktopInstallation> discover_desktop_installation(const std::optional<Path>& custom_install);

}  // namespace brinkmoor::launcher
