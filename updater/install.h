#pragma once

// Installing the update: the dispatch by installation kind, running the installing program,
// and for the Windows installer the preflight, the backup, the verified installer run, the
// restore after a failure and the clean-up of backup folders.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "updater/update_request.h"

namespace brinkmoor::updater {

inline constexpr std::wstring_view kBackupPrefix = L".brinkmoor-backup-";
inline constexpr std::wstring_view kFailedPrefix = L".brinkmoor-failed-";

struct WindowsInstallPlan {
  Path install_root;  // canonical
  Path backup_path;
  Path failed_path;
  std::string previous_version;
  // The backup of this installation that an updater which ended mid-install left, put back
  // before this update's backup because the installation no longer verifies;
  // `previous_version` is its version.
  std::optional<Path> interrupted_backup;
};

// The npm configuration in force when the update was prepared, as npm printed it.
struct NpmGlobalConfig {
  std::string registry;
  std::string cache;
  std::string prefix;
  std::string scoped_registry;  // `@brinkmoor:registry`
};

// What the npm preflight hands to the npm installation.
struct NpmPreflightLayout {
  std::string platform_package;  // "@brinkmoor/cli-..."
  Path nested_root;              // inside the product package's node_modules
  Path hoisted_root;             // directly in the global module folder
  std::optional<NpmGlobalConfig> config;
};

Result<WindowsInstallPlan> preflight_windows_installation(const UpdateRequest& request);
Result<void> backup_windows_installation(const WindowsInstallPlan& plan);
Result<void> install_update(UpdateRequest& request, const std::optional<NpmPreflightLayout>& npm_layout);
Result<void> restore_windows_installation(const WindowsInstallPlan& plan);
// Removes this update's backup and the backup and failed folders of updaters that have ended,
// except those whose record names another installation; problems are printed as warnings.
void clean_stale_backups(const WindowsInstallPlan& plan);

// Starts the command, waits for it and checks its exit code; `label` names it in errors.
Result<void> run_install_command(const PreparedCommand& command, std::string_view label);

// The installer's command line after its program.
std::vector<std::wstring> installer_switches(const UpdateRequest& request);

// Copies a folder tree; a reparse point anywhere fails the copy.
Result<void> copy_tree_for_backup(const Path& source, const Path& target);
Result<void> move_path_with_retry(const Path& source, const Path& target);
// Removes a folder tree (a missing one counts as removed); a failure is printed as a warning.
void remove_tree_with_retry(const Path& path);

// Runs between the installer's digest check and its start, while the installer is held open;
// for tests.
class InstallerStartHook {
 public:
  explicit InstallerStartHook(std::function<void(const Path& installer)> hook);
  ~InstallerStartHook();
  InstallerStartHook(const InstallerStartHook&) = delete;
  InstallerStartHook& operator=(const InstallerStartHook&) = delete;

 private:
  std::function<void(const Path&)> previous_;
};

}  // namespace brinkmoor::updater
