/*
 * Turns the words on, off and status into operations on the autostart entry, and repairs that
 * entry at start. Both command variants go through run_with_target and differ only in how they
 * find the target. That target is either the launcher executable or Node together with the npm
 * launcher script. The refresh uses the same rule, but leaves the entry alone for a development
 * checkout.
 */
#include "launcher/autostart_command.h"

#include <functional>

#include "launcher/install_layout.h"
#include "platform/environment.h"
#include "platform/output.h"

namespace brinkmoor::launcher {

namespace {

constexpr std::string_view kUsage = "autostart expects on|off|status";

Result<void> run_with_target(std::span<const std::string> args,
                             const std::function<Result<AutostartTarget>()>& target) {
  if (args.size() != 1) return std::unexpected(Error(std::string(kUsage)));
  const std::string& word = args[0];
  if (word == "on") {
    // The target is worked out only for `on`, so `off` and `status` still work when the executable
    // or Node path cannot be found.
    auto chosen = target();
    if (!chosen) return std::unexpected(chosen.error());
    if (auto enabled = enable_autostart(*chosen); !enabled) return std::unexpected(Error(enabled.error()));
    return {};
  }
  if (word == "off") {
    if (auto disabled = disable_autostart(); !disabled) return std::unexpected(Error(disabled.error()));
    return {};
  }
  if (word == "status") {
    write_stdout(autostart_status() + "\n");
    return {};
  }
  return std::unexpected(Error(std::string(kUsage)));
}

}  // namespace

Result<AutostartTarget> autostart_target_for(const Path& launcher_executable) {
  // Tested before the npm variables, so a checkout started from an npm environment still names its
  // own executable.
  if (development_checkout_root(launcher_executable)) return AutostartTarget{launcher_executable, std::nullopt};
  if (auto script = get_env(L"BRINKMOOR_NPM_LAUNCHER_PATH")) {
    const auto node = get_env(L"BRINKMOOR_NPM_NODE_PATH");
    // A script without its Node path is an error; it does not fall back to the launcher executable
    // below.
    if (!node) return std::unexpected(Error("npm autostart requires the current Node path"));
    return AutostartTarget{Path(*node), Path(*script)};
  }
  return AutostartTarget{launcher_executable, std::nullopt};
}

Result<AutostartTarget> autostart_target() {
  auto exe = current_executable_path();
  if (!exe) return std::unexpected(Error(exe.error()));
  return autostart_target_for(*exe);
}

std::string autostart_status() {
  const AutostartState state = query_autostart();
  switch (state.kind) {
    case AutostartState::Kind::Enabled: return "on";
    case AutostartState::Kind::Disabled: return "off";
    case AutostartState::Kind::Broken: break;
  }
  // Line breaks in the reason become spaces to keep the status on one line: "a\r\nb" is printed as
  // "invalid a  b; run ...", with two spaces.
  std::string why = state.text;
  for (char& c : why) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return "invalid " + why + "; run `brinkmoor` again to repair";
}

Result<void> run_autostart_command(std::span<const std::string> args) {
  return run_with_target(args, [] { return autostart_target(); });
}

Result<void> run_autostart_command_for(std::span<const std::string> args, const Path& launcher_executable) {
  // Capturing by reference holds because run_with_target calls the function before it returns and
  // does not keep it.
  return run_with_target(args, [&] { return autostart_target_for(launcher_executable); });
}

Result<void> refresh_autostart_for(const Path& launcher_executable) {
  // A development build never takes over the installed autostart entry.
  if (development_checkout_root(launcher_executable)) return {};
  auto target = autostart_target_for(launcher_executable);
  if (!target) return std::unexpected(target.error());
  if (auto repaired = repair_autostart(*target); !repaired) return std::unexpected(Error(repaired.error()));
  return {};
}

void refresh_autostart() {
  auto exe = current_executable_path();
  // A missing executable path is turned into the same Result as a failed repair, so the one
  // warning below serves both.
  const Result<void> refreshed =
      exe ? refresh_autostart_for(*exe) : Result<void>(std::unexpected(Error(exe.error())));
  if (!refreshed) write_stderr("brinkmoor: could not refresh autostart: " + refreshed.error().message() + "\n");
}

}  // namespace brinkmoor::launcher
