/*
 * Turns command-line arguments into LaunchOptions, and those options into the files a launch uses.
 * Parsing only records paths and flags; the disk is not consulted until resolve_launch_resources,
 * which takes a path from its option or else from the current install layout and checks it with
 * resolve_launch_resource. Both stages stop at the first error and return it as a message.
 */
#include "launcher/launch_options.h"

#include "launcher/install_layout.h"
#include "platform/text.h"

namespace brinkmoor::launcher {

std::expected<LaunchOptions, std::string> parse_launch_options(std::span<const std::string> args) {
  LaunchOptions options;
  // Pairs each path option with the field it fills, so another option of this form needs only a
  // field and a row here.
  const std::pair<const char*, std::optional<Path> LaunchOptions::*> valued[] = {
      {"--shim", &LaunchOptions::shim},
      {"--node", &LaunchOptions::node},
      {"--host-runtime", &LaunchOptions::host_runtime},
      {"--web-runtime", &LaunchOptions::web_runtime},
      {"--desktop-controller", &LaunchOptions::desktop_controller},
      {"--renderer", &LaunchOptions::renderer},
      {"--pi", &LaunchOptions::pi},
      {"--custom-install", &LaunchOptions::custom_install},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool matched = false;
    for (const auto& [name, member] : valued) {
      if (arg != name) continue;
      if (i + 1 >= args.size()) return std::unexpected(arg + " requires a path");
      // Takes the next argument as the value and steps past it: with "--shim" at index 0, the path
      // is read at index 1 and the loop goes on at 2. A repeated option overwrites the earlier
      // path.
      options.*member = Path(widen(args[++i]));
      matched = true;
      break;
    }
    if (matched) continue;
    if (arg == "--windows-direct") {
      options.windows_direct = true;
    } else if (arg == "--update-recovery") {
      options.update_recovery = true;
    } else {
      return std::unexpected("unknown launch option: " + arg);
    }
  }
  // Checked after the loop, so the pair is refused in whichever order the two options were given.
  if (options.custom_install && options.windows_direct) {
    return std::unexpected("--windows-direct cannot be combined with --custom-install");
  }
  return options;
}

std::expected<Path, std::string> resolve_launch_resource(const Path& path, const std::string& label) {
  // Refused before the lookup, so a relative path is never resolved against the working directory.
  if (!path.is_absolute()) return std::unexpected(label + " must be an absolute path");
  auto resolved = resolve_existing_executable(path);
  if (!resolved) {
    return std::unexpected(label + " '" + narrow(path.native()) + "': " + resolved.error().to_string());
  }
  return *resolved;
}

std::expected<LaunchResources, std::string> resolve_launch_resources(const LaunchOptions& options) {
  auto layout = current_install_layout();
  if (!layout) return std::unexpected(layout.error());
  // The label follows the source of the path, so an error names either the option or the bundled
  // file. A given option that fails to resolve is an error; it does not fall back to the bundled
  // file.
  const auto resolve = [](const std::optional<Path>& option, const char* option_name, const Path& fallback,
                          const char* label) {
    return option ? resolve_launch_resource(*option, option_name) : resolve_launch_resource(fallback, label);
  };

  LaunchResources resources;
  auto shim = resolve(options.shim, "--shim", layout->shim, "bundled Shim");
  if (!shim) return std::unexpected(shim.error());
  resources.shim = std::move(*shim);

  std::expected<Path, std::string> node;
  if (options.node) {
    node = resolve_launch_resource(*options.node, "--node");
  } else {
    // Unlike the other fallbacks, the layout's Node.js path first goes through npm_node_path and
    // resolve_program_path, and only then through the same check as the rest.
    auto program = resolve_program_path(npm_node_path(std::nullopt, layout->node));
    if (!program) return std::unexpected(program.error());
    node = resolve_launch_resource(*program, "bundled Node.js runtime");
  }
  if (!node) return std::unexpected(node.error());
  resources.node = std::move(*node);

  auto host = resolve(options.host_runtime, "--host-runtime", layout->host_runtime, "bundled Host Runtime");
  if (!host) return std::unexpected(host.error());
  resources.host_runtime = std::move(*host);
  auto controller = resolve(options.desktop_controller, "--desktop-controller", layout->desktop_controller,
                            "bundled Desktop Controller");
  if (!controller) return std::unexpected(controller.error());
  resources.desktop_controller = std::move(*controller);
  auto renderer = resolve(options.renderer, "--renderer", layout->renderer, "bundled Renderer Extension");
  if (!renderer) return std::unexpected(renderer.error());
  resources.renderer = std::move(*renderer);
  // There is no bundled fallback for this one: without the option it is skipped and the launch
  // resources are still complete.
  if (options.pi) {
    auto pi = resolve_launch_resource(*options.pi, "--pi");
    if (!pi) return std::unexpected(pi.error());
    resources.pi = std::move(*pi);
  }
  return resources;
}

}  // namespace brinkmoor::launcher
