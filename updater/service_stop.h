#pragma once

// Stopping the installation's services before it is replaced: the installation's own launcher
// runs `stop-for-update` under a time limit, its output captured in two temporary files.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "updater/update_request.h"

namespace brinkmoor::updater {

inline constexpr size_t kStopOutputMaxBytes = 65536;
inline constexpr size_t kStopSummaryMaxChars = 300;

// `bin/brinkmoor.exe` and the Node.js executable of the request's installation.
Path installation_launcher(const UpdateRequest& request);
Path installation_node(const UpdateRequest& request);

// The `stop-for-update` command for the request, its streams not yet connected.
PreparedCommand pre_update_shutdown_command(const UpdateRequest& request);

// Runs the stop; the captured standard output when there was any.
Result<std::optional<std::string>> run_pre_update_shutdown(const UpdateRequest& request,
                                                           std::chrono::nanoseconds limit);

// The non-empty trimmed lines of both texts joined by " | ", cut at 300 characters.
std::string summarize_stop_output(std::string_view out, std::string_view err);

// "60s" for whole seconds, otherwise milliseconds ("1500ms").
std::string format_stop_timeout(std::chrono::nanoseconds limit);

}  // namespace brinkmoor::updater
