#pragma once

// The program entry: command line, data directory, start-up, the setup step, the main window's
// events and the exit order.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/src/context/application_context.h"
#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

struct ShellOptions {
  bool onboarding = false;
  bool tray = false;
  std::optional<std::wstring> data_dir;
  std::optional<std::string> route;
};

inline constexpr const char* kShellUsage =
    "Usage: brinkmoor-shell [--onboarding | --tray] [--data-dir <absolute path>] [--route <relative route>]";

// The arguments after the program path.
std::expected<ShellOptions, std::string> parse_shell_command_line(const std::vector<std::wstring>& args);

struct DataDirectoryChoice {
  std::filesystem::path path;
  bool pass_data_directory = false;
};
std::expected<DataDirectoryChoice, std::string> choose_data_directory(const ShellOptions& options,
                                                                      const std::optional<std::wstring>& env_data_dir,
                                                                      const std::optional<std::wstring>& env_profile);

// Builds the application context; the shell's own builds it on a thread with an 8 MiB stack.
using ContextBuilder = std::function<std::expected<context::GeneratedContext, std::string>()>;

// The context as start-up takes it: its access table as the app's access check, its default
// window icon as the icon of every window; none when the build failed, after its message went
// to standard error (the caller then ends with exit status 101).
struct StartupContext {
  fw::AccessCheck access;
  std::optional<IconPixels> window_icon;
};
std::optional<StartupContext> build_startup_context(const ContextBuilder& builder);

// What the program is built with: the rendering backend, the assets and the access table.
struct ShellHost {
  std::function<std::unique_ptr<fw::Backend>(const std::filesystem::path& data_directory)> backend;
  fw::AssetLookup assets;
  fw::AccessCheck access;   // default: the access table of the built context
  ContextBuilder context;   // default: the shell's own
  fw::AppConfig extra;  // dialogs, notifier, surfaces
  // Called with the app after it is built, before the loop runs (tests hook in here).
  std::function<void(fw::App&)> on_built;
};

// The built-in pages and the access table the shell carries.
fw::AssetLookup embedded_assets();
fw::AccessCheck embedded_access();

std::string make_boot_id();
std::string read_ui_locale();

// Runs the shell; returns the process exit code. Errors print "Brinkmoor: {}" and give 1.
int run_shell(const std::vector<std::wstring>& args, ShellHost host);

}  // namespace brinkmoor::shell
