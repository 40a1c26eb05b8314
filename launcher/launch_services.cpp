/*
 * Works out which Node.js, runtimes and data directory the services use, then starts or checks
 * those services around a launch. A background start first switches the services over on the
 * calling thread, then leaves the slower ensure to a thread kept in a single slot. Both halves
 * take the same lifecycle lock in turn, and their failures are recorded instead of returned. The
 * end of a launch joins that thread before it looks for a login address, which is printed at most
 * once per process by this code.
 */
#include "launcher/launch_services.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "launcher/commands.h"
#include "launcher/desktop_shell_control.h"
#include "launcher/install_layout.h"
#include "launcher/service_lifecycle.h"
#include "launcher/terminal_io.h"
#include "launcher/host_command.h"
#include "launcher/update_state.h"
#include "launcher/web_ensure_options.h"
#include "launcher/web_ready_record.h"
#include "launcher/web_service.h"
#include "platform/data_directory.h"
#include "platform/environment.h"
#include "platform/output.h"

namespace brinkmoor::launcher {
namespace {

// Guards the slot, which holds the latest background thread until it is joined or detached.
std::mutex background_web_ensure_mutex;
std::thread background_web_ensure_slot;

// Guards the flag across both the test and the print, so two threads cannot both report the
// address.
std::mutex web_address_mutex;
bool web_address_reported = false;

// The node option is passed twice, so one given path serves both the Web service and the Shared
// Host; without it each is resolved on its own.
Result<WebServiceConfig> launch_config(const LaunchOptions& options) {
  return resolve_web_service_config(options.node, options.host_runtime, options.web_runtime, options.node);
}

// The Node.js of the installation: an npm installation's own when it names one.
Result<Path> layout_node(const Path& node) {
  // An absolute path is used as it is unless the npm variable overrides it, and a development
  // checkout ignores that variable. A bare name such as `node` is searched for on PATH.
  if (node.is_absolute()) {
    if (!running_from_development_checkout()) {
      if (auto npm_node = get_env(L"BRINKMOOR_NPM_NODE_PATH")) return Path(*npm_node);
    }
    return node;
  }
  if (auto found = find_in_path(node)) return *found;
  return std::unexpected(Error("Source Web requires Node on PATH or an absolute --node path"));
}

// Steps 2 to 4 of the background start, under the lifecycle lock.
Result<void> prepare_background_web_ensure(const WebServiceConfig& config, bool update_recovery) {
  // The update check comes after the lock, so no other holder of this lock can run between the
  // check and the switch.
  auto lock = acquire_lifecycle_lock(config.data, kWebServiceLifecycleLock);
  if (!lock) return std::unexpected(lock.error());
  if (auto guarded = ensure_no_update_installing(config.data); !guarded) return guarded;
  // Only an update recovery names the Web runtime it expects; a normal launch passes none.
  const std::optional<Path> expected = update_recovery ? std::optional(config.web_runtime) : std::nullopt;
  return switch_services_to_this_installation(config, false, expected);
}

}  // namespace

Result<WebServiceConfig> resolve_web_service_config(const std::optional<Path>& node,
                                                    const std::optional<Path>& host_runtime,
                                                    const std::optional<Path>& web_runtime,
                                                    const std::optional<Path>& host_node) {
  auto layout = current_install_layout();
  if (!layout) return std::unexpected(Error(std::move(layout.error())));
  return resolve_web_service_config_in(*layout, node, host_runtime, web_runtime, host_node);
}

Result<WebServiceConfig> resolve_web_service_config_in(const InstallLayout& layout, const std::optional<Path>& node,
                                                       const std::optional<Path>& host_runtime,
                                                       const std::optional<Path>& web_runtime,
                                                       const std::optional<Path>& host_node) {
  WebServiceConfig config;
  if (node) {
    config.node = *node;
  } else {
    auto resolved = layout_node(layout.node);
    if (!resolved) return std::unexpected(resolved.error());
    config.node = std::move(*resolved);
  }
  // An explicit host Node wins, then an explicit node; only when both are absent is one derived
  // from the node resolved above.
  config.host_node = host_node ? *host_node : node ? *node : npm_node_path(std::nullopt, config.node);
  config.host_runtime = host_runtime.value_or(layout.host_runtime);
  config.web_runtime = web_runtime.value_or(layout.web_runtime);
  const auto data = data_directory();
  if (!data) return std::unexpected(Error("User data directory is unavailable"));
  config.data = *data;
  config.dev_web_ui = dev_web_ui_enabled();
  return config;
}

void run_background_web_ensure(const WebServiceConfig& config, bool update_recovery) {
  // The inner function gives the lock and its early returns a scope of their own, so every failure
  // comes out in one place and is recorded after that scope has ended.
  auto ensured = [&]() -> Result<void> {
    auto lock = acquire_lifecycle_lock(config.data, kWebServiceLifecycleLock);
    if (!lock) return std::unexpected(lock.error());
    if (auto guarded = ensure_no_update_installing(config.data); !guarded) return guarded;
    return ensure_web_service(config, update_recovery ? std::optional(config.web_runtime) : std::nullopt);
  }();
  if (!ensured) record_web_failure(ensured.error());
}

void start_background_web_ensure(const LaunchOptions& options, const std::optional<Path>&) {
  auto config = launch_config(options);
  if (!config) {
    record_web_failure(config.error());
    return;
  }
  // This runs before the thread exists, so the switch is finished when the caller goes on. The
  // lock is local to that call, which lets the thread take it again.
  if (auto prepared = prepare_background_web_ensure(*config, options.update_recovery); !prepared) {
    record_web_failure(prepared.error());
    return;
  }
  std::thread thread;
  try {
    // The thread can outlive this call, so it owns its configuration and a copy of the flag
    // instead of referring to the caller's options.
    thread = std::thread([config = std::move(*config), update_recovery = options.update_recovery] {
      run_background_web_ensure(config, update_recovery);
    });
  } catch (const std::system_error& error) {
    record_web_failure(Error(std::string("cannot start the background Web ensure: ") + error.what()));
    return;
  }
  std::lock_guard lock(background_web_ensure_mutex);
  // An earlier thread still in the slot runs on by itself.
  if (background_web_ensure_slot.joinable()) background_web_ensure_slot.detach();
  // Assigning to a std::thread that is still joinable ends the process through std::terminate, so
  // the slot has to be emptied first.
  background_web_ensure_slot = std::move(thread);
}

void finish_background_web_ensure(bool print_address) {
  {
    // The join happens with the mutex held, so a concurrent start waits at the slot until the old
    // thread is done. A slot still joinable at process exit would call std::terminate, so a start
    // has to be followed by this call.
    std::lock_guard lock(background_web_ensure_mutex);
    if (background_web_ensure_slot.joinable()) background_web_ensure_slot.join();
  }
  if (!print_address || env_equals(L"BRINKMOOR_WEB_SERVICE", L"0")) return;
  const auto data = data_directory();
  if (!data) return;
  auto record = read_web_ready_record(*data);
  if (!record || !*record) return;
  // A ready record can outlast its server, so the address is shown only while the child is found
  // running.
  auto serving = web_child_running(**record);
  if (!serving || !*serving) return;
  std::lock_guard lock(web_address_mutex);
  if (web_address_reported) return;
  write_stderr("brinkmoor web: " + (*record)->loginUrl + "\n");
  web_address_reported = true;
}

void set_web_address_reported() {
  std::lock_guard lock(web_address_mutex);
  web_address_reported = true;
}

// Ownership is checked under the same lock as the action, so the answer still holds against other
// holders of the lock when the host is ensured.
Result<void> ensure_shared_host_for_launch(const LaunchOptions& options, const std::optional<Path>&) {
  auto config = launch_config(options);
  if (!config) return std::unexpected(config.error());
  auto lock = acquire_lifecycle_lock(config->data, kWebServiceLifecycleLock);
  if (!lock) return std::unexpected(lock.error());
  if (auto owned = check_desktop_ownership(*config); !owned) return owned;
  return run_shared_host_action(*config, "ensure");
}

void start_persistent_tray() {
  if (const auto data = data_directory()) ensure_persistent_tray(*data);
}

// An SSH session, a layout without a desktop shell or an update being installed ends this without
// a word; only a failed start prints a warning.
void ensure_persistent_tray(const Path& data_directory) {
  if (in_ssh_session()) return;
  auto layout = current_install_layout();
  if (!layout || !layout->desktop_shell) return;
  if (!ensure_no_update_installing(data_directory)) return;
  if (auto started = ensure_desktop_shell_tray(*layout->desktop_shell, data_directory); !started) {
    write_stderr("brinkmoor: could not start persistent tray: " + started.error().message() + "\n");
  }
}

}  // namespace brinkmoor::launcher
