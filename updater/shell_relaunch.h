#pragma once

// Bringing the desktop shell back after an update: the shell's ready record of this
// installation, and the launcher's `app` run with the wait for a new record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"
#include "updater/service_restart.h"
#include "updater/update_request.h"

namespace brinkmoor::updater {

// The shell that was running before the installation.
struct PreviousShell {
  uint32_t pid = 0;
  uint64_t started_at_micros = 0;
};

// The ready record of a live shell of this installation, or none.
Result<std::optional<ShellOwner>> read_shell_owner(const UpdateRequest& request);

// Runs `app` (with `--update-recovery` unless `recovery`) and waits up to 46 s for a new
// shell record with the expected version.
Result<void> relaunch_desktop_shell(const UpdateRequest& request, const std::optional<std::string>& expected_version,
                                    const std::optional<PreviousShell>& previous, bool recovery);

// How long the relaunch waits; tests shorten it.
class RelaunchDeadlineOverride {
 public:
  explicit RelaunchDeadlineOverride(std::chrono::milliseconds limit);
  ~RelaunchDeadlineOverride();
  RelaunchDeadlineOverride(const RelaunchDeadlineOverride&) = delete;
  RelaunchDeadlineOverride& operator=(const RelaunchDeadlineOverride&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

}  // namespace brinkmoor::updater
