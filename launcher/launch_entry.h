#pragma once

// The default action of `brinkmoor` without a command (or with `--start-menu`): which surface
// the user gets.

#include <functional>
#include <optional>

#include "launcher/launch_options.h"
#include "platform/error.h"
#include "platform/installation.h"
#include "platform/path_utils.h"

namespace brinkmoor::launcher {

// The surfaces the default action ends in; tests replace them.
struct DefaultActionCalls {
  std::function<Result<void>(std::optional<Path> desktop_shell, bool onboarding)> open_app;
  std::function<Result<void>(LaunchOptions options, Result<DesktopInstallation> installation, bool ask_first)>
      launch;
  // The `web` command, over SSH.
  std::function<Result<void>()> open_web;
};

// The calls the launcher makes: run_app_command, launch_desktop_or_web and `web`.
DefaultActionCalls launcher_default_action_calls();

Result<void> run_default_action_with(bool start_menu, const DefaultActionCalls& calls);

}  // namespace brinkmoor::launcher
