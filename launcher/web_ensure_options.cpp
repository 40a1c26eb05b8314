/*
 * Brings the Web service to the state this installation wants: guards first, then the option save,
 * the switch of services that differ, and the start. save_web_options tells whether the stored
 * options changed, and that flag decides together with the ready records whether a running Web is
 * stopped. Saving and switching take no lock themselves and rely on the lifecycle lock of their
 * caller. The ownership checks compare canonical paths and refuse instead of switching; an update
 * recovery runs them before it changes anything.
 */
#include "launcher/web_ensure_options.h"

#include "launcher/desktop_attachment.h"
#include "launcher/service_lifecycle.h"
#include "launcher/host_command.h"
#include "launcher/update_state.h"
#include "launcher/web_ready_record.h"
#include "launcher/web_service.h"
#include "launcher/web_service_supervisor.h"
#include "platform/data_directory.h"
#include "platform/output.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "product_version.h"

namespace brinkmoor::launcher {
namespace {

// The canonical form of both paths must be the same, else `different`.
Result<void> same_installation(const Path& running, std::string_view running_failure, const Path& configured,
                               std::string_view configured_failure, std::string_view different) {
  // Canonical forms let two spellings of one file pass as the same, such as a path containing `..`
  // and the direct one. A path that cannot be resolved gives its own error and is not reported as
  // a different installation.
  auto a = canonicalize(running);
  if (!a) return std::unexpected(Error(std::string(running_failure) + a.error().to_string()));
  auto b = canonicalize(configured);
  if (!b) return std::unexpected(Error(std::string(configured_failure) + b.error().to_string()));
  if (*a != *b) return std::unexpected(Error(std::string(different)));
  return {};
}

}  // namespace

Result<bool> save_web_options(const WebServiceConfig& config, std::span<const std::string> web_options) {
  PreparedCommand command(config.node);
  strip_launcher_private_env(command);
  command.std_err = Stdio::inherit();
  command.arg(simplify_verbatim_path(config.web_runtime.native()))
      .arg(L"--save-service-options")
      .arg(L"--ch-data")
      .arg(config.data.native());
  for (const std::string& option : web_options) command.arg(widen(option));
  // The exit code carries the answer: 0 means saved without a change (false), 42 means changed
  // (true), and another code is a failure.
  auto code = run_to_exit(command);
  if (!code) return std::unexpected(Error(code.error()));
  if (*code == 0) return false;
  if (*code == kWebOptionsChangedExitCode) return true;
  return std::unexpected(Error("Web settings were not saved"));
}

Result<void> ensure_web_with_options(const WebServiceConfig& config, std::span<const std::string> web_options,
                                     bool update_recovery) {
  // Held until the function returns, so no other holder of this lock can start or stop the service
  // between the save, the switch and the ensure.
  auto lock = acquire_lifecycle_lock(config.data, kWebServiceLifecycleLock);
  if (!lock) return std::unexpected(lock.error());
  if (auto guarded = ensure_no_update_installing(config.data); !guarded) return guarded;
  if (update_recovery) {
    if (auto owned = check_desktop_ownership(config); !owned) return owned;
  }
  bool changed = false;
  // With no options the saving process is not started and `changed` stays false, so a plain ensure
  // does not stop a matching service.
  if (!web_options.empty()) {
    auto saved = save_web_options(config, web_options);
    if (!saved) return std::unexpected(saved.error());
    changed = *saved;
  }
  // The runtime is pinned only for an update recovery; the same value goes to both the stop and
  // the start.
  const std::optional<Path> expected = update_recovery ? std::optional(config.web_runtime) : std::nullopt;
  if (auto switched = switch_services_to_this_installation(config, changed, expected); !switched) return switched;
  return ensure_web_service(config, expected);
}

Result<WebReadyOwner> read_ensured_web_record(const Path& data_directory) {
  auto record = read_web_ready_record(data_directory);
  if (!record) return std::unexpected(record.error());
  // The outer layer is a failed read; the inner one is a record that is absent, unparsable or
  // whose supervisor is gone.
  if (!*record) return std::unexpected(Error("Web exited before its address could be read"));
  return std::move(**record);
}

bool shared_host_differs(const WebServiceConfig& config) {
  // No Host record means nothing to switch, so the answer is false. A differing runtime path or a
  // differing version is enough on its own.
  const std::optional<HostReadyRuntime> host = read_host_ready_record(config.data);
  return host && (host->runtime != config.host_runtime || host->version != product_version);
}

Result<void> switch_services_to_this_installation(const WebServiceConfig& config, bool options_changed,
                                                  const std::optional<Path>& expected_runtime) {
  // Both differences are judged before anything is stopped, so the decision rests on the state
  // found at entry.
  const bool host_switch = shared_host_differs(config);
  auto web = read_web_ready_record(config.data);
  if (!web) return std::unexpected(web.error());
  const bool web_differs =
      *web && !web_record_matches_installation(**web, config.web_runtime, config.dev_web_ui);
  // A differing Host stops the Web service too, even if the Web itself matches. Starting the Web
  // again is left to the callers, which ensure it after this returns.
  if (options_changed || host_switch || web_differs) {
    if (auto stopped = stop_web_service(config, expected_runtime); !stopped) return std::unexpected(stopped.error());
  }
  if (host_switch) {
    write_stdout("brinkmoor: switching Host to this version and installation\n");
    return run_shared_host_action(config, "restart");
  }
  return {};
}

Result<void> check_running_services_installation(const WebServiceConfig& config) {
  // A service without a record passes, since there is nothing running to conflict with. The Host
  // is checked first, so its error wins when both differ.
  if (const auto host = read_host_ready_record(config.data)) {
    if (auto same = same_installation(host->runtime, "Host: canonicalizing runtime failed: ", config.host_runtime,
                                      "Host: canonicalizing host runtime failed: ",
                                      "The running Host belongs to a different installation");
        !same) {
      return same;
    }
  }
  auto web = read_web_ready_record(config.data);
  if (!web) return std::unexpected(web.error());
  if (*web) {
    return same_installation(Path(widen((*web)->runtime)), "Web: canonicalizing running Web runtime failed: ",
                             config.web_runtime, "Web: canonicalizing configured Web runtime failed: ",
                             "The running Web belongs to a different installation");
  }
  return {};
}

Result<void> check_desktop_ownership(const WebServiceConfig& config) {
  if (auto checked = check_running_services_installation(config); !checked) return checked;
  if (auto belongs = ensure_desktop_belongs_to_installation(config.data); !belongs) {
    return std::unexpected(Error("Desktop ownership check failed: " + belongs.error().message()));
  }
  return {};
}

// With no data directory the text is dropped, and write errors are ignored, so this cannot replace
// the failure being recorded.
void record_web_failure(const Error& error) {
  const auto data = data_directory();
  if (!data) return;
  (void)create_folders(*data);
  (void)write_file_atomic(*data / kWebServiceFailureFile, error.to_string());
}

}  // namespace brinkmoor::launcher
