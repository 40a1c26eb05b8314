/*
 * Checks that one shell at a time owns a data directory and that later starts pass their action to
 * it. The owner holds a lock file, listens on a loopback port and publishes a record with its
 * process id, start time, port and nonce. A later start finds the lock taken, reads the record,
 * and sends one JSON line with the nonce and its action. The owner answers ok or denied and queues
 * accepted actions in a channel, which deliver_activations empties. The tests play both sides,
 * using raw sockets or a helper program.
 */
#include "desktop-shell/src/core/instance.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "desktop-shell/src/core/loopback.h"
#include "platform/process_identity.h"
#include "support/test_support.h"

namespace brinkmoor::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Becomes the owner or fails the test with the reported reason. After a different outcome std::get
// throws, so no test carries on without an owner.
InstanceOwner take_owner(const Path& dir, ActivationAction action = ActivationAction::show()) {
  auto outcome = acquire_instance(dir, action);
  if (auto* f = std::get_if<InstanceFailed>(&outcome)) ADD_FAILURE() << f->message;
  EXPECT_TRUE(std::holds_alternative<InstanceOwner>(outcome));
  return std::move(std::get<InstanceOwner>(outcome));
}

// Falls back to a default record when reading fails, so the caller's own checks still run after
// the recorded failure.
InstanceRecord read_record(const Path& dir) {
  auto record = json::read<InstanceRecord>(testing::read_file(dir / kInstanceRecordName));
  EXPECT_TRUE(record.has_value());
  return record.value_or(InstanceRecord{});
}

// Sends raw bytes to the owner and returns its reply ("" when it closed without one).
std::string send_request(uint16_t port, std::string_view bytes) {
  auto socket = connect_loopback(false, port, 500ms);
  EXPECT_TRUE(socket.has_value());
  if (!socket) return "(no connection)";
  // Right after this the sending side alone is closed. The owner then sees the end of the input,
  // which completes a request without a line feed, and its reply can still be read.
  EXPECT_TRUE(send_all(socket->get(), bytes, 500ms));
  ::shutdown(socket->get(), SD_SEND);
  // An empty string means the owner closed without a reply. The texts in brackets can't be
  // mistaken for one, so a broken connection never passes as a silent close.
  auto reply = read_line(socket->get(), 2000ms);
  return reply.value_or("(read failed)");
}

// An owner serves for `serve_ms`, or until it has delivered `actions` actions.
PreparedCommand client(const Path& dir, const std::wstring& action, int serve_ms = 0, int actions = -1) {
  // Builds the helper's command line. The defaults 0 and -1 leave their options out, while an
  // explicit 0 actions would be passed on.
  PreparedCommand command(testing::fixture_path(L"shell_instance_client"));
  command.arg(dir.native()).arg(action);
  if (serve_ms > 0) command.arg(L"--serve-ms").arg(std::to_wstring(serve_ms));
  if (actions >= 0) command.arg(L"--actions").arg(std::to_wstring(actions));
  return command;
}

TEST(Instance, TheOwnerPublishesItsRecordAndRetractsItOnce) {
  TempDir dir;
  // Neither directory exists yet, so taking ownership has to create both.
  const Path data = dir / L"nested\\data";
  auto owner = take_owner(data);
  ASSERT_TRUE(owner.instance);
  EXPECT_TRUE(std::filesystem::exists(data / kInstanceLockName));
  const InstanceRecord record = read_record(data);
  EXPECT_EQ(record.pid, ::GetCurrentProcessId());
  // A process id can be reused, so the record pairs it with the start time to name one particular
  // process.
  EXPECT_EQ(record.started_at_micros, capture_process_identity(::GetCurrentProcessId())->started_at_micros);
  EXPECT_EQ(record.port, owner.instance->port());
  // 64 lowercase hex digits, that is 32 bytes.
  ASSERT_EQ(record.nonce.size(), 64u);
  EXPECT_EQ(record.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(testing::read_file(data / kInstanceRecordName).back(), '\n');

  owner.instance->shutdown_activation_listener();
  EXPECT_FALSE(std::filesystem::exists(data / kInstanceRecordName));
  // The listener is already down and the record gone; a repeated shutdown has to be harmless.
  owner.instance->shutdown_activation_listener();
  // The activation queue closes with the listener.
  EXPECT_EQ(owner.activations.recv(), std::nullopt);
}

// Two real processes race for the same directory, and either may win.
TEST(Instance, TwoShellsStartedTogetherGiveOneOwner) {
  TempDir dir;
  testing::ProgramRun runs[2];
  // The owner serves until the other's request comes: a busy machine can start the second
  // seconds after the first.
  const auto start = [&](testing::ProgramRun& run) { run = testing::run_program(client(dir.path(), L"show", 60000, 1)); };
  // std::ref is needed because std::thread copies its arguments, while the lambda writes its
  // result into the caller's object.
  std::thread first(start, std::ref(runs[0]));
  std::thread second(start, std::ref(runs[1]));
  first.join();
  second.join();
  // The winner is known only from its output. Both commands are identical, so the roles are
  // assigned afterwards.
  const bool first_owns = runs[0].out.starts_with("owner");
  const testing::ProgramRun& owner = runs[first_owns ? 0 : 1];
  const testing::ProgramRun& other = runs[first_owns ? 1 : 0];
  EXPECT_EQ(owner.exit_code, 0u);
  // The owner prints the action it received, which proves that the other's request arrived. One
  // action ends its run, so the 60 seconds are only an upper limit.
  EXPECT_EQ(owner.out, "owner\naction show \n") << other.out;
  EXPECT_EQ(other.exit_code, 0u);
  EXPECT_EQ(other.out, "handed-over\n") << owner.out;
}

// The owner lives in this process and the second start is a separate program, so the route really
// crosses a process boundary.
TEST(Instance, ASecondStartHandsItsRouteToTheOwner) {
  TempDir dir;
  auto owner = take_owner(dir.path());
  const auto run = testing::run_program(client(dir.path(), L"route:/#x"));
  EXPECT_EQ(run.exit_code, 0u) << run.out;
  EXPECT_EQ(run.out, "handed-over\n");
  auto [status, action] = owner.activations.recv_for(2s);
  // Has to hold before action is dereferenced, as a timeout would leave no item.
  ASSERT_EQ(status, ActivationChannel::Status::Item);
  EXPECT_EQ(*action, ActivationAction::open_route("/#x"));

  // Tray is answered and queued; delivery drops it.
  EXPECT_EQ(testing::run_program(client(dir.path(), L"tray")).out, "handed-over\n");
  EXPECT_EQ(owner.activations.recv_for(2s).second, ActivationAction::tray());
}

TEST(Instance, TheOwnerAnswersOnlyValidRequestsOfAtMost4096Bytes) {
  TempDir dir;
  auto owner = take_owner(dir.path());
  const uint16_t port = owner.instance->port();
  const std::string nonce = read_record(dir.path()).nonce;
  // Pads a valid request to an exact length with spaces before the closing brace, where JSON
  // ignores them. The 2 stands for the brace and the line feed. The text before the padding is 91
  // characters long, so 4096 takes 4003 spaces: 91 + 4003 + 2 = 4096.
  const auto padded = [&](size_t size_with_line_feed) {
    std::string line = "{\"nonce\":\"" + nonce + "\",\"action\":\"show\"";
    line += std::string(size_with_line_feed - line.size() - 2, ' ');
    return line + "}\n";
  };
  // The limit counts the line feed, so 4096 bytes pass and 4097 do not. Key order is free, unknown
  // keys are ignored, and whatever follows the first line feed is not read as part of the request.
  // A route may have a query but neither a host nor a token parameter. Bytes that are not UTF-8
  // get no reply at all, unlike text that is merely not JSON.
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {padded(4096), "ok\n"},
      {padded(4097), "denied\n"},
      {encode_activation_request({nonce, ActivationAction::onboarding()}), "ok\n"},
      {"{\"action\":{\"route\":\"/?tab=x\"},\"nonce\":\"" + nonce + "\",\"more\":1}\n", "ok\n"},
      {"{\"nonce\":\"" + nonce + "\",\"action\":{\"show\":null}}\n", "ok\n"},
      {"{\"nonce\":\"" + nonce + "\",\"action\":\"show\"}", "ok\n"},  // ended by closing the sending side
      {"{\"nonce\":\"" + nonce + "\",\"action\":\"show\"}\ntrailing bytes", "ok\n"},
      {encode_activation_request({std::string(64, 'a'), ActivationAction::show()}), "denied\n"},
      {encode_activation_request({nonce, ActivationAction::open_route("http://example.com/")}), "denied\n"},
      {encode_activation_request({nonce, ActivationAction::open_route("/?token=x")}), "denied\n"},
      {"{\"nonce\":\"" + nonce + "\",\"action\":\"hide\"}\n", "denied\n"},
      {"{\"nonce\":\"" + nonce + "\",\"action\":{\"route\":5}}\n", "denied\n"},
      {"not json\n", "denied\n"},
      {"\xff\xfe\n", ""},
  };
  // Each case opens its own connection to the same owner, so a refused request must not stop it
  // from serving the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80) + " (" + std::to_string(c.request.size()) + " bytes)");
    EXPECT_EQ(send_request(port, c.request), c.reply);
  }
}

TEST(Instance, AnIdleClientIsDroppedAfterHalfASecondAndTheNextIsServed) {
  TempDir dir;
  auto owner = take_owner(dir.path());
  // Connects and sends nothing, which occupies the owner until its time limit runs out.
  auto idle = connect_loopback(false, owner.instance->port(), 500ms);
  ASSERT_TRUE(idle);
  const auto begin = std::chrono::steady_clock::now();
  // Runs on its own thread because its reply may have to wait until the idle connection is
  // dropped, while this thread waits for that drop.
  std::thread next([&] {
    EXPECT_EQ(send_request(owner.instance->port(), encode_activation_request({read_record(dir.path()).nonce,
                                                                          ActivationAction::show()})),
              "ok\n");
  });
  auto reply = read_line(idle->get(), 3000ms);
  // Empty means closed without an answer; a read that ran out of its 3 seconds would show
  // "(failed)".
  EXPECT_EQ(reply.value_or("(failed)"), "");
  // The clock starts only after the connection is made, so slightly less than half a second may be
  // measured; 400 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 400ms);
  next.join();
}

// Keeps the lock taken and swaps the record, so each start has to act as a client and give up with
// the reason of its last attempt.
TEST(Instance, ClientAttemptsReportTheirLastError) {
  TempDir dir;
  // Another owner whose record a client can be pointed at.
  TempDir other;
  // A live listener in another directory. The last case borrows its port, to get past the identity
  // checks and be refused by an actual owner.
  auto real = take_owner(other.path());
  const InstanceRecord live = read_record(other.path());
  const auto self = capture_process_identity(::GetCurrentProcessId());
  ASSERT_TRUE(self);

  const std::string base =
      "Another Brinkmoor window is starting for this data directory but did not become ready.";
  const std::string record_path = (dir / kInstanceRecordName).string();
  // The cases follow a client's steps: find the record, limit its size, check its fields, compare
  // the process, then ask the owner. A missing record adds no last error. Adding 1 to the start
  // time makes a living process look like a reused id. The nonce of 64 capital Bs passes the field
  // check, so that refusal comes from the owner.
  const struct {
    const char* name;
    std::optional<std::string> record;
    std::string message;
  } cases[] = {
      {"missing record", std::nullopt, base},
      {"too large", std::string(16385, ' '), base + " Last error: " + record_path + " is too large"},
      {"port 0",
       "{\"pid\":1,\"started_at_micros\":2,\"port\":0,\"nonce\":\"" + std::string(64, 'a') + "\"}",
       base + " Last error: " + record_path + " has an invalid identity"},
      {"63 digits",
       "{\"pid\":1,\"started_at_micros\":2,\"port\":3,\"nonce\":\"" + std::string(63, 'a') + "\"}",
       base + " Last error: " + record_path + " has an invalid identity"},
      {"reused pid",
       "{\"pid\":" + std::to_string(self->pid) + ",\"started_at_micros\":" +
           std::to_string(self->started_at_micros + 1) + ",\"port\":3,\"nonce\":\"" + std::string(64, 'a') + "\"}",
       base + " Last error: Desktop shell PID " + std::to_string(self->pid) + " is no longer the recorded process"},
      {"wrong nonce",
       "{\"pid\":" + std::to_string(self->pid) + ",\"started_at_micros\":" + std::to_string(self->started_at_micros) +
           ",\"port\":" + std::to_string(live.port) + ",\"nonce\":\"" + std::string(64, 'B') + "\"}",
       base + " Last error: The existing desktop shell rejected the activation request"},
  };
  const Path lock_path = dir / kInstanceLockName;
  // The wide sharing flags let the second handle below open the same file; only the lock is meant
  // to keep it out.
  UniqueHandle held(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, 0,
                                  nullptr));
  // A zeroed OVERLAPPED starts the range at offset 0, and the two MAXDWORD lengths stretch it over
  // any possible file size.
  OVERLAPPED whole{};
  ASSERT_TRUE(::LockFileEx(held.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's record, so a case without one really finds none.
    std::filesystem::remove(dir / kInstanceRecordName);
    if (c.record) testing::write_file(dir / kInstanceRecordName, *c.record);
    // File locks belong to the handle and not to the process, so this second handle is refused
    // just as another program's would be.
    UniqueHandle lock(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, 0,
                                    nullptr));
    auto outcome = establish_single_instance(dir.path(), std::move(lock), ActivationAction::show(), 150ms, 25ms);
    ASSERT_TRUE(std::holds_alternative<InstanceFailed>(outcome));
    EXPECT_EQ(std::get<InstanceFailed>(outcome).message, c.message);
  }
}

// Ownership rests on the lock and not on the record: a leftover record doesn't block a start, and
// an owner removes only a record that is still its own.
TEST(Instance, AStaleRecordIsOverwrittenAndAReplacedOneIsLeftAlone) {
  TempDir dir;
  testing::write_file(dir / kInstanceRecordName,
                      "{\"pid\":1,\"started_at_micros\":2,\"port\":3,\"nonce\":\"" + std::string(64, 'a') + "\"}\n");
  auto owner = take_owner(dir.path());
  EXPECT_EQ(read_record(dir.path()).pid, ::GetCurrentProcessId());
  const std::string other = "{\"pid\":7,\"started_at_micros\":8,\"port\":9,\"nonce\":\"" + std::string(64, 'c') + "\"}\n";
  testing::write_file(dir / kInstanceRecordName, other);
  // Destroying the instance is the clean-up under test. The file now holds another nonce and
  // process id, so it has to stay untouched.
  owner.instance.reset();
  EXPECT_EQ(testing::read_file(dir / kInstanceRecordName), other);
  // The lock went with the owner: the next start owns at once.
  auto next = take_owner(dir.path());
  EXPECT_TRUE(next.instance);
}

TEST(Instance, DeliveryEndsOnceTheEventLoopIsGoneAndLaterRequestsAreDenied) {
  TempDir dir;
  auto owner = take_owner(dir.path());
  const std::string nonce = read_record(dir.path()).nonce;
  ::testing::internal::CaptureStderr();
  // The callback returns false, as it would with no event loop left to take the action. The
  // channel moves into the thread, so it ends when delivery does.
  std::thread delivery(deliver_activations, std::move(owner.activations), [](const ActivationAction&) { return false; });
  // Tray has to come first: it is accepted but dropped without calling the callback, so delivery
  // keeps running. The show request after it reaches the callback and ends delivery.
  EXPECT_EQ(send_request(owner.instance->port(), encode_activation_request({nonce, ActivationAction::tray()})), "ok\n");
  EXPECT_EQ(send_request(owner.instance->port(), encode_activation_request({nonce, ActivationAction::show()})), "ok\n");
  // Joining first makes the last check reliable: the queue is gone by then, so the owner can't
  // accept another action and answers denied.
  delivery.join();
  // One line for two requests confirms that tray never counted as a failed delivery.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Brinkmoor: could not deliver a desktop window activation\n");
  EXPECT_EQ(send_request(owner.instance->port(), encode_activation_request({nonce, ActivationAction::show()})), "denied\n");
}

}  // namespace
}  // namespace brinkmoor::shell
