#pragma once

// The supervised launch of Vexal Desktop: ownership or attach, the launch mode and its retry
// ladder, conflicts with an unmanaged desktop app, the desktop start, the Desktop Controller
// beside it, readiness and the Host chain, and the supervision until the desktop app exits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/desktop_attachment.h"
#include "launcher/desktop_environment.h"
#include "launcher/launch_options.h"
#include "platform/desktop_launch.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/installation.h"
#include "platform/prepared_command.h"
#include "platform/process_supervision.h"

namespace brinkmoor::launcher {

enum class DesktopLaunchMode : uint8_t {
  Portable = 0,
  Appx = 1,
  VuxAppx = 2,
  RetryAppx = 3,
  WindowsDirect = 4,
};

std::string_view launch_mode_name(DesktopLaunchMode mode);
DesktopStartMethod start_method_for(DesktopLaunchMode mode);
// The first mode for an installation: --windows-direct, Portable, VuxAppx or Appx.
DesktopLaunchMode initial_launch_mode(const DesktopInstallation& installation, bool windows_direct);

// A failure of one launch attempt, with the kind the retry ladder and the conflict check read.
class LaunchFailure {
 public:
  enum class Kind { Plain, TransientAppxStartup, UnmanagedDesktopConflict };

  LaunchFailure(Error error)  // NOLINT(google-explicit-constructor): any error is a plain failure
      : kind_(Kind::Plain), error_(std::move(error)) {}
  LaunchFailure(const PlatformError& error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Plain), error_(error) {}
  static LaunchFailure transient(std::string message);
  static LaunchFailure unmanaged_desktop_conflict();

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const Error& error() const { return error_; }
  [[nodiscard]] const std::string& message() const { return error_.message(); }
  // Whether the failure is an unmanaged-desktop conflict by kind or by its exact sentence.
  [[nodiscard]] bool is_unmanaged_desktop_conflict() const;
  [[nodiscard]] bool is_appx_activation() const;
  // "TransientAppxStartupError(\"...\")", "UnmanagedDesktopConflict" or the message.
  [[nodiscard]] std::string debug() const;

 private:
  LaunchFailure(Kind kind, Error error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  Error error_;
};

using LaunchResult = std::expected<void, LaunchFailure>;

// A transient AppX start failure when `retryable`, else a plain one with the same message.
LaunchFailure transient_appx_startup_error(bool retryable, std::string message);

// The next rung of the ladder after a failed attempt in `mode`, or none.
std::optional<DesktopLaunchMode> next_launch_mode(DesktopLaunchMode mode, const LaunchFailure& failure);

// "exit code: N", with codes that have the high bit set in 0x-prefixed lower-case hexadecimal.
std::string exit_status_text(uint32_t code);

// Reads one line (its line feed kept) of at most 513 bytes from the pipe, which is closed
// afterwards; end of input gives what was read so far.
Result<std::string> read_controller_readiness_line(UniqueHandle pipe);

// The Desktop Controller's command: Node.js with the script, the renderer endpoint, the Renderer
// Extension and the control port and nonce; the launcher's environment plus a few entries of
// the desktop app's list.
PreparedCommand desktop_controller_command(const LaunchResources& resources, const AttachmentEndpoints& endpoints,
                                           const EnvironmentList& desktop_environment);

// Waits for the Controller's readiness line on a reader thread, at most `limit`.
Result<void> await_controller_readiness(SupervisedChild& controller, std::chrono::milliseconds limit);

// The desktop app's exit code within 1 s, or none while it still runs.
std::expected<std::optional<uint32_t>, IoError> wait_briefly_for_desktop_exit(LaunchedDesktop& desktop);

Result<void> stop_desktop_controller(SupervisedChild& controller);
void abort_desktop_launch(LaunchedDesktop& desktop, SupervisedChild& controller);
Result<void> supervise_launch(LaunchedDesktop& desktop, SupervisedChild& controller,
                              PublishedRuntimeDescriptor descriptor);

Result<void> run_launch_driver(LaunchOptions options, Result<DesktopInstallation> installation, bool ask_first);

}  // namespace brinkmoor::launcher
