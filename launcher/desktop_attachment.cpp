#include "launcher/desktop_attachment.h"

#include <winsock2.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "launcher/install_layout.h"
#include "launcher/service_lifecycle.h"
#include "platform/crypto.h"
#include "platform/data_directory.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/loopback_socket.h"
#include "platform/process_supervision.h"
#include "platform/state_files.h"
#include "platform/text.h"

namespace brinkmoor::launcher {

using namespace std::chrono_literals;

// --- Errors ---

Error attachment_error(IoErrorKind kind, std::string message) {
  return Error(PlatformError::io_other(std::move(message), kind));
}

std::optional<IoErrorKind> error_io_kind(const Error& error) {
  const PlatformError* platform = error.platform();
  if (platform == nullptr || platform->source() == nullptr) return std::nullopt;
  return platform->source()->kind();
}

namespace {

std::string shown(const Path& path) { return narrow(path.native()); }

// Records of other processes are small; anything larger than this is not one of them.
constexpr uint64_t kRecordReadLimit = 1u << 20;

// The whole file, or its I/O error (kind NotFound when it does not exist).
Result<std::string> read_record_file(const Path& path) {
  auto bytes = read_bounded_file(path, {.max_bytes = kRecordReadLimit});
  if (!bytes) {
    if (bytes.error().reason == BoundedReadError::Reason::Io) return std::unexpected(Error(bytes.error().error));
    return std::unexpected(attachment_error(IoErrorKind::InvalidData, bytes.error().to_string()));
  }
  return std::move(*bytes);
}

bool is_not_found(const Error& error) { return error_io_kind(error) == IoErrorKind::NotFound; }

}  // namespace

// --- Runtime descriptor ---

Result<Path> runtime_descriptor_path() {
  // A relative or empty LOCALAPPDATA would put the descriptor and the lock under the current
  // folder, where a launcher started elsewhere would never see them.
  auto state = user_state_directory();
  if (!state) return std::unexpected(attachment_error(IoErrorKind::NotFound, "LOCALAPPDATA is unavailable"));
  return *state / kRuntimeDescriptorFileName;
}

Path launcher_lock_path(const Path& descriptor_path) {
  Path lock = descriptor_path;
  lock.replace_filename(kLauncherLockFileName);
  return lock;
}

std::string serialize_runtime_descriptor(const RuntimeDescriptor& descriptor) {
  return json::write_compact(descriptor) + "\n";
}

std::expected<void, std::string> validate_runtime_descriptor(const RuntimeDescriptor& descriptor) {
  if (descriptor.schema_version != 1) {
    return std::unexpected("unsupported runtime descriptor version " + std::to_string(descriptor.schema_version));
  }
  if (descriptor.launcher_pid == 0) return std::unexpected("runtime descriptor Launcher PID must be non-zero");
  if (descriptor.control_port == 0) return std::unexpected("runtime descriptor Controller port must be non-zero");
  const bool hex = descriptor.nonce.size() == 32 && std::ranges::all_of(descriptor.nonce, [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return std::unexpected("runtime descriptor nonce must be 32 lowercase hexadecimal characters");
  return {};
}

Result<std::optional<RuntimeDescriptor>> read_runtime_descriptor(const Path& path) {
  auto bytes = read_record_file(path);
  if (!bytes) {
    if (is_not_found(bytes.error())) return std::nullopt;
    return std::unexpected(bytes.error());
  }
  auto descriptor = json::read<RuntimeDescriptor>(*bytes);
  if (!descriptor) {
    return std::unexpected(
        attachment_error(IoErrorKind::InvalidData, "invalid runtime descriptor: " + descriptor.error()));
  }
  if (auto valid = validate_runtime_descriptor(*descriptor); !valid) {
    return std::unexpected(attachment_error(IoErrorKind::InvalidData, valid.error()));
  }
  return std::move(*descriptor);
}

// --- Loopback sockets ---

namespace {

Result<void> ensure_winsock() {
  static std::once_flag once;
  static int status = 0;
  std::call_once(once, [] {
    WSADATA data{};
    status = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (status != 0) return std::unexpected(Error(PlatformError::os_error(static_cast<uint32_t>(status))));
  return {};
}

Error socket_error() { return Error(PlatformError::os_error(static_cast<uint32_t>(::WSAGetLastError()))); }

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

Result<UniqueSocket> bind_loopback_listener() {
  UniqueSocket listener(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!listener) return std::unexpected(socket_error());
  const sockaddr_in address = loopback_address(0);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(socket_error());
  }
  if (::listen(listener.get(), SOMAXCONN) != 0) return std::unexpected(socket_error());
  return listener;
}

Result<uint16_t> local_port(const UniqueSocket& socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(socket_error());
  }
  return ntohs(address.sin_port);
}

DWORD timeout_millis(Clock::duration d) {
  // Zero would mean "no timeout" to the socket options.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<DWORD>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

timeval timeval_of(Clock::duration d) {
  const auto us = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0);
  return timeval{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
}

// Whether the socket has data (or its end) within the timeout.
Result<bool> wait_readable(const UniqueSocket& socket, Clock::duration timeout) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket.get(), &readable);
  timeval wait = timeval_of(timeout);
  const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
  if (ready == SOCKET_ERROR) return std::unexpected(socket_error());
  return ready > 0;
}

// A connected socket to 127.0.0.1:port, or none when the connection failed within the timeout.
std::optional<UniqueSocket> connect_loopback(uint16_t port, Clock::duration timeout) {
  auto socket = connect_loopback_socket(port, false, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (!socket) return std::nullopt;
  return std::move(*socket);
}

Result<void> set_socket_timeout(const UniqueSocket& socket, int option, Clock::duration timeout) {
  const DWORD ms = timeout_millis(timeout);
  if (::setsockopt(socket.get(), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
    return std::unexpected(socket_error());
  }
  return {};
}

Clock::duration remaining_until(Clock::time_point deadline) {
  const auto now = Clock::now();
  return now >= deadline ? Clock::duration::zero() : deadline - now;
}

// The most a reply line may hold; the longest real reply is one short word.
constexpr size_t kReplyLineLimit = 8 * 1024;

}  // namespace

Result<AttachmentEndpoints> reserve_attachment_endpoints() {
  if (auto ready = ensure_winsock(); !ready) return std::unexpected(ready.error());
  auto debugging = bind_loopback_listener();
  if (!debugging) return std::unexpected(debugging.error());
  auto control = bind_loopback_listener();
  if (!control) return std::unexpected(control.error());
  auto debugging_port = local_port(*debugging);
  if (!debugging_port) return std::unexpected(debugging_port.error());
  auto control_port = local_port(*control);
  if (!control_port) return std::unexpected(control_port.error());
  control->reset();
  debugging->reset();

  auto nonce = random_hex(16);
  if (!nonce) return std::unexpected(Error(nonce.error()));
  const std::string port = std::to_string(*debugging_port);
  AttachmentEndpoints endpoints;
  endpoints.renderer_cdp_endpoint = "http://127.0.0.1:" + port;
  endpoints.desktop_arguments = {L"--remote-debugging-address=127.0.0.1", L"--remote-debugging-port=" + widen(port)};
  endpoints.nonce = std::move(*nonce);
  endpoints.control_port = *control_port;
  return endpoints;
}

Result<AttachOutcome> interpret_attach_reply(std::string_view reply) {
  while (!reply.empty() && std::string_view(" \t\r\n\v\f").find(reply.back()) != std::string_view::npos) {
    reply.remove_suffix(1);
  }
  if (reply == "ready") return AttachOutcome::Accepted;
  if (reply == "failed") return std::unexpected(Error("Desktop Controller could not restore the running Desktop"));
  if (reply == "rejected") return std::unexpected(Error("Desktop Controller rejected the attachment nonce"));
  return AttachOutcome::NotAttached;
}

Result<AttachOutcome> attach_to_controller(uint16_t port, std::string_view nonce, Clock::time_point deadline) {
  auto remaining = remaining_until(deadline);
  if (remaining == Clock::duration::zero()) return AttachOutcome::NotAttached;
  auto socket = connect_loopback(port, std::min<Clock::duration>(remaining, 2s));
  if (!socket) return AttachOutcome::NotAttached;

  remaining = remaining_until(deadline);
  if (remaining == Clock::duration::zero()) return AttachOutcome::NotAttached;
  const Clock::duration window = std::min<Clock::duration>(remaining, 10s);
  const auto window_start = Clock::now();
  const auto window_end = window_start + window;

  if (auto r = set_socket_timeout(*socket, SO_SNDTIMEO, std::min<Clock::duration>(window, 2s)); !r) {
    return std::unexpected(r.error());
  }
  const std::string request = "ATTACH " + std::string(nonce) + "\n";
  for (size_t sent = 0; sent < request.size();) {
    const int n = ::send(socket->get(), request.data() + sent, static_cast<int>(request.size() - sent), 0);
    if (n == SOCKET_ERROR) return std::unexpected(socket_error());
    sent += static_cast<size_t>(n);
  }

  std::string line;
  char buffer[512];
  for (;;) {
    // The whole reply must arrive within the window, not each piece of it.
    const auto left = remaining_until(window_end);
    if (left == Clock::duration::zero()) return AttachOutcome::NotAttached;
    if (auto r = set_socket_timeout(*socket, SO_RCVTIMEO, left); !r) return std::unexpected(r.error());
    // Wine does not time out a blocking receive by itself; wait for data with the same limit.
    auto readable = wait_readable(*socket, left);
    if (!readable) return std::unexpected(readable.error());
    if (!*readable) return AttachOutcome::NotAttached;
    const int n = ::recv(socket->get(), buffer, sizeof buffer, 0);
    if (n == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (error == WSAETIMEDOUT || error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAEWOULDBLOCK) {
        return AttachOutcome::NotAttached;
      }
      return std::unexpected(Error(PlatformError::os_error(static_cast<uint32_t>(error))));
    }
    if (n == 0) break;
    const std::string_view piece(buffer, static_cast<size_t>(n));
    const size_t newline = piece.find('\n');
    line.append(piece.substr(0, newline == std::string_view::npos ? piece.size() : newline + 1));
    if (newline != std::string_view::npos) break;
    if (line.size() > kReplyLineLimit) return AttachOutcome::NotAttached;
  }
  if (!widen_strict(line)) {
    return std::unexpected(attachment_error(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return interpret_attach_reply(line);
}

bool control_endpoint_is_listening(uint16_t port, std::chrono::milliseconds timeout) {
  return connect_loopback(port, timeout).has_value();
}

// --- Publishing ---

PublishedRuntimeDescriptor::PublishedRuntimeDescriptor(Path path, RuntimeDescriptor descriptor)
    : path_(std::move(path)), descriptor_(std::move(descriptor)) {}

PublishedRuntimeDescriptor::PublishedRuntimeDescriptor(PublishedRuntimeDescriptor&& other) noexcept
    : path_(std::move(other.path_)),
      descriptor_(std::move(other.descriptor_)),
      armed_(std::exchange(other.armed_, false)) {}

PublishedRuntimeDescriptor::~PublishedRuntimeDescriptor() {
  if (armed_) (void)remove_runtime_descriptor(path_, descriptor_);
}

namespace {

PlatformResult<void> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return std::unexpected(PlatformError::last_error());
    }
    if (written == 0) {
      return std::unexpected(PlatformError::io_other("failed to write whole buffer", IoErrorKind::WriteZero));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

Result<PublishedRuntimeDescriptor> publish_runtime_descriptor(const Path& path, const AttachmentEndpoints& endpoints) {
  RuntimeDescriptor descriptor;
  descriptor.schema_version = 1;
  descriptor.launcher_pid = ::GetCurrentProcessId();
  descriptor.control_port = endpoints.control_port;
  descriptor.nonce = endpoints.nonce;
  if (auto valid = validate_runtime_descriptor(descriptor); !valid) {
    return std::unexpected(attachment_error(IoErrorKind::InvalidInput, valid.error()));
  }
  const std::string bytes = serialize_runtime_descriptor(descriptor);

  if (!path.has_parent_path() || path.parent_path() == path) {
    return std::unexpected(attachment_error(IoErrorKind::InvalidInput, "descriptor has no parent"));
  }
  const Path folder = path.parent_path();
  if (auto made = create_folders(folder); !made) return std::unexpected(Error(made.error()));

  auto suffix = random_hex(16);
  if (!suffix) return std::unexpected(Error(suffix.error()));
  const Path temp = folder / (L"." + path.filename().native() + L"." + widen(*suffix) + L".tmp");

  UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(Error(PlatformError::last_error()));
  PlatformResult<void> written = write_all(file.get(), bytes);
  if (written && !::FlushFileBuffers(file.get())) written = std::unexpected(PlatformError::last_error());
  if (written) written = replace_file(temp, path);
  file.reset();
  if (!written) {
    ::DeleteFileW(temp.c_str());
    return std::unexpected(Error(written.error()));
  }
  return PublishedRuntimeDescriptor(path, std::move(descriptor));
}

Result<bool> remove_runtime_descriptor(const Path& path, const RuntimeDescriptor& expected) {
  auto current = read_runtime_descriptor(path);
  if (!current) return std::unexpected(current.error());
  if (!*current || **current != expected) return false;
  if (::DeleteFileW(path.c_str())) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  return std::unexpected(Error(PlatformError::os_error(error)));
}

// --- Ownership ---

Result<std::optional<LauncherLock>> try_lock_launcher_guard(const Path& lock_path) {
  if (!lock_path.has_parent_path() || lock_path.parent_path() == lock_path) {
    return std::unexpected(attachment_error(IoErrorKind::InvalidInput, "guard path has no parent"));
  }
  if (auto made = create_folders(lock_path.parent_path()); !made)
    return std::unexpected(Error(made.error()));
  auto file = open_lock_file(lock_path);
  if (!file) return std::unexpected(Error(file.error()));
  auto locked = try_lock_whole_file(file->get());
  if (!locked) return std::unexpected(Error(locked.error()));
  if (!*locked) return std::nullopt;
  return LauncherLock(std::move(*file));
}

namespace {

// The descriptor file's last-write time in the unit of started_at_micros.
std::optional<uint64_t> last_write_micros(const Path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return started_at_micros_from_file_time(data.ftLastWriteTime);
}

bool still_runs(uint32_t pid, uint64_t started_at_micros) {
  auto stamp = live_process_stamp(pid);
  // An unreadable process is taken as still running: the caller must not assume it left.
  if (!stamp) return true;
  return stamp->has_value() && (*stamp)->started_at_micros == started_at_micros;
}

}  // namespace

Result<void> take_over_stale_launcher(const RuntimeDescriptor& descriptor, const Path& descriptor_path) {
  const uint32_t pid = descriptor.launcher_pid;
  if (pid == ::GetCurrentProcessId() || !is_process_running(pid)) return {};

  auto own = current_executable_path();
  if (!own) return std::unexpected(Error(own.error()));
  auto own_canonical = canonicalize(*own);
  if (!own_canonical) return std::unexpected(Error(own_canonical.error()));

  auto identity = capture_process_identity(pid);
  if (!identity) return {};
  auto canonical = canonicalize(identity->executable);
  if (!canonical || *canonical != *own_canonical) return {};
  // The long-lived service supervisors run this same program. A process that started after the
  // descriptor was written cannot be the launcher that wrote it: the id has been reused.
  auto written = last_write_micros(descriptor_path);
  if (!written || identity->started_at_micros >= *written) return {};

  // Terminated through the handle that checked the start time, so the id cannot change between.
  if (auto ended = terminate_if_same_process(pid, identity->started_at_micros, 1); !ended) {
    return std::unexpected(Error(PlatformError::io(annotate_process_error(pid, "TerminateProcess", ended.error()))));
  }
  const auto outcome =
      poll_until(20ms, Clock::now() + 2s, [&] { return !still_runs(pid, identity->started_at_micros); });
  if (outcome != PollOutcome::Done) {
    return std::unexpected(
        Error("stale brinkmoor launcher PID " + std::to_string(pid) + " did not exit before timeout"));
  }
  return {};
}

std::chrono::milliseconds next_ownership_backoff(std::chrono::milliseconds current) {
  return std::min<std::chrono::milliseconds>(current * 2, 1s);
}

Result<LauncherOwnership> acquire_launcher_ownership(const DesktopInstallation& installation,
                                                     std::chrono::milliseconds limit) {
  auto descriptor_path = runtime_descriptor_path();
  if (!descriptor_path) return std::unexpected(descriptor_path.error());
  const Path lock_path = launcher_lock_path(*descriptor_path);
  const auto deadline = Clock::now() + limit;
  std::chrono::milliseconds backoff = 100ms;

  for (;;) {
    auto lock = try_lock_launcher_guard(lock_path);
    if (!lock) return std::unexpected(lock.error());
    if (*lock) return LauncherOwnership::owned(std::move(**lock));

    auto descriptor = read_runtime_descriptor(*descriptor_path);
    if (descriptor && *descriptor) {
      const RuntimeDescriptor& found = **descriptor;
      auto attached = attach_to_controller(found.control_port, found.nonce, deadline);
      if (!attached) return std::unexpected(attached.error());
      if (*attached == AttachOutcome::Accepted) return LauncherOwnership::attached();

      auto roots = find_desktop_roots(installation);
      if (!roots) return std::unexpected(Error(roots.error()));
      if (roots->empty()) {
        // The holder has no desktop app: it is gone or stuck, and its place is free to take.
        if (auto r = take_over_stale_launcher(found, *descriptor_path); !r) return std::unexpected(r.error());
        if (auto r = remove_runtime_descriptor(*descriptor_path, found); !r) return std::unexpected(r.error());
        auto retry = try_lock_launcher_guard(lock_path);
        if (!retry) return std::unexpected(retry.error());
        if (*retry) return LauncherOwnership::owned(std::move(**retry));
      }
    }

    const auto remaining = remaining_until(deadline);
    if (remaining == Clock::duration::zero()) {
      return std::unexpected(Error("another brinkmoor Launcher did not become attachable before timeout"));
    }
    // A back-off between attempts, not a poll: each attempt decides for itself what comes next.
    std::this_thread::sleep_for(std::min<Clock::duration>(backoff, remaining));
    backoff = next_ownership_backoff(backoff);
  }
}

// --- Desktop Controller readiness and status ---

std::expected<ControllerReadiness, std::string> parse_controller_readiness(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 513)
    return std::unexpected("Desktop Controller readiness line has an invalid size");
  const std::string_view body = bytes.substr(0, bytes.size() - 1);
  if (bytes.back() != '\n' || body.find('\n') != std::string_view::npos) {
    return std::unexpected("Desktop Controller readiness must be exactly one newline-terminated line");
  }
  if (body.find('\r') != std::string_view::npos) {
    return std::unexpected("Desktop Controller readiness contains an invalid carriage return");
  }
  auto readiness = json::read<ControllerReadiness>(body);
  if (!readiness) return std::unexpected("invalid Desktop Controller readiness: " + readiness.error());
  if (readiness->schemaVersion != 2) {
    return std::unexpected("unsupported Desktop Controller readiness version " +
                           std::to_string(readiness->schemaVersion));
  }
  if (!readiness->issues.empty())
    return std::unexpected("Desktop Controller readiness must be compatible with no issues");
  return std::move(*readiness);
}

Path controller_status_path(const Path& data_directory) {
  return data_directory / L"diagnostics/desktop-controller-v1.json";
}

Result<std::optional<ManagedDesktopStatus>> verify_controller_status(const Path& descriptor_path,
                                                                     const Path& data_directory) {
  auto descriptor = read_runtime_descriptor(descriptor_path);
  if (!descriptor) return std::unexpected(descriptor.error());
  if (!*descriptor) return std::nullopt;
  if (!control_endpoint_is_listening((*descriptor)->control_port, 300ms)) return std::nullopt;

  auto bytes = read_record_file(controller_status_path(data_directory));
  if (!bytes) {
    if (is_not_found(bytes.error())) return std::nullopt;
    return std::unexpected(bytes.error());
  }
  auto status = json::parse_strict(*bytes);
  if (!status) return std::unexpected(Error(status.error()));

  const json::Value* pid = nullptr;
  if (status->is_object()) {
    if (auto found = status->find("pid"); found != status->end()) pid = &*found;
  }
  if (pid == nullptr || !pid->is_number_unsigned() || pid->get<uint64_t>() < 2 || pid->get<uint64_t>() > UINT32_MAX) {
    return std::unexpected(Error("Invalid Desktop Controller pid"));
  }
  auto controller = capture_process_identity(static_cast<uint32_t>(pid->get<uint64_t>()));
  if (!controller) {
    if (controller.error().is(PlatformError::Kind::NotFound)) return std::nullopt;
    return std::unexpected(Error(controller.error()));
  }
  auto launcher = capture_process_identity((*descriptor)->launcher_pid);
  if (!launcher) return std::unexpected(Error(launcher.error()));
  if (controller->parent_pid != launcher->pid || controller->started_at_micros < launcher->started_at_micros) {
    return std::unexpected(Error("Desktop Controller does not belong to the recorded Launcher"));
  }
  return ManagedDesktopStatus{std::move(*launcher), std::move(*controller)};
}

Result<std::optional<ManagedDesktopStatus>> load_controller_status(const Path& data_directory) {
  auto descriptor_path = runtime_descriptor_path();
  if (!descriptor_path) return std::unexpected(descriptor_path.error());
  return verify_controller_status(*descriptor_path, data_directory);
}

Result<bool> ensure_desktop_belongs_to_installation(const Path& data_directory) {
  auto status = load_controller_status(data_directory);
  if (!status) return std::unexpected(status.error());
  if (!*status) return false;
  auto recorded = canonicalize((*status)->launcher.executable);
  if (!recorded) return std::unexpected(Error(recorded.error()));
  auto own = current_executable_path();
  if (!own) return std::unexpected(Error(own.error()));
  auto own_canonical = canonicalize(*own);
  if (!own_canonical) return std::unexpected(Error(own_canonical.error()));
  if (*recorded != *own_canonical)
    return std::unexpected(Error("The running Desktop belongs to a different installation"));
  return true;
}

Result<bool> stop_managed_desktop(const Path& data_directory) {
  auto status = load_controller_status(data_directory);
  if (!status) return std::unexpected(status.error());
  if (!*status) return false;
  const auto failed = [](const std::string& text) {
    return std::unexpected(Error("stopping the managed Desktop failed: " + text));
  };
  if (auto ended = terminate_identified_process((*status)->controller); !ended)
    return failed(ended.error().to_string());
  const ProcessIdentity& launcher = (*status)->launcher;
  if (auto exited = wait_for_service_exit(std::nullopt, ServiceProcess{launcher.pid, launcher.started_at_micros}, 10s);
      !exited)
    return failed(exited.error().to_string());
  return true;
}

// --- Host chain ---

std::vector<Path> host_chain_node_candidates(const Path& launch_node) {
  std::vector<Path> candidates{launch_node};
  if (running_from_development_checkout()) return candidates;
  auto npm_node = get_env(L"BRINKMOOR_NPM_NODE_PATH");
  if (!npm_node) return candidates;
  const Path npm(*npm_node);
  if (!is_existing_file(npm)) return candidates;
  if (npm == launch_node || same_path_key(npm, launch_node)) return candidates;
  candidates.push_back(npm);
  return candidates;
}

std::string describe_host_chain_failure(std::string_view reason, const ProcessIdentity& root, const Path& shim,
                                        std::span<const Path> node_candidates,
                                        const std::optional<HostChainProbe>& probe,
                                        const std::optional<std::string>& probe_error) {
  std::string nodes;
  for (const Path& node : node_candidates) {
    if (!nodes.empty()) nodes += ", ";
    nodes += shown(node);
  }
  std::string text = std::string(reason) + ": Desktop root pid " + std::to_string(root.pid) + " (" +
                     shown(root.executable) + "), expected shim '" + shown(shim) + "' and node candidates [" + nodes +
                     "]";
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  if (probe) {
    if (!probe->root_found) {
      text += "; original Desktop instance is not visible";
    } else if (probe->process_count > 0) {
      text += "; " + std::to_string(probe->process_count) +
              " in this Desktop tree, shim running in this Desktop tree: " + flag(probe->shim_seen) +
              ", node running in this Desktop tree: " + flag(probe->host_seen) +
              ", direct official CLI without shim: " + flag(probe->cli_without_shim);
    } else {
      text += "; Desktop root identity is alive but its process snapshot is unavailable";
    }
  }
  if (probe_error) text += "; last process-tree inspection error: " + *probe_error;
  return text;
}

std::expected<HostChainWait, std::string> wait_for_host_chain(const ProcessIdentity& root,
                                                              const LaunchResources& resources,
                                                              const std::optional<Path>& official_cli,
                                                              std::chrono::milliseconds limit,
                                                              const StageRecorder& record_stage) {
  const std::vector<Path> candidates = host_chain_node_candidates(resources.node);
  const auto start = Clock::now();
  std::optional<HostChainProbe> last_probe;
  std::optional<std::string> last_error;
  bool latest_failed = false;
  bool cli_run = false;
  Clock::time_point cli_run_began{};
  std::optional<HostChainWait> outcome;

  const auto record = [&](std::string_view reason) {
    if (record_stage) {
      record_stage(describe_host_chain_failure(reason, root, resources.shim, candidates, last_probe, last_error));
    }
  };

  poll_until(100ms, start + limit, [&] {
    if (Clock::now() - start >= limit) return true;
    auto probe = probe_host_chain(root, resources.shim, candidates, official_cli);
    if (!probe) {
      last_error = probe.error().to_string();
      latest_failed = true;
      return false;
    }
    latest_failed = false;
    last_probe = *probe;
    if (probe->chain_ready) {
      outcome = HostChainWait::Ready;
      return true;
    }
    if (!probe->root_found) {
      record("Host chain wait ended early (Desktop exited)");
      outcome = HostChainWait::DesktopExited;
      return true;
    }
    if (probe->cli_without_shim) {
      const auto now = Clock::now();
      if (!cli_run) {
        cli_run = true;
        cli_run_began = now;
      }
      if (std::chrono::duration_cast<std::chrono::seconds>(now - cli_run_began).count() > 1) {
        record("Host chain wait ended early (official CLI started without Shim)");
        outcome = HostChainWait::CliWithoutShim;
        return true;
      }
    } else {
      cli_run = false;
    }
    return false;
  });
  if (outcome) return *outcome;

  record("Host chain wait timed out");
  if (latest_failed && last_error) return std::unexpected(*last_error);
  return HostChainWait::TimedOut;
}

}  // namespace brinkmoor::launcher
