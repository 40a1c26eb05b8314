#include "launcher/unmanaged_desktop.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/path_utils.h"
#include "platform/process_identity.h"
#include "platform/wait.h"

namespace brinkmoor::launcher {
namespace {

constexpr auto kRestartLimit = std::chrono::seconds(10);
constexpr auto kPassInterval = std::chrono::milliseconds(50);

}  // namespace

Result<void> restart_unmanaged_desktop(const DesktopInstallation& installation) {
  const std::string expected = path_comparison_key(installation.desktop_executable);
  std::optional<std::string> last_failure;

  // One pass: true once no process is left.
  const auto pass = [&]() -> Result<bool> {
    auto pids = find_desktop_processes(installation);
    if (!pids) return std::unexpected(Error(pids.error()));
    if (pids->empty()) return true;

    // Every identity is checked before anything of this pass is terminated. The path is read
    // through the handle that ends the process, so an id that another program takes meanwhile
    // is never ended in its place.
    std::vector<std::pair<uint32_t, OpenedProcess>> targets;
    for (const uint32_t pid : *pids) {
      auto opened = open_process_to_end(pid);
      auto path = opened ? read_image_path(opened->handle.get())
                         : std::expected<Path, IoError>(std::unexpected(opened.error()));
      if (!path) {
        const bool runs = opened ? !has_process_exited(opened->handle.get()) : is_process_running(pid);
        if (runs) return std::unexpected(Error(PlatformError::io(path.error())));
        continue;
      }
      if (path_comparison_key(*path) != expected) {
        return std::unexpected(Error("refusing to terminate Vexal PID " + std::to_string(pid) +
                                     " because its executable identity changed"));
      }
      targets.emplace_back(pid, std::move(*opened));
    }
    for (const auto& [pid, process] : targets) {
      auto terminated = terminate_opened_process(process, 1);
      if (!terminated && !has_process_exited(process.handle.get())) {
        last_failure =
            "could not terminate Vexal PID " + std::to_string(pid) + ": " + PlatformError::io(terminated.error()).to_string();
        break;
      }
    }
    return false;
  };

  auto outcome = poll_until_or_error(kPassInterval, Clock::now() + kRestartLimit, pass);
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == PollOutcome::Done) return {};
  return std::unexpected(Error(last_failure.value_or("Vexal Desktop did not exit after forced restart")));
}

}  // namespace brinkmoor::launcher
