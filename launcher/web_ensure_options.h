#pragma once

// `web --background` at its core: the Web service ensured with the user's Web options saved
// first, after the running services of another installation or version have been switched to
// this one. Also the ownership checks before an update and the record of a Web failure.

#include <optional>
#include <span>
#include <string>

#include "launcher/web_ready_record.h"
#include "launcher/web_service_config.h"
#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

inline constexpr int kWebOptionsChangedExitCode = 42;

// Under web-service-lifecycle.lock: the update guard, the ownership checks of an update
// recovery, the option save, the switch, then the ensure.
Result<void> ensure_web_with_options(const WebServiceConfig& config, std::span<const std::string> web_options,
                                     bool update_recovery);

// The record of the Web service that an ensure left running; none is an error.
Result<WebReadyOwner> read_ensured_web_record(const Path& data_directory);

// Runs the Web runtime with --save-service-options: true when the saved options changed.
Result<bool> save_web_options(const WebServiceConfig& config, std::span<const std::string> web_options);

// Stops the Web service when the options changed or it or the Shared Host is not this
// installation's; restarts a Shared Host of another runtime or version.
Result<void> switch_services_to_this_installation(const WebServiceConfig& config, bool options_changed,
                                                  const std::optional<Path>& expected_runtime);

// A live Shared Host runs another Host Runtime script, or a version other than this one.
bool shared_host_differs(const WebServiceConfig& config);

// Refuses when the running Shared Host or Web service runs another installation's script.
Result<void> check_running_services_installation(const WebServiceConfig& config);
// The same, and the managed desktop app must be this installation's.
Result<void> check_desktop_ownership(const WebServiceConfig& config);

// Writes the error's text to web-service-failure.txt for `status`; never fails.
void record_web_failure(const Error& error);

}  // namespace brinkmoor::launcher
