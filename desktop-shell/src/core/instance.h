#pragma once

// One shell per data directory: the owner holds desktop-shell-instance.lock, listens on a
// loopback port and publishes desktop-shell-instance.json; a later start hands its request to
// the owner over the activation protocol and ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "desktop-shell/src/core/channel.h"
#include "platform/handle.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::shell {

inline constexpr wchar_t kInstanceLockName[] = L"desktop-shell-instance.lock";
inline constexpr wchar_t kInstanceRecordName[] = L"desktop-shell-instance.json";

struct ActivationAction {
  enum class Kind { Onboarding, Show, Tray, Route };
  Kind kind = Kind::Show;
  std::string route;  // Route only

  static ActivationAction onboarding() { return {Kind::Onboarding, {}}; }
  static ActivationAction show() { return {Kind::Show, {}}; }
  static ActivationAction tray() { return {Kind::Tray, {}}; }
  static ActivationAction open_route(std::string route) { return {Kind::Route, std::move(route)}; }
  friend bool operator==(const ActivationAction&, const ActivationAction&) = default;
};

struct ActivationRequest {
  std::string nonce;
  ActivationAction action;
};

// The request line, line feed included.
std::string encode_activation_request(const ActivationRequest& request);
std::expected<ActivationRequest, std::string> parse_activation_request(std::string_view text);

struct InstanceRecord {
  uint32_t pid = 0;
  uint64_t started_at_micros = 0;
  uint16_t port = 0;
  std::string nonce;

  [[nodiscard]] bool usable() const;
  static constexpr auto json_fields() {
    return std::tuple{json::field("pid", &InstanceRecord::pid),
                      json::field("started_at_micros", &InstanceRecord::started_at_micros),
                      json::field("port", &InstanceRecord::port), json::field("nonce", &InstanceRecord::nonce)};
  }
};

using ActivationChannel = Channel<ActivationAction>;

// What the owner keeps for its life. Discarding it shuts the listener down and releases the lock.
class PrimaryInstance {
 public:
  PrimaryInstance(Path record_path, uint16_t port, UniqueHandle lock_file, uint32_t pid, uint64_t started_at_micros,
                  std::shared_ptr<std::atomic<bool>> stop, std::thread listener);
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  // Stops the listener and retracts the record; only the first call does anything.
  void shutdown_activation_listener();

  [[nodiscard]] const Path& record_path() const { return record_path_; }
  [[nodiscard]] uint16_t port() const { return port_; }

 private:
  Path record_path_;
  uint16_t port_;
  UniqueHandle lock_file_;
  uint32_t pid_;
  uint64_t started_at_micros_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::mutex listener_lock_;
  std::optional<std::thread> listener_;
};

struct InstanceOwner {
  std::unique_ptr<PrimaryInstance> instance;
  ActivationChannel::Receiver activations;
};
struct InstanceHandedOver {};
struct InstanceFailed {
  std::string message;
};
using InstanceOutcome = std::variant<InstanceOwner, InstanceHandedOver, InstanceFailed>;

InstanceOutcome acquire_instance(const Path& data_directory, const ActivationAction& action);
InstanceOutcome establish_single_instance(const Path& directory, UniqueHandle lock_file, const ActivationAction& action,
                                          std::chrono::steady_clock::duration deadline,
                                          std::chrono::steady_clock::duration retry_interval);

// Deletes the record only while it names that process.
void retract_instance_record(const Path& record_path, uint32_t pid, uint64_t started_at_micros);

// Body of the thread `instance-activations`: Tray is dropped; every other action goes to `post`,
// which runs it on the main thread and returns false once the event loop has ended.
void deliver_activations(ActivationChannel::Receiver activations,
                         const std::function<bool(const ActivationAction&)>& post);

}  // namespace brinkmoor::shell
