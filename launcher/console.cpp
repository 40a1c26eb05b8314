/*
 * Runs the diagnostics console server for a launch: prepares its commands, asks it to start, shows
 * its address when a launch fails and stops it when no service still needs it. One slot under
 * slot_mutex holds this launch's console from ensure_launch_console until release_launch_console
 * takes it out. set_interactive_launch has to come first, because without that mark nothing is
 * stored. After a successful launch that is not interactive, a detached thread watches a status
 * file and can still open the console later.
 */
#include "launcher/console.h"

#include "launcher/shared_host.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "launcher/commands.h"
#include "launcher/helper_commands.h"
#include "launcher/install_layout.h"
#include "launcher/startup_record.h"
#include "launcher/web_ready_record.h"
#include "platform/data_directory.h"
#include "platform/environment.h"
#include "platform/output.h"
#include "platform/process_output.h"
#include "platform/process_supervision.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/windows_desktop.h"
#include "platform/windows_proxy.h"

namespace brinkmoor::launcher {
namespace {

struct LaunchConsole {
  ConsoleLaunch launch;
  // The `ensure` child while nobody has waited for it. It runs in a kill-on-close job, so that
  // it ends with this launcher however that ends; what it starts leaves the job and lives on.
  std::optional<SupervisedChild> ensure_child;
  // Copied from the process-wide mark when the record is made, so a later change of the mark does
  // not reach it.
  bool interactive = false;
  // Set once the address has been printed or opened. It suppresses a repeat only for interactive
  // launches; others open the page again.
  bool shown = false;
};

std::mutex interactive_mutex;
// Empty until set_interactive_launch is called. is_interactive_launch reads that as false, while
// ensure_launch_console then keeps no console at all.
std::optional<bool> interactive_flag;

std::mutex slot_mutex;
std::optional<LaunchConsole> launch_console_slot;

// Waits until the `ensure` child has exited, so the server was asked to start before anything else.
void wait_for_ensure(std::optional<SupervisedChild>& child) {
  // The wait has no time limit. The reset must follow it, since dropping the job of a running
  // child would end that child.
  if (child) ::WaitForSingleObject(child->child.process.get(), INFINITE);
  child.reset();
}

// The Shared Host keeps the console server; its record in the data directory says it runs.
bool services_still_running() {
  // A missing data directory, an unreadable Web record or a failed process check counts as not
  // running. The host's record is enough by itself, while the Web record must also match a running
  // process.
  const auto data_dir = data_directory();
  if (!data_dir) return false;
  if (read_host_ready_record(*data_dir)) return true;
  auto record = read_web_ready_record(*data_dir);
  if (!record || !*record) return false;
  auto running = web_child_running(**record);
  return running && *running;
}

std::optional<ConsoleLaunch> launch_for_options(const LaunchOptions& options) {
  auto layout = current_install_layout();
  if (!layout) return std::nullopt;
  Path node;
  if (options.node) {
    // A Node path from the options is taken as given; only the default one has to resolve, and if
    // it does not there is no console.
    node = *options.node;
  } else {
    auto resolved = resolve_program_path(npm_node_path(std::nullopt, layout->node));
    if (!resolved) return std::nullopt;
    node = std::move(*resolved);
  }
  const Path host_runtime = options.host_runtime.value_or(layout->host_runtime);
  return console_launch_for(node, host_runtime, layout->console_server);
}

uint64_t now_ms() { return unix_millis(std::chrono::system_clock::now()); }

// A member that is a non-negative integer.
std::optional<uint64_t> unsigned_member(const json::Value& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  // The unsigned case comes first because a value above the int64_t range would not survive the
  // signed read. A value of -1 or 2.0 gives none.
  if (found->is_number_unsigned()) return found->get<uint64_t>();
  const int64_t value = found->get<int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<uint64_t>(value);
}

}  // namespace

std::optional<bool> interactive_launch_flag() {
  std::lock_guard lock(interactive_mutex);
  return interactive_flag;
}

void set_interactive_launch(bool interactive) {
  std::lock_guard lock(interactive_mutex);
  interactive_flag = interactive;
}

bool is_interactive_launch() { return interactive_launch_flag() == true; }

ConsoleLaunch console_launch_for(const Path& node, const Path& host_runtime, const Path& layout_console_script) {
  // A host runtime with exactly this file name uses the console script beside it, when there is
  // one, in place of the layout's script.
  if (host_runtime.filename() == L"host-runtime.mjs") {
    const Path beside = host_runtime.parent_path() / L"console-server.mjs";
    if (is_existing_file(beside)) return {node, beside};
  }
  return {node, layout_console_script};
}

// Only prepares the command and starts nothing. Callers append `ensure`, `open` or `stop`, choose
// the output handles and then run it.
Result<PreparedCommand> run_console_server(const ConsoleLaunch& launch) {
  auto exe = current_executable_path();
  if (!exe) return std::unexpected(Error(exe.error()));
  std::error_code ec;
  const Path absolute = std::filesystem::absolute(*exe, ec);
  if (ec) return std::unexpected(Error(PlatformError::os_error(static_cast<uint32_t>(ec.value()))));
  PreparedCommand command(launch.node);
  command.arg(L"--disable-warning=UNDICI-EHPA").arg(L"--use-system-ca").arg(simplify_verbatim_path(launch.script.native()));
  command.env.set(L"BRINKMOOR_LAUNCHER_EXECUTABLE", absolute.native());
  for (const auto& [name, value] : system_proxy_environment()) command.env.set(name, value);
  // A console started from a development checkout must not inherit the paths of an npm
  // installation.
  if (development_checkout_root(absolute)) {
    for (const wchar_t* name : {L"BRINKMOOR_NPM_CLI_PATH", L"BRINKMOOR_NPM_NODE_PATH", L"BRINKMOOR_NPM_PACKAGE_ROOT",
                                L"BRINKMOOR_NPM_LAUNCHER_PATH"}) {
      command.env.remove(name);
    }
  }
  command.std_in = Stdio::null();
  return command;
}

std::optional<std::string> console_address(std::string_view output) {
  const std::string text = narrow(widen(output));
  for (size_t start = 0; start < text.size();) {
    // Capping at the text size lets a last line without a line break be read: with 10 characters
    // and no break, end is 10 and start becomes 11, which ends the loop.
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kConsoleAddressPrefix)) continue;
    const std::string address(trim_unicode_whitespace(line.substr(kConsoleAddressPrefix.size())));
    // The first line with the prefix decides; if its address is refused, later lines are not
    // tried.
    if (!validate_native_loopback_url(address)) return std::nullopt;
    return address;
  }
  return std::nullopt;
}

void ensure_launch_console(const LaunchOptions& options) {
  const auto launch = launch_for_options(options);
  if (!launch) return;
  if (env_equals(L"BRINKMOOR_CONSOLE", L"0")) return;
  if (!is_existing_file(launch->script)) return;
  const auto interactive = interactive_launch_flag();
  if (!interactive) return;

  LaunchConsole record{*launch, std::nullopt, *interactive, false};
  // If the command cannot be built or started, the record is still stored without a child, so
  // open_launch_console can try the server again later.
  if (auto command = run_console_server(*launch)) {
    command->arg(L"ensure");
    command->std_out = command->std_err = Stdio::null();
    if (auto started = spawn_supervised(*command, ChildProcesses::OutsideJob)) {
      record.ensure_child = std::move(*started);
    }
  }
  std::lock_guard lock(slot_mutex);
  launch_console_slot = std::move(record);
}

bool open_launch_console(std::optional<std::string_view> reason) {
  ConsoleLaunch launch;
  std::optional<SupervisedChild> ensure_child;
  bool interactive = false;
  {
    std::lock_guard lock(slot_mutex);
    if (!launch_console_slot || !reason) return false;
    if (launch_console_slot->interactive && launch_console_slot->shown) return true;
    launch = launch_console_slot->launch;
    // Taking the child out under the lock leaves it to one caller to wait for. The waits and the
    // `open` run happen after the lock is released, so the slot stays usable meanwhile.
    ensure_child = std::exchange(launch_console_slot->ensure_child, std::nullopt);
    interactive = launch_console_slot->interactive;
  }
  wait_for_ensure(ensure_child);

  std::optional<std::string> address;
  std::string error;
  if (auto command = run_console_server(launch); !command) {
    error = command.error().message();
  } else {
    // The server must not open a browser, because this function reads the address from the pipe
    // and then prints or opens it itself.
    command->arg(L"open").arg(L"--no-browser");
    command->std_out = Stdio::pipe();
    command->std_err = Stdio::inherit();
    auto run = run_collecting_output(*command);
    if (!run) {
      error = run.error().to_string();
    } else if (run->exit_code != 0) {
      error = "brinkmoor console could not be started";
    } else if (!(address = console_address(run->out))) {
      error = "brinkmoor console returned no address";
    }
  }
  if (!address) {
    write_stderr("brinkmoor launcher: " + error + "\n");
    return false;
  }
  if (interactive) {
    write_stderr("\n" + std::string(kConsoleAddressPrefix) + *address + "\n");
  } else if (!open_with_shell(widen(*address))) {
    return false;
  }
  std::lock_guard lock(slot_mutex);
  // The lock was free in between, so release_launch_console may have emptied the slot.
  if (launch_console_slot) launch_console_slot->shown = true;
  return true;
}

bool complete_launch_diagnostics(std::optional<std::string_view> reason) {
  const bool shown = open_launch_console(reason);
  finish_background_web_ensure(is_interactive_launch());
  if (reason) return shown;
  std::lock_guard lock(slot_mutex);
  if (!launch_console_slot || launch_console_slot->interactive) return shown;
  const auto data_dir = data_directory();
  const auto threshold = startup_started_at_ms();
  if (!data_dir || !threshold) return shown;
  const Path status = *data_dir / L"diagnostics" / L"desktop-controller-v1.json";
  // The thread outlives this call and therefore owns copies of the path and the start time. That
  // time keeps a status left by an earlier launch from triggering.
  std::thread([status, at = *threshold] { watch_controller_status(status, at); }).detach();
  return shown;
}

bool controller_status_triggers(const json::Value& status, uint64_t threshold_ms, uint64_t now) {
  // A missing startedAt counts as 0, so such a status is taken as older than any launch with a
  // nonzero start time.
  if (unsigned_member(status, "startedAt").value_or(0) < threshold_ms) return false;
  if (!status.is_object() || !status.contains("renderer")) return false;
  const json::Value& renderer = status["renderer"];
  if (!renderer.is_object()) return false;
  const auto state = renderer.find("state");
  if (state == renderer.end() || !state->is_string() || state->get<std::string>() != "unavailable") return false;
  if (unsigned_member(renderer, "failures").value_or(0) >= 2) return true;
  const auto updated = unsigned_member(renderer, "updatedAt");
  // With fewer than two failures, the state must have stood for a minute: updatedAt 100000
  // triggers at 160000 but not at 159999. An updatedAt in the future counts as age 0.
  return updated && (now > *updated ? now - *updated : 0) >= 60000;
}

void watch_controller_status(const Path& status_file, uint64_t threshold_ms) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    auto bytes = read_bounded_file(status_file, {.max_bytes = 1u << 20});
    // An absent, oversized or half-written file is no reason to stop; the next round reads it
    // again. The loop ends after the first trigger, even if the console could not be opened.
    if (!bytes) continue;
    auto status = json::parse_strict(*bytes);
    if (!status) continue;
    if (!controller_status_triggers(*status, threshold_ms, now_ms())) continue;
    (void)open_launch_console("integration-failure");
    return;
  }
}

void release_launch_console() {
  std::optional<LaunchConsole> record;
  {
    std::lock_guard lock(slot_mutex);
    record = std::move(launch_console_slot);
    // A moved-from optional still counts as filled, so without the reset the slot would appear to
    // hold a console.
    launch_console_slot.reset();
    // `ensure` has to finish before `stop` is sent below, or it could bring the server up
    // afterwards.
    if (record) wait_for_ensure(record->ensure_child);
  }
  if (!record || services_still_running()) return;
  auto command = run_console_server(record->launch);
  if (!command) return;
  command->arg(L"stop");
  command->std_out = command->std_err = Stdio::null();
  (void)run_to_exit(*command);
}

Result<bool> stop_console(const ConsoleLaunch& launch) {
  if (!is_existing_file(launch.script)) return false;
  auto command = run_console_server(launch);
  if (!command) return std::unexpected(std::move(command.error()));
  command->arg(L"stop");
  command->std_out = command->std_err = Stdio::inherit();
  auto code = run_to_exit(*command);
  if (!code) return std::unexpected(Error(code.error()));
  if (*code == 0) return true;
  // Exit code 3 gives false without an error, the same answer as for a missing script; other codes
  // except 0 are failures.
  if (*code == 3) return false;
  return std::unexpected(Error("Console shutdown failed"));
}

std::optional<uint64_t> startup_started_at_ms() {
  // The snapshot is taken only for its start time. Without one, complete_launch_diagnostics starts
  // no watch.
  auto record = process_startup_recorder().snapshot(StartupOutcome::Starting, std::nullopt);
  if (!record) return std::nullopt;
  return record->started_at_ms;
}

}  // namespace brinkmoor::launcher
