/*
 * Decides which launcher process owns the desktop, lets a later launcher join the running one, and
 * checks or stops the desktop that a launcher manages. A lock file decides ownership, and a small
 * JSON descriptor beside it tells others the owner's process id, control port and nonce. A
 * launcher tries the lock first, then attaches through the descriptor, and displaces the recorded
 * launcher only when no desktop app is running. Status checks join the descriptor with the
 * Controller's status file and confirm both processes through their parentage and start times.
 * Process ids can be reused, so start times are compared before a process is ended or waited for.
 */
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
#include "platform/process_supervision.h"
#include "platform/state_files.h"
#include "platform/text.h"

namespace brinkmoor::launcher {

using namespace std::chrono_literals;

// --- Errors ---

Error attachment_error(IoErrorKind kind, std::string message) {
  // The kind travels inside the platform error, where error_io_kind finds it again; callers branch
  // on the kind and not on the message.
  return Error(PlatformError::io_other(std::move(message), kind));
}

// Errors made from plain text have no platform part, and platform errors may lack an I/O source;
// both give no kind and therefore never count as not found.
std::optional<IoErrorKind> error_io_kind(const Error& error) {
  const PlatformError* platform = error.platform();
  if (platform == nullptr || platform->source() == nullptr) return std::nullopt;
  return platform->source()->kind();
}

namespace {

// Records of other processes are small; anything larger than this is not one of them.
constexpr uint64_t kRecordReadLimit = 1u << 20;

// The whole file, or its I/O error (kind NotFound when it does not exist).
Result<std::string> read_record_file(const Path& path) {
  auto bytes = read_bounded_file(path, {.max_bytes = kRecordReadLimit});
  if (!bytes) {
    // Only a genuine I/O failure keeps its own kind, which is how a missing file stays
    // recognisable. Other reasons, such as a file over the limit, become InvalidData.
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

// Lock and descriptor share a folder, so launchers that agree on the descriptor path also agree on
// the lock.
Path launcher_lock_path(const Path& descriptor_path) {
  Path lock = descriptor_path;
  lock.replace_filename(kLauncherLockFileName);
  return lock;
}

std::string serialize_runtime_descriptor(const RuntimeDescriptor& descriptor) {
  return json::write_compact(descriptor) + "\n";
}

// Applied both before publishing and after reading, so a descriptor that this code writes is also
// one it accepts. Uppercase hexadecimal digits in the nonce are refused.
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

// Three outcomes are kept apart: a missing file is an empty value, a valid file is a descriptor,
// and unreadable or malformed content is an error.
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

// --- Publishing ---

PublishedRuntimeDescriptor::PublishedRuntimeDescriptor(Path path, RuntimeDescriptor descriptor)
    : path_(std::move(path)), descriptor_(std::move(descriptor)) {}

// The source is disarmed, so only the object that now holds the descriptor removes the file when
// it is destroyed.
PublishedRuntimeDescriptor::PublishedRuntimeDescriptor(PublishedRuntimeDescriptor&& other) noexcept
    : path_(std::move(other.path_)),
      descriptor_(std::move(other.descriptor_)),
      armed_(std::exchange(other.armed_, false)) {}

PublishedRuntimeDescriptor::~PublishedRuntimeDescriptor() {
  // A destructor cannot report a failure, so the result is dropped. The removal compares contents
  // first, so a descriptor that another launcher has since written stays in place.
  if (armed_) (void)remove_runtime_descriptor(path_, descriptor_);
}

Result<PublishedRuntimeDescriptor> publish_runtime_descriptor(const Path& path, const AttachmentEndpoints& endpoints) {
  RuntimeDescriptor descriptor;
  descriptor.schema_version = 1;
  descriptor.launcher_pid = ::GetCurrentProcessId();
  descriptor.control_port = endpoints.control_port;
  descriptor.nonce = endpoints.nonce;
  // Checked before anything touches the disk. The kind is InvalidInput because the values come
  // from the caller; the same fault found in a file is InvalidData.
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
  AtomicWriteOptions options;
  // The temporary file lies in the target's folder, so putting it in place never crosses volumes.
  // The random suffix keeps two launchers that publish at the same time from writing to one
  // temporary file.
  options.temp_path = folder / (L"." + path.filename().native() + L"." + widen(*suffix) + L".tmp");
  if (auto written = write_file_atomic(path, bytes, options); !written) return std::unexpected(Error(written.error()));
  return PublishedRuntimeDescriptor(path, std::move(descriptor));
}

Result<bool> remove_runtime_descriptor(const Path& path, const RuntimeDescriptor& expected) {
  auto current = read_runtime_descriptor(path);
  if (!current) return std::unexpected(current.error());
  // False means there was nothing of ours to remove: the file is missing, or it holds a descriptor
  // that differs from the expected one.
  if (!*current || **current != expected) return false;
  if (::DeleteFileW(path.c_str())) return true;
  const DWORD error = ::GetLastError();
  // The file may disappear between the read and the delete; that counts as nothing removed and not
  // as a failure.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
  return std::unexpected(Error(PlatformError::os_error("cannot remove " + narrow(path.native()), error)));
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
  // An empty value means another holder has the lock, an ordinary outcome that callers wait on;
  // errors are kept for a lock that could not be tried at all.
  if (!*locked) return std::nullopt;
  // The open file moves into the returned object, which must be kept for as long as the ownership
  // is to last.
  return LauncherLock(std::move(*file));
}

namespace {

// The descriptor file's last-write time in the unit of started_at_micros.
std::optional<uint64_t> last_write_micros(const Path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return started_at_micros_from_file_time(data.ftLastWriteTime);
}

// The id alone is not enough: if the process has exited and its id now belongs to another one, the
// start time differs and the answer is false.
bool still_runs(uint32_t pid, uint64_t started_at_micros) {
  auto stamp = live_process_stamp(pid);
  // An unreadable process is taken as still running: the caller must not assume it left.
  if (!stamp) return true;
  return stamp->has_value() && (*stamp)->started_at_micros == started_at_micros;
}

}  // namespace

// Success does not mean that a process was ended. It is also returned when the recorded process is
// gone or cannot be shown to be the launcher that wrote the descriptor, so the caller still has to
// win the lock.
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
  // Only a process running the same executable as this one may be ended; both paths are made
  // canonical so that different spellings of one file compare equal.
  if (!canonical || *canonical != *own_canonical) return {};
  // The long-lived service supervisors run this same program. A process that started after the
  // descriptor was written cannot be the launcher that wrote it: the id has been reused.
  auto written = last_write_micros(descriptor_path);
  // Equal times also count as a reused id, and when the write time cannot be read the process is
  // left alone. A launcher started at 100 with a descriptor written at 250 passes; one started at
  // 300 does not.
  if (!written || identity->started_at_micros >= *written) return {};

  // Terminated through the handle that checked the start time, so the id cannot change between.
  if (auto ended = terminate_if_same_process(pid, identity->started_at_micros, 1); !ended) {
    return std::unexpected(Error(PlatformError::io(annotate_process_error(pid, "TerminateProcess", ended.error()))));
  }
  // Termination completes asynchronously, and the lock can stay held until the process is really
  // gone, so this checks every 20 ms for up to 2 s.
  const auto outcome =
      poll_until(20ms, Clock::now() + 2s, [&] { return !still_runs(pid, identity->started_at_micros); });
  if (outcome != PollOutcome::Done) {
    return std::unexpected(
        Error("stale brinkmoor launcher PID " + std::to_string(pid) + " did not exit before timeout"));
  }
  return {};
}

// Starting from 100 ms, the pauses grow to 200, 400 and 800 ms and then stay at 1 s, since 1600 is
// cut to the limit.
std::chrono::milliseconds next_ownership_backoff(std::chrono::milliseconds current) {
  return std::min<std::chrono::milliseconds>(current * 2, 1s);
}

// Ends in one of three ways: this process holds the lock, it has attached to the running
// Controller, or an error is returned. The deadline covers the attempts and the attach exchanges
// inside them.
Result<LauncherOwnership> acquire_launcher_ownership(const DesktopInstallation& installation,
                                                     std::chrono::milliseconds limit) {
  auto descriptor_path = runtime_descriptor_path();
  if (!descriptor_path) return std::unexpected(descriptor_path.error());
  const Path lock_path = launcher_lock_path(*descriptor_path);
  const auto deadline = Clock::now() + limit;
  const auto backoff = [](Clock::duration pause) {
    return Clock::duration(next_ownership_backoff(std::chrono::duration_cast<std::chrono::milliseconds>(pause)));
  };
  // Each attempt decides for itself what comes next; between attempts the pause grows.
  auto ownership = poll_with_backoff(100ms, backoff, deadline, [&]() -> Result<std::optional<LauncherOwnership>> {
    // The lock comes first in each attempt, because a free lock settles the matter whatever an old
    // descriptor says.
    auto lock = try_lock_launcher_guard(lock_path);
    if (!lock) return std::unexpected(lock.error());
    if (*lock) return LauncherOwnership::owned(std::move(**lock));

    auto descriptor = read_runtime_descriptor(*descriptor_path);
    // A missing or unreadable descriptor does not end the wait. The holder may have taken the lock
    // without having published yet, so the next attempt reads the file again.
    if (descriptor && *descriptor) {
      const RuntimeDescriptor& found = **descriptor;
      // A reply of "failed" or "rejected" arrives as an error and is passed on, while NotAttached
      // goes on to the check of the desktop below.
      auto attached = attach_to_controller(found.control_port, found.nonce, deadline);
      if (!attached) return std::unexpected(attached.error());
      if (*attached == AttachOutcome::Accepted) return LauncherOwnership::attached();

      auto roots = find_desktop_roots(installation);
      if (!roots) return std::unexpected(Error(roots.error()));
      // While a desktop app is running, the holder may still become attachable, so nothing is
      // ended and the attempt simply repeats.
      if (roots->empty()) {
        // The holder has no desktop app: it is gone or stuck, and its place is free to take.
        if (auto r = take_over_stale_launcher(found, *descriptor_path); !r) return std::unexpected(r.error());
        // The removal happens only if the file still holds the descriptor that was found, so one
        // published by a new owner in the meantime survives.
        if (auto r = remove_runtime_descriptor(*descriptor_path, found); !r) return std::unexpected(r.error());
        // Tried again at once, without a pause, because the old holder's lock may just have been
        // released. If another launcher wins it, the loop goes on.
        auto retry = try_lock_launcher_guard(lock_path);
        if (!retry) return std::unexpected(retry.error());
        if (*retry) return LauncherOwnership::owned(std::move(**retry));
      }
    }
    return std::nullopt;
  });
  if (!ownership) return std::unexpected(ownership.error());
  if (!*ownership) return std::unexpected(Error("another brinkmoor Launcher did not become attachable before timeout"));
  return std::move(**ownership);
}

// --- Desktop Controller readiness and status ---

std::expected<ControllerReadiness, std::string> parse_controller_readiness(std::string_view bytes) {
  // The limit is 512 bytes of text plus the newline: 513 bytes pass and 514 do not. Refusing empty
  // input first also keeps the size minus one below from wrapping around.
  if (bytes.empty() || bytes.size() > 513)
    return std::unexpected("Desktop Controller readiness line has an invalid size");
  const std::string_view body = bytes.substr(0, bytes.size() - 1);
  // Requires the newline at the very end and nowhere earlier, so an incomplete line or two lines
  // in one read are refused before the JSON is parsed.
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
  // A message that parses but lists issues is still refused, so a returned value always has an
  // empty issue list.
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
  // A descriptor can outlive its launcher. If nobody accepts connections on its port, the result
  // is "no managed desktop" and the status file is not consulted.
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
  // The type test must come before the conversions; a negative or fractional number is not
  // unsigned and stops there. Ids 0 and 1 are refused, as are values that would not fit the 32-bit
  // cast below.
  if (pid == nullptr || !pid->is_number_unsigned() || pid->get<uint64_t>() < 2 || pid->get<uint64_t>() > UINT32_MAX) {
    return std::unexpected(Error("Invalid Desktop Controller pid"));
  }
  auto controller = capture_process_identity(static_cast<uint32_t>(pid->get<uint64_t>()));
  if (!controller) {
    // A status file may remain after its Controller has exited, so a missing process means there
    // is no managed desktop. A launcher that cannot be captured below is an error instead.
    if (controller.error().is(PlatformError::Kind::NotFound)) return std::nullopt;
    return std::unexpected(Error(controller.error()));
  }
  auto launcher = capture_process_identity((*descriptor)->launcher_pid);
  if (!launcher) return std::unexpected(Error(launcher.error()));
  // The parent id alone could match a later process that reused it. A real child cannot have
  // started before its parent, so a Controller started at 100 under a launcher started at 200 is
  // refused.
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

// False means that no managed desktop was found, true that it runs from this same executable. A
// desktop from another installation is an error, so callers cannot mistake it for absence.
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
  // Only the Controller is terminated here, by its captured identity. The launcher is left to exit
  // by itself, which the wait below allows 10 s for.
  if (auto ended = terminate_identified_process((*status)->controller); !ended)
    return failed(ended.error().to_string());
  const ProcessIdentity& launcher = (*status)->launcher;
  // The start time goes along with the id, so the wait concerns the launcher that was captured and
  // not a later process with the same id. Running out of time is reported as a failure to stop.
  if (auto exited = wait_for_service_exit(std::nullopt, ServiceProcess{launcher.pid, launcher.started_at_micros}, 10s);
      !exited)
    return failed(exited.error().to_string());
  return true;
}

}  // namespace brinkmoor::launcher
