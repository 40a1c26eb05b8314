#pragma once

// Starting, finding and stopping the desktop shell `brinkmoor-shell` of one data directory.
// The shell owns its readiness record `desktop-shell-ready.json`; every question asked here is
// answered from that record and the process table at that moment.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/shell_ready_record.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"

namespace brinkmoor::launcher {

inline constexpr std::wstring_view kShellReadyFileName = L"desktop-shell-ready.json";
inline constexpr std::chrono::seconds kShellReadyLimit{45};
inline constexpr std::chrono::seconds kShellStopLimit{3};

// No argument, `--onboarding` or `--tray`.
enum class ShellStartMode { None, Onboarding, Tray };

// `desktop-shell-ready.json` as the launcher reads it. Only the pid and the start time are compared.
using ShellRecord = ShellReadyRecord;

// The shell a live record names.
struct LiveShell {
  uint32_t pid = 0;
  uint64_t started_at_micros = 0;
  std::string executable;

  friend bool operator==(const LiveShell&, const LiveShell&) = default;
};

// Starts the shell detached, its streams on the null device, with BRINKMOOR_LAUNCHER_EXECUTABLE
// (this launcher's canonical path) and BRINKMOOR_DATA_DIR set on top of this environment.
Result<StartedProcess> spawn_desktop_shell(const Path& shell, const Path& data_dir, ShellStartMode mode);
// The same, letting the shell go at once.
Result<void> start_desktop_shell(const Path& shell, const Path& data_dir, ShellStartMode mode);

// The shell a record names while that process, with that start time, runs; none for a record
// that does not parse or is stale.
std::optional<LiveShell> read_shell_record(std::string_view bytes);
Result<bool> desktop_shell_running(const Path& data_dir);
// Starts the shell with `--tray` unless a live one is recorded.
Result<void> ensure_desktop_shell_tray(const Path& shell, const Path& data_dir);

// Starts the shell and waits until its own record says it runs. A child that exits first fails
// the wait; one that has not published by `limit` is terminated.
Result<void> start_desktop_shell_and_wait(const Path& shell, const Path& data_dir);
Result<void> start_desktop_shell_and_wait(const Path& shell, const Path& data_dir, std::chrono::milliseconds limit);

// Ends the live shell the record names (verified by its start time) and removes the record
// unless a new shell has replaced it meanwhile. True when a live shell was ended.
Result<bool> stop_desktop_shell(const Path& data_dir);

}  // namespace brinkmoor::launcher
