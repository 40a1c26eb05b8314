#pragma once

// The diagnostics console of a launch: the product's console-server.mjs on Node.js, started in
// the background at the start of a launch, shown when the launch fails or the Desktop
// Controller's status shows the renderer integration failing, and stopped at the end of a
// supervised launch. Also the process-wide interactive-launch flag.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/launch_options.h"
#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"

namespace brinkmoor::launcher {

inline constexpr std::string_view kConsoleAddressPrefix = "brinkmoor console: ";

struct ConsoleLaunch {
  Path node;
  Path script;
};

// Unset until the entry stores it for a launch command.
std::optional<bool> interactive_launch_flag();

// The script is console-server.mjs beside a Host Runtime named host-runtime.mjs, when that
// exists, else the layout's.
ConsoleLaunch console_launch_for(const Path& node, const Path& host_runtime, const Path& layout_console_script);

// Node.js with the script, without the action: the launcher's environment with
// BRINKMOOR_LAUNCHER_EXECUTABLE and the system proxy; standard input on the null device.
Result<PreparedCommand> run_console_server(const ConsoleLaunch& launch);

// The address of the first "brinkmoor console: " line, when it is a native loopback URL.
std::optional<std::string> console_address(std::string_view output);

// Shows this launch's console: true when shown now or already shown on the terminal.
bool open_launch_console(std::optional<std::string_view> reason);

// Whether a Desktop Controller status asks to show the console: a status of this launch
// (startedAt at or after `threshold_ms`) whose renderer is "unavailable" with at least two
// failures or an update at least 60 s old.
bool controller_status_triggers(const json::Value& status, uint64_t threshold_ms, uint64_t now_ms);

// Reads the status file every 5 s until it triggers, then shows the console once.
void watch_controller_status(const Path& status_file, uint64_t threshold_ms);

// Asks the console server to stop: true when one was stopped, false when none ran (exit 3) or
// the script is missing.
Result<bool> stop_console(const ConsoleLaunch& launch);

std::optional<uint64_t> startup_started_at_ms();

}  // namespace brinkmoor::launcher
