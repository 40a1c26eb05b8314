#pragma once

// `web-service serve`: the long-running supervisor of the Node.js Web server. It runs the server
// in a kill-on-close job, publishes the ready record once the server reports its address,
// tells its starter through the launch ready file, restarts the server when it exits and ends
// when `web-service.stop` appears.

#include <string>
#include <string_view>

#include "launcher/web_service_config.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/prepared_command.h"

namespace brinkmoor::launcher {

inline constexpr std::wstring_view kWebServiceStopFile = L"web-service.stop";
inline constexpr std::wstring_view kWebServiceFailureFile = L"web-service-failure.txt";

// The exit code with which the Web server asks for an immediate restart.
inline constexpr uint32_t kWebRestartExitCode = 42;
// At most this much of the server's standard error is kept: its tail.
inline constexpr size_t kWebStderrTail = 8192;

// Runs until asked to stop (success), until a server failure it has recorded (success), or
// until a fatal error, which it records before returning it.
Result<void> serve_web_service(const WebServiceConfig& config);

// Reads the pipe to its end, keeping the last 8192 bytes, as text (invalid UTF-8 replaced).
// The body of the reader thread of each server run; the pipe is closed when it returns.
Result<std::string> collect_web_stderr(UniqueHandle pipe);

// The Web server's command for `config`: Node.js with the script and its options, the service
// child environment, the data directory as working folder, standard error on a pipe.
Result<PreparedCommand> web_server_command(const WebServiceConfig& config, const Path& launcher_executable);

// The failure text of a server that exited: its standard error, else "Web exited: exit code: N".
std::string web_exit_failure_text(std::string_view stderr_text, uint32_t exit_code);

}  // namespace brinkmoor::launcher
