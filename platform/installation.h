#pragma once

// Finding the Vexal Desktop installation the suite serves and the official Vexal CLI that goes
// with it. Each call reads the environment, the package registry and the files anew.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/asar_archive.h"
#include "platform/appx_packages.h"
#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor {

struct AppxActivationIdentity {
  std::string package_full_name;
  std::string app_user_model_id;  // of the package's single application entry

  friend bool operator==(const AppxActivationIdentity&, const AppxActivationIdentity&) = default;
};

struct WindowsPlatformIdentity {
  std::string package_name;
  std::string package_family_name;
  // Present for a package (activated through AppX); absent for a folder (run directly).
  std::optional<AppxActivationIdentity> appx;
};

struct MacosPlatformIdentity {
  std::string bundle_identifier;
};

struct LinuxPlatformIdentity {
  std::string package_brand;
  std::string package_flavor;
};

using DesktopPlatformIdentity = std::variant<WindowsPlatformIdentity, MacosPlatformIdentity, LinuxPlatformIdentity>;

// One discovered installation. Every path derives from the canonical (\\?\) install root.
struct DesktopInstallation {
  DesktopPlatformIdentity platform;
  std::string desktop_version;
  std::string desktop_build;  // always equal to desktop_version
  std::string desktop_asar_integrity;  // "sha256:" and 64 lower-case hex digits
  Path install_root;
  Path desktop_launcher;  // always equal to desktop_executable
  Path desktop_executable;
  Path packaged_vexal_cli;
  Path executable_vexal_cli;

  // The AppX identity when the installation is activated as a package.
  [[nodiscard]] const AppxActivationIdentity* appx_activation_identity() const;
};

// A packaged installation before its folder is checked and its CLI chosen.
struct DesktopPackage {
  std::string package_name;
  std::string package_family_name;
  std::string package_full_name;
  std::string app_user_model_id;
  std::string desktop_version;
  Path install_root;  // as found, not yet canonical
};

struct AppxPackageCandidate {
  appx::PackageVersion version;
  DesktopPackage package;
};

struct CachedCliCandidate {
  uint64_t modified = 0;  // last-write time as a Windows file time
  Path path;              // canonical
};

// How long the packaged CLI may take to answer --version before it counts as not runnable.
inline constexpr std::chrono::milliseconds kCliVersionRunLimit{10'000};

// The probe override, else BRINKMOOR_INSTALL_ROOT, else the AppX package; no fallback between them.
PlatformResult<DesktopInstallation> discover_installation();
PlatformResult<DesktopInstallation> discover_installation(const appx::PackageManagerFactory& packages);

// The current user's newest Vaskel.Vexal package.
PlatformResult<DesktopInstallation> discover_appx_installation();
PlatformResult<DesktopInstallation> discover_appx_installation(const appx::PackageManagerFactory& packages);

// The highest version; among equal versions the one enumerated last. `candidates` is not empty.
const AppxPackageCandidate& select_highest_package_version(std::span<const AppxPackageCandidate> candidates);

// A portable or unpacked copy of Vexal Desktop in a folder.
PlatformResult<DesktopInstallation> inspect_install_root(const Path& folder);

// Completes a package into an installation, choosing the official CLI to run.
PlatformResult<DesktopInstallation> resolve_desktop_cli(const DesktopPackage& package, const Path& local_app_data,
                                                        std::chrono::milliseconds version_run_limit = kCliVersionRunLimit);

// The newest acceptable vexal.exe in the Desktop-managed cache under LOCALAPPDATA.
PlatformResult<std::optional<Path>> find_cached_desktop_cli(const Path& local_app_data);
PlatformResult<std::optional<CachedCliCandidate>> check_cached_cli_candidate(const Path& candidate,
                                                                             const Path& canonical_cache);

// "sha256:" followed by the file's SHA-256 in lower-case hexadecimal.
PlatformResult<std::string> sha256_file_digest(const Path& path);

// Version readers: each gives none for anything unreadable, oversized or malformed.
std::optional<std::string> read_package_json_version(std::string_view text);
// A regular file of at most 1 MiB of UTF-8 text.
std::optional<std::string> read_bounded_text_file(const Path& path);
std::optional<std::string> normalize_version_text(std::string_view text);

}  // namespace brinkmoor
