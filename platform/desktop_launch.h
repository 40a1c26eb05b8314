#pragma once

// Starting Vexal Desktop for the launch driver, by a direct start or by AppX activation, and
// the handle through which the driver watches, ends and waits for it.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/installation.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "platform/process_supervision.h"

namespace brinkmoor {

using EnvironmentPairs = std::vector<std::pair<std::wstring, std::wstring>>;

enum class DesktopStartMethod : uint8_t {
  // A packaged start without activation: always refused on Windows.
  Packaged = 0,
  // AppX activation for a package, a direct start of desktop_launcher for a folder.
  Normal = 1,
  // --windows-direct: a direct start of a registered Store installation's executable.
  WindowsDirect = 2,
};

struct DesktopLaunchRequest {
  DesktopInstallation installation;
  Path cli_path;  // the shim the desktop app runs as its agent CLI
  DesktopStartMethod method = DesktopStartMethod::Normal;
  std::vector<std::wstring> arguments;
  EnvironmentPairs environment;
  std::vector<std::string> removed_variables;  // a direct start's child must not inherit these
};

// The started Vexal Desktop: a child this process started, or the root process AppX activation
// created. Dropping it removes a temporary package environment still installed and closes its
// handles; it does not end the desktop app.
class LaunchedDesktop {
 public:
  static LaunchedDesktop spawned(StartedProcess child);
  // A child started inside its kill-on-close job; the job is kept until `take_job`.
  static LaunchedDesktop spawned(SupervisedChild child);
  static LaunchedDesktop activated_root(UniqueHandle process, uint32_t pid);

  ~LaunchedDesktop();
  LaunchedDesktop(LaunchedDesktop&& other) noexcept;
  LaunchedDesktop& operator=(LaunchedDesktop&& other) noexcept;
  LaunchedDesktop(const LaunchedDesktop&) = delete;
  LaunchedDesktop& operator=(const LaunchedDesktop&) = delete;

  [[nodiscard]] uint32_t pid() const { return pid_; }
  [[nodiscard]] bool is_activated_root() const { return std::holds_alternative<UniqueHandle>(process_); }
  [[nodiscard]] HANDLE process_handle() const;
  // The package full name whose temporary environment is still installed.
  [[nodiscard]] const std::optional<std::string>& appx_environment() const { return appx_environment_; }
  [[nodiscard]] std::optional<uint32_t> cached_exit_code() const { return exit_code_; }

  // Only for an activated root.
  void set_appx_environment(std::string package_full_name);
  std::optional<std::string> take_appx_environment() { return std::exchange(appx_environment_, std::nullopt); }
  // The kill-on-close job a direct start created the desktop app in; empty for an activated
  // root, which the caller must put in a job of its own.
  UniqueHandle take_job() { return std::move(job_); }

 private:
  LaunchedDesktop() = default;
  friend std::expected<std::optional<uint32_t>, IoError> try_wait_launched_desktop(LaunchedDesktop& desktop);
  friend std::expected<uint32_t, IoError> wait_launched_desktop(LaunchedDesktop& desktop);

  std::variant<StartedProcess, UniqueHandle> process_;
  std::optional<std::string> appx_environment_;
  std::optional<uint32_t> exit_code_;
  uint32_t pid_ = 0;
  UniqueHandle job_;
};

PlatformResult<LaunchedDesktop> launch_desktop(const DesktopLaunchRequest& request);

// The pairs the desktop app gets beyond the request's own: the shim as its CLI, the official
// CLI, the request's pairs, and the tool proxy beside the shim.
PlatformResult<EnvironmentPairs> desktop_launch_environment(const Path& official_cli, const Path& shim,
                                                            const EnvironmentPairs& extra);

PlatformResult<PreparedCommand> build_direct_desktop_command(const DesktopInstallation& installation,
                                                             const Path& shim, DesktopStartMethod method,
                                                             const std::vector<std::wstring>& arguments,
                                                             const EnvironmentPairs& environment,
                                                             const std::vector<std::string>& removed_variables);

std::expected<void, IoError> terminate_launched_desktop(LaunchedDesktop& desktop);
// Blocks until the desktop app has exited.
std::expected<uint32_t, IoError> wait_launched_desktop(LaunchedDesktop& desktop);
// The exit code, or none while the desktop app runs.
std::expected<std::optional<uint32_t>, IoError> try_wait_launched_desktop(LaunchedDesktop& desktop);

// Whether a Store installation carries the Vux runtime files, for which the temporary package
// environment is released right after activation.
bool has_vux_runtime_files(const DesktopInstallation& installation);

// Hides this process's console window, if it has one.
void hide_console_window();

}  // namespace brinkmoor
