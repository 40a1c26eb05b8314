/*
 * Tests the handshake that tells a machine connected over ssh how to reach the local Web service.
 * ssh_handshake_line takes the lifecycle lock, ensures the service, reads its login URL and
 * releases the lock; only then does it trade the local token for a remote one over HTTP, poll the
 * peer manifest until it is ready, and return one marked JSON line. The tests first watch the
 * order of calls with a recording service, then use the real lock and record files, and at last
 * run the staged launcher through sshd. Where the route server is involved, its replies must be
 * scripted before the handshake starts.
 */
#include "launcher/ssh_handshake.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <map>

#include "launcher/web_ready_record.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "support/linux_peer.h"
#include "support/linux_peer_test.h"
#include "support/test_ssh_server.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using brinkmoor::testing::LinuxPeer;
using brinkmoor::testing::TempDir;
using brinkmoor::testing::TestSshServer;

// Stands in for the Web service's lifecycle: records the calls, fails where told to, and notes
// whether the route server had already been asked anything when the lock was released.
class StandInWebService : public HandshakeWebService {
 public:
  // The methods note the call before they return the prepared result, so a call that fails still
  // shows up in `calls`.
  Result<void> lock_lifecycle() override {
    calls.push_back("lock");
    return lock_result;
  }
  void unlock_lifecycle() override {
    calls.push_back("unlock");
    // Waits up to 300 ms so that a request sent just before the release still has time to arrive
    // and be noticed. Tests without a route server leave `peer` null.
    if (peer != nullptr) asked_while_locked = peer->has_request_waiting(300ms);
  }
  Result<void> ensure_web_service() override {
    calls.push_back("ensure");
    return ensure_result;
  }
  Result<std::optional<std::string>> read_login_url() override {
    calls.push_back("read");
    return login_url;
  }

  Result<void> lock_result;
  Result<void> ensure_result;
  // The default is a successful read that found no record, which differs from a failed read. The
  // "no record" row uses it unchanged.
  Result<std::optional<std::string>> login_url = std::optional<std::string>();
  std::vector<std::string> calls;
  LinuxPeer* peer = nullptr;
  bool asked_while_locked = false;
};

// The blank and the backslash matter for the expected line, where the path is followed by \web and
// its backslashes are doubled by JSON.
const Path kDataDir = L"C:\\brinkmoor data";
// The token inside the login URL. It may only be used to ask for the remote token, and a reply
// that hands it back is refused.
const std::string kLocalToken = "L0cal";
const std::string kTokenRoute = "POST /api/brinkmoor/accessTokenGet";
const std::string kManifestRoute = "GET /api/peer/v1/manifest";

json::Value reply(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }
json::Value token_reply(const std::string& secret) {
  return reply(200, json::dump_compact(json::Value{{"result", {{"ok", true}, {"value", {{"secret", secret}}}}}}));
}
// The blanks around n1 are deliberate: the handshake must pass the nodeId on unchanged, although a
// nodeId of blanks alone is refused.
const json::Value kManifest = reply(200, R"({"version":"1","nodeId":" n1 "})");

// The route server's script: the token route's replies and the manifest route's, in turn.
json::Value routes(const json::Value& token, std::vector<json::Value> manifests) {
  // The token route gets one reply, while the manifest route gets a list, so a test can put some
  // 503 replies before the ready one.
  json::Value script = json::Value::object();
  script[kTokenRoute] = json::Value::array({token});
  script[kManifestRoute] = json::Value::array();
  for (auto& manifest : manifests) script[kManifestRoute].push_back(std::move(manifest));
  return script;
}

// A lock that was not obtained must not be released, so the busy row ends after "lock". In the
// other rows "unlock" comes last, whichever step failed.
TEST(SshHandshake, EndsWithTheServiceFailuresAndReleasesTheLock) {
  struct Case {
    const char* name;
    // Changes a new service object before the call; the fields it leaves alone keep their
    // successful defaults.
    std::function<void(StandInWebService&)> set;
    std::string message;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"busy lock", [](auto& w) { w.lock_result = std::unexpected(Error("Service lifecycle is busy; no action was taken")); },
       "Service lifecycle is busy; no action was taken", {"lock"}},
      {"ensure fails", [](auto& w) { w.ensure_result = std::unexpected(Error("Web did not start")); },
       "Web did not start", {"lock", "ensure", "unlock"}},
      {"record unreadable", [](auto& w) { w.login_url = std::unexpected(Error("record unreadable")); },
       "record unreadable", {"lock", "ensure", "read", "unlock"}},
      {"no record", [](auto&) {}, "Web exited before its address could be read", {"lock", "ensure", "read", "unlock"}},
      {"login URL off loopback", [](auto& w) { w.login_url = std::optional<std::string>("http://example.com:1/?token=a"); },
       "invalid loopback URL: loginUrl must target 127.0.0.1, [::1], or localhost with an explicit port",
       {"lock", "ensure", "read", "unlock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInWebService web;
    c.set(web);
    // No server runs here, so each row has to end before any request is sent. The login URL on
    // another host is refused by its form alone.
    const auto line = ssh_handshake_line(kDataDir, web);
    // The text after << is evaluated only when the assertion fails, which is when `line` holds a
    // value, so the dereference is valid.
    ASSERT_FALSE(line.has_value()) << *line;
    EXPECT_EQ(line.error().to_string(), c.message);
    EXPECT_EQ(web.calls, c.calls);
  }
}

// A ready record in `data_dir` whose supervisor is this test program.
void write_live_record(const Path& data_dir, const std::string& login_url) {
  // A record counts as live only if its process is running, so the real pid, start time and
  // executable of this test are used. Invented values would make the record look like a leftover.
  const auto own = capture_process_identity(::GetCurrentProcessId()).value();
  WebReadyOwner record;
  record.pid = own.pid;
  record.started_at_micros = own.started_at_micros;
  record.executable = narrow(own.executable.native());
  record.web_pid = own.pid;
  record.version = "0.49.1";
  record.runtime = "C:\\app\\web-server.mjs";
  record.address = "127.0.0.1:1";
  record.loginUrl = login_url;
  brinkmoor::testing::write_file(data_dir / kWebReadyRecordFile, serialize_web_ready_record(record));
}

// Uses the real lock and record files in a temporary data directory, with a callback that only
// counts how often the service is ensured.
TEST(DataDirectoryWebService, HoldsTheLifecycleLockAndReadsTheLiveRecord) {
  TempDir data;
  int ensured = 0;
  DataDirectoryWebService web(data.path(), [&]() -> Result<void> {
    ++ensured;
    return {};
  });
  ASSERT_TRUE(web.lock_lifecycle());
  // A second attempt on the same lock has to give up with the busy message after 100 ms, even
  // though it comes from the same process.
  const auto busy = acquire_lifecycle_lock(data.path(), kWebServiceLifecycleLock, 100ms);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().to_string(), kLifecycleBusyMessage);
  ASSERT_TRUE(web.ensure_web_service());
  EXPECT_EQ(ensured, 1);
  // No record has been written yet, which is a successful read with an empty result and not an
  // error.
  EXPECT_EQ(web.read_login_url().value(), std::nullopt);
  write_live_record(data.path(), "http://127.0.0.1:9/?token=t");
  EXPECT_EQ(web.read_login_url().value(), "http://127.0.0.1:9/?token=t");
  web.unlock_lifecycle();
  // Taking the lock again proves that unlock_lifecycle really released it; the same call failed
  // above.
  EXPECT_TRUE(acquire_lifecycle_lock(data.path(), kWebServiceLifecycleLock, 100ms).has_value());
}

class SshHandshakeRoutes : public testing::LinuxPeerTest {
 protected:
  void SetUp() override {
    LinuxPeerTest::SetUp();
    if (IsSkipped()) return;
    // Points the service at the route server, so the handshake gets both the port and the local
    // token from this URL.
    web_.login_url = std::optional<std::string>("http://127.0.0.1:" + std::to_string(peer_->port()) + "/?token=" + kLocalToken);
  }

  StandInWebService web_;
};

// Follows a complete handshake: one token request, then three manifest requests, because 503 means
// not ready yet and is tried again.
TEST_F(SshHandshakeRoutes, TradesTheLocalTokenAndWaitsForTheManifest) {
  ASSERT_TRUE(peer_->script(routes(token_reply("R"), {reply(503, "{}"), reply(503, "{}"), kManifest})));
  // Lets unlock_lifecycle check whether the route server was asked too early. Holding the lock
  // during HTTP calls would block other lifecycle actions while the manifest is polled.
  web_.peer = &*peer_;
  const auto line = ssh_handshake_line(kDataDir, web_);
  ASSERT_TRUE(line.has_value()) << line.error().to_string();
  // The port comes from the login URL and the token is the remote one. The nodeId keeps its
  // blanks, and the line ends with a newline.
  EXPECT_EQ(*line, "__BRINKMOOR_SSH_HANDSHAKE__={\"port\":" + std::to_string(peer_->port()) +
                       R"(,"token":"R","nodeId":" n1 ","version":"1","dataDir":"C:\\brinkmoor data\\web"})" + "\n");
  EXPECT_EQ(web_.calls, (std::vector<std::string>{"lock", "ensure", "read", "unlock"}));
  EXPECT_FALSE(web_.asked_while_locked) << "the Web server was asked while the lifecycle lock was held";

  const std::string host = "Host: 127.0.0.1:" + std::to_string(peer_->port()) + "\r\n";
  const std::string rpc =
      R"({"type":"client-request","rpcId":"ssh-handshake","method":"brinkmoor/accessTokenGet","payload":{"args":{}}})";
  // The first request carries the local token, the manifest requests after it the remote token R.
  // Mixing them up would let the handshake succeed without testing the token it hands out.
  EXPECT_EQ(peer_->next_request().value_or("none"),
            "POST /api/brinkmoor/accessTokenGet HTTP/1.1\r\n" + host + "Authorization: Bearer " + kLocalToken +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(rpc.size()) +
                "\r\nConnection: close\r\n\r\n" + rpc);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(peer_->next_request().value_or("none"),
              "GET /api/peer/v1/manifest HTTP/1.1\r\n" + host + "Authorization: Bearer R\r\nConnection: close\r\n\r\n");
  }
}

TEST_F(SshHandshakeRoutes, RunsOnTheDataDirectorysLockAndRecord) {
  ASSERT_TRUE(peer_->script(routes(token_reply("R"), {kManifest})));
  TempDir data;
  write_live_record(data.path(), *web_.login_url.value());
  // The callback does nothing because the record is already in place, which leaves the lock and
  // the record file as the parts under test.
  DataDirectoryWebService web(data.path(), [] { return Result<void>(); });
  const auto line = ssh_handshake_line(data.path(), web);
  ASSERT_TRUE(line.has_value()) << line.error().to_string();
  // The marker must be cut off before parsing; the newline at the end is plain white space to
  // JSON.
  const auto shown = json::parse_strict(std::string_view(*line).substr(std::string_view("__BRINKMOOR_SSH_HANDSHAKE__=").size()));
  ASSERT_TRUE(shown.has_value()) << *line;
  EXPECT_EQ((*shown)["dataDir"], narrow((data.path() / L"web").native()));
  // The lock was released: another lifecycle action takes it at once.
  EXPECT_TRUE(acquire_lifecycle_lock(data.path(), kWebServiceLifecycleLock, 100ms).has_value());
}

// The name localhost has to lead to the IPv6 listener, which has its own port, and the Host header
// must keep the name from the URL and not the resolved address.
TEST_F(SshHandshakeRoutes, ReachesALocalhostLoginUrlOverIpv6) {
  if (peer_->port6() == 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ASSERT_TRUE(peer_->script(routes(token_reply("R"), {kManifest})));
  web_.login_url = std::optional<std::string>("http://localhost:" + std::to_string(peer_->port6()) + "/?token=" + kLocalToken);
  const auto line = ssh_handshake_line(kDataDir, web_);
  ASSERT_TRUE(line.has_value()) << line.error().to_string();
  EXPECT_TRUE(line->starts_with("__BRINKMOOR_SSH_HANDSHAKE__={\"port\":" + std::to_string(peer_->port6()) + ",")) << *line;
  EXPECT_NE(peer_->next_request().value_or("").find("\r\nHost: localhost:" + std::to_string(peer_->port6()) + "\r\n"),
            std::string::npos);
}

// The token rows come with a good manifest, so only the token reply can cause their failure, and
// the manifest rows come with a good token for the same reason. A refusal such as 403 ends the
// handshake at once, whereas 503 is retried until the deadline.
TEST_F(SshHandshakeRoutes, RefusesEveryUnusableReply) {
  struct Case {
    const char* name;
    json::Value token;
    json::Value manifest;
    std::string message;
  };
  // Wraps a value in the `result` member of a successful reply. The error row keeps `ok` true on
  // purpose: an `error` member makes the reply a failure regardless, and its code and message are
  // shown to the user.
  const auto result = [](const json::Value& value) { return reply(200, json::dump_compact(json::Value{{"result", value}})); };
  const Case cases[] = {
      {"token refused", reply(401, "{}"), kManifest, "Local Web rejected brinkmoor/accessTokenGet (HTTP 401)"},
      {"token reply not JSON", reply(200, "nope"), kManifest, "Local Web returned invalid JSON for brinkmoor/accessTokenGet"},
      {"no result", reply(200, R"({"ok":true})"), kManifest, "Local Web returned invalid JSON for brinkmoor/accessTokenGet"},
      {"result of neither shape", result({{"ok", true}}), kManifest,
       "Local Web returned invalid JSON for brinkmoor/accessTokenGet"},
      {"result twice", reply(200, R"({"result":{"ok":true,"value":{"secret":"R"}},"result":{}})"), kManifest,
       "Local Web returned invalid JSON for brinkmoor/accessTokenGet"},
      {"error shape", result({{"ok", true}, {"error", {{"code", "E42"}, {"message", "remote access is off"}}}}), kManifest,
       "Local Web failed to provide remote access token (E42): remote access is off"},
      {"not ok", result({{"ok", false}, {"value", {{"secret", "R"}}}}), kManifest,
       "Local Web returned unsuccessful access token response"},
      {"the local token back", token_reply(kLocalToken), kManifest, "Local Web did not return a valid remote access token"},
      {"an empty secret", token_reply(""), kManifest, "Local Web did not return a valid remote access token"},
      {"manifest refused", token_reply("R"), reply(403, "{}"), "Remote Web rejected peer manifest verification (HTTP 403)"},
      {"manifest not JSON", token_reply("R"), reply(200, "[1]"), "Remote Web returned invalid JSON for /api/peer/v1/manifest"},
      {"manifest nodeId of the wrong type", token_reply("R"), reply(200, R"({"version":"1","nodeId":7})"),
       "Remote Web returned invalid JSON for /api/peer/v1/manifest"},
      {"blank nodeId and no version", token_reply("R"), reply(200, R"({"nodeId":"  "})"),
       "Remote Web manifest did not include nodeId"},
      {"null version", token_reply("R"), reply(200, R"({"version":null,"nodeId":"n1"})"),
       "Remote Web manifest did not include version"},
      {"manifest never answers", token_reply("R"), {{"hang", true}}, "loopback HTTP request timed out"},
      {"manifest never ready", token_reply("R"), reply(503, "{}"),
       "Timed out waiting for remote Web peer manifest to become ready"},
  };
  // The last 503 comes well before the deadline, which passes during the pause that follows.
  const SshHandshakeTimings quick{.request_timeout = 2s, .manifest_deadline = 1s, .manifest_retry = 600ms};
  // With these timings the manifest is asked at about 0 and 600 ms. The next attempt would come at
  // 1200 ms, after the one-second deadline, so the handshake reports the timeout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer_->script(routes(c.token, {c.manifest})));
    const auto line = ssh_handshake_line(kDataDir, web_, quick);
    ASSERT_FALSE(line.has_value()) << *line;
    EXPECT_EQ(line.error().to_string(), c.message);
  }
}

// --- Through ssh, with the staged launcher and the Web server stand-in ---

// A peer logs in to the test sshd and runs `brinkmoor web ssh-handshake` there, in this test's
// data directory; the Web server stand-in publishes the route server's login URL.
class SshHandshakeOverSsh : public testing::LinuxPeerTest {
 protected:
  // Each skip returns early and leaves `env_` and `server_` empty, which TearDown relies on.
  void SetUp() override {
    if (!TestSshServer::available()) {
      GTEST_SKIP() << "openssh-server and openssh-client are not installed; scripts/setup.sh installs them";
    }
    LinuxPeerTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    server_ = TestSshServer::start(*peer_, dir_.path(), "", why);
    ASSERT_TRUE(server_) << why;
    for (const Path& p : {data_, profile_, local_}) std::filesystem::create_directories(p);
    login_url_ = "http://127.0.0.1:" + std::to_string(peer_->port()) + "/?token=" + kLocalToken;
    // The Web server started by the launcher publishes this URL in its record, which leads the
    // handshake to the scripted routes.
    brinkmoor::testing::write_file(scenario_, json::dump_compact(json::Value{{"runs", json::Value::array({{{"loginUrl", login_url_}}})}}));
    env_ = {{"BRINKMOOR_DATA_DIR", narrow(data_.native())},
            {"USERPROFILE", narrow(profile_.native())},
            {"LOCALAPPDATA", narrow(local_.native())},
            {"WEB_SERVER_SCENARIO", narrow(scenario_.native())}};
    // The variables are handed to the script itself, because sshd starts remote commands with an
    // environment of its own and does not take over the test's.
    auto script = brinkmoor::testing::write_launcher_script(*peer_, dir_ / L"handshake.sh", {"web", "ssh-handshake"}, env_);
    ASSERT_TRUE(script);
    ssh_ = server_->ssh_command({*script});
  }

  // GoogleTest calls this even when SetUp was skipped or failed, so both parts check whether there
  // is something to stop. A failed stop is only an EXPECT, so the sshd is still shut down
  // afterwards.
  void TearDown() override {
    // The Web service and the Shared Host that the handshake brought up.
    if (!env_.empty()) {
      const auto stopped = brinkmoor::testing::run_staged_launcher({L"stop"}, [&](Environment& env) {
        // These inherited variables are removed so that `stop` acts on the service of the test's
        // data directory under the same settings the handshake used.
        for (const wchar_t* name : {L"BRINKMOOR_NPM_NODE_PATH", L"BRINKMOOR_WEB_SERVICE", L"BRINKMOOR_INSTALL_ROOT"}) {
          env.remove(name);
        }
        for (const auto& [name, value] : env_) env.set(widen(name), widen(value));
      });
      EXPECT_EQ(stopped.exit_code, 0u) << stopped.err;
    }
    if (server_) {
      EXPECT_TRUE(server_->stop()) << "an sshd of this test still runs";
    }
  }

  // Scripts the routes and then runs the command over ssh. EXPECT is used because a fatal
  // assertion can't return from a function with a result.
  brinkmoor::testing::LinuxRun handshake(const json::Value& token, std::vector<json::Value> manifests) {
    EXPECT_TRUE(peer_->script(routes(token, std::move(manifests))));
    return peer_->run(ssh_);
  }

  // Must stay the first member: the paths below are initialised from it, and members are destroyed
  // in reverse order, so the directory outlives the server.
  TempDir dir_;
  Path data_ = dir_ / L"data";
  Path profile_ = dir_ / L"profile";
  Path local_ = dir_ / L"local";
  Path scenario_ = dir_ / L"web-scenario.json";
  std::optional<TestSshServer> server_;
  std::string login_url_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> ssh_;
};

TEST_F(SshHandshakeOverSsh, PrintsTheHandshakeLineOrTheRefusal) {
  const auto shaken = handshake(token_reply("R"), {reply(503, "{}"), reply(503, "{}"), kManifest});
  EXPECT_EQ(shaken.code, 0) << shaken.err;
  // Dumping the path as a JSON value yields it with its quotes and doubled backslashes, ready to
  // be placed in the expected line.
  const std::string data_dir = json::dump_compact(json::Value(narrow((data_ / L"web").native())));
  EXPECT_EQ(shaken.out, "__BRINKMOOR_SSH_HANDSHAKE__={\"port\":" + std::to_string(peer_->port()) +
                            R"(,"token":"R","nodeId":" n1 ","version":"1","dataDir":)" + data_dir + "}\n");
  // The handshake ensured the Web service of the data directory, which published the login URL.
  const auto record = read_web_ready_record(data_);
  // Two checks in one: the read must succeed, and it must have found a record.
  ASSERT_TRUE(record && *record) << "no live Web service record";
  EXPECT_EQ((*record)->loginUrl, login_url_);
  // The first request is the token trade, so it has to carry the local token from the published
  // URL.
  EXPECT_NE(peer_->next_request().value_or("").find("\r\nAuthorization: Bearer " + kLocalToken + "\r\n"),
            std::string::npos);

  // Refusals end with the launcher's error line and nothing on standard output.
  const auto error_shape = reply(200, json::dump_compact(json::Value{
      {"result", {{"ok", false}, {"error", {{"code", "E42"}, {"message", "remote access is off"}}}}}}));
  const std::pair<json::Value, std::string> refusals[] = {
      {token_reply(kLocalToken), "Local Web did not return a valid remote access token"},
      {error_shape, "Local Web failed to provide remote access token (E42): remote access is off"},
  };
  for (const auto& [token, message] : refusals) {
    SCOPED_TRACE(message);
    const auto refused = handshake(token, {kManifest});
    // ssh passes on the exit code of the remote command, so this 1 comes from the launcher.
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("brinkmoor launcher: " + message + "\n"), std::string::npos) << refused.err;
  }
}

}  // namespace
}  // namespace brinkmoor::launcher
