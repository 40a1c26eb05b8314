/*
 * Works out where the launcher's companion programs and scripts lie, starting from the path of the
 * running executable. A path of the form R\target\debug or R\target\release below a checkout gives
 * build outputs; any other gives an installed tree, with a variant for a macOS style bundle. The
 * layout is mostly computed, so a returned path may name a file that does not exist. The Node
 * helpers then choose between an explicit path, the layout's and the environment's. Desktop
 * discovery is separate and does not use the layout.
 */
#include "launcher/install_layout.h"

#include "platform/environment.h"
#include "platform/text.h"

namespace brinkmoor::launcher {
namespace {

// The folder under apps/desktop-shell/ that holds the shell project in a checkout.
constexpr const wchar_t* kShellProjectFolder = L"src-native";

std::string shown(const Path& p) { return narrow(p.native()); }

bool has_parent(const Path& p) { return p.has_parent_path() && p.parent_path() != p; }

std::optional<Path> first_existing(std::initializer_list<Path> candidates) {
  for (const Path& c : candidates) {
    if (is_existing_file(c)) return c;
  }
  return std::nullopt;
}

}  // namespace

// Judges by the path's text alone and touches no file. For C:\r\target\debug\brinkmoor.exe the
// profile is C:\r\target\debug and the root C:\r. The folder names must match exactly, so
// target\Debug is treated as an installation.
std::optional<DevelopmentCheckout> development_checkout_root(const Path& exe) {
  if (!has_parent(exe)) return std::nullopt;
  const Path profile = exe.parent_path();
  if (profile.filename() != L"debug" && profile.filename() != L"release") return std::nullopt;
  if (!has_parent(profile)) return std::nullopt;
  const Path target = profile.parent_path();
  if (target.filename() != L"target" || !has_parent(target)) return std::nullopt;
  return DevelopmentCheckout{target.parent_path(), profile};
}

bool running_from_development_checkout() {
  auto exe = current_executable_path();
  return exe && development_checkout_root(*exe).has_value();
}

// Fails only when the path is relative or, outside a checkout, when the two folders above the
// executable are missing. Missing companions are not an error here; the caller meets them when it
// uses the path.
std::expected<InstallLayout, std::string> install_layout_for(const Path& exe) {
  const auto shell_override = get_env(L"BRINKMOOR_DESKTOP_SHELL_PATH");
  if (!exe.is_absolute()) return std::unexpected("brinkmoor executable path must be absolute: " + shown(exe));

  InstallLayout layout;
  if (auto dev = development_checkout_root(exe)) {
    const Path& r = dev->root;
    const Path& p = dev->profile_dir;
    // The shell beside the launcher wins over the one in the shell project's own target folder,
    // which is looked up under the same profile name, so debug never picks a release shell.
    layout.desktop_shell = first_existing({p / L"brinkmoor-shell.exe", r / L"apps/desktop-shell/" / kShellProjectFolder /
                                                                           L"target" / p.filename() /
                                                                           L"brinkmoor-shell.exe"});
    const Path bundled_web = r / L"packages/web-server/dist/brinkmoor-web/app/server.mjs";
    layout.web_runtime = is_existing_file(bundled_web) ? bundled_web : r / L"packages/web-server/dist/main.js";
    layout.shim = p / L"brinkmoor-shim.exe";
    // A bare name, not a path: it must go through resolve_program_path before code that needs an
    // absolute path can use it.
    layout.node = L"node.exe";
    layout.host_runtime = r / L"packages/host-runtime/dist/main.js";
    layout.desktop_controller = r / L"packages/desktop-control/dist/release-main.js";
    layout.renderer = r / L"packages/renderer-extension/dist/production.js";
    layout.console_server = r / L"packages/console-server/dist/main.js";
    layout.screenshot = p / L"brinkmoor-screenshot.exe";
  } else {
    const Path exe_dir = exe.parent_path();
    if (!has_parent(exe) || !is_existing_directory(exe_dir)) {
      return std::unexpected("brinkmoor executable has no installation directory: " + shown(exe));
    }
    if (!has_parent(exe_dir) || !is_existing_directory(exe_dir.parent_path())) {
      return std::unexpected("brinkmoor executable must be installed below an installation root: " + shown(exe));
    }
    // For C:\App\bin\brinkmoor.exe the root is C:\App and Node is C:\App\runtime\node.exe. In a
    // bundle the executable sits in Contents\MacOS and the companions in Contents\Resources.
    const Path install_root = exe_dir.parent_path();
    const bool bundle = exe_dir.filename() == L"MacOS" && install_root.filename() == L"Contents";
    const Path resources = bundle ? install_root / L"Resources" : install_root;
    const Path bin = bundle ? exe_dir : install_root / L"bin";

    layout.shim = resources / L"libexec" / L"brinkmoor-shim.exe";
    layout.node = resources / L"runtime" / L"node.exe";
    layout.host_runtime = resources / L"app/host-runtime.mjs";
    layout.web_runtime = resources / L"app/web-server.mjs";
    layout.desktop_controller = resources / L"app/desktop-controller.mjs";
    layout.renderer = resources / L"app/renderer-extension.js";
    layout.console_server = resources / L"app/console-server.mjs";
    layout.screenshot = resources / L"libexec/brinkmoor-screenshot.exe";

    std::vector<Path> shells;
    if (bundle) shells.push_back(install_root / L"Helpers/Brinkmoor.app/Contents/MacOS/Brinkmoor");
    shells.push_back(resources / L"libexec/Brinkmoor.app/Contents/MacOS/Brinkmoor");
    shells.push_back(resources / L"libexec" / L"brinkmoor-shell.exe");
    shells.push_back(bin / L"brinkmoor-shell.exe");
    // The first existing candidate wins, so the order of the pushes above is the preference. With
    // none, desktop_shell stays empty.
    for (const Path& c : shells) {
      if (is_existing_file(c)) {
        layout.desktop_shell = c;
        break;
      }
    }
  }

  // The override beats both layouts, but a relative path or a missing file is ignored without a
  // message and the shell found above stays.
  if (shell_override) {
    const Path p(*shell_override);
    if (p.is_absolute() && is_existing_file(p)) layout.desktop_shell = p;
  }
  return layout;
}

std::expected<InstallLayout, std::string> current_install_layout() {
  auto exe = current_executable_path();
  if (!exe) return std::unexpected("cannot locate the brinkmoor executable: " + exe.error().to_string());
  return install_layout_for(*exe);
}

// An explicit path is returned unchecked. The layout's Node must be absolute and exist, so the
// bare checkout name falls through; the environment variable counts only outside a checkout, and
// the last resort is the layout's value as it stands.
Path npm_node_path(const std::optional<Path>& explicit_path, const Path& layout_node) {
  if (explicit_path) return *explicit_path;
  if (layout_node.is_absolute() && is_existing_file(layout_node)) return layout_node;
  if (auto npm_node = get_env(L"BRINKMOOR_NPM_NODE_PATH"); npm_node && !running_from_development_checkout()) {
    return Path(*npm_node);
  }
  return layout_node;
}

// The alternative is returned without a check, so the result may still name a missing file.
Path prefer_existing_file(const Path& primary, const std::optional<Path>& alternative) {
  if (primary.is_absolute() && is_existing_file(primary)) return primary;
  if (alternative) return *alternative;
  return primary;
}

std::expected<Path, std::string> resolve_program_path(const Path& path) {
  if (path.is_absolute()) return path;
  if (auto found = find_in_path(path)) return *found;
  return std::unexpected("bundled Node.js runtime '" + shown(path) +
                         "' was not found on PATH; pass an absolute --node path");
}

std::expected<Path, std::string> validate_custom_install_dir(const Path& path) {
  if (!path.is_absolute()) return std::unexpected("--custom-install must be an absolute path");
  if (!is_existing_directory(path)) return std::unexpected("--custom-install '" + shown(path) + "' is not an existing directory");
  return path;
}

// An explicit folder that fails validation or inspection is an error; the search never falls back
// to ordinary discovery, which could pick another installation than the one asked for.
Result<DesktopInstallation> discover_desktop_installation(const std::optional<Path>& custom_install) {
  if (custom_install) {
    auto folder = validate_custom_install_dir(*custom_install);
    if (!folder) return std::unexpected(Error(std::move(folder.error())));
    auto installation = inspect_install_root(*folder);
    if (!installation) return std::unexpected(Error(installation.error()));
    return std::move(*installation);
  }
  auto installation = discover_installation();
  if (!installation) return std::unexpected(Error(installation.error()));
  return std::move(*installation);
}

}  // namespace brinkmoor::launcher
