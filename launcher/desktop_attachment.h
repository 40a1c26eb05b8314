#pragma once

// Who supervises a launch of Vexal Desktop: the runtime descriptor and the launcher lock in the
// per-user state folder, and the Controller's readiness line and status file. The control
// endpoint's ATTACH exchange (control_endpoint.h) and the wait for the Host chain
// (host_chain_wait.h) are modules of their own, included here for the callers of this one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/control_endpoint.h"
#include "launcher/host_chain_wait.h"
#include "launcher/launch_options.h"
#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/handle.h"
#include "platform/installation.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"
#include "platform/process_identity.h"
#include "platform/wait.h"

namespace brinkmoor::launcher {

// --- Errors ---

// An error carrying an I/O kind that callers tell apart (NotFound, InvalidData, InvalidInput).
Error attachment_error(IoErrorKind kind, std::string message);
// The I/O kind an error carries, when it carries one.
std::optional<IoErrorKind> error_io_kind(const Error& error);

// --- Runtime descriptor ---

struct RuntimeDescriptor {
  uint8_t schema_version = 1;
  uint32_t launcher_pid = 0;
  uint16_t control_port = 0;
  std::string nonce;  // 32 lower-case hexadecimal characters

  static constexpr auto json_fields() {
    return std::tuple{json::field("schema_version", &RuntimeDescriptor::schema_version),
                      json::field("launcher_pid", &RuntimeDescriptor::launcher_pid),
                      json::field("control_port", &RuntimeDescriptor::control_port),
                      json::field("nonce", &RuntimeDescriptor::nonce)};
  }
  static constexpr bool json_deny_unknown_fields = true;

  friend bool operator==(const RuntimeDescriptor&, const RuntimeDescriptor&) = default;
};

inline constexpr std::wstring_view kRuntimeDescriptorFileName = L"desktop-runtime-v1.json";
inline constexpr std::wstring_view kLauncherLockFileName = L"launcher-v1.lock";

// The descriptor in the per-user state folder; NotFound "LOCALAPPDATA is unavailable".
Result<Path> runtime_descriptor_path();
// The lock beside the descriptor.
Path launcher_lock_path(const Path& descriptor_path);

// The descriptor text as published: compact JSON in declared order and one line feed.
std::string serialize_runtime_descriptor(const RuntimeDescriptor& descriptor);
// None when the file does not exist; InvalidData for a file that does not parse or validate.
Result<std::optional<RuntimeDescriptor>> read_runtime_descriptor(const Path& path);
// The first rule the descriptor breaks, as its message.
std::expected<void, std::string> validate_runtime_descriptor(const RuntimeDescriptor& descriptor);

// --- Publishing and ownership ---

// The descriptor this launcher published; dropping it removes the file while it still names
// this launcher.
class PublishedRuntimeDescriptor {
 public:
  PublishedRuntimeDescriptor(Path path, RuntimeDescriptor descriptor);
  ~PublishedRuntimeDescriptor();
  PublishedRuntimeDescriptor(PublishedRuntimeDescriptor&& other) noexcept;
  PublishedRuntimeDescriptor& operator=(PublishedRuntimeDescriptor&&) = delete;
  PublishedRuntimeDescriptor(const PublishedRuntimeDescriptor&) = delete;
  PublishedRuntimeDescriptor& operator=(const PublishedRuntimeDescriptor&) = delete;

  [[nodiscard]] const Path& path() const { return path_; }
  [[nodiscard]] const RuntimeDescriptor& descriptor() const { return descriptor_; }

 private:
  Path path_;
  RuntimeDescriptor descriptor_;
  bool armed_ = true;
};

Result<PublishedRuntimeDescriptor> publish_runtime_descriptor(const Path& path, const AttachmentEndpoints& endpoints);
// True when the file still held `expected` and was deleted; false when it was gone or changed.
Result<bool> remove_runtime_descriptor(const Path& path, const RuntimeDescriptor& expected);

// The open, locked launcher-v1.lock; dropping it releases the lock.
using LauncherLock = LockedFile;

// The lock, or none while another handle holds it.
Result<std::optional<LauncherLock>> try_lock_launcher_guard(const Path& lock_path);

// Ends the launcher a stale descriptor names, when that process still runs this program and
// started before the descriptor was written; anything else is left alone.
Result<void> take_over_stale_launcher(const RuntimeDescriptor& descriptor, const Path& descriptor_path);

class LauncherOwnership {
 public:
  static LauncherOwnership owned(LauncherLock lock) { return LauncherOwnership(std::move(lock)); }
  static LauncherOwnership attached() { return LauncherOwnership(std::nullopt); }
  [[nodiscard]] bool is_owned() const { return lock_.has_value(); }
  [[nodiscard]] bool is_attached() const { return !lock_.has_value(); }
  // The lock of an owned launch.
  [[nodiscard]] std::optional<LauncherLock>& lock() { return lock_; }

 private:
  explicit LauncherOwnership(std::optional<LauncherLock> lock) : lock_(std::move(lock)) {}
  std::optional<LauncherLock> lock_;
};

// The pause before the next ownership attempt: doubles from 100 ms up to 1 s.
std::chrono::milliseconds next_ownership_backoff(std::chrono::milliseconds current);

// Takes the lock, or attaches to the launcher that holds it, or takes a stale launcher's place.
Result<LauncherOwnership> acquire_launcher_ownership(const DesktopInstallation& installation,
                                                     std::chrono::milliseconds limit);

// --- Desktop Controller readiness and status ---

enum class ControllerReadinessState { Compatible };

struct ControllerReadiness {
  uint8_t schemaVersion = 0;
  ControllerReadinessState state = ControllerReadinessState::Compatible;
  std::vector<json::Value> issues;

  static constexpr auto json_fields() {
    return std::tuple{json::field("schemaVersion", &ControllerReadiness::schemaVersion),
                      json::field("state", &ControllerReadiness::state),
                      json::field("issues", &ControllerReadiness::issues)};
  }
  static constexpr bool json_deny_unknown_fields = true;
};

std::expected<ControllerReadiness, std::string> parse_controller_readiness(std::string_view bytes);

// The Controller's status file in the data directory.
Path controller_status_path(const Path& data_directory);

struct ManagedDesktopStatus {
  ProcessIdentity launcher;
  ProcessIdentity controller;
};

// The verified managed launch, or none when no Controller of a recorded launcher runs.
Result<std::optional<ManagedDesktopStatus>> verify_controller_status(const Path& descriptor_path,
                                                                     const Path& data_directory);
Result<std::optional<ManagedDesktopStatus>> load_controller_status(const Path& data_directory);
// True when a managed Vexal Desktop runs for this installation's launcher; false when none runs.
Result<bool> ensure_desktop_belongs_to_installation(const Path& data_directory);
// True when a managed Vexal Desktop ran and was stopped; false when none ran.
Result<bool> stop_managed_desktop(const Path& data_directory);

}  // namespace brinkmoor::launcher

namespace brinkmoor::json {
template <>
struct JsonEnumNames<launcher::ControllerReadinessState> {
  static constexpr std::pair<launcher::ControllerReadinessState, std::string_view> values[] = {
      {launcher::ControllerReadinessState::Compatible, "compatible"}};
};
}  // namespace brinkmoor::json
