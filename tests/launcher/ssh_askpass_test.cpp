/*
 * Tests the helper that ssh starts to obtain a passphrase: it posts the prompt as JSON with a
 * bearer token to a loopback URL from the environment, and prints the answer it gets back. The
 * tests move outwards from argument and variable checks, through scripted replies from a local
 * HTTP peer, to a real OpenSSH login. A callback test has to script the peer before it runs the
 * helper, and can afterwards take the recorded request with next_request to check what was sent.
 */
#include "launcher/ssh_askpass.h"

#include <gtest/gtest.h>

#include "launcher/commands.h"
#include "platform/environment.h"
#include "platform/text.h"
#include "support/scoped_env.h"
#include "support/linux_peer.h"
#include "support/linux_peer_test.h"
#include "support/loopback_ports.h"
#include "support/test_ssh_server.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using brinkmoor::testing::LinuxPeer;
using brinkmoor::testing::read_file;
using brinkmoor::testing::run_staged_launcher;
using brinkmoor::testing::TempDir;
using brinkmoor::testing::TestSshServer;
using brinkmoor::testing::unused_loopback_port;

// Shared by the environment set-up and the expected Authorization headers, so both sides must use
// this one constant.
const std::string kToken = "secret-token-1";

// Runs the helper in the test process and turns the outcome into one string, "ok" or the error
// text, so that tables can compare it directly.
std::string askpass_message(std::initializer_list<std::string> words) {
  const std::vector<std::string> args(words);
  const auto result = run_ssh_askpass(args);
  return result ? "ok" : result.error().to_string();
}

// The word must be exactly `ssh-askpass`, in lower case and directly after `internal`. Anything
// else gives the usage on standard error and exit code 1.
TEST(InternalCommand, AcceptsOnlySshAskpass) {
  for (const std::vector<std::wstring>& args : {std::vector<std::wstring>{L"internal"}, {L"internal", L"SSH-ASKPASS"},
                                               {L"internal", L"askpass", L"ssh-askpass"}}) {
    SCOPED_TRACE(narrow(args.back()));
    const auto run = run_staged_launcher(args);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "brinkmoor launcher: usage: brinkmoor internal ssh-askpass [prompt...]\n");
  }
}

// Rows with two faults fix the order of the checks: a malformed timeout is reported before an
// empty token, and an empty token before a malformed URL. Reordering the checks in run_ssh_askpass
// changes which message the user sees.
TEST(SshAskpass, ChecksItsVariablesInOrder) {
  // Nothing listens on this port, so a row that wrongly passed the checks would end in a
  // connection error and not in the expected message.
  const std::string closed = "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/ask";
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::optional<std::string> token;
    std::optional<std::string> timeout;
    std::string message;
  };
  const Case cases[] = {
      {"no URL", std::nullopt, kToken, std::nullopt, "BRINKMOOR_SSH_ASKPASS_URL is required for ssh-askpass"},
      {"no token", closed, std::nullopt, std::nullopt, "BRINKMOOR_SSH_ASKPASS_TOKEN is required for ssh-askpass"},
      {"zero timeout", closed, kToken, "0", "BRINKMOOR_SSH_ASKPASS_TIMEOUT_MS must be a positive integer"},
      {"negative timeout", closed, kToken, "-5", "BRINKMOOR_SSH_ASKPASS_TIMEOUT_MS must be a positive integer"},
      {"fractional timeout", closed, kToken, "1.5", "BRINKMOOR_SSH_ASKPASS_TIMEOUT_MS must be a positive integer"},
      {"sign alone", closed, kToken, "+", "BRINKMOOR_SSH_ASKPASS_TIMEOUT_MS must be a positive integer"},
      {"bad timeout before an empty token", closed, "", "x", "BRINKMOOR_SSH_ASKPASS_TIMEOUT_MS must be a positive integer"},
      {"empty token before a bad URL", "HTTP://127.0.0.1:1/", "", std::nullopt,
       "BRINKMOOR_SSH_ASKPASS_TOKEN is missing or empty"},
      {"upper-case scheme", "HTTP://127.0.0.1:1/", kToken, std::nullopt,
       "invalid loopback URL: URL must use http:// scheme"},
      {"no path", "http://127.0.0.1:1", kToken, std::nullopt,
       "invalid loopback URL: URL must include a path starting with /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // Keeps unset apart from empty: nullopt removes the variable and gives "is required", while an
    // empty token is set and gives "is missing or empty".
    const auto put = [&](const wchar_t* name, const std::optional<std::string>& value) {
      if (value) env.set(name, widen(*value)); else env.unset(name);
    };
    put(L"BRINKMOOR_SSH_ASKPASS_URL", c.url);
    put(L"BRINKMOOR_SSH_ASKPASS_TOKEN", c.token);
    put(L"BRINKMOOR_SSH_ASKPASS_TIMEOUT_MS", c.timeout);
    EXPECT_EQ(askpass_message({"Password:"}), c.message);
  }

  // A value that is not valid Unicode counts as not set.
  ScopedEnv env;
  // \xD800 is the first half of a surrogate pair without its second half, so the value has no
  // valid UTF-8 form.
  env.set(L"BRINKMOOR_SSH_ASKPASS_URL", L"http://127.0.0.1:1/\xD800");
  env.set(L"BRINKMOOR_SSH_ASKPASS_TOKEN", widen(kToken));
  EXPECT_EQ(askpass_message({}), "BRINKMOOR_SSH_ASKPASS_URL is required for ssh-askpass");
  // The URL has to be valid now, or its own error would hide the one for the token, which holds a
  // lone second half of a pair.
  env.set(L"BRINKMOOR_SSH_ASKPASS_URL", L"http://127.0.0.1:1/");
  env.set(L"BRINKMOOR_SSH_ASKPASS_TOKEN", L"\xDC00");
  EXPECT_EQ(askpass_message({}), "BRINKMOOR_SSH_ASKPASS_TOKEN is required for ssh-askpass");
}

class AskpassCallbackTest : public testing::LinuxPeerTest {
 protected:
  // A skip in the base SetUp only returns from that function, so it has to be checked here before
  // `peer_` is used.
  void SetUp() override {
    LinuxPeerTest::SetUp();
    if (IsSkipped()) return;
    // The query string is there to show that it reaches the server as part of the request target.
    url_ = "http://127.0.0.1:" + std::to_string(peer_->port()) + "/ask?x=1";
    env_.set(L"BRINKMOOR_SSH_ASKPASS_URL", widen(url_));
    env_.set(L"BRINKMOOR_SSH_ASKPASS_TOKEN", widen(kToken));
    // Removes a value inherited from the machine, which could otherwise shorten the wait in the
    // tests that rely on the default.
    env_.unset(L"BRINKMOOR_SSH_ASKPASS_TIMEOUT_MS");
  }

  // Scripts a single reply for the route. The key must match the method and the target including
  // the query, and the result tells whether the peer took the script.
  bool answer(std::string body, int status = 200) {
    return peer_->script({{"POST /ask?x=1", json::Value::array({{{"status", status}, {"body", std::move(body)}}})}});
  }

  std::string url_;
  ScopedEnv env_;
};

// The two prompt arguments are joined with one space. The line break inside the answer is printed
// as it is, one newline is added at the end, and the extra member is ignored.
TEST_F(AskpassCallbackTest, SendsThePromptAndPrintsOnlyTheAnswer) {
  ASSERT_TRUE(answer(R"({"ok":true,"response":"pa ss\nword","extra":1})"));
  const auto run = run_staged_launcher({L"internal", L"ssh-askpass", L"Enter", L"passphrase:"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.out, "pa ss\nword\n");
  const std::string body = R"({"prompt":"Enter passphrase:"})";
  // The request is compared byte for byte, including header order. For this prompt the body is 30
  // bytes long, so Content-Length must say 30.
  EXPECT_EQ(peer_->next_request().value_or("none"),
            "POST /ask?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer_->port()) +
                "\r\nAuthorization: Bearer " + kToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);

  // No prompt words and an empty answer: an empty prompt, and an empty line printed.
  ASSERT_TRUE(answer(R"({"ok":true,"response":""})"));
  const auto empty = run_staged_launcher({L"internal", L"ssh-askpass"});
  EXPECT_EQ(empty.exit_code, 0u) << empty.err;
  EXPECT_EQ(empty.out, "\n");
  EXPECT_TRUE(peer_->next_request().value_or("").ends_with("\r\n\r\n{\"prompt\":\"\"}"));
}

// Only status 200 with `ok` true and a text in `response` counts as an answer; even a 201 with a
// complete body is refused. `ok` is judged before `response`, so a refusal that also carries a
// response is reported as cancelled and its text is not used.
TEST_F(AskpassCallbackTest, RefusesEveryReplyButAnAnswer) {
  struct Case {
    const char* name;
    int status;
    // In the oversized row the answer alone is 262144 bytes, exactly 256 KiB, and the JSON around
    // it adds 25 more. The limit therefore applies to the whole body and not to the decoded
    // answer.
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"201", 201, R"({"ok":true,"response":"x"})", "ssh-askpass callback returned HTTP 201"},
      {"204", 204, "", "ssh-askpass callback returned HTTP 204"},
      {"not JSON", 200, "yes", "ssh-askpass callback returned invalid JSON"},
      {"duplicate member", 200, R"({"ok":true,"ok":true,"response":"x"})", "ssh-askpass callback returned invalid JSON"},
      {"trailing content", 200, R"({"ok":true,"response":"x"} x)", "ssh-askpass callback returned invalid JSON"},
      {"no ok", 200, R"({"response":"x"})", "ssh-askpass callback returned invalid JSON"},
      {"ok as text", 200, R"({"ok":"true","response":"x"})", "ssh-askpass callback returned invalid JSON"},
      {"refused with a response", 200, R"({"ok":false,"response":"x"})", "ssh-askpass request was cancelled or rejected"},
      {"no response", 200, R"({"ok":true})", "ssh-askpass callback omitted response field"},
      {"null response", 200, R"({"ok":true,"response":null})", "ssh-askpass callback omitted response field"},
      {"over 256 KiB", 200, R"({"ok":true,"response":")" + std::string(262144, 'a') + "\"}",
       "invalid loopback HTTP response: response body exceeds limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(answer(c.body, c.status));
    EXPECT_EQ(askpass_message({"Password:"}), c.message);
  }
}

TEST_F(AskpassCallbackTest, TakesItsTimeoutInMilliseconds) {
  // The peer takes the request but never replies, so only the helper's own timeout can end the
  // call.
  ASSERT_TRUE(peer_->script_all({{"hang", true}}));
  for (const char* value : {" 300 ", "+300"}) {
    SCOPED_TRACE(value);
    env_.set(L"BRINKMOOR_SSH_ASKPASS_TIMEOUT_MS", widen(value));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(askpass_message({"Password:"}), "loopback HTTP request timed out");
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound sits a little under 300 ms to allow for timer precision. The upper bound
    // would catch a value read as seconds, which would wait five minutes.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
  }
  // An empty value is the default, not an error; a very long one is clamped, never overflowed.
  for (const char* value : {"  ", "4294967296000", "9223372036854775807", "18446744073709551615"}) {
    SCOPED_TRACE(value);
    // 4294967296000 is 1000 times 2^32, so cutting it to 32 bits would leave a timeout of zero.
    // The last two values are the largest signed and unsigned 64-bit integers.
    env_.set(L"BRINKMOOR_SSH_ASKPASS_TIMEOUT_MS", widen(value));
    // Replaces the hanging script with an immediate refusal. Seeing that refusal proves that the
    // request went out and was not cut off by a broken timeout.
    ASSERT_TRUE(answer(R"({"ok":false})"));
    EXPECT_EQ(askpass_message({"Password:"}), "ssh-askpass request was cancelled or rejected");
  }
}

// --- With the OpenSSH client and server ---

TEST(SshAskpassWithOpenSsh, UnlocksTheUserKeyOnlyWithTheCallbacksAnswer) {
  // Missing packages or a missing peer skip the test, but once both are there a server that fails
  // to start is a failure.
  if (!TestSshServer::available()) {
    GTEST_SKIP() << "openssh-server and openssh-client are not installed; scripts/setup.sh installs them";
  }
  std::string why;
  auto peer = LinuxPeer::start(why);
  if (!peer) GTEST_SKIP() << why;
  TempDir dir;
  // The blanks show that the passphrase passes through the wrapper script and ssh as one line.
  const std::string passphrase = "pa ss word";
  auto server = TestSshServer::start(*peer, dir.path(), passphrase, why);
  ASSERT_TRUE(server) << why;

  // Runs the launcher's askpass under Wine and keeps what it prints for the test.
  const auto wrapper = brinkmoor::testing::write_launcher_script(*peer, dir / L"askpass.sh", {"internal", "ssh-askpass"},
                                                                 {}, dir / L"askpass.out");
  ASSERT_TRUE(wrapper);
  const auto ssh = server->ssh_command({"echo", "logged-in"});
  // SSH_ASKPASS_REQUIRE=force makes ssh call the helper even when it has a terminal or no display.
  // Without it ssh could ask on the terminal or not ask at all.
  const std::map<std::string, std::string> ssh_env = {
      {"SSH_ASKPASS", *wrapper},
      {"SSH_ASKPASS_REQUIRE", "force"},
      {"BRINKMOOR_SSH_ASKPASS_URL", "http://127.0.0.1:" + std::to_string(peer->port()) + "/askpass"},
      {"BRINKMOOR_SSH_ASKPASS_TOKEN", kToken},
  };
  // Must be called before each login, because the reply decides whether the key is unlocked.
  const auto reply = [&](const std::string& body) {
    return peer->script({{"POST /askpass", json::Value::array({{{"status", 200}, {"body", body}}})}});
  };

  ASSERT_TRUE(reply(json::dump_compact(json::Value{{"ok", true}, {"response", passphrase}})));
  const auto login = peer->run(ssh, ssh_env);
  EXPECT_EQ(login.code, 0) << login.err;
  EXPECT_EQ(login.out, "logged-in\n");
  // The helper ends its output with a newline, which ssh strips before it tries the passphrase.
  EXPECT_EQ(read_file(dir / L"askpass.out"), passphrase + "\n");
  const std::string asked = peer->next_request().value_or("");
  EXPECT_NE(asked.find("\r\nAuthorization: Bearer " + kToken + "\r\n"), std::string::npos) << asked;
  // Only the beginning of the prompt is compared, since ssh continues it with the path of the key
  // file.
  EXPECT_NE(asked.find("{\"prompt\":\"Enter passphrase for key"), std::string::npos) << asked;

  ASSERT_TRUE(reply(R"({"ok":false})"));
  const auto refused = peer->run(ssh, ssh_env);
  EXPECT_NE(refused.code, 0);
  EXPECT_EQ(refused.out, "");
  // Searched for and not compared whole, because ssh writes its own messages to the same stream.
  EXPECT_NE(refused.err.find("brinkmoor launcher: ssh-askpass request was cancelled or rejected\n"), std::string::npos)
      << refused.err;
  // The file held the passphrase after the first login, so finding it empty shows that the refused
  // run replaced the old content and printed nothing.
  EXPECT_EQ(read_file(dir / L"askpass.out"), "");

  EXPECT_TRUE(server->stop()) << "an sshd of this test still runs";
}

}  // namespace
}  // namespace brinkmoor::launcher
