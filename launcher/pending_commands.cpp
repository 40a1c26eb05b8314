// Handlers whose commands this build does not carry yet. Each fails with one line naming its
// command, so the entry reports it and exits with 1; none of them claims to have done its work.

#include "launcher/commands.h"
#include "launcher/install_layout.h"
#include "launcher/resume_appx_command.h"

namespace brinkmoor::launcher {
namespace {

Error not_available(std::string_view command) {
  return Error(std::string(command) + " is not available in this build");
}

}  // namespace


Result<void> run_services_command(std::string_view command, std::span<const std::string>) {
  return std::unexpected(not_available(command));
}

Result<void> run_host_command(std::span<const std::string>) { return std::unexpected(not_available("host")); }



// The Web service and the Shared Host are not part of this build: a launch never falls back to
// the Web UI and starts no background Web ensure, as with BRINKMOOR_WEB_SERVICE "0".
bool web_service_available() { return false; }

// No Shared Host runs in this build, so an update recovery has none to bring back: the launch
// goes on as it does with the services disabled.
Result<void> ensure_shared_host_for_launch(const LaunchOptions&, const std::optional<Path>&) { return {}; }

Result<void> open_web_instead(const LaunchOptions&, bool) { return std::unexpected(not_available("the Web service")); }

void start_background_web_ensure(const LaunchOptions&, const std::optional<Path>&) {}
void finish_background_web_ensure(bool) {}

// The desktop shell is not part of this build: there is no tray to start.
void start_persistent_tray() {}


// Without the update hand-off nothing is handed over and no update waits for this launcher.
Result<void> hand_off_pending_update(std::optional<HandedOffUpdate>&, const std::optional<Path>&) { return {}; }
Result<bool> pending_update_for_launcher() { return false; }




}  // namespace brinkmoor::launcher
