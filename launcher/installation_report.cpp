/*
 * Collects what is known about the desktop installation and the running launch, and prints it as
 * JSON or as key=value lines. run_inspect_command performs the discovery once and hands the result
 * to one of the two formats. The JSON path takes the discovery result whole, error included, so a
 * missing installation is itself something to report; the text path needs a found installation and
 * its process list. Runtime state appears only in the JSON report.
 */
#include "launcher/installation_report.h"

#include "launcher/desktop_attachment.h"
#include "launcher/install_layout.h"
#include "platform/data_directory.h"
#include "platform/output.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "product_version.h"

namespace brinkmoor::launcher {
namespace {

std::string shown(const Path& path) { return narrow(path.native()); }

// The keys depend on the platform held, so a reader of the report must look at the platform field
// first. On Windows appxActivation is always present, and null when the installation has no AppX
// identity.
json::Value identity_object(const DesktopPlatformIdentity& platform) {
  json::Value identity = json::Value::object();
  if (const auto* windows = std::get_if<WindowsPlatformIdentity>(&platform)) {
    identity["appxActivation"] = nullptr;
    if (windows->appx) {
      identity["appxActivation"] = {{"appUserModelId", windows->appx->app_user_model_id},
                                    {"packageFullName", windows->appx->package_full_name}};
    }
    identity["packageFamilyName"] = windows->package_family_name;
    identity["packageName"] = windows->package_name;
  } else if (const auto* macos = std::get_if<MacosPlatformIdentity>(&platform)) {
    identity["bundleIdentifier"] = macos->bundle_identifier;
  } else if (const auto* linux_identity = std::get_if<LinuxPlatformIdentity>(&platform)) {
    identity["brand"] = linux_identity->package_brand;
    identity["flavor"] = linux_identity->package_flavor;
    // The Linux identity carries no package name of its own.
    identity["packageName"] = "";
  }
  return identity;
}

// Windows is the fallback for whatever is neither macOS nor Linux.
const char* platform_name(const DesktopPlatformIdentity& platform) {
  if (std::holds_alternative<MacosPlatformIdentity>(platform)) return "macos";
  if (std::holds_alternative<LinuxPlatformIdentity>(platform)) return "linux";
  return "windows";
}

// Never fails: it starts from null, null and false and fills in what it can learn. If the data
// directory cannot be found, for example, the descriptor path is still shown and running stays
// false.
json::Value runtime_object() {
  json::Value runtime = {{"descriptorPath", nullptr}, {"launcherPid", nullptr}, {"running", false}};
  auto descriptor_path = runtime_descriptor_path();
  if (!descriptor_path) return runtime;
  runtime["descriptorPath"] = shown(*descriptor_path);
  auto data = data_directory();
  if (!data) return runtime;
  auto status = verify_controller_status(*descriptor_path, *data);
  // The outer test is for a check that failed, the inner one for a check that found no live
  // launch; both leave running false.
  if (status && *status) {
    runtime["running"] = true;
    runtime["launcherPid"] = (*status)->launcher.pid;
  }
  return runtime;
}

}  // namespace

// The options may come in any order, and a repeated --custom-install keeps the last path. The
// folder is not checked here; that happens during discovery.
std::expected<InspectOptions, std::string> parse_inspect_options(std::span<const std::string> args) {
  InspectOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--custom-install") {
      if (i + 1 >= args.size()) return std::unexpected("--custom-install requires a path");
      // The next word is taken as the path whatever it looks like: after --custom-install, the
      // word --json becomes the path and does not switch the format.
      options.custom_install = Path(widen(args[++i]));
    } else {
      return std::unexpected("unknown inspect option: " + arg);
    }
  }
  return options;
}

Result<Path> custom_install_root(const Path& folder) {
  auto validated = validate_custom_install_dir(folder);
  if (!validated) return std::unexpected(Error(validated.error()));
  return *validated;
}

// A failed discovery becomes desktop null plus a desktopError message, and the report still
// succeeds. The only errors returned concern the launcher's own executable path.
Result<json::Value> build_inspection_report(const Result<DesktopInstallation>& discovery) {
  json::Value report = json::Value::object();
  if (discovery) {
    const DesktopInstallation& installation = *discovery;
    json::Value pids = json::Value::array();
    // A failed process lookup leaves the list empty here, whereas the plain text command returns
    // it as an error.
    if (auto found = find_desktop_processes(installation)) {
      for (uint32_t pid : *found) pids.push_back(pid);
    }
    report["desktop"] = {{"build", installation.desktop_build},
                         {"identity", identity_object(installation.platform)},
                         {"installRoot", shown(installation.install_root)},
                         {"platform", platform_name(installation.platform)},
                         {"processIds", std::move(pids)},
                         {"version", installation.desktop_version}};
    report["desktopError"] = nullptr;
  } else {
    report["desktop"] = nullptr;
    report["desktopError"] = discovery.error().message();
  }
  auto executable = current_executable_path();
  if (!executable) return std::unexpected(Error(executable.error()));
  std::error_code ec;
  const Path absolute = std::filesystem::absolute(*executable, ec);
  if (ec) return std::unexpected(Error(PlatformError::os_error(static_cast<uint32_t>(ec.value()))));
  report["launcherExecutable"] = shown(absolute);
  report["launcherVersion"] = std::string(product_version);
  report["runtime"] = runtime_object();
  report["schemaVersion"] = 1;
  return report;
}

// The lines come in a fixed order, with the platform's own keys first. Linux writes an empty
// package_name, as the JSON identity does.
std::string format_inspection_text(const DesktopInstallation& installation, std::span<const uint32_t> process_ids) {
  std::string text;
  const auto line = [&](std::string_view key, std::string_view value) {
    text.append(key).append("=").append(value).append("\n");
  };
  if (const auto* windows = std::get_if<WindowsPlatformIdentity>(&installation.platform)) {
    line("platform", "windows");
    line("package_name", windows->package_name);
    line("package_family_name", windows->package_family_name);
  } else if (const auto* macos = std::get_if<MacosPlatformIdentity>(&installation.platform)) {
    line("platform", "macos");
    line("bundle_identifier", macos->bundle_identifier);
  } else if (const auto* linux_identity = std::get_if<LinuxPlatformIdentity>(&installation.platform)) {
    line("platform", "linux");
    line("package_name", "");
    line("package_brand", linux_identity->package_brand);
    line("package_flavor", linux_identity->package_flavor);
  }
  line("desktop_version", installation.desktop_version);
  line("desktop_build", installation.desktop_build);
  line("desktop_asar_integrity", installation.desktop_asar_integrity);
  line("install_root", shown(installation.install_root));
  line("desktop_launcher", shown(installation.desktop_launcher));
  line("desktop_executable", shown(installation.desktop_executable));
  line("packaged_vexal_cli", shown(installation.packaged_vexal_cli));
  line("executable_vexal_cli", shown(installation.executable_vexal_cli));
  std::string pids;
  for (uint32_t pid : process_ids) {
    // The separator goes before each PID but the first, so 12 and 34 give 12,34, and no processes
    // give an empty value with the key still printed.
    if (!pids.empty()) pids += ",";
    pids += std::to_string(pid);
  }
  line("desktop_process_ids", pids);
  return text;
}

Result<void> run_inspect_command(std::optional<Path> custom_install, bool json) {
  auto discovery = discover_desktop_installation(custom_install);
  // The JSON branch comes before the discovery check on purpose: a failed discovery is printed
  // inside the report and the command succeeds, while plain text has nothing to print and returns
  // the error.
  if (json) {
    auto report = build_inspection_report(discovery);
    if (!report) return std::unexpected(report.error());
    if (auto written = write_standard_output(json::dump_sorted_compact(*report) + "\n"); !written) {
      return std::unexpected(Error(written.error()));
    }
    return {};
  }
  if (!discovery) return std::unexpected(discovery.error());
  auto pids = find_desktop_processes(*discovery);
  if (!pids) return std::unexpected(Error(pids.error()));
  if (auto written = write_standard_output(format_inspection_text(*discovery, *pids)); !written) {
    return std::unexpected(Error(written.error()));
  }
  return {};
}

}  // namespace brinkmoor::launcher
