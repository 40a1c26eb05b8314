// Handlers whose commands this build does not carry yet. Each fails with one line naming its
// command, so the entry reports it and exits with 1; none of them claims to have done its work.

#include <atomic>

#include "launcher/commands.h"
#include "launcher/install_layout.h"
#include "launcher/resume_appx_command.h"

namespace brinkmoor::launcher {
namespace {

Error not_available(std::string_view command) {
  return Error(std::string(command) + " is not available in this build");
}

std::atomic<int> interactive_mark{-1};  // -1: not stored yet

}  // namespace


Result<void> run_services_command(std::string_view command, std::span<const std::string>) {
  return std::unexpected(not_available(command));
}

Result<void> run_delegation_cli(std::span<const std::string> args) {
  return std::unexpected(not_available("delegated command " + (args.empty() ? std::string() : args.front())));
}

Result<void> run_console_action(std::string_view action) {
  return std::unexpected(not_available(action == "update" ? "update" : "console"));
}

// No diagnostics console exists in this build: there is nothing to start.
void ensure_launch_console(const LaunchOptions&) {}

void set_interactive_launch(bool interactive) {
  int unset = -1;
  interactive_mark.compare_exchange_strong(unset, interactive ? 1 : 0);
}

bool is_interactive_launch() { return interactive_mark.load() == 1; }

// Without a console session the failure cannot have been shown through one.
bool complete_launch_diagnostics(std::optional<std::string_view>) { return false; }
void release_launch_console() {}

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

Result<void> sync_taskbar_shortcut(const Path&) { return std::unexpected(not_available("taskbar shortcut sync")); }

Result<void> run_app_command(std::optional<Path>, bool) { return std::unexpected(not_available("app")); }

// The shortcut prompt and the autostart repair only ever warn; until they exist there is
// nothing to ask or repair.
void maybe_prompt_for_shortcuts() {}

Result<void> run_shortcut_command(std::span<const std::string>) {
  return std::unexpected(not_available("shortcut"));
}


}  // namespace brinkmoor::launcher
