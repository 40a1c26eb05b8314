#pragma once

// Handing a prepared update to its updater: the launcher the update waits for amends the
// request (as the Shared Host supervisor), starts the updater copy of the operation folder,
// rewrites `active-update-v1.lock` so that the updater owns the update, and waits until the
// updater reports that it waits for this launcher. A failed hand-off ends the started updater
// and marks the update failed.
//
// `hand_off_pending_update` and `pending_update_for_launcher` are declared in commands.h.

#include <optional>
#include <string>
#include <string_view>

#include "launcher/update_state.h"
#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

inline constexpr std::wstring_view kUpdaterLogFileName = L"updater.log";
// At most this many characters of a failure reach the status file.
inline constexpr size_t kFailedStatusErrorLimit = 500;

// Reached (true), not yet (false) or the updater's failure. `accept_later` counts the phases
// after waiting-for-exit as reached.
Result<bool> check_updater_phase(const std::optional<UpdateStatusProbe>& status, bool accept_later);

// The Shared Host supervisor's amendment: requires a service-managed update of this data
// directory, sets the restart target and the desktop shell restart, and writes the request
// back sorted and compact with a line feed.
Result<void> prepare_update_request(const Path& request_path, const Path& data_directory);

// Marks the status failed with the first 500 characters of `error`, unless it is failed with a
// reason already.
Result<void> write_failed_update_status(const Path& status_path, std::string_view error);

// A loop's error line that is printed to standard error once, and again only when its text
// changes or after the loop has cleared it.
class RepeatedErrorLine {
 public:
  void print(std::string line);
  void clear() { last_.reset(); }

 private:
  std::optional<std::string> last_;
};

}  // namespace brinkmoor::launcher
