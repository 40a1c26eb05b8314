/*
 * Produces the handshake line in a fixed chain where each step feeds the next: the login URL is
 * read under the lifecycle lock, validated into a LoginTarget, its local token is exchanged by a
 * POST for a remote token, and a GET of the peer manifest proves that token before anything is
 * printed. Both requests go to the same target and differ in route, bearer token and timeout. The
 * first error ends the chain and travels up as a Result, so no partial line is ever built. The
 * class at the end supplies the lock and the login URL from files in a data directory.
 */
#include "launcher/ssh_handshake.h"

#include "launcher/loopback_http.h"
#include "launcher/web_ready_record.h"
#include "platform/json_record.h"
#include "platform/output.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor::launcher {
namespace {

// 2 * 1024 * 1024 is 2097152 bytes; web_request sets it as the limit for the token response and
// the manifest alike.
constexpr uint64_t kWebBodyLimit = 2 * 1024 * 1024;
constexpr std::string_view kTokenRoute = "/api/brinkmoor/accessTokenGet";
constexpr std::string_view kManifestRoute = "/api/peer/v1/manifest";
constexpr std::string_view kHandshakeMarker = "__BRINKMOOR_SSH_HANDSHAKE__=";

struct AccessTokenValue {
  std::string secret;
  static constexpr auto json_fields() { return std::tuple{json::field("secret", &AccessTokenValue::secret)}; }
};

// The success shape of the envelope's "result" member, for example
// {"ok":true,"value":{"secret":"..."}}. Parsing into it does not prove success, so
// remote_access_token still tests ok.
struct RpcOk {
  bool ok = false;
  AccessTokenValue value;
  static constexpr auto json_fields() {
    return std::tuple{json::field("ok", &RpcOk::ok), json::field("value", &RpcOk::value)};
  }
};

struct RpcErrorBody {
  std::string code;
  std::string message;
  static constexpr auto json_fields() {
    return std::tuple{json::field("code", &RpcErrorBody::code), json::field("message", &RpcErrorBody::message)};
  }
};

// The failure shape of the same "result" member. Its ok flag is not consulted: once this shape has
// been reached and parsed, the code and message are reported as the failure.
struct RpcErr {
  bool ok = false;
  RpcErrorBody error;
  static constexpr auto json_fields() {
    return std::tuple{json::field("ok", &RpcErr::ok), json::field("error", &RpcErr::error)};
  }
};

// Both members are optional so that verified_manifest can name the one that is absent instead of
// calling the whole body invalid.
struct PeerManifest {
  std::optional<std::string> version;
  std::optional<std::string> nodeId;
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &PeerManifest::version), json::field("nodeId", &PeerManifest::nodeId)};
  }
};

Error fail(std::string message) { return Error(std::move(message)); }

// The token request's body: four members in this order, compact.
std::string rpc_request_body() {
  return json::dump_compact(json::Value{{"type", "client-request"},
                                        {"rpcId", "ssh-handshake"},
                                        {"method", "brinkmoor/accessTokenGet"},
                                        {"payload", {{"args", json::Value::object()}}}});
}

// Common setup for the two requests. The bearer token is a parameter because it changes between
// them: the local token pays for the exchange, the remote token is the one being verified.
LoopbackRequest web_request(const LoginTarget& target, std::string_view method, std::string_view route,
                            std::string_view bearer, std::chrono::nanoseconds timeout) {
  LoopbackRequest request;
  request.addresses = target.addresses;
  request.host_header = target.host_header;
  request.request_method = method;
  request.request_target = route;
  request.bearer_token = bearer;
  request.max_body_bytes = kWebBodyLimit;
  request.timeout = timeout;
  return request;
}

// The login URL, read under the lifecycle lock; the lock is released on every path.
Result<std::string> locked_login_url(HandshakeWebService& web) {
  if (auto locked = web.lock_lifecycle(); !locked) return std::unexpected(locked.error());
  // Declared only after the lock was taken, so a failed lock_lifecycle() is never followed by an
  // unlock. The destructor runs after the return value has been built, which keeps both the ensure
  // and the read inside the lock.
  struct Unlock {
    HandshakeWebService& web;
    ~Unlock() { web.unlock_lifecycle(); }
  } unlock{web};
  // Ensuring comes before reading: the record is only worth reading once the service has been
  // brought up, and the held lock keeps other holders of it out between the two steps.
  if (auto ensured = web.ensure_web_service(); !ensured) return std::unexpected(ensured.error());
  auto login_url = web.read_login_url();
  if (!login_url) return std::unexpected(login_url.error());
  // The outer Result reports a read that failed; an empty optional inside it means the read worked
  // but found no live record, which gets its own message.
  if (!*login_url) return std::unexpected(fail("Web exited before its address could be read"));
  return std::move(**login_url);
}

// Accepts a token only after the transport, the HTTP status, the JSON envelope and the result
// shape have each passed. Every failure is turned into a message that says which of these stages
// stopped it.
Result<std::string> remote_access_token(const LoginTarget& target, const SshHandshakeTimings& timings) {
  const std::string body = rpc_request_body();
  LoopbackRequest request = web_request(target, "POST", kTokenRoute, target.local_token, timings.request_timeout);
  request.body = body;
  const auto response = send_loopback_request(request);
  if (!response) return std::unexpected(fail(response.error().to_string()));
  if (response->status_code != 200) {
    return std::unexpected(
        fail("Local Web rejected brinkmoor/accessTokenGet (HTTP " + std::to_string(response->status_code) + ")"));
  }
  const auto invalid = [] { return std::unexpected(fail("Local Web returned invalid JSON for brinkmoor/accessTokenGet")); };
  const auto envelope = json::parse_strict(response->body);
  // The order of these tests matters: contains() and the lookup of "result" below need a parsed
  // value that is an object.
  if (!envelope || !envelope->is_object() || !envelope->contains("result")) return invalid();
  // The result carries no tag: the success shape is tried first, then the error shape.
  const json::Value& result = (*envelope)["result"];
  if (const auto ok = json::from_value<RpcOk>(result)) {
    if (!ok->ok) return std::unexpected(fail("Local Web returned unsuccessful access token response"));
    // An answer that merely echoes the local token counts as no exchange. Without this test the
    // local token would be printed in the handshake line as if it were the remote one.
    if (ok->value.secret.empty() || ok->value.secret == target.local_token) {
      return std::unexpected(fail("Local Web did not return a valid remote access token"));
    }
    return ok->value.secret;
  }
  if (const auto err = json::from_value<RpcErr>(result)) {
    return std::unexpected(
        fail("Local Web failed to provide remote access token (" + err->error.code + "): " + err->error.message));
  }
  return invalid();
}

// White space alone counts as blank. The trimmed copy serves only this test, so an accepted nodeId
// or version is passed on exactly as received.
bool blank(const std::optional<std::string>& text) { return !text || trim_ascii_whitespace(*text).empty(); }

// Asks for the manifest with the remote token until the route is ready (503 until then).
Result<PeerManifest> verified_manifest(const LoginTarget& target, const std::string& remote_token,
                                       const SshHandshakeTimings& timings) {
  // One deadline covers all attempts together; with the default timings that is 15 seconds however
  // many times the manifest is asked for.
  const auto deadline = Clock::now() + timings.manifest_deadline;
  PeerManifest manifest;
  // A pause cut short by the deadline ends at it, even when the sleep wakes a moment early:
  // no request is started with the sliver of time that would be left then.
  bool pause_reaches_deadline = false;
  // The callback's result steers the polling: false asks for another attempt, true ends it with
  // the manifest stored, and an error ends it at once. Only a 503 yields false, so a transport
  // failure or any other status is not retried.
  const auto outcome = poll_until_or_error(timings.manifest_retry, deadline, [&]() -> Result<bool> {
    const auto now = Clock::now();
    if (pause_reaches_deadline || now >= deadline) {
      return std::unexpected(fail("Timed out waiting for remote Web peer manifest to become ready"));
    }
    // An attempt may not outlast the overall deadline: with 4 seconds left and a request timeout
    // of 15 seconds, the request gets 4 seconds.
    const auto timeout = std::min<Clock::duration>(deadline - now, timings.request_timeout);
    const auto response = send_loopback_request(web_request(target, "GET", kManifestRoute, remote_token, timeout));
    if (!response) return std::unexpected(fail(response.error().to_string()));
    if (response->status_code == 503) {
      // Measured after the response, since the request itself used up time. With 200 ms left and a
      // retry pause of 250 ms the flag is set, and a further call of this callback reports the
      // timeout without sending a request.
      pause_reaches_deadline = deadline - Clock::now() <= timings.manifest_retry;
      return false;
    }
    if (response->status_code != 200) {
      return std::unexpected(
          fail("Remote Web rejected peer manifest verification (HTTP " + std::to_string(response->status_code) + ")"));
    }
    auto parsed = json::read<PeerManifest>(response->body);
    if (!parsed) return std::unexpected(fail("Remote Web returned invalid JSON for /api/peer/v1/manifest"));
    if (blank(parsed->nodeId)) return std::unexpected(fail("Remote Web manifest did not include nodeId"));
    if (blank(parsed->version)) return std::unexpected(fail("Remote Web manifest did not include version"));
    manifest = std::move(*parsed);
    return true;
  });
  if (!outcome) return std::unexpected(outcome.error());
  // The deadline passed with a 503 in hand.
  if (*outcome == PollOutcome::TimedOut) {
    return std::unexpected(fail("Remote Web Host realtime channel did not become ready in time (HTTP 503)"));
  }
  return manifest;
}

}  // namespace

// Moving the lock into lock_ makes it outlive this call; it stays held until unlock_lifecycle()
// resets the member.
Result<void> DataDirectoryWebService::lock_lifecycle() {
  auto lock = acquire_lifecycle_lock(data_dir_, kWebServiceLifecycleLock);
  if (!lock) return std::unexpected(lock.error());
  lock_.emplace(std::move(*lock));
  return {};
}

// Keeps three outcomes apart: an error when the record could not be read, an empty optional when
// there is none, and otherwise its loginUrl. locked_login_url gives the first two different
// messages.
Result<std::optional<std::string>> DataDirectoryWebService::read_login_url() {
  auto record = read_web_ready_record(data_dir_);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*record)->loginUrl));
}

Result<std::string> ssh_handshake_line(const Path& data_dir, HandshakeWebService& web,
                                       const SshHandshakeTimings& timings) {
  // The lock has already been released when this call returns, so slow HTTP requests below do not
  // hold up other users of the lifecycle lock.
  const auto login_url = locked_login_url(web);
  if (!login_url) return std::unexpected(login_url.error());
  const std::string web_data = narrow((data_dir / L"web").native());
  const auto target = validate_login_url(*login_url);
  if (!target) return std::unexpected(fail(target.error().to_string()));
  const auto token = remote_access_token(*target, timings);
  if (!token) return std::unexpected(token.error());
  const auto manifest = verified_manifest(*target, *token, timings);
  if (!manifest) return std::unexpected(manifest.error());
  // Dereferencing nodeId and version relies on verified_manifest, which returns a manifest only
  // when both are present and not blank.
  const json::Value line{{"port", target->web_port},
                         {"token", *token},
                         {"nodeId", *manifest->nodeId},
                         {"version", *manifest->version},
                         {"dataDir", web_data}};
  return std::string(kHandshakeMarker) + json::dump_compact(line) + "\n";
}

// Uses the default timings of ssh_handshake_line. Standard output is touched only after the whole
// line exists, so a failed handshake writes nothing to it here.
Result<void> run_ssh_handshake(const Path& data_dir, HandshakeWebService& web) {
  const auto line = ssh_handshake_line(data_dir, web);
  if (!line) return std::unexpected(line.error());
  // The system error has to be picked up directly after the failed write, before another system
  // call can overwrite it.
  if (!write_stdout(*line)) return std::unexpected(Error(PlatformError::last_error()));
  return {};
}

}  // namespace brinkmoor::launcher
