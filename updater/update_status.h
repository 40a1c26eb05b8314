#pragma once

// The update's progress record (`status-v1.json`) and the wait until the launcher has handed
// `active-update-v1.lock` over to this process.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"
#include "updater/update_request.h"

namespace brinkmoor::updater {

inline constexpr uint64_t kActiveUpdateLockMaxBytes = 4096;

struct UpdateStatus {
  uint32_t schemaVersion = 1;
  std::string version;
  std::string installation;
  std::string phase;
  uint64_t updatedAt = 0;
  std::optional<std::string> error;
  std::optional<std::string> serviceStopOutput;

  static constexpr auto json_fields() {
    return std::tuple{json::field("schemaVersion", &UpdateStatus::schemaVersion),
                      json::field("version", &UpdateStatus::version),
                      json::field("installation", &UpdateStatus::installation),
                      json::field("phase", &UpdateStatus::phase),
                      json::field("updatedAt", &UpdateStatus::updatedAt),
                      json::field("error", &UpdateStatus::error),
                      json::field("serviceStopOutput", &UpdateStatus::serviceStopOutput)};
  }
};

// `active-update-v1.lock` in the `updates` folder: which process owns the running update.
struct ActiveUpdateLock {
  uint32_t ownerPid = 0;
  std::string statusPath;

  static constexpr auto json_fields() {
    return std::tuple{json::field("ownerPid", &ActiveUpdateLock::ownerPid),
                      json::field("statusPath", &ActiveUpdateLock::statusPath)};
  }
  static constexpr bool json_deny_unknown_fields = true;
};

// Whole seconds since 1970 (0 before it).
uint64_t unix_seconds_now();

// The record's text: compact JSON in declared order, then one line feed.
std::string update_status_text(const UpdateStatus& status);

// Replaces the status file as a whole through `.update-status-{pid}-{seconds}.tmp` beside it;
// the previous record stays when anything fails.
Result<void> write_update_status(const UpdateRequest& request, std::string_view phase,
                                 const std::optional<std::string>& error,
                                 const std::optional<std::string>& stop_output);

// Returns once `active-update-v1.lock` names this process and this update's status file.
Result<void> await_update_lock_handoff(const Path& status_path, std::chrono::milliseconds limit);

}  // namespace brinkmoor::updater
