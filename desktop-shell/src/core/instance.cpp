/*
 * Settles which process owns a data directory, and carries a later start's action to that owner.
 * acquire_instance prepares the folder and the lock file, then establish_single_instance
 * alternates between taking the lock and acting as a client until one works or time runs out. The
 * winner opens its listener before it publishes the record with port and nonce, so a client that
 * can read the record has something to connect to. Accepted actions travel from the listener
 * thread through a channel to deliver_activations. On shutdown the thread is stopped first and the
 * record removed after it.
 */
#include "desktop-shell/src/core/instance.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>

#include "desktop-shell/src/core/loopback.h"
#include "desktop-shell/src/core/navigation.h"
#include "desktop-shell/src/core/record_file.h"
#include "platform/crypto.h"
#include "platform/process_identity.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor::shell {

namespace {

using namespace std::chrono_literals;

// read_request collects at most one byte more than this, so a length of 4097 marks an oversized
// request, which is then denied.
constexpr size_t kMaxRequestBytes = 4096;
constexpr uint64_t kMaxRecordBytes = 16384;

std::string shown(const Path& path) { return narrow(path.native()); }

// Plain actions become bare strings and a route becomes a one-key object such as {"route":"/x"}.
// parse_action reads the same forms, so the two must change together.
json::Value action_value(const ActivationAction& action) {
  switch (action.kind) {
    case ActivationAction::Kind::Onboarding:
      return "onboarding";
    case ActivationAction::Kind::Show:
      return "show";
    case ActivationAction::Kind::Tray:
      return "tray";
    case ActivationAction::Kind::Route: {
      json::Value v = json::Value::object();
      v["route"] = action.route;
      return v;
    }
  }
  return "show";
}

// Besides the forms action_value writes, this accepts a plain action as a one-key object with a
// null value, such as {"show":null}.
std::expected<ActivationAction, std::string> parse_action(const json::Value& v) {
  const auto unit = [](std::string_view name) -> std::optional<ActivationAction> {
    if (name == "onboarding") return ActivationAction::onboarding();
    if (name == "show") return ActivationAction::show();
    if (name == "tray") return ActivationAction::tray();
    return std::nullopt;
  };
  if (v.is_string()) {
    if (auto a = unit(v.get<std::string>())) return *a;
    return std::unexpected("unknown activation action `" + v.get<std::string>() + "`");
  }
  if (v.is_object() && v.size() == 1) {
    const std::string& key = v.begin().key();
    const json::Value& inner = v.begin().value();
    if (key == "route") {
      if (!inner.is_string()) return std::unexpected(std::string("route must be a string"));
      return ActivationAction::open_route(inner.get<std::string>());
    }
    if (auto a = unit(key); a && inner.is_null()) return *a;
  }
  return std::unexpected(std::string("invalid activation action"));
}

InstanceFailed failed(std::string message) { return InstanceFailed{std::move(message)}; }

// A client attempt: nullopt is success; a failure carries its message, or none for a missing record.
struct AttemptError {
  std::optional<std::string> message;
};

// Makes one complete attempt without retrying: read the record, check that its process still runs,
// connect, send, await the reply. Failures go back to the polling caller, which may try again in
// its next round.
std::expected<void, AttemptError> client_attempt(const Path& record_path, const ActivationAction& action) {
  const auto fail = [](std::string m) { return std::unexpected(AttemptError{std::move(m)}); };
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!::GetFileAttributesExW(record_path.c_str(), GetFileExInfoStandard, &attributes)) {
    const DWORD code = ::GetLastError();
    // The owner takes the lock before it writes the record, so a missing file is normal while the
    // owner starts and carries no message.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::unexpected(AttemptError{});
    return fail("Cannot inspect " + shown(record_path) + ": " + PlatformError::os_error(code).to_string());
  }
  const uint64_t size = (static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
  if (size > kMaxRecordBytes) return fail(shown(record_path) + " is too large");
  // The file can be replaced or deleted after the size check above, so the read has its own bound
  // and handles a missing file again.
  auto text = read_bounded_file(record_path, {.max_bytes = kMaxRecordBytes});
  if (!text) {
    if (text.error().not_found()) return std::unexpected(AttemptError{});
    if (text.error().reason == BoundedReadError::Reason::TooLarge) return fail(shown(record_path) + " is too large");
    return fail("Cannot read " + shown(record_path) + ": " + text.error().to_string());
  }
  auto record = json::read<InstanceRecord>(*text);
  if (!record) return fail("Cannot parse " + shown(record_path) + ": " + record.error());
  if (!record->usable()) return fail(shown(record_path) + " has an invalid identity");
  // A record can outlive its process and Windows reuses PIDs, so the start time has to match as
  // well.
  if (!match_process_stamp(record->pid, record->started_at_micros)) {
    return fail("Desktop shell PID " + std::to_string(record->pid) + " is no longer the recorded process");
  }
  // Windows restricts which processes may bring a window to the front, so this process passes its
  // right on to the owner. It must happen before the send, because the owner may act as soon as
  // the request arrives.
  if (action.kind != ActivationAction::Kind::Tray) ::AllowSetForegroundWindow(record->pid);
  auto socket = connect_loopback(false, record->port, 500ms);
  if (!socket) return fail("Cannot contact the existing desktop shell: " + socket.error().to_string());
  const std::string request = encode_activation_request({record->nonce, action});
  if (auto r = send_all(socket->get(), request, 500ms); !r) {
    return fail("Cannot send the desktop shell activation request: " + r.error().to_string());
  }
  auto reply = read_line(socket->get(), 500ms);
  if (!reply) return fail("Cannot read the desktop shell activation response: " + reply.error().to_string());
  if (!widen_strict(*reply)) {
    return fail("Cannot read the desktop shell activation response: stream did not contain valid UTF-8");
  }
  if (trim_ascii_whitespace(*reply) != "ok") return fail("The existing desktop shell rejected the activation request");
  return {};
}

// Reads one request within 500 ms of acceptance; none when the connection gets no reply.
std::optional<std::string> read_request(SOCKET connection, const std::atomic<bool>& stop) {
  // One deadline covers the whole request. A peer that sends a byte now and then cannot extend it
  // and hold up the single listener thread.
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  std::string request;
  char buffer[1024];
  for (;;) {
    if (stop.load()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Waiting at most 50 ms keeps the stop flag checked often. A remainder of 0.4 ms is cut to 0
    // by the cast and raised to 1 ms here.
    auto waited = wait_readable(connection, std::clamp(left, 1ms, 50ms));
    if (!waited) return std::nullopt;
    if (*waited == WaitResult::TimedOut) continue;
    // Keeps the total at 4097 or less: with 4000 bytes held, room is 97. It cannot reach 0,
    // because the loop returns once 4097 bytes are held.
    const size_t room = std::min(sizeof buffer, kMaxRequestBytes + 1 - request.size());
    const int n = ::recv(connection, buffer, static_cast<int>(room), 0);
    if (n == SOCKET_ERROR) {
      const int code = ::WSAGetLastError();
      if (code == WSAEWOULDBLOCK || code == WSAETIMEDOUT || code == WSAEINTR) continue;
      return std::nullopt;
    }
    // The peer closed its sending side, so what has arrived counts as the request even without a
    // line feed.
    if (n == 0) return request;
    const std::string_view chunk(buffer, static_cast<size_t>(n));
    const size_t lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      // Bytes after the first line feed are dropped; a connection carries one request.
      request.append(chunk.substr(0, lf + 1));
      return request;
    }
    request.append(chunk);
    if (request.size() >= kMaxRequestBytes + 1) return request;
  }
}

// Serves one connection at a time. The thread owns the listener and the sending end of the
// channel, and shares only the stop flag with PrimaryInstance.
void serve_activation_requests(UniqueSocket listener, std::string nonce, ActivationChannel::Sender queue,
                               std::shared_ptr<std::atomic<bool>> stop) {
  for (;;) {
    if (stop->load()) return;
    UniqueSocket connection(::accept(listener.get(), nullptr, nullptr));
    if (!connection) return;
    // The connection that woke accept may be the one made by shutdown_activation_listener, so the
    // flag is checked again before serving it.
    if (stop->load()) return;
    auto request = read_request(connection.get(), *stop);
    if (!request) continue;
    if (!widen_strict(*request)) continue;
    std::string_view reply = "denied\n";
    if (request->size() <= kMaxRequestBytes) {
      auto parsed = parse_activation_request(*request);
      // The order matters: queueing comes last because it has an effect, so an action with a wrong
      // nonce or an unsuitable route never enters the channel. The client reads "ok" only once the
      // action is queued.
      if (parsed && parsed->nonce == nonce &&
          (parsed->action.kind != ActivationAction::Kind::Route || is_root_relative_route(parsed->action.route)) &&
          queue.send(parsed->action)) {
        reply = "ok\n";
      }
    }
    (void)send_all(connection.get(), reply, 500ms);
  }
}

// Runs with the lock already held through lock_file. An early return destroys that handle and so
// frees the lock for another process.
InstanceOutcome become_owner(const Path& directory, UniqueHandle lock_file) {
  auto listener = listen_loopback();
  if (!listener) return failed("Cannot start the desktop shell activation listener: " + listener.error().to_string());
  auto port = local_port(listener->get());
  if (!port) return failed("Cannot read the desktop shell activation address: " + port.error().to_string());
  auto identity = capture_process_identity(::GetCurrentProcessId());
  if (!identity) return failed("Cannot identify the desktop shell process: " + identity.error().to_string());
  if (identity->started_at_micros == 0) return failed("Desktop shell process start time is unavailable");
  uint8_t nonce_bytes[32];
  if (auto r = system_random_bytes(nonce_bytes); !r) {
    return failed("Cannot create the desktop shell instance record: " + r.error().to_string());
  }
  // 32 bytes give 64 hex digits, the length InstanceRecord::usable demands.
  const std::string nonce = hex_lower(nonce_bytes);
  const InstanceRecord record{identity->pid, identity->started_at_micros, *port, nonce};
  const Path record_path = directory / kInstanceRecordName;
  if (auto r = write_record_file(directory, kInstanceRecordName, json::write_compact(record) + "\n"); !r) {
    const std::string text = r.error().error.to_string();
    switch (r.error().step) {
      case RecordWriteStep::CreateFolder:
      case RecordWriteStep::CreateTemp:
        return failed("Cannot create the desktop shell instance record: " + text);
      case RecordWriteStep::Write:
        return failed("Cannot write the desktop shell instance record: " + text);
      case RecordWriteStep::Flush:
        return failed("Cannot sync the desktop shell instance record: " + text);
      case RecordWriteStep::Replace:
        return failed("Cannot publish the desktop shell instance record: " + text);
    }
  }
  auto [sender, receiver] = ActivationChannel::create();
  // Shared ownership keeps the flag alive for both the thread and the PrimaryInstance, whichever
  // ends last.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread(serve_activation_requests, std::move(*listener), nonce, std::move(sender), stop);
  } catch (const std::system_error& e) {
    // The record is already published at this point, so it is withdrawn before the failure is
    // reported; otherwise clients would find a port that nobody serves.
    retract_instance_record(record_path, record.pid, record.started_at_micros);
    return failed(std::string("Cannot start the desktop shell activation thread: ") + e.what());
  }
  auto instance = std::make_unique<PrimaryInstance>(record_path, *port, std::move(lock_file), record.pid,
                                                    record.started_at_micros, std::move(stop), std::move(thread));
  return InstanceOwner{std::move(instance), std::move(receiver)};
}

}  // namespace

bool InstanceRecord::usable() const {
  if (pid == 0 || started_at_micros == 0 || port == 0 || nonce.size() != 64) return false;
  for (char c : nonce) {
    // The cast is needed because isxdigit has undefined behaviour for negative char values other
    // than EOF.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// JSON escapes line feeds inside strings, so the one added at the end is the only one and
// read_request can stop at it.
std::string encode_activation_request(const ActivationRequest& request) {
  json::Value v = json::Value::object();
  v["nonce"] = request.nonce;
  v["action"] = action_value(request.action);
  return json::dump_compact(v) + "\n";
}

// Checks only the shape of the request. Whether the nonce is right and the route acceptable is
// decided in serve_activation_requests.
std::expected<ActivationRequest, std::string> parse_activation_request(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(std::string("expected an object"));
  auto nonce = v->find("nonce");
  auto action = v->find("action");
  if (nonce == v->end() || !nonce->is_string()) return std::unexpected(std::string("missing nonce"));
  if (action == v->end()) return std::unexpected(std::string("missing action"));
  auto parsed = parse_action(*action);
  if (!parsed) return std::unexpected(parsed.error());
  return ActivationRequest{nonce->get<std::string>(), std::move(*parsed)};
}

PrimaryInstance::PrimaryInstance(Path record_path, uint16_t port, UniqueHandle lock_file, uint32_t pid,
                                 uint64_t started_at_micros, std::shared_ptr<std::atomic<bool>> stop,
                                 std::thread listener)
    : record_path_(std::move(record_path)),
      port_(port),
      lock_file_(std::move(lock_file)),
      pid_(pid),
      started_at_micros_(started_at_micros),
      stop_(std::move(stop)),
      listener_(std::move(listener)) {}

// Runs before the members are destroyed, so the thread is joined and the record retracted while
// lock_file_ still holds the lock. A successor therefore cannot publish its record before this
// cleanup is over.
PrimaryInstance::~PrimaryInstance() { shutdown_activation_listener(); }

void PrimaryInstance::shutdown_activation_listener() {
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(listener_lock_);
    // Of two concurrent calls only one gets the thread out; the other finds nothing and returns
    // without waiting for the join, which happens outside the mutex.
    thread.swap(listener_);
  }
  if (!thread) return;
  // Must be set before the wake-up connection. Otherwise the thread could treat that connection as
  // a client and go back to a blocking accept.
  stop_->store(true);
  // Wakes a blocked accept.
  (void)connect_loopback(false, port_, 100ms);
  if (thread->joinable()) thread->join();
  retract_instance_record(record_path_, pid_, started_at_micros_);
}

void retract_instance_record(const Path& record_path, uint32_t pid, uint64_t started_at_micros) {
  auto text = read_bounded_file(record_path, {.max_bytes = kMaxRecordBytes});
  if (!text) return;
  auto record = json::read<InstanceRecord>(*text);
  // Both values must match, so a record that a successor has published in the meantime stays in
  // place.
  if (!record || record->pid != pid || record->started_at_micros != started_at_micros) return;
  ::DeleteFileW(record_path.c_str());
}

// Creates the folder before resolving its path. Different spellings of one directory should lead
// to the same lock file, or two shells could each own it.
InstanceOutcome acquire_instance(const Path& data_directory, const ActivationAction& action) {
  if (auto r = create_folders(data_directory); !r) {
    return failed("Cannot create Brinkmoor data directory " + shown(data_directory) + ": " + r.error().to_string());
  }
  auto normalized = canonicalize(data_directory);
  if (!normalized) {
    return failed("Cannot normalize Brinkmoor data directory " + shown(data_directory) + ": " +
                  normalized.error().to_string());
  }
  const Path directory = Path(simplify_verbatim_path(normalized->native()));
  const Path lock_path = directory / kInstanceLockName;
  // The sharing flags let several starting shells open the file at once; exclusion comes from
  // LockFileEx alone. A leftover file does no harm, since Windows drops the lock when its holder's
  // handle closes or its process ends.
  UniqueHandle lock_file(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!lock_file) return failed("Cannot open " + shown(lock_path) + ": " + PlatformError::last_error().to_string());
  return establish_single_instance(directory, std::move(lock_file), action, 3s, 25ms);
}

InstanceOutcome establish_single_instance(const Path& directory, UniqueHandle lock_file, const ActivationAction& action,
                                          std::chrono::steady_clock::duration deadline,
                                          std::chrono::steady_clock::duration retry_interval) {
  std::optional<std::string> last_error;
  const Path record_path = directory / kInstanceRecordName;
  std::optional<InstanceOutcome> outcome;
  // The lock is tried first on every round, so a client becomes the owner once the owner is gone.
  poll_until(retry_interval, std::chrono::steady_clock::now() + deadline, [&] {
    // Offset 0 with both length halves at MAXDWORD covers the whole file range. Failing
    // immediately rather than blocking leaves room for the client attempt in the same round.
    OVERLAPPED whole{};
    if (::LockFileEx(lock_file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                     &whole)) {
      // The handle is moved away here, so polling has to end even when become_owner fails.
      outcome = become_owner(directory, std::move(lock_file));
      return true;
    }
    const DWORD code = ::GetLastError();
    // Only a lock violation means that another process holds the lock. Other errors end the
    // polling at once.
    if (code != ERROR_LOCK_VIOLATION) {
      outcome = failed("Cannot lock the desktop shell instance: " + PlatformError::os_error(code).to_string());
      return true;
    }
    auto attempt = client_attempt(record_path, action);
    if (attempt) {
      outcome = InstanceHandedOver{};
      return true;
    }
    // Overwritten in each failed round, also with nothing when the record is missing, so the final
    // message describes the latest attempt only.
    last_error = attempt.error().message;
    return false;
  });
  if (outcome) return std::move(*outcome);
  std::string message = "Another Brinkmoor window is starting for this data directory but did not become ready.";
  if (last_error) message += " Last error: " + *last_error;
  return failed(std::move(message));
}

void deliver_activations(ActivationChannel::Receiver activations,
                         const std::function<bool(const ActivationAction&)>& post) {
  while (auto action = activations.recv()) {
    if (action->kind == ActivationAction::Kind::Tray) continue;
    if (!post(*action)) {
      std::fputs("Brinkmoor: could not deliver a desktop window activation\n", stderr);
      return;
    }
  }
}

}  // namespace brinkmoor::shell
