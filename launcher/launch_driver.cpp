/*
 * Starts the desktop app together with its Controller, waits until both and the Host chain are up,
 * and then stays as their supervisor until they end. The driver first takes the launcher lock or
 * attaches to a running launch, then loops: settle conflicts, run one attempt, and on certain
 * failures repeat it in another launch mode. An attempt goes through reserved endpoints, the app's
 * start, the wait for its root process, Controller readiness, the Host chain and the published
 * descriptor, in that order. Each failing step must stop what earlier steps started, because the
 * next attempt begins afresh.
 */
#include "launcher/launch_driver.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "launcher/commands.h"
#include "launcher/install_layout.h"
#include "launcher/startup_record.h"
#include "launcher/unmanaged_desktop.h"
#include "launcher/update_handoff.h"
#include "platform/appx_activation.h"
#include "platform/output.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "platform/windows_task_dialog.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;

// More than a message: is_unmanaged_desktop_conflict also recognizes a conflict by comparing an
// error's text with this sentence.
constexpr std::string_view kConflictSentence =
    "Vexal Desktop is already running outside brinkmoor; completely quit it before starting brinkmoor";
// Counts the newline, so a readiness line may hold 512 bytes before it.
constexpr size_t kReadinessLimitBytes = 513;
constexpr auto kOwnershipLimit = 120s;
// The next three limits apply to each attempt one after the other: 15 s for the root, 120 s for
// readiness and 90 s for the Host chain, so these waits alone can take 225 s before an attempt is
// given up.
constexpr auto kRootWaitLimit = 15s;
constexpr auto kReadinessLimit = 120s;
constexpr auto kHostChainLimit = 90s;

// The launcher's variables that the Controller gets from the desktop app's list, by exact name.
constexpr std::wstring_view kControllerVariables[] = {
    L"BRINKMOOR_DATA_DIR", L"BRINKMOOR_STARTUP_TRACE", L"NODE_USE_ENV_PROXY", L"http_proxy",
    L"HTTP_PROXY",         L"https_proxy",             L"HTTPS_PROXY",        L"all_proxy",
    L"ALL_PROXY",          L"NO_PROXY",                L"no_proxy",
};


Error io_failure(const IoError& error) { return Error(PlatformError::io(error)); }

// The results are dropped because the callers already have a failure to return, and a cleanup
// error must not replace it. The wait follows the termination so that the app is gone before a new
// attempt looks for running roots.
void stop_desktop_quietly(LaunchedDesktop& desktop) {
  (void)terminate_launched_desktop(desktop);
  (void)wait_launched_desktop(desktop);
}

void stop_controller_quietly(SupervisedChild& controller) {
  (void)terminate_supervised_tree(controller);
  (void)wait_supervised_child(controller);
}

// The kill-on-close job of the started desktop app, so that its process tree (the shim and the
// Host Runtime below it) ends with the attempt, also when the launcher itself is ended from
// outside. A direct start created the app inside it; an activated root is assigned to one now.
PlatformResult<UniqueHandle> contain_desktop(LaunchedDesktop& desktop) {
  // A job that came with a direct start is taken over as it is; only without one is a new job made
  // and the process assigned.
  if (UniqueHandle job = desktop.take_job()) return job;
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return std::unexpected(PlatformError::last_error("create the Vexal Desktop cleanup Job"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = kSupervisionJobLimits;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return std::unexpected(PlatformError::last_error("set the Vexal Desktop cleanup Job's limits"));
  }
  if (!::AssignProcessToJobObject(job.get(), desktop.process_handle())) {
    // Saved at once, since the exit code query below may overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    // A root that has already ended cannot be assigned; the attempt sees its end by itself.
    if (auto exit_code = try_exit_code(desktop.process_handle()); exit_code && exit_code->has_value()) {
      // An empty handle is success with nothing left to contain. The root wait then reports the
      // early exit with its exit code, which says more than a failed assignment would.
      return UniqueHandle();
    }
    return std::unexpected(PlatformError::os_error(
        "assign Vexal Desktop PID " + std::to_string(desktop.pid()) + " to its cleanup Job", error));
  }
  return job;
}

// The one message the readiness reader sends.
struct ReadinessChannel {
  // Guards message and sender_gone. The waiter sleeps on sender_gone, so the reader must set it in
  // every outcome, read errors included.
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<Result<std::string>> message;
  bool sender_gone = false;
};

// Handed to the reader thread, which owns it from then on. The shared channel stays alive for
// whichever side finishes last, as the waiter may give up before the reader does.
struct ReaderContext {
  UniqueHandle pipe;
  std::shared_ptr<ReadinessChannel> channel;
};

// Runs on the reader thread; sends its one result and ends.
DWORD WINAPI controller_readiness_reader(void* parameter) {
  std::unique_ptr<ReaderContext> context(static_cast<ReaderContext*>(parameter));
  // The blocking read happens before the lock is taken; holding the mutex here would keep the
  // waiter from noticing its timeout.
  auto line = read_controller_readiness_line(std::move(context->pipe));
  {
    std::lock_guard lock(context->channel->mutex);
    // Message and flag change under one lock, so a waiter that sees sender_gone also sees the
    // message.
    context->channel->message = std::move(line);
    context->channel->sender_gone = true;
  }
  context->channel->arrived.notify_all();
  return 0;
}

// Tells whether a failure in this mode may be marked transient and so lead to another mode.
// Portable and WindowsDirect have no successor, so their startup failures are final.
bool is_retryable_mode(DesktopLaunchMode mode) {
  return mode == DesktopLaunchMode::Appx || mode == DesktopLaunchMode::VuxAppx || mode == DesktopLaunchMode::RetryAppx;
}

// Everything one launch attempt needs from the preparation.
struct LaunchContext {
  // Holds references only. The driver's local variables behind them must outlive each attempt,
  // which they do because the attempts run inside the driver's loop.
  const LaunchOptions& options;
  const LaunchResources& resources;
  const DesktopInstallation& installation;
  const std::vector<std::wstring>& proxy_arguments;
};

// After the root appeared: the Controller, readiness, the Host chain, publishing and the
// supervision.
LaunchResult run_controller_phase(const LaunchContext& context, DesktopLaunchMode mode, const ProcessIdentity& root,
                                  LaunchedDesktop& desktop, const AttachmentEndpoints& endpoints,
                                  const EnvironmentList& environment, const Path& descriptor_path) {
  record_startup_stage("spawning Desktop Controller");
  auto spawned = spawn_supervised(desktop_controller_command(context.resources, endpoints, environment));
  if (!spawned) {
    // From here on a failing step has to stop the app itself before it returns; later steps stop
    // the Controller as well, and always before the app.
    stop_desktop_quietly(desktop);
    return std::unexpected(LaunchFailure(spawned.error()));
  }
  SupervisedChild controller = std::move(*spawned);

  record_startup_stage("waiting for Desktop Controller readiness");
  // Readiness comes before the Host chain wait, so a Controller that cannot start is reported as
  // such and not as a chain that never appeared.
  if (auto ready = await_controller_readiness(controller, kReadinessLimit); !ready) {
    stop_controller_quietly(controller);
    controller = SupervisedChild{};
    stop_desktop_quietly(desktop);
    return std::unexpected(LaunchFailure(ready.error()));
  }
  record_startup_stage("Desktop Controller ready");

  record_startup_stage("waiting for Host chain");
  const auto wait = wait_for_host_chain(root, context.resources, context.installation.executable_vexal_cli,
                                        kHostChainLimit, [](const std::string& stage) { record_startup_stage(stage); });
  if (!wait || *wait != HostChainWait::Ready) {
    (void)stop_desktop_controller(controller);
    std::optional<uint32_t> exit_code;
    // Has to be read before the app is stopped: afterwards the exit code could be the one set by
    // the termination, not the app's own.
    if (auto exited = try_wait_launched_desktop(desktop); exited && *exited) exit_code = **exited;
    stop_desktop_quietly(desktop);
    if (!wait) return std::unexpected(LaunchFailure(Error(wait.error())));
    const bool retryable = is_retryable_mode(mode);
    switch (*wait) {
      case HostChainWait::DesktopExited: {
        std::string message = "Vexal Desktop exited before starting the brinkmoor Host chain";
        if (exit_code) message += " (exit status: " + exit_status_text(*exit_code) + ")";
        return std::unexpected(transient_appx_startup_error(retryable, std::move(message)));
      }
      case HostChainWait::CliWithoutShim:
        return std::unexpected(transient_appx_startup_error(
            retryable,
            "Vexal Desktop started the official Vexal CLI without the brinkmoor Shim (AppX environment was not "
            "applied)"));
      case HostChainWait::TimedOut:
      // Ready was excluded by the enclosing condition and is listed only to name the value; a
      // timeout leaves the switch for the common message below.
      case HostChainWait::Ready:
        break;
    }
    return std::unexpected(
        transient_appx_startup_error(retryable, "Vexal Desktop did not start the brinkmoor Host chain before timeout"));
  }
  // Done only once the Host chain is ready. A failure is just printed, because the app and its
  // chain already run and ending them would lose a working launch.
  if (auto released = release_appx_environment(desktop); !released) {
    write_stderr("brinkmoor launcher: could not remove temporary AppX environment after readiness: " +
                 released.error().to_string() + "\n");
  }
  record_startup_stage("Host chain ready");

  // Published only after the Controller and the Host chain are ready, so the file does not
  // announce a launch that is still starting. The returned object removes the file when it is
  // dropped, so it moves on into the supervision.
  auto published = publish_runtime_descriptor(descriptor_path, endpoints);
  if (!published) {
    (void)stop_desktop_controller(controller);
    stop_desktop_quietly(desktop);
    return std::unexpected(LaunchFailure(published.error()));
  }
  record_startup_stage("runtime descriptor published");
  if (!context.options.update_recovery) start_persistent_tray();
  record_startup_stage("publishing ready");
  write_startup_record(StartupOutcome::Ready);
  (void)complete_launch_diagnostics(std::nullopt);
  // Standard output gets this line only after the descriptor is published, so whoever waits for it
  // can look up the descriptor straight away.
  if (auto written = write_standard_output("ready\n"); !written) {
    return std::unexpected(LaunchFailure(Error(written.error())));
  }
  // Blocks for the whole life of the app. A failure in here is a plain one, so it does not start
  // another launch mode.
  auto supervised = supervise_launch(desktop, controller, std::move(*published));
  if (!supervised) return std::unexpected(LaunchFailure(supervised.error()));
  return {};
}

// One attempt from the endpoints to the end of the supervision.
LaunchResult run_launch_attempt(const LaunchContext& context, DesktopLaunchMode mode, const Path& descriptor_path) {
  // Reserved anew for each attempt, so a retry does not reuse the port and nonce of the attempt
  // that failed.
  auto endpoints = reserve_attachment_endpoints();
  if (!endpoints) return std::unexpected(LaunchFailure(endpoints.error()));
  auto environment = build_desktop_environment(context.resources, descriptor_path, endpoints->control_port,
                                               endpoints->nonce);
  if (!environment) return std::unexpected(LaunchFailure(environment.error()));

  const DesktopStartMethod method = start_method_for(mode);
  record_startup_stage(mode == DesktopLaunchMode::WindowsDirect ? "launching Vexal Desktop via --windows-direct"
                                                                : "launching Vexal Desktop");
  std::vector<std::wstring> arguments =
      electron_user_data_argument(endpoints->desktop_arguments, environment->environment, context.proxy_arguments);
  // A shortcut that cannot be synced is only noted in the startup record; it does not stop the
  // launch.
  if (auto synced = sync_taskbar_shortcut(context.installation.desktop_executable); !synced) {
    record_startup_stage("skipped Windows taskbar shortcut sync: " + synced.error().message());
  }

  DesktopLaunchRequest request{context.installation, context.resources.shim, method, std::move(arguments),
                               environment->environment, environment->removed_variables};
  auto launched = launch_desktop(request);
  if (!launched) return std::unexpected(LaunchFailure(launched.error()));
  LaunchedDesktop desktop = std::move(*launched);
  // Declared after the desktop handle: it closes first and ends whatever is left of the tree.
  auto contained = contain_desktop(desktop);
  if (!contained) {
    stop_desktop_quietly(desktop);
    return std::unexpected(LaunchFailure(Error(contained.error())));
  }
  const UniqueHandle desktop_job = std::move(*contained);
  record_startup_stage("Vexal Desktop launched");

  // The root wait: the started process must become the root of the installation's processes.
  const uint32_t started_pid = desktop.pid();
  std::optional<LaunchFailure> failure;
  auto waited = poll_until_or_error(20ms, Clock::now() + kRootWaitLimit, [&]() -> std::expected<bool, LaunchFailure> {
    auto roots = find_desktop_roots(context.installation);
    if (!roots) return std::unexpected(LaunchFailure(roots.error()));
    // Checked before the started process's own success: with PID 400 started and roots 400 and
    // 812, the result is a conflict, because 812 was not started by this attempt.
    if (std::ranges::any_of(*roots, [&](uint32_t pid) { return pid != started_pid; })) {
      auto exited = try_wait_launched_desktop(desktop);
      if (!exited) return std::unexpected(LaunchFailure(io_failure(exited.error())));
      // Stops only the process this attempt started, and only if it still runs. The foreign root
      // is left for settle_conflicts in the next cycle, where the user may be asked.
      if (!*exited) stop_desktop_quietly(desktop);
      return std::unexpected(LaunchFailure::unmanaged_desktop_conflict());
    }
    if (std::ranges::find(*roots, started_pid) != roots->end()) return true;
    // The process is not yet among the roots. If it still runs, the poll tries again 20 ms later;
    // if it has ended, it can no longer become one, and waiting out the 15 s would gain nothing.
    auto exited = try_wait_launched_desktop(desktop);
    if (!exited) return std::unexpected(LaunchFailure(io_failure(exited.error())));
    if (*exited) {
      return std::unexpected(LaunchFailure(
          Error("Vexal Desktop exited before launch ownership was established: " + exit_status_text(**exited))));
    }
    return false;
  });
  if (!waited) {
    failure = std::move(waited.error());
  } else if (*waited == PollOutcome::TimedOut) {
    stop_desktop_quietly(desktop);
    failure = LaunchFailure(Error("Vexal Desktop root did not appear before timeout"));
  }
  if (failure) {
    // The timeout branch has already stopped the app. This line covers errors from inside the poll
    // for a direct start; in the other modes the cleanup job ends the tree when it closes on
    // return.
    if (mode == DesktopLaunchMode::WindowsDirect) stop_desktop_quietly(desktop);
    return std::unexpected(std::move(*failure));
  }

  // Windows can reuse a bare PID, so the Host chain wait gets an identity captured while the
  // process is known to be the root.
  auto root = capture_process_identity(started_pid);
  if (!root) {
    stop_desktop_quietly(desktop);
    return std::unexpected(LaunchFailure(root.error()));
  }
  return run_controller_phase(context, mode, *root, desktop, *endpoints, environment->environment, descriptor_path);
}

// Launch means the way is clear, Again that something changed and everything must be looked at
// afresh, Cancelled that the user gave up, which the driver treats as success.
enum class ConflictStep { Launch, Again, Cancelled };

// Settles an unmanaged desktop app or a stale launcher before an attempt.
Result<ConflictStep> settle_conflicts(const LaunchContext& context, bool ask_first, const Path& descriptor_path) {
  const bool direct = context.options.windows_direct;
  auto read = read_runtime_descriptor(descriptor_path);
  // A direct start gives up on an unreadable descriptor. The normal path goes on without one, and
  // can then delete the unreadable file below.
  if (!read && direct) return std::unexpected(read.error());
  std::optional<RuntimeDescriptor> descriptor = read ? *read : std::nullopt;
  std::error_code ec;
  // Tested apart from the descriptor, since a file can be present and yet yield none.
  const bool file_present = ::GetFileAttributesW(descriptor_path.c_str()) != INVALID_FILE_ATTRIBUTES;
  const bool listening = descriptor && control_endpoint_is_listening(descriptor->control_port, 300ms);

  if (!direct) {
    auto roots = find_desktop_roots(context.installation);
    if (!roots) return std::unexpected(Error(roots.error()));
    if (!roots->empty()) {
      // Without ask_first the restart happens with no question. With it, the user's choice
      // decides, and each choice returns from here.
      if (ask_first) {
        switch (prompt_unmanaged_desktop_restart()) {
          case UnmanagedDesktopChoice::RestartAutomatically:
            if (auto restarted = restart_unmanaged_desktop(context.installation); !restarted) {
              return std::unexpected(restarted.error());
            }
            // The restart is not taken as proof that the app is gone; the next cycle looks for
            // roots again and launches only when there are none.
            return ConflictStep::Again;
          case UnmanagedDesktopChoice::TryAgain:
            return ConflictStep::Again;
          case UnmanagedDesktopChoice::Cancelled:
            return ConflictStep::Cancelled;
        }
      }
      if (descriptor) (void)remove_runtime_descriptor(descriptor_path, *descriptor);
      if (auto restarted = restart_unmanaged_desktop(context.installation); !restarted) {
        return std::unexpected(restarted.error());
      }
      return ConflictStep::Again;
    }
    // No root runs and nothing answers on the control port, so the file is left over from an
    // earlier launcher. That launcher is taken over first and its descriptor removed second; an
    // error in either step stops the launch.
    if (file_present && !listening) {
      if (descriptor) {
        if (auto taken = take_over_stale_launcher(*descriptor, descriptor_path); !taken) {
          return std::unexpected(taken.error());
        }
        if (auto removed = remove_runtime_descriptor(descriptor_path, *descriptor); !removed) {
          return std::unexpected(removed.error());
        }
      } else if (!std::filesystem::remove(descriptor_path, ec) && ec) {
        // Reached only on a real error. When the file has already gone, remove returns false
        // without setting the code, and the launch goes on.
        return std::unexpected(Error(PlatformError::from_error_code(ec, "cannot remove " + narrow(descriptor_path.native()))));
      }
      return ConflictStep::Launch;
    }
  }
  // A live endpoint means another launcher may still be in charge, so its file is left alone. In
  // the normal path this is reached only with no desktop root running; a direct start comes here
  // without having looked for roots.
  if (file_present && listening) {
    return std::unexpected(Error(
        "brinkmoor control endpoint is still active without a live Desktop; completely quit Vexal Desktop and retry"));
  }
  return ConflictStep::Launch;
}

// Decides whether a conflict found during an attempt is worth another cycle. VuxAppx and
// WindowsDirect ask for a root that is still running, and a failed lookup counts as none; Portable
// and the other AppX modes always go round again.
bool conflict_is_restartable(const LaunchContext& context, DesktopLaunchMode mode) {
  if (context.options.windows_direct) return false;
  // WindowsDirect can still occur here although the option was ruled out above, because the driver
  // also falls back to that mode.
  if (mode == DesktopLaunchMode::VuxAppx || mode == DesktopLaunchMode::WindowsDirect) {
    auto roots = find_desktop_roots(context.installation);
    return roots && !roots->empty();
  }
  return true;
}

}  // namespace

// --- Modes and errors ---

std::string_view launch_mode_name(DesktopLaunchMode mode) {
  switch (mode) {
    case DesktopLaunchMode::Portable:
      return "Portable";
    case DesktopLaunchMode::Appx:
      return "Appx";
    case DesktopLaunchMode::VuxAppx:
      return "VuxAppx";
    case DesktopLaunchMode::RetryAppx:
      return "RetryAppx";
    case DesktopLaunchMode::WindowsDirect:
      return "WindowsDirect";
  }
  return "Portable";
}

DesktopStartMethod start_method_for(DesktopLaunchMode mode) {
  return mode == DesktopLaunchMode::WindowsDirect ? DesktopStartMethod::WindowsDirect : DesktopStartMethod::Normal;
}

// The option outranks what the installation offers. Without it, an installation that has no AppX
// identity is Portable, and one that has is split by the presence of the Vux runtime files.
DesktopLaunchMode initial_launch_mode(const DesktopInstallation& installation, bool windows_direct) {
  if (windows_direct) return DesktopLaunchMode::WindowsDirect;
  if (installation.appx_activation_identity() == nullptr) return DesktopLaunchMode::Portable;
  return has_vux_runtime_files(installation) ? DesktopLaunchMode::VuxAppx : DesktopLaunchMode::Appx;
}

LaunchFailure LaunchFailure::transient(std::string message) {
  return LaunchFailure(Kind::TransientAppxStartup, Error(std::move(message)));
}

LaunchFailure LaunchFailure::unmanaged_desktop_conflict() {
  return LaunchFailure(Kind::UnmanagedDesktopConflict, Error(std::string(kConflictSentence)));
}

// A conflict can arrive in three forms: this class's own kind, a platform error of that kind, or a
// plain error with the same sentence. All three must count, or the driver would end the launch
// where it could settle the conflict.
bool LaunchFailure::is_unmanaged_desktop_conflict() const {
  if (kind_ == Kind::UnmanagedDesktopConflict) return true;
  if (const PlatformError* platform = error_.platform();
      platform != nullptr && platform->is(PlatformError::Kind::UnmanagedDesktopConflict)) {
    return true;
  }
  return error_.message() == kConflictSentence;
}

// Limited to the Plain kind, so that a failure already marked transient is not counted a second
// time here.
bool LaunchFailure::is_appx_activation() const {
  const PlatformError* platform = error_.platform();
  return kind_ == Kind::Plain && platform != nullptr && platform->is(PlatformError::Kind::AppxActivation);
}

std::string LaunchFailure::debug() const {
  switch (kind_) {
    case Kind::TransientAppxStartup:
      return "TransientAppxStartupError(\"" + error_.message() + "\")";
    case Kind::UnmanagedDesktopConflict:
      return "UnmanagedDesktopConflict";
    case Kind::Plain:
      break;
  }
  if (const PlatformError* platform = error_.platform()) return platform->debug();
  return error_.message();
}

// The flag decides the kind, and the kind decides the retry: with false the same message becomes a
// plain failure, which next_launch_mode does not follow up.
LaunchFailure transient_appx_startup_error(bool retryable, std::string message) {
  if (retryable) return LaunchFailure::transient(std::move(message));
  return LaunchFailure(Error(std::move(message)));
}

// Appx goes to RetryAppx and then to WindowsDirect, each step only after a transient failure, so
// it has at most three modes. VuxAppx skips the retry and also accepts an activation error. No
// path leads back to an earlier mode, so the fallbacks must end.
std::optional<DesktopLaunchMode> next_launch_mode(DesktopLaunchMode mode, const LaunchFailure& failure) {
  const bool transient = failure.kind() == LaunchFailure::Kind::TransientAppxStartup;
  switch (mode) {
    case DesktopLaunchMode::Appx:
      if (transient) return DesktopLaunchMode::RetryAppx;
      break;
    case DesktopLaunchMode::VuxAppx:
      if (transient || failure.is_appx_activation()) return DesktopLaunchMode::WindowsDirect;
      break;
    case DesktopLaunchMode::RetryAppx:
      if (transient) return DesktopLaunchMode::WindowsDirect;
      break;
    case DesktopLaunchMode::Portable:
    case DesktopLaunchMode::WindowsDirect:
      break;
  }
  return std::nullopt;
}

std::string exit_status_text(uint32_t code) {
  // Codes with the top bit set, as Windows uses for crashes, are shown in hexadecimal: 0xC0000005
  // gives exit code: 0xc0000005, while 1 gives exit code: 1.
  if ((code & 0x80000000u) != 0) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", static_cast<unsigned>(code));
    return std::string("exit code: ") + buffer;
  }
  return "exit code: " + std::to_string(code);
}

// --- The Desktop Controller ---

Result<std::string> read_controller_readiness_line(UniqueHandle pipe) {
  std::string bytes;
  // Reads a byte at a time and stops right after the newline. If byte 513 is the newline the line
  // is accepted; if it is anything else the loop ends and the size error follows.
  while (bytes.size() < kReadinessLimitBytes) {
    char byte = 0;
    DWORD read = 0;
    if (!::ReadFile(pipe.get(), &byte, 1, &read, nullptr)) {
      const DWORD code = ::GetLastError();
      // The writing end has closed. What came so far is returned as success, perhaps empty, and
      // the readiness parser decides whether it is usable.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return bytes;
      return std::unexpected(Error(PlatformError::os_error(code)));
    }
    if (read == 0) return bytes;
    bytes.push_back(byte);
    if (byte == '\n') return bytes;
  }
  return std::unexpected(Error(PlatformError::io_other("Desktop Controller readiness exceeded its size limit",
                                                       IoErrorKind::InvalidData)));
}

PreparedCommand desktop_controller_command(const LaunchResources& resources, const AttachmentEndpoints& endpoints,
                                           const EnvironmentList& desktop_environment) {
  PreparedCommand command(resources.node);
  command.env = Environment::inherit();
  // Taken out of the inherited environment. The name is not in kControllerVariables, so the loop
  // below cannot bring it back.
  command.env.remove(L"BRINKMOOR_CONTROLLER_LIFECYCLE");
  for (const auto& [name, value] : desktop_environment) {
    // Only the listed names are copied, so other settings made for the desktop app do not reach
    // the Controller. Upper and lower case proxy names are listed separately because the
    // comparison is exact.
    if (std::ranges::find(kControllerVariables, std::wstring_view(name)) != std::end(kControllerVariables)) {
      command.env.set(name, value);
    }
  }
  command.arg(L"--disable-warning=UNDICI-EHPA")
      .arg(L"--use-system-ca")
      .arg(simplify_verbatim_path(resources.desktop_controller.native()))
      .arg(L"--renderer-cdp-endpoint")
      .arg(widen(endpoints.renderer_cdp_endpoint))
      .arg(L"--renderer")
      .arg(resources.renderer.native())
      .arg(L"--attachment-port")
      .arg(std::to_wstring(endpoints.control_port))
      .arg(L"--attachment-nonce")
      .arg(widen(endpoints.nonce));
  command.std_in = Stdio::null();
  // The readiness line comes through this pipe; await_controller_readiness fails at once if it is
  // missing.
  command.std_out = Stdio::pipe();
  command.std_err = Stdio::inherit();
  command.creation_flags = CREATE_NO_WINDOW;
  return command;
}

// Works once for each Controller, as the pipe is moved out to the reader thread. The thread is
// needed because the blocking read has no time limit of its own.
Result<void> await_controller_readiness(SupervisedChild& controller, std::chrono::milliseconds limit) {
  if (!controller.child.std_out.valid()) return std::unexpected(Error("Desktop Controller stdout is unavailable"));
  auto channel = std::make_shared<ReadinessChannel>();
  auto context = std::make_unique<ReaderContext>(ReaderContext{std::move(controller.child.std_out), channel});
  UniqueHandle thread(::CreateThread(nullptr, 0, controller_readiness_reader, context.get(), 0, nullptr));
  if (!thread.valid()) {
    return std::unexpected(Error(PlatformError::last_error("cannot start the Desktop Controller readiness reader")));
  }
  context.release();  // the thread owns it now; it is never joined

  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(channel->mutex);
  for (;;) {
    const auto now = Clock::now();
    const auto remaining = now < deadline ? deadline - now : Clock::duration::zero();
    // Waits in slices of at most 100 ms: a limit of 250 ms gives about 100, 100 and 50, then a
    // last look with a wait of zero before the timeout is reported. A message that arrives just in
    // time is therefore still taken.
    const bool woke = channel->arrived.wait_for(lock, std::min<Clock::duration>(remaining, 100ms),
                                                [&] { return channel->sender_gone; });
    if (woke) break;
    if (remaining == Clock::duration::zero()) {
      // The reader may still be blocked at this point. It holds its own share of the channel, and
      // its read ends once the caller has stopped the Controller and the pipe's writing end is
      // closed.
      return std::unexpected(Error("Desktop Controller did not become ready before timeout"));
    }
  }
  if (!channel->message) return std::unexpected(Error("Desktop Controller did not become ready before timeout"));
  if (!*channel->message) return std::unexpected(channel->message->error());
  if (auto readiness = parse_controller_readiness(**channel->message); !readiness) {
    return std::unexpected(Error("Desktop Controller returned invalid readiness: " + readiness.error()));
  }
  return {};
}

// --- Supervision ---

std::expected<std::optional<uint32_t>, IoError> wait_briefly_for_desktop_exit(LaunchedDesktop& desktop) {
  std::optional<uint32_t> code;
  auto waited = poll_until_or_error(20ms, Clock::now() + 1s, [&]() -> std::expected<bool, IoError> {
    auto exited = try_wait_launched_desktop(desktop);
    if (!exited) return std::unexpected(exited.error());
    code = *exited;
    return code.has_value();
  });
  if (!waited) return std::unexpected(waited.error());
  // Empty when the app still runs after the second; the timeout is an answer here, not an error.
  return code;
}

// Asks for termination, waits up to 1 s, then terminates again and waits for the end. A Controller
// that had already ended by itself is an error unless its code was 0; the exit code after a
// termination made here is not judged.
Result<void> stop_desktop_controller(SupervisedChild& controller) {
  auto exited = try_wait_supervised_child(controller);
  if (!exited) return std::unexpected(io_failure(exited.error()));
  if (*exited) {
    if (**exited == 0) return {};
    return std::unexpected(Error("Desktop Controller exited unsuccessfully: " + exit_status_text(**exited)));
  }
  record_startup_stage("stopping Desktop Controller");
  if (auto terminated = terminate_supervised_tree(controller); !terminated) {
    return std::unexpected(Error(terminated.error()));
  }
  auto stopped = poll_until_or_error(20ms, Clock::now() + 1s, [&]() -> std::expected<bool, IoError> {
    auto now_exited = try_wait_supervised_child(controller);
    if (!now_exited) return std::unexpected(now_exited.error());
    return now_exited->has_value();
  });
  if (!stopped) return std::unexpected(io_failure(stopped.error()));
  if (*stopped == PollOutcome::Done) {
    record_startup_stage("Desktop Controller stopped");
    return {};
  }
  record_startup_stage("Desktop Controller did not stop gracefully; forcing termination");
  if (auto terminated = terminate_supervised_tree(controller); !terminated) {
    return std::unexpected(Error(terminated.error()));
  }
  if (auto waited = wait_supervised_child(controller); !waited) return std::unexpected(io_failure(waited.error()));
  record_startup_stage("Desktop Controller force-stopped");
  return {};
}

void abort_desktop_launch(LaunchedDesktop& desktop, SupervisedChild& controller) {
  (void)stop_desktop_controller(controller);
  (void)terminate_launched_desktop(desktop);
  (void)wait_launched_desktop(desktop);
}

Result<void> supervise_launch(LaunchedDesktop& desktop, SupervisedChild& controller,
                              PublishedRuntimeDescriptor descriptor) {
  // Dropping the descriptor on any return removes the file while it still names this launcher.
  const PublishedRuntimeDescriptor published = std::move(descriptor);
  // Installed only once the launch is ready, just before the first look.
  if (auto installed = install_console_ctrl_handler(); !installed) return std::unexpected(Error(installed.error()));
  std::optional<Path> handed_off;
  // An update record that stays unreadable gives the same error on every pass: each is shown
  // once, and again when it changes.
  RepeatedErrorLine handoff_errors;
  RepeatedErrorLine pending_errors;
  // Each look ends the supervision (true or an error) or asks for another look 100 ms later.
  const auto look = [&]() -> std::expected<bool, Error> {
    if (auto handed = hand_off_pending_update(handed_off, std::nullopt); !handed) {
      handoff_errors.print("brinkmoor launcher: pending update could not be started: " + handed.error().message() +
                           "\n");
    } else {
      handoff_errors.clear();
    }
    // Checked even when the hand-off reported an error. A started update needs the app and the
    // Controller out of the way, and ending for it counts as success.
    if (handed_off) {
      abort_desktop_launch(desktop, controller);
      return true;
    }
    // Also covers an update this launcher did not hand off itself: as soon as the pending state
    // asks for an exit, both processes are stopped and the supervision ends without an error.
    if (auto pending = pending_update_for_launcher(); !pending) {
      pending_errors.print("brinkmoor launcher: pending update exit state could not be read: " +
                           pending.error().message() + "\n");
    } else if (*pending) {
      abort_desktop_launch(desktop, controller);
      return true;
    } else {
      pending_errors.clear();
    }

    // Looked at before the app's own exit, so when both have ended the Controller branch decides
    // the result.
    auto controller_exit = try_wait_supervised_child(controller);
    if (!controller_exit) return std::unexpected(io_failure(controller_exit.error()));
    if (*controller_exit) {
      // When the app quits, the Controller may be seen to end first. The app gets up to 1 s to
      // follow, and its own exit code is then the result; only if it keeps running is the
      // Controller's end treated as the failure.
      auto desktop_exit = wait_briefly_for_desktop_exit(desktop);
      if (!desktop_exit) return std::unexpected(io_failure(desktop_exit.error()));
      if (*desktop_exit) {
        if (**desktop_exit == 0) return true;
        return std::unexpected(Error("Vexal Desktop exited unsuccessfully: " + exit_status_text(**desktop_exit)));
      }
      stop_desktop_quietly(desktop);
      return std::unexpected(
          Error("Desktop Controller exited while Desktop was running: " + exit_status_text(**controller_exit)));
    }

    auto desktop_exit = try_wait_launched_desktop(desktop);
    if (!desktop_exit) return std::unexpected(io_failure(desktop_exit.error()));
    if (!*desktop_exit) return false;
    // The Controller has no purpose without the app. An error while stopping it is returned in
    // place of the app's exit code, even when that code was 0.
    if (auto stopped = stop_desktop_controller(controller); !stopped) return std::unexpected(stopped.error());
    if (**desktop_exit == 0) return true;
    return std::unexpected(Error("Vexal Desktop exited unsuccessfully: " + exit_status_text(**desktop_exit)));
  };
  // Supervision has no deadline: it lasts as long as the two processes do.
  auto supervised = poll_until_or_error(100ms, Clock::time_point::max(), look);
  if (!supervised) return std::unexpected(std::move(supervised.error()));
  return {};
}

// --- The driver ---

Result<void> run_launch_driver(LaunchOptions options, Result<DesktopInstallation> installation, bool ask_first) {
  // Returns only when the launch is over: at once after attaching, after a cancelled prompt, with
  // an error, or when the supervision has ended.
  record_startup_stage("launch requested");
  auto resources = resolve_launch_resources(options);
  if (!resources) return std::unexpected(Error(std::move(resources.error())));
  // Checked after the launch resources, so if both are bad the resource error is the one reported.
  if (!installation) return std::unexpected(std::move(installation.error()));
  record_startup_stage("resources resolved");
  startup_desktop_from_installation(installation->desktop_version, installation->desktop_build,
                                    installation->install_root);
  record_startup_stage("Vexal Desktop installation discovered");
  record_startup_stage("acquiring Launcher ownership");

  // Held until this call returns, across every cycle.
  std::optional<LauncherLock> lock;
  if (options.windows_direct) {
    auto descriptor_path = runtime_descriptor_path();
    if (!descriptor_path) return std::unexpected(descriptor_path.error());
    // A direct start does not wait for the lock and cannot attach: a held lock is an error
    // straight away. The normal path waits up to 120 s and may find a launch to join.
    auto held = try_lock_launcher_guard(launcher_lock_path(*descriptor_path));
    if (!held) return std::unexpected(held.error());
    if (!*held) {
      return std::unexpected(
          Error("a brinkmoor Desktop is starting or running; completely quit it before using --windows-direct"));
    }
    lock = std::move(**held);
  } else {
    auto ownership = acquire_launcher_ownership(*installation, kOwnershipLimit);
    if (!ownership) return std::unexpected(ownership.error());
    // Another launcher already controls the app. This one records that and leaves without a lock,
    // an attempt or any supervision.
    if (ownership->is_attached()) {
      record_startup_stage("attached to existing controlled Desktop");
      if (!options.update_recovery) start_persistent_tray();
      write_startup_record(StartupOutcome::Attached);
      (void)complete_launch_diagnostics(std::nullopt);
      return {};
    }
    lock = std::move(*ownership->lock());
    record_startup_stage("Launcher ownership acquired");
  }

  // Read once before the loop, so each attempt gets the same proxy arguments.
  auto proxy_arguments = desktop_proxy_arguments();
  if (!proxy_arguments) return std::unexpected(Error(std::move(proxy_arguments.error())));

  DesktopLaunchMode mode = initial_launch_mode(*installation, options.windows_direct);
  if (mode == DesktopLaunchMode::VuxAppx) {
    record_startup_stage("launching Vux with AppX identity and early package environment release");
  }

  const LaunchContext context{options, *resources, *installation, *proxy_arguments};
  // One pass settles conflicts and, when the way is clear, makes one attempt. The lock is kept
  // between passes, so a retry does not have to compete for it again.
  for (;;) {
    auto descriptor_path = runtime_descriptor_path();
    if (!descriptor_path) return std::unexpected(descriptor_path.error());
    // Run before each attempt, retries included, because a failed attempt or the user may have
    // changed what is running.
    auto step = settle_conflicts(context, ask_first, *descriptor_path);
    if (!step) return std::unexpected(step.error());
    if (*step == ConflictStep::Cancelled) return {};
    if (*step == ConflictStep::Again) continue;

    auto attempt = run_launch_attempt(context, mode, *descriptor_path);
    // Success means that the supervision has ended normally, not merely that the app has started.
    if (attempt) {
      release_launch_console();
      return {};
    }
    LaunchFailure failure = std::move(attempt.error());
    // Goes round in the same mode, so the next settle_conflicts can ask the user. Without
    // ask_first the conflict falls to next_launch_mode, which has no successor for it, and the
    // error is returned.
    if (failure.is_unmanaged_desktop_conflict() && ask_first && conflict_is_restartable(context, mode)) continue;
    const auto next = next_launch_mode(mode, failure);
    if (!next) return std::unexpected(failure.error());
    record_startup_stage("Vexal Desktop " + std::string(launch_mode_name(mode)) + " failed; trying " +
                         std::string(launch_mode_name(*next)) + ": " + failure.message());
    // Only the second AppX try waits, as it repeats the same kind of start; the change to a direct
    // start follows at once.
    if (*next == DesktopLaunchMode::RetryAppx) std::this_thread::sleep_for(1s);
    mode = *next;
  }
}

}  // namespace brinkmoor::launcher
