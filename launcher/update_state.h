#pragma once

// The update state folder `updates` beside the runtime descriptor: the active-update record,
// the launcher's reduced readings of an update's status and request, the update that waits for
// a given launcher, and the guard that refuses launcher commands while an update installs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

inline constexpr std::wstring_view kUpdateStateFolderName = L"updates";
inline constexpr std::wstring_view kActiveUpdateLockFileName = L"active-update-v1.lock";
inline constexpr std::wstring_view kUpdateStatusFileName = L"status-v1.json";
inline constexpr std::wstring_view kUpdateRequestFileName = L"request-v1.json";
inline constexpr std::wstring_view kUpdaterCopyFileName = L"brinkmoor-updater.exe";
inline constexpr std::wstring_view kUpdateOperationPrefix = L"update-";

inline constexpr uint64_t kUpdateFileLimit = 4096;
inline constexpr uint64_t kUpdateStateLimit = 16384;

// `active-update-v1.lock`: which process owns the one active update, and that update's status.
// A plain record, never held with a file lock.
struct ActiveUpdateLock {
  uint32_t ownerPid = 0;
  Path statusPath;

  static constexpr auto json_fields() {
    return std::tuple{json::field("ownerPid", &ActiveUpdateLock::ownerPid),
                      json::field("statusPath", &ActiveUpdateLock::statusPath)};
  }
  static constexpr bool json_deny_unknown_fields = true;

  friend bool operator==(const ActiveUpdateLock&, const ActiveUpdateLock&) = default;
};

// The lock as the launcher writes it: compact, in declared order, one line feed.
std::string serialize_active_update_lock(const ActiveUpdateLock& lock);

// The phases of an update's status. The launcher also knows `downloading`, a running phase with
// nothing to hand off.
enum class UpdatePhase { Prepared, WaitingForExit, Installing, Restarting, Succeeded, Failed, Downloading };

std::optional<UpdatePhase> parse_update_phase(std::string_view text);
std::string_view update_phase_name(UpdatePhase phase);

// The launcher's reading of `status-v1.json`; other keys are ignored.
struct UpdateStatusProbe {
  uint8_t schemaVersion = 1;
  std::string phase;  // an UpdatePhase as text; checked by the readers that act on it
  std::optional<std::string> error;

  static constexpr auto json_fields() {
    return std::tuple{json::field("schemaVersion", &UpdateStatusProbe::schemaVersion),
                      json::field("phase", &UpdateStatusProbe::phase), json::field("error", &UpdateStatusProbe::error)};
  }
};

// The launcher's reading of `request-v1.json`; other keys are ignored.
struct UpdateRequestProbe {
  uint8_t schema_version = 1;
  uint32_t wait_pid = 0;
  Path wait_executable;
  Path status_path;

  static constexpr auto json_fields() {
    return std::tuple{json::field("schema_version", &UpdateRequestProbe::schema_version),
                      json::field("wait_pid", &UpdateRequestProbe::wait_pid),
                      json::field("wait_executable", &UpdateRequestProbe::wait_executable),
                      json::field("status_path", &UpdateRequestProbe::status_path)};
  }
};

// A prepared update that waits for a given launcher to hand it to its updater.
struct ActiveUpdate {
  UpdatePhase phase = UpdatePhase::Prepared;  // Prepared or WaitingForExit
  Path lock_path;     // as built from the state folder, not canonicalised
  Path status_path;   // the rest canonical
  Path updater_path;  // brinkmoor-updater.exe in the operation folder
  Path request_path;

  friend bool operator==(const ActiveUpdate&, const ActiveUpdate&) = default;
};

// A key of a JSON object, read without a typed record; none when the value is no object, the
// key is missing or (for the string) holds another type.
const json::Value* member(const json::Value& object, const char* key);
std::optional<std::string> string_member(const json::Value& object, const char* key);

// `updates` in the folder of the runtime descriptor.
Result<Path> update_state_directory();

// A regular file of at most 4096 bytes, the path itself not followed when it is a link; none
// when it does not exist.
Result<std::optional<std::string>> read_bounded_update_file(const Path& path);
// A regular file of at most 16384 bytes parsed as untyped JSON; none when it does not exist.
Result<std::optional<json::Value>> read_bounded_update_state(const Path& path);
// The status probe of a status file; none when it does not exist.
Result<std::optional<UpdateStatusProbe>> read_update_status(const Path& path);

// The prepared update in `state_folder` that waits for the launcher with this pid and
// executable; none when there is no such update, or nothing to hand off.
Result<std::optional<ActiveUpdate>> read_active_update(const Path& state_folder, uint32_t launcher_pid,
                                                       const Path& launcher_executable);

// Refuses with "An update is installing; wait for it to restore the services" while an update
// of this data directory installs and this process does not descend from its updater.
Result<void> ensure_no_update_installing(const Path& data_dir);

}  // namespace brinkmoor::launcher
