#include "updater/install.h"

#include <windows.h>

#include <array>
#include <charconv>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/handle.h"
#include "platform/output.h"
#include "platform/path_utils.h"
#include "platform/process_identity.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/windows_installer.h"
#include "updater/child_output.h"
#include "updater/distribution.h"
#include "updater/npm_install.h"

namespace brinkmoor::updater {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInstallerDistribution = "installer";
// Inside a backup: which installation it copies.
constexpr std::wstring_view kBackupRecordName = L"brinkmoor-backup-v1.json";
constexpr uint64_t kBackupRecordMaxBytes = 128 * 1024;
constexpr size_t kDigestChunkBytes = 128 * 1024;
constexpr std::array<std::chrono::milliseconds, 5> kRemoveRetryDelays = {50ms, 100ms, 250ms, 500ms, 1000ms};
constexpr std::array<std::chrono::milliseconds, 7> kRenameRetryDelays = {25ms,  50ms,  100ms, 200ms,
                                                                         400ms, 800ms, 1000ms};

std::function<void(const Path&)> installer_start_hook;

std::string shown(const Path& path) { return narrow(path.native()); }
std::string os_error_text(DWORD code) { return IoError::from_os(code).to_string(); }

bool is_transient_file_error(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

Error from_platform(const PlatformError& error) { return Error(error); }

// The sibling of `root` named `name`.
Path sibling(const Path& root, const std::wstring& name) { return root.parent_path() / name; }

// Whether a canonical path has a folder above it (a drive or share root has none).
bool has_parent_folder(const Path& canonical) {
  return Path(simplify_verbatim_path(canonical.native())).has_relative_path();
}

PlatformResult<std::string> sha256_of_open_file(HANDLE file) {
  auto hash = Sha256::create();
  if (!hash) return std::unexpected(hash.error());
  std::vector<uint8_t> chunk(kDigestChunkBytes);
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr)) {
      return std::unexpected(PlatformError::last_error());
    }
    if (read == 0) break;
    if (auto r = hash->update(std::span<const uint8_t>(chunk.data(), read)); !r) return std::unexpected(r.error());
  }
  auto digest = hash->finish();
  if (!digest) return std::unexpected(digest.error());
  return hex_lower(*digest);
}

Result<StartedProcess> start_install_command(const PreparedCommand& command, std::string_view label) {
  auto started = start_process(command);
  if (!started) {
    return std::unexpected(Error("Could not run " + std::string(label) + " executable " + shown(command.program) +
                                 ": " + started.error().to_string()));
  }
  return std::move(*started);
}

Result<void> finish_install_command(const StartedProcess& started, std::string_view label) {
  auto code = wait_exit_code(started.process.get());
  if (!code) return std::unexpected(from_platform(code.error()));
  if (*code != 0) return std::unexpected(Error(std::string(label) + " failed with " + format_exit_status(*code)));
  return {};
}

Result<void> install_with_windows_installer(const UpdateRequest& request, const WindowsInstallation& windows) {
  // The installer is held open without write or delete sharing from the digest until it has
  // been started, so what runs is what was hashed.
  UniqueHandle installer(::CreateFileW(windows.installer_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!installer) return std::unexpected(from_platform(PlatformError::last_error()));
  auto digest = sha256_of_open_file(installer.get());
  if (!digest) return std::unexpected(from_platform(digest.error()));
  if (*digest != windows.artifact_sha256) {
    return std::unexpected(
        Error("update artifact SHA-256 mismatch: expected " + windows.artifact_sha256 + ", got " + *digest));
  }
  if (installer_start_hook) installer_start_hook(windows.installer_path);

  PreparedCommand command(windows.installer_path);
  command.args = installer_switches(request);
  command.creation_flags = CREATE_NO_WINDOW;
  auto started = start_install_command(command, "Windows installer");
  installer.reset();
  if (!started) return std::unexpected(started.error());
  if (auto finished = finish_install_command(*started, "Windows installer"); !finished) return finished;
  return verify_installed_distribution_at_root(windows.install_root, request.version, kInstallerDistribution);
}

// Who named a backup or failed folder: after its prefix, "<pid>-<nanoseconds since 1970>",
// the updater's process id (an optional leading plus sign accepted) and the time of its
// preflight. The time is absent when what follows the hyphen is not a number.
struct FolderOwner {
  uint32_t pid = 0;
  std::optional<uint64_t> named_at_nanos;
};

std::optional<FolderOwner> owner_of(std::string_view rest) {
  const size_t hyphen = rest.find('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(0, hyphen);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  FolderOwner owner;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), owner.pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const std::string_view time = rest.substr(hyphen + 1);
  uint64_t nanos = 0;
  const auto [time_end, time_ec] = std::from_chars(time.data(), time.data() + time.size(), nanos);
  if (!time.empty() && time_ec == std::errc() && time_end == time.data() + time.size()) owner.named_at_nanos = nanos;
  return owner;
}

// Whether the updater that named a folder still runs: a process holds its id and was created no
// later than the name's time. A process created later holds the id again after that updater
// ended. One whose creation time cannot be read is taken to be the updater.
bool folder_owner_runs(const FolderOwner& owner) {
  auto stamp = live_process_stamp(owner.pid);
  if (!stamp) return true;
  if (!*stamp) return false;
  if (!owner.named_at_nanos) return true;
  return (*stamp)->started_at_micros <= *owner.named_at_nanos / 1000 + kMicrosFrom1601To1970;
}

bool is_plain_folder(const Path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The record in a backup folder, written once the copy is complete and flushed. A restore moves
// it on into the folder that receives the installation it replaces.
struct BackupRecord {
  uint8_t schemaVersion = 1;
  Path installRoot;  // canonical

  static constexpr auto json_fields() {
    return std::tuple{json::field("schemaVersion", &BackupRecord::schemaVersion),
                      json::field("installRoot", &BackupRecord::installRoot)};
  }
};

Path backup_record_path(const Path& folder) { return folder / kBackupRecordName; }

Result<void> write_backup_record(const Path& backup, const Path& install_root) {
  const std::string text = json::write_compact(BackupRecord{.installRoot = install_root}) + "\n";
  if (auto written = write_file_atomic(backup_record_path(backup), text); !written) {
    return std::unexpected(from_platform(written.error()));
  }
  return {};
}

enum class Copies { Unrecorded, ThisInstallation, AnotherInstallation };

// Which installation the record in `folder` names. A record that cannot be read may name
// another installation.
Copies recorded_installation(const Path& folder, const Path& install_root) {
  auto file = read_record_file(backup_record_path(folder), {.max_bytes = kBackupRecordMaxBytes, .follow_links = false});
  if (file && !file->has_value()) return Copies::Unrecorded;
  if (!file || !file->value()) return Copies::AnotherInstallation;
  auto record = json::read<BackupRecord>(*file->value());
  if (!record || record->schemaVersion != 1 || !same_path_key(record->installRoot, install_root)) {
    return Copies::AnotherInstallation;
  }
  return Copies::ThisInstallation;
}

struct LeftFolder {
  Path path;
  bool backup = false;   // a backup folder, else a failed one
  std::wstring suffix;  // the name after its prefix
  Copies copies = Copies::Unrecorded;
};

// Calls `visit` with each entry of `folder` (not "." and "..") in listing order; the first
// error of the listing or of `visit` ends the walk.
Result<void> for_each_entry(const Path& folder, const std::function<Result<void>(const WIN32_FIND_DATAW&)>& visit) {
  WIN32_FIND_DATAW entry{};
  UniqueFindHandle find(::FindFirstFileW((folder / L"*").c_str(), &entry));
  if (!find) return std::unexpected(from_platform(PlatformError::last_error()));
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    if (auto visited = visit(entry); !visited) return visited;
  } while (::FindNextFileW(find.get(), &entry));
  if (const DWORD error = ::GetLastError(); error != ERROR_NO_MORE_FILES) {
    return std::unexpected(from_platform(PlatformError::os_error(error)));
  }
  return {};
}

// The backup and failed folders beside `root` of updaters that no longer run, this one's
// included, in the order the listing gives them; none when the folder cannot be listed. A
// failed folder without a record of its own is the installation its update's backup copies,
// when that backup is still there.
std::vector<LeftFolder> folders_of_ended_updaters(const Path& root) {
  const Path parent = root.parent_path();
  const std::string backup = narrow(kBackupPrefix), failed = narrow(kFailedPrefix);
  std::vector<LeftFolder> found;
  (void)for_each_entry(parent, [&](const WIN32_FIND_DATAW& entry) -> Result<void> {
    auto name = narrow_strict(entry.cFileName);
    if (!name) return {};
    std::string_view rest = *name;
    const bool is_backup = rest.starts_with(backup);
    if (is_backup) rest.remove_prefix(backup.size());
    else if (rest.starts_with(failed)) rest.remove_prefix(failed.size());
    else return {};
    const auto owner = owner_of(rest);
    if (!owner || (owner->pid != ::GetCurrentProcessId() && folder_owner_runs(*owner))) return {};
    const Path path = parent / entry.cFileName;
    if (!is_plain_folder(path)) return {};
    const std::wstring suffix = widen(rest);
    Copies copies = recorded_installation(path, root);
    if (!is_backup && copies == Copies::Unrecorded) {
      copies = recorded_installation(sibling(root, std::wstring(kBackupPrefix) + suffix), root);
    }
    found.push_back({path, is_backup, suffix, copies});
    return {};
  });
  return found;
}

// The installed version when the installation's distribution record verifies.
Result<std::string> verified_installed_version(const Path& root) {
  auto version = read_installed_version(root, kInstallerDistribution);
  if (!version) return std::unexpected(version.error());
  if (auto verified = verify_installed_distribution_at_root(root, *version, kInstallerDistribution); !verified) {
    return std::unexpected(verified.error());
  }
  return std::move(*version);
}

struct InterruptedBackup {
  Path path;
  std::string version;
};

// The newest backup of this installation that an updater left when it ended before it
// finished, when that backup verifies.
std::optional<InterruptedBackup> verifying_interrupted_backup(const Path& root) {
  std::optional<InterruptedBackup> newest;
  std::wstring newest_suffix;
  // Before this update has made a backup, one named with this process's id is an earlier
  // updater's whose id was reused.
  for (LeftFolder& folder : folders_of_ended_updaters(root)) {
    if (!folder.backup || folder.copies != Copies::ThisInstallation) continue;
    auto version = verified_installed_version(folder.path);
    if (!version) continue;
    // "<pid>-<nanoseconds>": the later backup has the larger time.
    const auto time_of = [](const std::wstring& suffix) { return suffix.substr(suffix.find(L'-') + 1); };
    const std::wstring time = time_of(folder.suffix);
    const std::wstring newest_time = newest ? time_of(newest_suffix) : std::wstring();
    if (newest && (time.size() < newest_time.size() || (time.size() == newest_time.size() && time <= newest_time))) {
      continue;
    }
    newest = InterruptedBackup{std::move(folder.path), std::move(*version)};
    newest_suffix = std::move(folder.suffix);
  }
  return newest;
}

// Writes a copied tree's files and folders through to the disk, so that a backup the record
// says is complete survives a power loss.
Result<void> flush_tree(const Path& folder) {
  const auto flush = [](const Path& path, DWORD flags) -> Result<void> {
    UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      flags, nullptr));
    if (!handle || !::FlushFileBuffers(handle.get())) {
      return std::unexpected(Error("Flush " + shown(path) + ": " + os_error_text(::GetLastError())));
    }
    return {};
  };
  auto flushed = for_each_entry(folder, [&](const WIN32_FIND_DATAW& entry) -> Result<void> {
    const Path path = folder / entry.cFileName;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return flush_tree(path);
    // A read-only copy opens for writing only after its attribute is lifted.
    const DWORD attributes = entry.dwFileAttributes;
    clear_read_only(path, attributes);
    auto file = flush(path, FILE_ATTRIBUTE_NORMAL);
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) ::SetFileAttributesW(path.c_str(), attributes);
    return file;
  });
  if (!flushed) return flushed;
  return flush(folder, FILE_FLAG_BACKUP_SEMANTICS);
}

}  // namespace

InstallerStartHook::InstallerStartHook(std::function<void(const Path&)> hook)
    : previous_(std::exchange(installer_start_hook, std::move(hook))) {}
InstallerStartHook::~InstallerStartHook() { installer_start_hook = std::move(previous_); }

std::vector<std::wstring> installer_switches(const UpdateRequest& request) {
  const auto& windows = std::get<WindowsInstallation>(request.installation);
  std::vector<std::wstring> switches = {L"/VERYSILENT", L"/SUPPRESSMSGBOXES", L"/NORESTART", L"/SP-",
                                        L"/DIR=" + windows.install_root.native()};
  if (!request.status_path.parent_path().empty() && request.status_path.has_relative_path()) {
    switches.push_back(L"/LOG=" + (request.status_path.parent_path() / L"installer.log").native());
  }
  return switches;
}

Result<WindowsInstallPlan> preflight_windows_installation(const UpdateRequest& request) {
  const auto& windows = std::get<WindowsInstallation>(request.installation);
  auto root = canonicalize(windows.install_root);
  if (!root) return std::unexpected(from_platform(root.error()));
  if (!has_parent_folder(*root)) return std::unexpected(Error("Windows installation has no parent directory"));

  std::vector<Path> update_state = {windows.installer_path, request.status_path, request.runtime_descriptor_path};
  if (request.data_directory) update_state.push_back(*request.data_directory);
  auto own_executable = current_executable_path();
  if (!own_executable) return std::unexpected(from_platform(own_executable.error()));
  update_state.push_back(*own_executable);
  for (const Path& path : update_state) {
    if (path_is_inside(path, *root)) {
      return std::unexpected(Error("Update state must be outside Windows installation: " + shown(path)));
    }
  }

  auto previous = verified_installed_version(*root);
  std::optional<Path> interrupted;
  if (!previous) {
    // An updater that ended mid-install left the installation broken and its backup beside
    // it: this update puts that backup back once the services are stopped.
    auto left = verifying_interrupted_backup(*root);
    if (!left) return std::unexpected(previous.error());
    write_stderr("brinkmoor updater: the installation does not verify (" + previous.error().message() +
                 "); restoring " + left->version + " from the backup an interrupted update left at " +
                 shown(left->path) + "\n");
    previous = std::move(left->version);
    interrupted = std::move(left->path);
  }
  // The installation the update starts from: the backup that will be put back, when there is one.
  const Path& previous_root = interrupted ? *interrupted : *root;
  for (const wchar_t* required :
       {L"bin\\brinkmoor.exe", L"runtime\\node.exe", L"app\\host-runtime.mjs", L"app\\web-server.mjs"}) {
    const Path file = previous_root / required;
    if (!is_existing_file(file)) return std::unexpected(Error("Previous installation is missing " + shown(file)));
  }

  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::wstring suffix =
      std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(std::max<int64_t>(0, nanos.count()));
  return WindowsInstallPlan{*root, sibling(*root, std::wstring(kBackupPrefix) + suffix),
                            sibling(*root, std::wstring(kFailedPrefix) + suffix), std::move(*previous),
                            std::move(interrupted)};
}

Result<void> backup_windows_installation(const WindowsInstallPlan& plan) {
  if (auto prepared = prepare_install(plan.install_root); !prepared) return std::unexpected(from_platform(prepared.error()));
  if (plan.interrupted_backup) {
    const std::wstring suffix = plan.interrupted_backup->filename().native().substr(kBackupPrefix.size());
    const WindowsInstallPlan earlier{plan.install_root, *plan.interrupted_backup,
                                     sibling(plan.install_root, std::wstring(kFailedPrefix) + suffix),
                                     plan.previous_version, std::nullopt};
    if (auto restored = restore_windows_installation(earlier); !restored) return restored;
  }
  if (!::CreateDirectoryW(plan.backup_path.c_str(), nullptr)) {
    return std::unexpected(from_platform(PlatformError::last_error()));
  }
  auto copied = copy_tree_for_backup(plan.install_root, plan.backup_path);
  if (copied) {
    copied = verify_installed_distribution_at_root(plan.backup_path, plan.previous_version, kInstallerDistribution);
  }
  if (copied) copied = flush_tree(plan.backup_path);
  if (copied) copied = write_backup_record(plan.backup_path, plan.install_root);
  if (!copied) {
    remove_tree_with_retry(plan.backup_path);
    return copied;
  }
  return {};
}

Result<void> copy_tree_for_backup(const Path& source, const Path& target) {
  return for_each_entry(source, [&](const WIN32_FIND_DATAW& entry) -> Result<void> {
    const Path from = source / entry.cFileName;
    const Path to = target / entry.cFileName;
    const DWORD attributes = ::GetFileAttributesW(from.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(from_platform(PlatformError::last_error()));
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return std::unexpected(Error("Cannot back up a reparse point: " + shown(from)));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (!::CreateDirectoryW(to.c_str(), nullptr)) return std::unexpected(from_platform(PlatformError::last_error()));
      return copy_tree_for_backup(from, to);
    }
    if (!::CopyFileW(from.c_str(), to.c_str(), TRUE)) {
      return std::unexpected(Error("Copy " + shown(from) + ": " + os_error_text(::GetLastError())));
    }
    return {};
  });
}

Result<void> install_update(UpdateRequest& request, const std::optional<NpmPreflightLayout>& npm_layout) {
  switch (request.installation.index()) {
    case 0:
      if (!npm_layout) return std::unexpected(Error("Missing npm update preflight layout"));
      return install_with_npm(request, *npm_layout);
    case 1:
      return install_with_windows_installer(request, std::get<WindowsInstallation>(request.installation));
    case 2:
      return std::unexpected(Error("macOS DMG updates require macOS"));
    default:
      return std::unexpected(Error("Linux archive updates require Linux"));
  }
}

Result<void> run_install_command(const PreparedCommand& command, std::string_view label) {
  auto started = start_install_command(command, label);
  if (!started) return std::unexpected(started.error());
  return finish_install_command(*started, label);
}

Result<void> restore_windows_installation(const WindowsInstallPlan& plan) {
  const Path& root = plan.install_root;
  if (auto backup = verify_installed_distribution_at_root(plan.backup_path, plan.previous_version,
                                                          kInstallerDistribution);
      !backup) {
    return backup;
  }
  if (canonicalize(root)) {
    if (auto prepared = prepare_install(root); !prepared) return std::unexpected(from_platform(prepared.error()));
  }
  const bool moved_aside = ::GetFileAttributesW(root.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (moved_aside) {
    if (auto moved = move_path_with_retry(root, plan.failed_path); !moved) return moved;
  } else if (const DWORD error = ::GetLastError(); error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
    return std::unexpected(from_platform(PlatformError::os_error(error)));
  }
  if (auto moved = move_path_with_retry(plan.backup_path, root); !moved) return moved;

  auto verified = verify_installed_distribution_at_root(root, plan.previous_version, kInstallerDistribution);
  if (verified) {
    // The backup's record leaves the restored installation with the one that was moved aside,
    // which it names as well, until that one is removed.
    const Path record = backup_record_path(root);
    if (!moved_aside || !::MoveFileExW(record.c_str(), backup_record_path(plan.failed_path).c_str(),
                                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      remove_tree_with_retry(record);
    }
    remove_tree_with_retry(plan.failed_path);
    return {};
  }
  if (auto preserved = move_path_with_retry(root, plan.backup_path); !preserved) {
    return std::unexpected(Error("Restored installation failed verification: " + verified.error().message() +
                                 "; could not preserve it separately: " + preserved.error().message()));
  }
  return verified;
}

Result<void> move_path_with_retry(const Path& source, const Path& target) {
  for (size_t attempt = 0;; ++attempt) {
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD error = ::GetLastError();
    if (!is_transient_file_error(error) || attempt == kRenameRetryDelays.size()) {
      return std::unexpected(Error("Rename " + shown(source) + " to " + shown(target) + ": " + os_error_text(error)));
    }
    std::this_thread::sleep_for(kRenameRetryDelays[attempt]);
  }
}

void remove_tree_with_retry(const Path& path) {
  for (size_t attempt = 0;; ++attempt) {
    const DWORD error = remove_tree(path);
    if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    const bool retry = is_transient_file_error(error) || error == ERROR_DIR_NOT_EMPTY;
    if (!retry || attempt == kRemoveRetryDelays.size()) {
      write_stderr("brinkmoor updater: could not clean up " + shown(path) + ": " + os_error_text(error) + "\n");
      return;
    }
    std::this_thread::sleep_for(kRemoveRetryDelays[attempt]);
  }
}

void clean_stale_backups(const WindowsInstallPlan& plan) {
  remove_tree_with_retry(plan.backup_path);
  // Only after a verified installation: a leftover backup of it is then no longer needed. A
  // backup without a record was never completed, or was made before backups carried one.
  for (const LeftFolder& folder : folders_of_ended_updaters(plan.install_root)) {
    if (folder.copies != Copies::AnotherInstallation) remove_tree_with_retry(folder.path);
  }
}

}  // namespace brinkmoor::updater
