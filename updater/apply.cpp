/*
 * Carries out one update from a request file, from validation to the final status record.
 * apply_update validates the request, registers this process when the update is service managed,
 * and hands the work to a Transaction. Its run method does the preflight checks, waits for the
 * Launcher, stops services, installs and restarts, and returns at the first error. The flags and
 * versions it stores on the way tell its fail method what to roll back and whether services should
 * be started again. Each flag must therefore change at the exact step it describes.
 */
#include "updater/apply.h"

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/independent_processes.h"
#include "platform/output.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "updater/distribution.h"
#include "updater/install.h"
#include "updater/npm_install.h"
#include "updater/service_restart.h"
#include "updater/service_stop.h"
#include "updater/shell_relaunch.h"
#include "updater/update_request.h"
#include "updater/update_status.h"

namespace brinkmoor::updater {
namespace {

using namespace std::chrono_literals;

constexpr auto kHandoffLimit = 10s;
constexpr auto kStopLimit = 60s;
// Compared with whole elapsed seconds using `>`: 179.9 seconds counts as 179 and keeps waiting, so
// the timeout comes at 180 seconds.
constexpr auto kLauncherExitSeconds = 179;

void progress(std::string_view line) { write_stderr("brinkmoor updater: " + std::string(line) + "\n"); }

std::string shown(const Path& path) { return narrow(path.native()); }

std::string flag(bool value) { return value ? "true" : "false"; }

// The text by which two paths compare: `/` as `\`, lower-cased.
std::string comparison_key(const Path& path) {
  // This works on the text alone and resolves no links or relative parts, so callers canonicalize
  // both paths first. For example, "C:/App/B.exe" becomes "c:\app\b.exe".
  std::string key = narrow(to_lower(path.native()));
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  return key;
}

// A PID can be reused by another program after its process ends, so a running process is not
// enough: its executable must also be the one the request names. The running check comes first to
// give an ended Launcher its own message instead of a path lookup error.
Result<void> check_wait_pid(const UpdateRequest& request) {
  if (!is_process_running(request.wait_pid)) {
    return std::unexpected(Error("Launcher exited before the background Updater started"));
  }
  auto expected = canonicalize(request.wait_executable);
  if (!expected) return std::unexpected(Error(expected.error()));
  auto actual_path = process_executable_path(request.wait_pid);
  if (!actual_path) return std::unexpected(Error(actual_path.error()));
  auto actual = canonicalize(*actual_path);
  if (!actual) return std::unexpected(Error(actual.error()));
  if (comparison_key(*expected) != comparison_key(*actual)) {
    return std::unexpected(
        Error("refusing update because PID " + std::to_string(request.wait_pid) + " is not the expected Launcher"));
  }
  return {};
}

Result<void> wait_for_launcher_exit(uint32_t pid) {
  const auto start = Clock::now();
  bool timed_out = false;
  // The poll has no deadline of its own; the callback returns true both on exit and on timeout,
  // and timed_out tells the two apart. The exit check comes first, so a Launcher found ended is
  // never reported as late.
  poll_until(100ms, Clock::time_point::max(), [&] {
    if (!is_process_running(pid)) return true;
    timed_out = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() > kLauncherExitSeconds;
    return timed_out;
  });
  if (timed_out) return std::unexpected(Error("Launcher did not exit before the update timeout"));
  return {};
}

// The transaction's state, kept for the failure path.
struct Transaction {
  UpdateRequest request;
  std::optional<NpmPreflightLayout> npm_layout;
  std::optional<WindowsInstallPlan> plan;
  // The version that services should be restarted with on failure: the previous one at first, the
  // requested one once the install is done, and empty if it could not be read.
  std::optional<std::string> installed_version;
  std::optional<PreviousShell> previous_shell;
  // Empty until the shutdown has returned; from then on every status record includes it.
  std::optional<std::string> stop_output;
  bool services_stopped = false;
  bool backup_taken = false;
  bool installation_completed = false;

  Result<void> write_status(std::string_view phase) {
    return write_update_status(request, phase, std::nullopt, stop_output);
  }

  // Steps after validation and registration; the first error is returned for the failure path.
  Result<void> run() {
    auto npm = preflight_npm_installation(request);
    if (!npm) return std::unexpected(npm.error());
    npm_layout = std::move(*npm);
    progress("preflight passed");

    if (std::holds_alternative<WindowsInstallation>(request.installation)) {
      auto windows = preflight_windows_installation(request);
      if (!windows) return std::unexpected(windows.error());
      plan = std::move(*windows);
      installed_version = plan->previous_version;
    } else if (const auto* npm_installation = std::get_if<NpmInstallation>(&request.installation)) {
      // A version that cannot be read does not stop an npm update; installed_version just stays
      // empty.
      if (auto version = read_installed_version(npm_installation->npm_package_root, "npm")) installed_version = *version;
    }

    // Read while the old shell can still be running, because its PID and start time are needed for
    // the relaunch at the end.
    auto shell = read_shell_owner(request);
    if (!shell) return std::unexpected(shell.error());
    if (*shell) {
      previous_shell = PreviousShell{(*shell)->pid, (*shell)->started_at_micros};
      // A shell found running during a service-managed update is brought back even if the request
      // did not ask for it.
      if (request.service_managed) request.restart_desktop_shell = true;
    }

    // Nothing has been stopped up to this point, so an error here or in the wait below makes fail
    // skip service recovery.
    if (auto checked = check_wait_pid(request); !checked) return checked;
    if (auto written = write_status("waiting-for-exit"); !written) return written;
    // A service-managed update waits for the lock to be passed to this process; otherwise the
    // Launcher itself must exit.
    if (request.service_managed) {
      if (auto handed = await_update_lock_handoff(request.status_path, kHandoffLimit); !handed) return handed;
    } else if (auto exited = wait_for_launcher_exit(request.wait_pid); !exited) {
      return exited;
    }
    progress("handoff acknowledged; stopping services");

    // Set before the call, because a shutdown that fails halfway may already have stopped some
    // services, and those need recovery too.
    services_stopped = true;
    auto stopped = run_pre_update_shutdown(request, kStopLimit);
    if (!stopped) return std::unexpected(stopped.error());
    stop_output = std::move(*stopped);
    progress("services stopped; starting installation");
    if (auto written = write_status("installing"); !written) return written;

    if (plan) {
      if (auto backed_up = backup_windows_installation(*plan); !backed_up) return backed_up;
      // Set only after the backup succeeded, so fail does not try to restore from one that was not
      // completed.
      backup_taken = true;
    }
    if (auto installed = install_update(request, npm_layout); !installed) return installed;
    // From here on fail keeps the new files in place instead of rolling back.
    installation_completed = true;
    installed_version = request.version;
    progress("installation completed; restarting services");

    if (auto written = write_status("restarting"); !written) return written;
    if (auto restarted = restart_services(request, request.version); !restarted) return restarted;
    // Cleared once the services are up, so a later failure, such as in the shell relaunch, does
    // not restart them again.
    services_stopped = false;

    if (request.restart_desktop_shell) {
      progress("relaunching desktop shell");
      if (auto relaunched = relaunch_desktop_shell(request, request.version, previous_shell, false); !relaunched) {
        return relaunched;
      }
    }
    return write_status("succeeded");
  }

  // Undoes what can be undone and returns the composed error text.
  std::string fail(const Error& error) {
    std::string text = error.message();
    progress("update failed: " + text);
    bool recover_services = services_stopped;
    if (plan) {
      // The new version is in place, so the backup is kept and named in the text, and services are
      // not restarted automatically.
      if (installation_completed) {
        text += "; previous installation retained at " + shown(plan->backup_path);
        recover_services = false;
      } else if (backup_taken) {
        if (auto restored = restore_windows_installation(*plan)) {
          text += "; rolled back to " + plan->previous_version;
        } else {
          text += "; rollback failed: " + restored.error().message() + "; backup path: " + shown(plan->backup_path);
          // After a failed rollback the files may be a mix of two versions, so services are not
          // started from them.
          recover_services = false;
        }
      }
    }
    if (recover_services) {
      progress("attempting service recovery");
      // After a rollback, or a failure before the install finished, this is the previous version.
      // For an npm update that failed later it is already the new one.
      if (auto recovered = restart_services(request, installed_version); !recovered) {
        progress("service recovery failed: " + recovered.error().message());
        text += "; service recovery failed: " + recovered.error().message();
      } else {
        progress("service recovery succeeded");
        text += "; service recovery succeeded";
        if (request.restart_desktop_shell) {
          (void)write_status("restarting");
          if (auto relaunched = relaunch_desktop_shell(request, installed_version, previous_shell, true); !relaunched) {
            progress("desktop shell recovery failed: " + relaunched.error().message());
            text += "; desktop shell recovery failed: " + relaunched.error().message();
          } else {
            progress("desktop shell recovery succeeded");
          }
        }
      }
    }
    text += "; updater log: " + shown(request.status_path.parent_path() / L"updater.log");
    // Calls the writer directly because write_status passes no error text. If this write fails it
    // is only logged, so the caller still gets the original error.
    if (auto written = write_update_status(request, "failed", text, stop_output); !written) {
      progress("failed to write failed status: " + written.error().message());
    }
    return text;
  }
};

}  // namespace

Result<void> apply_update(const Path& request_path) {
  auto request = validate_update_request(request_path);
  if (!request) return std::unexpected(request.error());
  progress("starting update to " + request->version + " (" + std::string(installation_kind(request->installation)) +
           ", service_managed=" + flag(request->service_managed) + ", restart_target=" +
           (request->restart_target == RestartTarget::Web ? "Web" : "Desktop") +
           ", restart_desktop_shell=" + flag(request->restart_desktop_shell) + ")");

  // Kept outside the block so that the record can be removed after either outcome.
  std::optional<IndependentProcessRegistration> registration;
  if (request->service_managed) {
    auto registered = register_independent_process();
    if (!registered) return std::unexpected(Error(registered.error()));
    registration = std::move(*registered);
  }

  Transaction transaction;
  // The request is moved here, so code below must read it through the transaction.
  transaction.request = std::move(*request);
  auto result = transaction.run();
  if (!result) {
    // Recovery has to finish before the registration is removed, since it can still restart
    // services and relaunch the shell.
    std::string text = transaction.fail(result.error());
    if (registration) remove_independent_process_record(*registration);
    return std::unexpected(Error(std::move(text)));
  }
  progress("update succeeded");
  // Old backups are cleared only after success, because a failed update may have just told the
  // user where its backup is.
  if (transaction.plan) clean_stale_backups(*transaction.plan);
  if (registration) remove_independent_process_record(*registration);
  return {};
}

}  // namespace brinkmoor::updater
