#pragma once

// The shell's bridge to the launcher program: finding brinkmoor.exe, preparing every launcher
// child the same way, running its subcommands and turning a failed child's standard error into
// one short message.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path_utils.h"
#include "platform/prepared_command.h"

namespace brinkmoor::shell {

struct LauncherLink {
  Path data_directory;
  std::optional<Path> launcher_path;
  bool pass_data_directory = false;
  // Serialises the runs that take it; `stop` never does, so quitting never waits behind a
  // `launch` readiness wait or a `web --background` in flight.
  std::mutex run_lock;
  // Set once the shell is going: every run but `stop` is refused, and the runs under way stop
  // waiting for their child (the child goes on alone).
  std::atomic<bool> shutting_down{false};
};

using LauncherArgs = std::vector<std::wstring>;
using LauncherResult = std::expected<void, std::string>;

// A launcher run refused, or no longer waited for, once the shell is going (`stop` excepted).
inline constexpr std::string_view kShuttingDown = "Brinkmoor is shutting down";

// The text in front of a launcher task that did not complete.
inline constexpr std::string_view kLauncherTaskFailed = "Brinkmoor launcher task failed: ";

inline constexpr wchar_t kLauncherFileName[] = L"brinkmoor.exe";

std::shared_ptr<LauncherLink> resolve_launcher_executable(const Path& shell_executable, const Path& data_directory,
                                                          bool pass_data_directory);
std::optional<Path> find_launcher_in_ancestors(const Path& start, std::wstring_view file_name, size_t skip, size_t take,
                                               const Path& shell_executable);
bool same_file_path(const Path& a, const Path& b);

std::expected<PreparedCommand, std::string> launcher_command(const LauncherLink& link, const LauncherArgs& args);
// Runs the child to its end; the captured standard output (empty unless captured). Once the
// shell is going, a run other than `stop` stops waiting and fails with kShuttingDown.
std::expected<std::string, std::string> run_launcher_capture(const LauncherLink& link, const LauncherArgs& args,
                                                             bool capture_stdout);
LauncherResult run_launcher(LauncherLink& link, const LauncherArgs& args);
std::expected<std::string, std::string> run_launcher_update(LauncherLink& link);
std::expected<bool, std::string> query_launch_preferences(const LauncherLink& link);
// The detached `launch` with its wait for the readiness line (150 s), which ends with
// kShuttingDown once the shell is going.
LauncherResult launch_desktop_app(LauncherLink& link);
LauncherResult launch_desktop_app(LauncherLink& link, std::chrono::steady_clock::duration deadline);

inline constexpr std::string_view kVexalDesktopNotInstalled =
    "Vexal Desktop is not installed / \xE6\x9C\xAA\xE5\xAE\x89\xE8\xA3\x85\xE5\xAE\x98\xE6\x96\xB9 Vexal Desktop";
// The preference check: fails with the launcher's message or kVexalDesktopNotInstalled.
LauncherResult require_vexal_desktop(LauncherLink& link);
// The preference check and launch behind open_vexal_desktop and the tray's item.
LauncherResult open_vexal_desktop_now(LauncherLink& link);

std::optional<std::string> launcher_failure_message(const LauncherArgs& args, uint32_t exit_code,
                                                    std::string_view stderr_bytes);
// Whether a standard-output line (with its ending) is the readiness line.
bool is_readiness_line(std::string_view line);

}  // namespace brinkmoor::shell
