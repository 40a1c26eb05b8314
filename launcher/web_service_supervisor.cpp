/*
 * Keeps a Node.js Web server running for one data directory until a stop request, a server that
 * exits before it is ready, or an error ends the supervision. serve_web_service claims the
 * directory, clears old marker files and hands over to WebSupervisor, whose run() repeats one
 * cycle: spawn, watch, end the process tree, then restart or finish. The processes talk through
 * files: the server's readiness file leads to the published ready record, the launch ready file
 * answers the starter, and the mere presence of the stop file asks for the end. The restart delay
 * and the "starter was told" flag outlive a single server run; everything else about a run lives
 * in ServerRun.
 */
#include "launcher/web_service_supervisor.h"

#include <windows.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "launcher/launch_driver.h"
#include "launcher/service_lifecycle.h"
#include "launcher/web_ready_record.h"
#include "platform/independent_processes.h"
#include "platform/process_identity.h"
#include "platform/process_supervision.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "platform/windows_proxy.h"
#include "product_version.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollStep = 100ms;
// A ready server that ran at least this long counts as healthy, and its next restart starts again
// from the 1 s delay.
constexpr std::chrono::seconds kLongRun{60};
// The delay doubles from 1 s up to this, then stays at twice it.
constexpr std::chrono::seconds kDelayDoublingLimit{15};

// Any kind of entry counts: the stop request is its presence.
bool entry_exists(const Path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

Result<void> remove_if_present(const Path& path) {
  if (auto removed = remove_file_if_present(path); !removed) return std::unexpected(Error(removed.error()));
  return {};
}

// Other processes poll these files while they are written, so the content is put in place
// atomically and a reader does not see half a message.
Result<void> write_atomic(const Path& path, std::string_view bytes) {
  if (auto written = write_file_atomic(path, bytes); !written) return std::unexpected(Error(written.error()));
  return {};
}

// One run of the Web server: the supervised tree and the reader of its standard error.
struct ServerRun {
  SupervisedChild child;
  std::thread reader;
  std::future<Result<std::string>> stderr_text;
  Clock::time_point started = Clock::now();
  // Per run, unlike ready_signalled_: each restarted server has to publish its own address and
  // process id again.
  bool ready = false;

  explicit ServerRun(SupervisedChild supervised) : child(std::move(supervised)) {
    std::promise<Result<std::string>> result;
    stderr_text = result.get_future();
    // Standard error is drained on its own thread, since a full pipe would block the server while
    // the supervisor only polls. The lambda owns the pipe and the promise and does not touch this
    // object, so it may outlive the run.
    reader = std::thread(
        [pipe = std::move(child.child.std_err), result = std::move(result)]() mutable {
          result.set_value(collect_web_stderr(std::move(pipe)));
        });
  }
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;
  // Released without a join, the reader finishes by itself once the closed job ends the tree.
  ~ServerRun() {
    // Destroying a joinable std::thread calls std::terminate, and fatal() drops the run without
    // joining it.
    if (reader.joinable()) reader.detach();
  }

  // Call it once, and only after the server tree has ended: the reader returns when the last
  // writer closes the pipe, so a surviving child process would block the join.
  Result<std::string> join_reader() {
    reader.join();
    return stderr_text.get();
  }
};

// Requires config.ready_file to be set, because it is dereferenced here without a check;
// serve_web_service refuses a configuration without it.
class WebSupervisor {
 public:
  WebSupervisor(const WebServiceConfig& config, IndependentProcessRegistration registration, ProcessIdentity identity)
      : config_(config), registration_(std::move(registration)), identity_(std::move(identity)) {}

  // A server that fails before it is ready also finishes through clean_end, so run() can return
  // success after a failed start; the failure text is then in the files. Only errors of the
  // supervision itself go through fatal().
  Result<void> run() {
    for (;;) {
      auto next = serve_once();
      if (!next) return fatal(next.error());
      if (*next == Next::CleanEnd) return clean_end();
    }
  }

 private:
  enum class Next { Restart, CleanEnd };

  [[nodiscard]] Path in_data(std::wstring_view name) const { return config_.data / name; }

  // One server run from its start to the decision what comes next.
  Result<Next> serve_once() {
    // A readiness file left by an earlier server would be taken for the new one's, and its old
    // address would be published.
    if (auto removed = remove_if_present(in_data(kWebNodeReadyFile)); !removed) return std::unexpected(removed.error());
    auto launcher = current_executable_path();
    if (!launcher) return std::unexpected(Error(launcher.error()));
    auto command = web_server_command(config_, *launcher);
    if (!command) return std::unexpected(command.error());
    auto child = spawn_supervised(*command);
    if (!child) return std::unexpected(Error(child.error()));
    (void)finish_service_spawn(*child);
    server_.emplace(std::move(*child));

    auto watched = watch_server();
    if (!watched) return std::unexpected(watched.error());
    // The watch also ends on a stop request, so the server may still be running here.
    auto exit_code = end_server_tree();
    if (!exit_code) return std::unexpected(exit_code.error());
    auto stderr_text = server_->join_reader();
    if (!stderr_text) return std::unexpected(stderr_text.error());
    // Both values are read before reset() destroys the run they belong to.
    const bool run_ready = server_->ready;
    const auto run_length = Clock::now() - server_->started;
    server_.reset();
    if (auto removed = remove_if_present(in_data(kWebNodeReadyFile)); !removed) return std::unexpected(removed.error());

    // The stop request is tested first, so it wins over a requested restart, and a server ended
    // because of it is not recorded as a failure.
    if (entry_exists(in_data(kWebServiceStopFile))) return Next::CleanEnd;
    // A restart the server asks for by its exit code is immediate: no failure file, no delay, and
    // restart_delay_ stays as it was.
    if (*exit_code == kWebRestartExitCode) return Next::Restart;

    const std::string failure = web_exit_failure_text(*stderr_text, *exit_code);
    if (auto written = write_atomic(in_data(kWebServiceFailureFile), failure); !written) {
      return std::unexpected(written.error());
    }
    // A server that never became ready is not retried, not even after earlier runs that did. The
    // starter gets the failure text only if it has not been told "ready" before.
    if (!run_ready) {
      if (!ready_signalled_) {
        if (auto written = write_atomic(*config_.ready_file, failure); !written) return std::unexpected(written.error());
      }
      return Next::CleanEnd;
    }
    // With short runs the waits are 1, 2, 4, 8, 16 and then 30 s: 16 is capped to 15 before
    // doubling, and 30 stays 30. After a run of 60 s or more the next wait is 1 s and the one
    // after it 2 s.
    if (run_length >= kLongRun) restart_delay_ = 1s;
    if (stop_requested_during(restart_delay_)) return Next::CleanEnd;
    restart_delay_ = 2 * std::min(restart_delay_, kDelayDoublingLimit);
    return Next::Restart;
  }

  // Polls the running server every 100 ms until a stop request or its exit.
  Result<void> watch_server() {
    // There is no deadline: how long to wait for readiness is the starter's decision, and a slow
    // server is left running.
    auto outcome = poll_until_or_error(kPollStep, Clock::time_point::max(), [&]() -> Result<bool> {
      if (entry_exists(in_data(kWebServiceStopFile))) return true;
      // Readiness is looked at before the exit, so a server that wrote its file and exited between
      // two polls still counts as ready and gets the restart path.
      if (!server_->ready && entry_exists(in_data(kWebNodeReadyFile))) {
        if (auto published = publish(); !published) return std::unexpected(published.error());
      }
      auto exited = try_wait_supervised_child(server_->child);
      if (!exited) return std::unexpected(Error(PlatformError::io(exited.error())));
      if (exited->has_value()) return true;
      if (auto owned = ensure_tree_ownership(server_->child); !owned) return std::unexpected(Error(owned.error()));
      return false;
    });
    if (!outcome) return std::unexpected(outcome.error());
    return {};
  }

  // Reads the server's access file, publishes the ready record and, the first time, tells the
  // starter.
  Result<void> publish() {
    auto access = read_web_access(in_data(kWebNodeReadyFile));
    if (!access) return std::unexpected(access.error());

    const uint32_t web_pid = supervised_child_pid(server_->child);
    // A failed lookup does not stop publishing; the start time is then recorded as 0, meaning
    // unknown.
    auto web_stamp = capture_process_stamp(web_pid);
    WebReadyOwner record{.pid = identity_.pid,
                         .started_at_micros = identity_.started_at_micros,
                         .executable = narrow(identity_.executable.native()),
                         .web_pid = web_pid,
                         .web_started_at_micros = web_stamp ? web_stamp->started_at_micros : 0,
                         .version = std::string(product_version),
                         .runtime = narrow(config_.web_runtime.native()),
                         .dev_web_ui = config_.dev_web_ui ? std::optional(narrow(config_.dev_web_ui->native()))
                                                          : std::nullopt,
                         .address = std::move(access->address),
                         .loginUrl = std::move(access->loginUrl)};
    // The record is written before the starter is told, so it is already in place when the starter
    // reads "ready".
    if (auto published = publish_web_ready_record(config_.data, record); !published) return published;
    if (!ready_signalled_) {
      if (auto written = write_atomic(*config_.ready_file, kLaunchReady); !written) return written;
      ready_signalled_ = true;
    }
    server_->ready = true;
    return {};
  }

  // Ends what is left of the server tree and returns the server's exit code.
  Result<uint32_t> end_server_tree() {
    SupervisedChild& child = server_->child;
    // A tree whose state cannot be determined is treated as active. If the server and its children
    // are already gone, nothing is terminated and the server's own exit code is kept.
    auto active = supervised_tree_active(child);
    if (!active || *active) (void)terminate_supervised_tree(child);
    // The tree gets up to 2 s to end, then a second termination and up to 5 s more. If that wait
    // fails too, the error ends the supervisor through fatal().
    auto code = wait_supervised_tree_exit(child, 2s);
    if (!code) {
      (void)terminate_supervised_tree(child);
      code = wait_supervised_tree_exit(child, 5s);
    }
    if (!code) return std::unexpected(Error(code.error()));
    return *code;
  }

  // Waits out the restart delay; true when a stop request came meanwhile.
  [[nodiscard]] bool stop_requested_during(std::chrono::seconds delay) const {
    const Path stop = in_data(kWebServiceStopFile);
    const auto outcome = poll_until(kPollStep, Clock::now() + delay, [&] { return entry_exists(stop); });
    // The second look catches a request that arrived between the last poll and the end of the
    // delay.
    return outcome == PollOutcome::Done || entry_exists(stop);
  }

  // Removes what this supervisor owns in the data directory.
  Result<void> remove_own_files() {
    // The stop file goes last: while the record can still be read, a waiting `ensure` must see the
    // request and not reuse this supervisor. The record is deleted only if it still carries this
    // process id and start time.
    if (auto cleared = clear_own_web_ready_record(config_.data, identity_.started_at_micros, identity_.pid); !cleared) {
      return cleared;
    }
    if (auto removed = remove_if_present(in_data(kWebNodeReadyFile)); !removed) return removed;
    return remove_if_present(in_data(kWebServiceStopFile));
  }

  // The process registration is withdrawn even when a file could not be removed; that error is
  // returned afterwards.
  Result<void> clean_end() {
    auto removed = remove_own_files();
    remove_independent_process_record(registration_);
    return removed;
  }

  Result<void> fatal(const Error& error) {
    server_.reset();  // closing the job ends the whole server tree
    const std::string text = error.to_string();
    // Wrapped in a lambda so that its early returns leave only this block and the registration
    // below is still withdrawn. If recording fails, that error is returned in place of the
    // original one.
    auto recorded = [&]() -> Result<void> {
      if (auto written = write_atomic(in_data(kWebServiceFailureFile), text); !written) return written;
      if (!ready_signalled_) {
        if (auto written = write_atomic(*config_.ready_file, text); !written) return written;
      }
      return remove_own_files();
    }();
    remove_independent_process_record(registration_);
    if (!recorded) return recorded;
    return std::unexpected(error);
  }

  // Held by reference, so the configuration must outlive run().
  const WebServiceConfig& config_;
  IndependentProcessRegistration registration_;
  ProcessIdentity identity_;
  std::chrono::seconds restart_delay_{1};
  // Set once for the whole supervisor, since the starter waits for a single answer.
  bool ready_signalled_ = false;
  std::optional<ServerRun> server_;
};

}  // namespace

// Reads until the writers are gone but keeps only the last kWebStderrTail bytes, so a talkative
// server costs bounded memory and the text ends with its latest output.
Result<std::string> collect_web_stderr(UniqueHandle pipe) {
  std::string buffer;
  std::string chunk(kWebStderrTail, '\0');
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(pipe.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr)) {
      const DWORD error = ::GetLastError();
      // A broken pipe is the normal end here: every write handle has been closed.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
      return std::unexpected(Error(PlatformError::os_error(error)));
    }
    // A zero-byte read on a pipe is a writer's empty write, not the end of the stream.
    if (read == 0) {
      if (::GetFileType(pipe.get()) == FILE_TYPE_PIPE) continue;
      break;
    }
    buffer.append(chunk, 0, read);
    // Drops from the front: with a full buffer and 10 new bytes, the oldest 10 go.
    if (buffer.size() > kWebStderrTail) buffer.erase(0, buffer.size() - kWebStderrTail);
  }
  return narrow(widen(buffer));
}

Result<PreparedCommand> web_server_command(const WebServiceConfig& config, const Path& launcher_executable) {
  const Path& host_runtime = config.host_runtime;
  if (!host_runtime.has_parent_path() || host_runtime.parent_path() == host_runtime) {
    return std::unexpected(Error("Host Runtime has no parent"));
  }
  PreparedCommand command(config.node);
  command.arg(L"--disable-warning=UNDICI-EHPA")
      .arg(L"--use-system-ca")
      .arg(simplify_verbatim_path(config.web_runtime.native()))
      .arg(L"--background")
      .arg(L"--ready-file")
      .arg((config.data / kWebNodeReadyFile).native())
      .arg(L"--ch-data")
      .arg(config.data.native())
      .arg(L"--ch-node")
      .arg(config.host_node.native())
      .arg(L"--ch-host-runtime")
      .arg(host_runtime.native())
      .arg(L"--ch-plugins")
      .arg((host_runtime.parent_path() / L"plugins").native())
      .arg(L"--ch-launcher")
      .arg(launcher_executable.native());

  strip_launcher_private_env(command);
  command.env.set(L"BRINKMOOR_DATA_DIR", config.data.native());
  for (const auto& [name, value] : system_proxy_environment()) command.env.set(name, value);
  if (config.dev_web_ui) command.env.set(L"BRINKMOOR_DEV_WEB_UI", config.dev_web_ui->native());
  clear_desktop_managed_marker(command);
  command.working_directory = config.data;
  // ServerRun's reader takes this pipe; its text becomes the failure message.
  command.std_err = Stdio::pipe();
  return command;
}

// Any captured output replaces the exit status instead of being joined to it.
std::string web_exit_failure_text(std::string_view stderr_text, uint32_t exit_code) {
  if (!stderr_text.empty()) return std::string(stderr_text);
  return "Web exited: " + exit_status_text(exit_code);
}

Result<void> serve_web_service(const WebServiceConfig& config) {
  if (!config.ready_file) return std::unexpected(Error("Internal Web startup requires --ready-file"));
  if (auto made = create_folders(config.data); !made) return std::unexpected(Error(made.error()));
  // The supervision is taken before any file is touched, so a stop request meant for another
  // supervisor is never deleted here.
  auto claim = claim_supervision(config.data, LaunchedService::WebService);
  if (!claim) return std::unexpected(claim.error());
  // Losing the claim is an answer, not an error: the starter reads it and goes back to waiting for
  // the supervisor that holds the directory.
  if (!*claim) return write_atomic(*config.ready_file, kSupervisedElsewhere);
  auto registration = register_independent_process();
  if (!registration) return std::unexpected(Error(registration.error()));
  auto identity = capture_process_identity(::GetCurrentProcessId());
  if (!identity) return std::unexpected(Error(identity.error()));
  // A leftover stop file would end the first server at the first poll.
  for (std::wstring_view name : {kWebServiceStopFile, kWebServiceFailureFile}) {
    if (auto removed = remove_if_present(config.data / name); !removed) return removed;
  }
  // Named only now: a stop request written once the record names this supervisor is its own.
  if (auto named = (*claim)->publish(*identity); !named) return named;
  // The claim stays in scope until run() returns, so the cleanup of the shared files happens
  // before it is given up.
  WebSupervisor supervisor(config, std::move(*registration), std::move(*identity));
  return supervisor.run();
}

}  // namespace brinkmoor::launcher
