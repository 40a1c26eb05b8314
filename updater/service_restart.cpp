/*
 * Restarts an installation's Desktop or services after an update and waits until the new processes
 * prove that they are up. restart_services first refuses if a live process of another installation
 * holds the data directory or the runtime descriptor, then starts the launcher and polls. Each
 * poll rereads the small descriptor files and compares them with the running processes by pid,
 * start time, script path and version, then probes the recorded ports where the request calls for
 * it. The path helpers map each installation kind to its launcher, root and Node executable, so
 * the ownership check, the command and the readiness checks agree on them. The time limit is
 * shared state that RestartDeadlineOverride swaps temporarily.
 */
#include "updater/service_restart.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/loopback_socket.h"
#include "platform/environment.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "updater/child_output.h"

namespace brinkmoor::updater {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 100ms;
constexpr auto kConnectTimeout = 300ms;
// Not constant because RestartDeadlineOverride replaces it. restart_services reads it once, when
// it computes its deadline, so a later change does not affect a wait already in progress.
std::chrono::milliseconds restart_limit = 120s;

std::string shown(const Path& path) { return narrow(path.native()); }

Path app_script(const UpdateRequest& request, std::wstring_view script) {
  return installation_root(request.installation) / L"app" / std::wstring(script);
}

// The data directory the ownership check looks in.
std::optional<Path> restart_data_directory(const UpdateRequest& request) {
  // The request wins, then the environment, then the profile folder. This fallback serves the
  // ownership check alone; the readiness checks look only at request.data_directory and skip the
  // service records when it is absent.
  if (request.data_directory) return request.data_directory;
  if (auto value = get_env(L"BRINKMOOR_DATA_DIR")) return Path(*value);
  if (auto profile = get_env(L"USERPROFILE")) return Path(*profile) / L".brinkmoor";
  return std::nullopt;
}

// Must run before anything is started. A missing record, an empty version or a process that is
// gone counts as no owner, while a record that cannot be read stops the restart.
Result<void> check_service_ownership(const UpdateRequest& request) {
  if (const auto data = restart_data_directory(request)) {
    for (const auto& [record, script] : {std::pair{L"shared-host-ready.json", L"host-runtime.mjs"},
                                         std::pair{L"web-service-ready.json", L"web-server.mjs"}}) {
      auto owner = read_bounded_descriptor<ServiceOwner>(*data / record);
      if (!owner) return std::unexpected(owner.error());
      if (!*owner || (*owner)->version.empty()) continue;
      auto stamp = capture_process_stamp((*owner)->pid);
      // A pid can be reused after its process exits. If the record says pid 500 started at time A
      // and pid 500 now started at time B, the record is stale and must not block recovery.
      if (!stamp || stamp->started_at_micros != (*owner)->started_at_micros) continue;
      if (!paths_match((*owner)->runtime, app_script(request, script))) {
        return std::unexpected(Error("another installation owns the running services; recovery was not started"));
      }
    }
  }
  auto descriptor = read_bounded_descriptor<DesktopDescriptor>(request.runtime_descriptor_path);
  if (!descriptor) return std::unexpected(descriptor.error());
  if (*descriptor) {
    auto identity = capture_process_identity((*descriptor)->launcher_pid);
    // The launcher's own executable is compared here, since this descriptor gives a pid and no
    // script path. If the process can't be identified, it is treated as not running.
    if (identity && !paths_match(identity->executable, launcher_command_for_installation(request.installation))) {
      return std::unexpected(Error("another installation owns the running Desktop; recovery was not started"));
    }
  }
  return {};
}

// Exactly 32 lowercase hexadecimal digits; uppercase letters are rejected.
bool is_nonce(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// False means keep polling; an error ends the wait at once. A missing descriptor is therefore just
// "not yet", while one with the wrong schema, a zero pid or port, or a malformed nonce fails the
// restart.
Result<bool> desktop_ready(const UpdateRequest& request) {
  auto descriptor = read_bounded_descriptor<DesktopDescriptor>(request.runtime_descriptor_path);
  if (!descriptor) return std::unexpected(descriptor.error());
  if (!*descriptor) return false;
  const DesktopDescriptor& d = **descriptor;
  if (d.schema_version != 1 || d.launcher_pid == 0 || d.control_port == 0 || !is_nonce(d.nonce)) {
    return std::unexpected(Error("runtime descriptor is invalid"));
  }
  auto identity = capture_process_identity(d.launcher_pid);
  // A descriptor that still names wait_pid was left by the process being replaced, so it does not
  // count as the new launcher.
  if (!identity || d.launcher_pid == request.wait_pid) return false;
  // Without a data directory a live launcher with a new pid is enough. With one, the launcher must
  // also belong to this installation and accept a connection on its control port.
  if (!request.data_directory) return true;
  return paths_match(identity->executable, launcher_command_for_installation(request.installation)) &&
         probe_loopback_port(d.control_port);
}

// The reason the services are not ready yet, or none when they are.
Result<std::optional<std::string>> service_wait_reason(const UpdateRequest& request,
                                                       const std::optional<std::string>& expected_version,
                                                       bool check_web) {
  // The caller must have checked that data_directory is set. The Shared Host is judged before the
  // web service, so the reason returned names the first condition that is not met.
  const Path& data = *request.data_directory;
  auto host = read_bounded_descriptor<ServiceOwner>(data / L"shared-host-ready.json");
  if (!host) return std::unexpected(host.error());
  if (!*host) return std::optional<std::string>("Shared Host ready record missing");
  if (!service_owner_matches(**host, app_script(request, L"host-runtime.mjs"), expected_version,
                             live_process_stamp_of((*host)->pid))) {
    return std::optional<std::string>("Shared Host owner or version did not match");
  }
  if (!check_web) return std::optional<std::string>();
  auto web = read_bounded_descriptor<WebOwner>(data / L"web-service-ready.json");
  if (!web) return std::unexpected(web.error());
  if (!*web) return std::optional<std::string>("Web ready record missing");
  const WebOwner& w = **web;
  // The web record describes two processes: the owner, pid, and the child it runs, web_pid. The
  // child must be alive and have the owner as its parent, otherwise the record mixes processes
  // from different starts.
  const auto child = live_process_stamp_of(w.web_pid);
  if (!service_owner_matches(w.owner(), app_script(request, L"web-server.mjs"), expected_version,
                             live_process_stamp_of(w.pid)) ||
      !paths_match(w.executable, launcher_command_for_installation(request.installation)) ||
      w.version != (*host)->version || !child || child->parent_pid != w.pid) {
    return std::optional<std::string>("Web owner, child or version did not match");
  }
  if (!probe_web_address(w.address)) return std::optional<std::string>("Web port is not listening");
  return std::optional<std::string>();
}

}  // namespace

// Stores the previous limit and puts it back on destruction, so nested overrides must end in
// reverse order, as scoped objects do.
RestartDeadlineOverride::RestartDeadlineOverride(std::chrono::milliseconds limit)
    : previous_(std::exchange(restart_limit, limit)) {}
RestartDeadlineOverride::~RestartDeadlineOverride() { restart_limit = previous_; }

// An absent file gives an empty optional, not an error, because callers poll for files that have
// yet to be written. Links are not followed, and a file that is too large or not regular gets its
// own message, apart from plain I/O errors.
Result<std::optional<std::string>> read_bounded_descriptor_text(const Path& path) {
  auto bytes = read_bounded_file(path, {.max_bytes = kServiceDescriptorMaxBytes, .follow_links = false});
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().not_found()) return std::optional<std::string>();
  if (bytes.error().reason != BoundedReadError::Reason::Io) {
    return std::unexpected(Error("service descriptor is not a bounded regular file: " + shown(path)));
  }
  return std::unexpected(Error(bytes.error().error));
}

// Both paths are canonicalized where possible; one that can't be, for example because it does not
// exist, is compared as written. Case and slash direction are then ignored, so C:/App/bin and
// c:\app\bin match.
bool paths_match(const Path& a, const Path& b) {
  const auto canonical = [](const Path& p) {
    auto c = canonicalize(p);
    return c ? *c : p;
  };
  const auto key = [](const Path& p) {
    std::string k = narrow(to_lower(p.native()));
    for (char& c : k) {
      if (c == '/') c = '\\';
    }
    return k;
  };
  return key(canonical(a)) == key(canonical(b));
}

bool probe_tcp_port(const sockaddr* address, int length) {
  return connect_socket_within(address, length, kConnectTimeout).has_value();
}

bool probe_loopback_port(uint16_t port) { return connect_loopback_socket(port, false, kConnectTimeout).has_value(); }

bool probe_web_address(std::string_view address) {
  constexpr std::string_view kScheme = "http://";
  // Only plain http addresses are accepted, and a port is required; no default of 80 is filled in.
  if (address.size() <= 6 || !address.starts_with(kScheme)) return false;
  std::string_view rest = address.substr(kScheme.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // host:port, with an IPv6 host in brackets.
  std::string host;
  std::string port;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
    host = std::string(rest.substr(1, close - 1));
    port = std::string(rest.substr(close + 2));
  } else {
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(rest.substr(0, colon));
    port = std::string(rest.substr(colon + 1));
  }
  if (host.empty() || port.empty() || !ensure_winsock_started()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  // A name such as localhost may resolve to both IPv6 and IPv4 addresses. The first that connects
  // is enough, but each failed attempt can take up to kConnectTimeout, which lengthens the poll.
  for (const addrinfo* a = found; a && !connected; a = a->ai_next) {
    connected = probe_tcp_port(a->ai_addr, static_cast<int>(a->ai_addrlen));
  }
  ::freeaddrinfo(found);
  return connected;
}

// Turns a failed lookup into an empty stamp, which service_owner_matches treats as a mismatch.
std::optional<ProcessStamp> live_process_stamp_of(uint32_t pid) {
  auto stamp = capture_process_stamp(pid);
  if (!stamp) return std::nullopt;
  return *stamp;
}

// The start time must match as well as the pid, so a reused pid does not pass for the recorded
// service. An empty version never matches, even when no version is expected.
bool service_owner_matches(const ServiceOwner& owner, const Path& expected_script,
                           const std::optional<std::string>& expected_version,
                           const std::optional<ProcessStamp>& stamp) {
  return paths_match(owner.runtime, expected_script) && !owner.version.empty() &&
         (!expected_version || owner.version == *expected_version) && stamp && stamp->pid == owner.pid &&
         stamp->started_at_micros == owner.started_at_micros;
}

Path launcher_command_for_installation(const Installation& installation) {
  if (const auto* npm = std::get_if<NpmInstallation>(&installation)) {
    return npm->npm_package_root / L"bin" / L"brinkmoor.exe";
  }
  if (const auto* mac = std::get_if<MacOsInstallation>(&installation)) {
    return mac->app_path / L"Contents/MacOS" / L"brinkmoor.exe";
  }
  if (const auto* linux = std::get_if<LinuxArchiveInstallation>(&installation)) {
    return linux->install_root / L"bin" / L"brinkmoor.exe";
  }
  // Reached once the other three kinds are ruled out. std::get throws if the variant holds
  // anything else, so a new installation kind needs its own branch here and in the two functions
  // below.
  return std::get<WindowsInstallation>(installation).install_root / L"bin" / L"brinkmoor.exe";
}

Path installation_root(const Installation& installation) {
  if (const auto* npm = std::get_if<NpmInstallation>(&installation)) return npm->npm_package_root;
  // On macOS the scripts and runtime live under Contents/Resources, whereas the launcher is under
  // Contents/MacOS, so the root can't be derived from the launcher's folder as it can for the
  // other kinds.
  if (const auto* mac = std::get_if<MacOsInstallation>(&installation)) return mac->app_path / L"Contents/Resources";
  if (const auto* linux = std::get_if<LinuxArchiveInstallation>(&installation)) return linux->install_root;
  return std::get<WindowsInstallation>(installation).install_root;
}

Path installation_node_path(const Installation& installation) {
  if (const auto* npm = std::get_if<NpmInstallation>(&installation)) return npm->node_path;
  if (const auto* mac = std::get_if<MacOsInstallation>(&installation)) {
    return mac->app_path / L"Contents/Resources/runtime/node";
  }
  if (const auto* linux = std::get_if<LinuxArchiveInstallation>(&installation)) {
    return linux->install_root / L"runtime/node";
  }
  return std::get<WindowsInstallation>(installation).install_root / L"runtime/node.exe";
}

// Passes on the data directory and, for npm, the paths of the Node setup. It also sets all three
// streams to null, so it must come before the log is attached to the command.
void npm_relaunch_environment(PreparedCommand& command, const UpdateRequest& request) {
  if (request.data_directory) command.env.set(L"BRINKMOOR_DATA_DIR", request.data_directory->native());
  if (const auto* npm = std::get_if<NpmInstallation>(&request.installation)) {
    command.env.set(L"BRINKMOOR_NPM_NODE_PATH", simplify_verbatim_path(npm->node_path.native()));
    command.env.set(L"BRINKMOOR_NPM_CLI_PATH", simplify_verbatim_path(npm->npm_cli_path.native()));
    command.env.set(L"BRINKMOOR_NPM_LAUNCHER_PATH", simplify_verbatim_path(npm->npm_launcher_path.native()));
    command.env.set(L"BRINKMOOR_NPM_PACKAGE_ROOT", simplify_verbatim_path(npm->npm_package_root.native()));
  }
  command.std_in = command.std_out = command.std_err = Stdio::null();
}

PreparedCommand restart_command(const UpdateRequest& request) {
  const Path launcher = launcher_command_for_installation(request.installation);
  const auto* npm = std::get_if<NpmInstallation>(&request.installation);
  PreparedCommand command(launcher);
  const auto add_node = [&] {
    if (npm) command.arg(L"--node").arg(npm->node_path.native());
  };
  // With a data directory the installation's own launcher is run in update-recovery mode. Without
  // one, even a Web target falls through to the normal way of starting each kind; a Linux archive
  // has no branch and runs its launcher without arguments.
  if (request.restart_target == RestartTarget::Web && request.data_directory) {
    command.arg(L"web").arg(L"--background").arg(L"--update-recovery");
    add_node();
    command.arg(L"--data").arg(request.data_directory->native());
  } else if (request.data_directory) {
    command.arg(L"launch").arg(L"--update-recovery");
    add_node();
  } else if (npm) {
    command = PreparedCommand(npm->node_path);
    command.arg(npm->npm_launcher_path.native());
  } else if (const auto* windows = std::get_if<WindowsInstallation>(&request.installation)) {
    command = PreparedCommand(windows->install_root / L"bin/brinkmoor-start.exe");
  } else if (const auto* mac = std::get_if<MacOsInstallation>(&request.installation)) {
    command = PreparedCommand(Path(L"/usr/bin/open"));
    command.arg(mac->app_path.native());
  }
  // Set last because some branches above replace the whole command, which would discard flags set
  // earlier.
  command.creation_flags = CREATE_NO_WINDOW;
  return command;
}

Result<void> restart_services(const UpdateRequest& request, const std::optional<std::string>& expected_version) {
  if (auto owned = check_service_ownership(request); !owned) return owned;

  PreparedCommand command = restart_command(request);
  npm_relaunch_environment(command, request);
  auto log = attach_child_log(command, request.status_path, L"restart-service.log", true);
  if (!log) return std::unexpected(log.error());
  auto started = start_process(command);
  if (!started) {
    return std::unexpected(Error("Could not start service executable " + shown(command.program) + ": " +
                                 started.error().to_string() + summarize_child_log(log->path, false)));
  }
  // The child has its log by now, so this side's handle is closed; log->path is still used to
  // quote the log in failure messages.
  log->handle.reset();
  // Only the child's handles are dropped at the end; the child itself keeps running.
  const UniqueHandle child = std::move(started->process);

  // The web service is left out only when the target is Desktop and BRINKMOOR_WEB_SERVICE is "0";
  // a Web target always checks it.
  const bool check_web = !(request.restart_target == RestartTarget::Desktop && env_equals(L"BRINKMOOR_WEB_SERVICE", L"0"));
  std::optional<Error> failure;
  // True means stop polling, either because everything is ready or because failure was set.
  const auto ready = [&]() -> bool {
    auto code = try_exit_code(child.get());
    if (!code) {
      failure = Error(code.error());
      return true;
    }
    // Exit code 0 is not a failure: the started command may finish while the services it launched
    // go on, so the checks below decide.
    if (*code && **code != 0) {
      failure = Error("brinkmoor restart exited with " + format_exit_status(**code) +
                      summarize_child_log(log->path, false));
      return true;
    }
    if (request.restart_target == RestartTarget::Desktop) {
      auto desktop = desktop_ready(request);
      if (!desktop) {
        failure = desktop.error();
        return true;
      }
      if (!*desktop) return false;
    }
    if (!request.data_directory) return true;
    auto reason = service_wait_reason(request, expected_version, check_web);
    if (!reason) {
      failure = reason.error();
      return true;
    }
    return !reason->has_value();
  };
  const auto outcome = poll_until(kPollInterval, Clock::now() + restart_limit, ready);
  // Tested before the outcome, since a failure also ends the poll as Done.
  if (failure) return std::unexpected(*failure);
  if (outcome == PollOutcome::Done) return {};

  std::string reason = "Vexal Desktop launcher or control port not ready";
  if (request.data_directory) {
    // The wait timed out, so the records are read once more to name what is still missing. If the
    // services are now in order, the Desktop text above stays as the reason.
    auto last = service_wait_reason(request, expected_version, check_web);
    if (!last) return std::unexpected(last.error());
    if (*last) reason = **last;
  }
  return std::unexpected(Error("brinkmoor services did not become ready after restart (" + reason + ")" +
                               summarize_child_log(log->path, false)));
}

}  // namespace brinkmoor::updater
