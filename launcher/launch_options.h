#pragma once

// The options of `brinkmoor launch` and the resources a supervised launch runs.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/path_utils.h"

namespace brinkmoor::launcher {

struct LaunchOptions {
  std::optional<Path> shim;
  std::optional<Path> node;
  std::optional<Path> host_runtime;
  std::optional<Path> web_runtime;
  std::optional<Path> desktop_controller;
  std::optional<Path> renderer;
  std::optional<Path> pi;
  std::optional<Path> custom_install;
  bool windows_direct = false;
  bool update_recovery = false;
};

// Canonical paths of existing files, verified before anything starts.
struct LaunchResources {
  Path shim;
  Path node;
  Path host_runtime;
  Path desktop_controller;
  Path renderer;
  std::optional<Path> pi;
};

std::expected<LaunchOptions, std::string> parse_launch_options(std::span<const std::string> args);

// The canonical path of an existing file given by an absolute path, or "{label} ...".
std::expected<Path, std::string> resolve_launch_resource(const Path& path, const std::string& label);

std::expected<LaunchResources, std::string> resolve_launch_resources(const LaunchOptions& options);

}  // namespace brinkmoor::launcher
