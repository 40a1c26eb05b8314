#pragma once

// The seven notification commands of the Web UI over the framework's notification facility:
// the settings with their background save, the banner limit, test payloads and the system's
// notification settings page.

#include <expected>
#include <string>

#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/core/notifications.h"
#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

// The `payload` argument: an object, or an array of up to six values in field order.
std::expected<NotificationSendPayload, std::string> parse_notification_payload(const fw::Json& value);
// The `mode` argument: "badge", "both" or "banner".
std::expected<NotificationMode, std::string> parse_notification_mode_arg(const fw::Json& value);
// The facility's permission answer.
NotificationPermission notification_permission_of(std::string_view state);

bool invoke_notification_command(fw::App& app, Shell& shell, fw::Invocation& call);

}  // namespace brinkmoor::shell
