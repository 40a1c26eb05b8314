#include "launcher/unmanaged_desktop.h"

#include <chrono>
#include <optional>
#include <string>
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

    // Every identity is checked before anything of this pass is terminated.
    std::vector<uint32_t> targets;
    for (const uint32_t pid : *pids) {
      auto path = process_executable_path(pid);
      if (!path) {
        if (is_process_running(pid)) return std::unexpected(Error(path.error()));
        continue;
      }
      if (path_comparison_key(*path) != expected) {
        return std::unexpected(Error("refusing to terminate Vexal PID " + std::to_string(pid) +
                                     " because its executable identity changed"));
      }
      targets.push_back(pid);
    }
    for (const uint32_t pid : targets) {
      auto terminated = terminate_process(pid);
      if (!terminated && is_process_running(pid)) {
        last_failure = "could not terminate Vexal PID " + std::to_string(pid) + ": " + terminated.error().to_string();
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
