/*
 * Exercises how a launcher becomes the owner of the desktop or attaches to the one already
 * running, and how it watches what it started. The lock decides who owns; the published descriptor
 * tells the others the process id, port and nonce with which to reach the owner; a holder that
 * cannot be reached may be taken over. The later tests verify the controller's readiness line and
 * status file, stop a managed desktop, and wait for the chain of host processes. Real child
 * processes, sockets and files are used, with LOCALAPPDATA redirected wherever the per-user state
 * is involved.
 */
#include "launcher/desktop_attachment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "launcher/controller_stand_in.h"
#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/sleeper_tree.h"
#include "platform/text.h"
#include "support/desktop_install.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using brinkmoor::testing::LoopbackListener;
using brinkmoor::testing::read_file;
using brinkmoor::testing::StandInController;
using brinkmoor::testing::TempDir;
using brinkmoor::testing::write_file;

std::string shown(const Path& p) { return narrow(p.native()); }

// Exactly 32 lowercase hexadecimal digits, so it passes validation; the descriptor cases below
// shorten it to 31 and lengthen it to 33.
const std::string kNonce = "0123456789abcdef0123456789abcdef";

// Fills just the port and the nonce, the two fields that end up in a descriptor; the others keep
// their defaults.
AttachmentEndpoints endpoints_for(uint16_t port, std::string nonce = kNonce) {
  AttachmentEndpoints endpoints;
  endpoints.control_port = port;
  endpoints.nonce = std::move(nonce);
  return endpoints;
}

// A per-user state folder of the test's own.
struct StateFolder {
  TempDir dir;
  ScopedEnv env;
  // Child processes started while this object lives publish into the same folder, which the
  // takeover test relies on.
  StateFolder() { env.set(L"LOCALAPPDATA", dir.path().native()); }
  [[nodiscard]] Path descriptor() const { return dir / L"brinkmoor" / L"desktop-runtime-v1.json"; }
  [[nodiscard]] Path lock() const { return dir / L"brinkmoor" / L"launcher-v1.lock"; }
};

// An installation whose desktop executable never runs, or one that runs (this test program).
DesktopInstallation installation_with(const Path& desktop_executable) {
  DesktopInstallation installation;
  installation.desktop_executable = desktop_executable;
  return installation;
}
DesktopInstallation absent_installation(const TempDir& dir) { return installation_with(dir / L"absent\\Parlune.exe"); }
DesktopInstallation running_installation() { return installation_with(current_executable_path().value()); }

// --- Runtime descriptor ---

TEST(RuntimeDescriptor, PathFollowsLocalAppData) {
  ScopedEnv env;
  env.set(L"LOCALAPPDATA", L"C:\\Users\\a\\AppData\\Local");
  EXPECT_EQ(runtime_descriptor_path().value(),
            Path(L"C:\\Users\\a\\AppData\\Local\\brinkmoor\\desktop-runtime-v1.json"));
  // The lock lies beside the descriptor, so one variable moves both.
  EXPECT_EQ(launcher_lock_path(runtime_descriptor_path().value()),
            Path(L"C:\\Users\\a\\AppData\\Local\\brinkmoor\\launcher-v1.lock"));
  // A relative folder is refused like an unusable one, since its meaning would change with the
  // current directory.
  for (const wchar_t* unusable : {L"", L"relative\\folder"}) {
    env.set(L"LOCALAPPDATA", unusable);
    EXPECT_EQ(runtime_descriptor_path().error().message(), "LOCALAPPDATA is unavailable");
  }
  env.unset(L"LOCALAPPDATA");
  auto missing = runtime_descriptor_path();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "LOCALAPPDATA is unavailable");
  EXPECT_EQ(error_io_kind(missing.error()), IoErrorKind::NotFound);
  // Without a state folder there is no lock to try, so the same message comes through and the one
  // second limit plays no part.
  auto ownership = acquire_launcher_ownership(DesktopInstallation{}, 1s);
  ASSERT_FALSE(ownership);
  EXPECT_EQ(ownership.error().message(), "LOCALAPPDATA is unavailable");
}

TEST(RuntimeDescriptor, ReadingIsStrictAndValidates) {
  TempDir dir;
  const Path file = dir / L"desktop-runtime-v1.json";
  const std::string nonce = "\"" + kNonce + "\"";
  struct Case {
    // Held as text because several cases, such as the repeated key or the value 42.0, could not be
    // produced by serialising a descriptor.
    std::string text;
    std::string error;  // empty: reads; a trailing '*' compares the prefix only
  };
  // Numbers are range-checked while parsing: version 2 fits its field and gets as far as
  // "unsupported", while 256 is already invalid. In the same way 4294967296 is one too many for a
  // 32-bit process id and 65536 for a 16-bit port. Unknown, repeated and missing keys are refused
  // too. The values are then checked in the order process id, port, nonce, so the case in which
  // all three are wrong reports the process id.
  const Case cases[] = {
      {"{\"schema_version\":1,\"launcher_pid\":42,\"control_port\":5000,\"nonce\":" + nonce + "}\n", ""},
      {" {\n \"nonce\" : " + nonce + ",\t\"control_port\":5000, \"launcher_pid\":42,\"schema_version\":1 }", ""},
      {"{\"schema_version\":2,\"launcher_pid\":42,\"control_port\":5000,\"nonce\":" + nonce + "}",
       "unsupported runtime descriptor version 2"},
      {"{\"schema_version\":1,\"launcher_pid\":42,\"control_port\":5000,\"nonce\":" + nonce + ",\"extra\":1}",
       "invalid runtime descriptor: *"},
      {"{\"schema_version\":1,\"launcher_pid\":42,\"launcher_pid\":42,\"control_port\":5000,\"nonce\":" + nonce + "}",
       "invalid runtime descriptor: *"},
      {"{\"schema_version\":1,\"launcher_pid\":42,\"nonce\":" + nonce + "}", "invalid runtime descriptor: *"},
      {"{\"schema_version\":256,\"launcher_pid\":42,\"control_port\":5000,\"nonce\":" + nonce + "}",
       "invalid runtime descriptor: *"},
      {"{\"schema_version\":1,\"launcher_pid\":-1,\"control_port\":5000,\"nonce\":" + nonce + "}",
       "invalid runtime descriptor: *"},
      {"{\"schema_version\":1,\"launcher_pid\":4294967296,\"control_port\":5000,\"nonce\":" + nonce + "}",
       "invalid runtime descriptor: *"},
      {"{\"schema_version\":1,\"launcher_pid\":42,\"control_port\":65536,\"nonce\":" + nonce + "}",
       "invalid runtime descriptor: *"},
      {"{\"schema_version\":1,\"launcher_pid\":42.0,\"control_port\":5000,\"nonce\":" + nonce + "}",
       "invalid runtime descriptor: *"},
      {"not json", "invalid runtime descriptor: *"},
      {"{\"schema_version\":1,\"launcher_pid\":0,\"control_port\":0,\"nonce\":\"x\"}",
       "runtime descriptor Launcher PID must be non-zero"},
      {"{\"schema_version\":1,\"launcher_pid\":42,\"control_port\":0,\"nonce\":" + nonce + "}",
       "runtime descriptor Controller port must be non-zero"},
      {"{\"schema_version\":1,\"launcher_pid\":42,\"control_port\":5000,\"nonce\":"
       "\"0123456789ABCDEF0123456789abcdef\"}",
       "runtime descriptor nonce must be 32 lowercase hexadecimal characters"},
      {"{\"schema_version\":1,\"launcher_pid\":42,\"control_port\":5000,\"nonce\":\"" + kNonce.substr(1) + "\"}",
       "runtime descriptor nonce must be 32 lowercase hexadecimal characters"},
      {"{\"schema_version\":1,\"launcher_pid\":42,\"control_port\":5000,\"nonce\":\"" + kNonce + "0\"}",
       "runtime descriptor nonce must be 32 lowercase hexadecimal characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file, c.text);
    auto read = read_runtime_descriptor(file);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      ASSERT_TRUE(*read);
      // Two dereferences are needed: the outer one for the result, the inner one for the optional
      // that is empty when there is no file.
      EXPECT_EQ(**read, (RuntimeDescriptor{1, 42, 5000, kNonce}));
      continue;
    }
    ASSERT_FALSE(read);
    // Bad content read from disk is InvalidData, whatever the check that found it; the same fault
    // in endpoints about to be published is InvalidInput.
    EXPECT_EQ(error_io_kind(read.error()), IoErrorKind::InvalidData);
    if (c.error.back() == '*') {
      EXPECT_TRUE(read.error().message().starts_with(c.error.substr(0, c.error.size() - 1))) << read.error().message();
      // The asterisk counts in the size, so this demands at least two characters of detail behind
      // the prefix.
      EXPECT_GT(read.error().message().size(), c.error.size());
    } else {
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
  std::filesystem::remove(file);
  auto absent = read_runtime_descriptor(file);
  // A missing file is the normal state before any launch, so it reads as success with nothing in
  // it.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(RuntimeDescriptor, PublishedFileIsCompactWithOneLineFeedAndRemovedWithItsOwner) {
  TempDir dir;
  // Neither folder exists yet; publishing has to create both.
  const Path path = dir / L"state\\nested\\desktop-runtime-v1.json";
  // Sixteen random bytes give the 32 digits that a nonce needs.
  const auto endpoints = endpoints_for(6123, random_hex(16).value());
  {
    auto published = publish_runtime_descriptor(path, endpoints);
    ASSERT_TRUE(published) << published.error().message();
    // The bytes are compared whole, so the order of the keys, the lack of blanks and the final
    // line feed are all fixed.
    const std::string expected = "{\"schema_version\":1,\"launcher_pid\":" + std::to_string(::GetCurrentProcessId()) +
                                 ",\"control_port\":6123,\"nonce\":\"" + endpoints.nonce + "\"}\n";
    EXPECT_EQ(read_file(path), expected);
    EXPECT_EQ(published->descriptor(), (RuntimeDescriptor{1, ::GetCurrentProcessId(), 6123, endpoints.nonce}));
    // Only the descriptor is left in the folder: the temporary file went with the replace.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
      ++files;
      EXPECT_EQ(entry.path().filename(), path.filename());
    }
    EXPECT_EQ(files, 1u);
  }
  // The end of the scope above destroyed the published object, and that removes the file.
  EXPECT_FALSE(std::filesystem::exists(path));

  // A descriptor another launcher has published since is left alone.
  {
    auto published = publish_runtime_descriptor(path, endpoints);
    ASSERT_TRUE(published);
    const std::string other =
        "{\"schema_version\":1,\"launcher_pid\":7,\"control_port\":6123,\"nonce\":\"" + kNonce + "\"}\n";
    // Another process id and nonce now stand in the file, so it no longer belongs to the object
    // published above.
    write_file(path, other);
    // At the end of the scope both the new holder and the moved-from one are destroyed, and
    // neither may remove the other launcher's file.
    auto moved = std::move(*published);
    // Removal compares the content first; false means that nothing was removed.
    EXPECT_EQ(remove_runtime_descriptor(path, moved.descriptor()).value(), false);
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(remove_runtime_descriptor(path, RuntimeDescriptor{1, 7, 6123, kNonce}).value(), true);
  // The file is gone by now, which is again false and not an error.
  EXPECT_EQ(remove_runtime_descriptor(path, RuntimeDescriptor{1, 7, 6123, kNonce}).value(), false);
}

TEST(RuntimeDescriptor, PublishingRefusesBadEndpointsAndLeavesNothingOnFailure) {
  TempDir dir;
  const Path path = dir / L"desktop-runtime-v1.json";
  auto upper = publish_runtime_descriptor(path, endpoints_for(6123, "0123456789ABCDEF0123456789abcdef"));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "runtime descriptor nonce must be 32 lowercase hexadecimal characters");
  // The fault lies in the caller's argument, not in stored data, hence InvalidInput.
  EXPECT_EQ(error_io_kind(upper.error()), IoErrorKind::InvalidInput);
  auto no_port = publish_runtime_descriptor(path, endpoints_for(0));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message(), "runtime descriptor Controller port must be non-zero");
  EXPECT_FALSE(std::filesystem::exists(path));
  // A bare file name has no folder in which a temporary file could be written before the replace.
  auto no_parent = publish_runtime_descriptor(Path(L"desktop-runtime-v1.json"), endpoints_for(6123));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "descriptor has no parent");

  // A folder in the descriptor's place makes the replace fail: the temporary file goes too.
  std::filesystem::create_directories(path);
  auto blocked = publish_runtime_descriptor(path, endpoints_for(6123));
  ASSERT_FALSE(blocked);
  ASSERT_NE(blocked.error().platform(), nullptr);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The one entry is the blocking folder itself; a second would be a temporary file left behind.
  EXPECT_EQ(entries, 1u);
}

// --- The launcher lock ---

TEST(LauncherLock, OneHolderAtATimeAndTheFileKeepsItsBytes) {
  TempDir dir;
  const Path lock = dir / L"state\\launcher-v1.lock";
  // There are three outcomes: an error, success with a lock, and success with nothing when someone
  // else holds it. The parent folder is created on the way.
  auto first = try_lock_launcher_guard(lock);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  auto second = try_lock_launcher_guard(lock);
  ASSERT_TRUE(second) << second.error().message();
  // The second attempt is refused even within one process, because the lock goes with the open
  // handle.
  EXPECT_FALSE(*second);
  // Resetting the optional destroys the lock and frees it for the third attempt.
  first->reset();
  auto third = try_lock_launcher_guard(lock);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
  third->reset();

  write_file(lock, "left by someone");
  // A leftover file does not count as held. The lock is a temporary here and is let go before the
  // content is read.
  ASSERT_TRUE(try_lock_launcher_guard(lock).value());
  EXPECT_EQ(read_file(lock), "left by someone");

  auto no_parent = try_lock_launcher_guard(Path(L"launcher-v1.lock"));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "guard path has no parent");
  EXPECT_EQ(error_io_kind(no_parent.error()), IoErrorKind::InvalidInput);
}

// --- Control endpoint ---

TEST(AttachmentEndpoints, TwoDistinctPortsAndAFreshNonce) {
  auto a = reserve_attachment_endpoints();
  ASSERT_TRUE(a) << a.error().message();
  auto b = reserve_attachment_endpoints();
  ASSERT_TRUE(b);
  // Cuts off the scheme and host, which leaves the debugging port as text; a desktop started with
  // the arguments below listens on that same port.
  const std::string debugging = a->renderer_cdp_endpoint.substr(std::string("http://127.0.0.1:").size());
  EXPECT_TRUE(a->renderer_cdp_endpoint.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(a->desktop_arguments, (std::vector<std::wstring>{L"--remote-debugging-address=127.0.0.1",
                                                             L"--remote-debugging-port=" + widen(debugging)}));
  // The controller and the renderer listen at the same time, so they cannot share a port.
  EXPECT_NE(std::to_string(a->control_port), debugging);
  EXPECT_NE(a->control_port, 0);
  // Reserved endpoints must pass the check that publishing applies, or a launch would fail after
  // its ports were chosen.
  EXPECT_TRUE(validate_runtime_descriptor(RuntimeDescriptor{1, 1, a->control_port, a->nonce}));
  EXPECT_NE(a->nonce, b->nonce);
}

TEST(AttachReply, TrailingWhiteSpaceOnlyIsIgnored) {
  struct Case {
    std::string reply;
    std::optional<AttachOutcome> outcome;  // none: the error below
    std::string error;
  };
  // White space is dropped at the end only, and the rest must be exactly "ready". Any other text
  // means "not attached", which a launcher may retry. "failed" and "rejected" are errors instead,
  // since asking again would not help.
  const Case cases[] = {
      {"ready\n", AttachOutcome::Accepted, ""},
      {"ready\r\n", AttachOutcome::Accepted, ""},
      {"ready \n", AttachOutcome::Accepted, ""},
      {"ready", AttachOutcome::Accepted, ""},
      {" ready\n", AttachOutcome::NotAttached, ""},
      {"READY\n", AttachOutcome::NotAttached, ""},
      {"busy\n", AttachOutcome::NotAttached, ""},
      {"", AttachOutcome::NotAttached, ""},
      {"failed\n", std::nullopt, "Desktop Controller could not restore the running Desktop"},
      {"rejected\r\n", std::nullopt, "Desktop Controller rejected the attachment nonce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = interpret_attach_reply(c.reply);
    if (c.outcome) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.outcome);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(AttachToController, StandInRepliesDecideTheAttempt) {
  StandInController controller;
  ASSERT_TRUE(controller.running());
  const auto& endpoints = controller.endpoints();
  EXPECT_TRUE(control_endpoint_is_listening(endpoints.control_port, 300ms));
  // The same rules as in the table above, this time through a real connection. The replies are
  // JSON text that is pasted into the scenario.
  struct Case {
    const char* replies;
    std::optional<AttachOutcome> outcome;
    std::string error;
  };
  const Case cases[] = {
      {R"(["ready\r\n"])", AttachOutcome::Accepted, ""},
      {R"(["ready \n"])", AttachOutcome::Accepted, ""},
      {R"(["ready"])", AttachOutcome::Accepted, ""},
      {R"([" ready\n"])", AttachOutcome::NotAttached, ""},
      {R"(["READY\n"])", AttachOutcome::NotAttached, ""},
      {R"(["busy\n"])", AttachOutcome::NotAttached, ""},
      {R"(["failed\n"])", std::nullopt, "Desktop Controller could not restore the running Desktop"},
      {R"(["rejected\n"])", std::nullopt, "Desktop Controller rejected the attachment nonce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replies);
    controller.set_scenario(std::string("{\"replies\":") + c.replies + "}");
    // The twenty seconds are an upper limit, not a wait; they leave room for a slow machine.
    auto r = attach_to_controller(endpoints.control_port, endpoints.nonce, Clock::now() + 20s);
    if (c.outcome) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.outcome);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The Controller itself refuses a launcher that brings the wrong nonce.
  controller.set_scenario("{}");
  // The fixed nonce differs from the random one with which the controller was started.
  auto wrong = attach_to_controller(endpoints.control_port, kNonce, Clock::now() + 20s);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Desktop Controller rejected the attachment nonce");
  // No time left: nothing is attempted.
  EXPECT_EQ(attach_to_controller(endpoints.control_port, endpoints.nonce, Clock::now()).value(),
            AttachOutcome::NotAttached);
}

TEST(AttachToController, NothingListeningIsNotAttached) {
  // Reserving finds free ports but leaves no listener on them.
  auto endpoints = reserve_attachment_endpoints().value();
  EXPECT_FALSE(control_endpoint_is_listening(endpoints.control_port, 300ms));
  // A refused connection is an ordinary outcome, not an error, so value() can be taken directly.
  EXPECT_EQ(attach_to_controller(endpoints.control_port, endpoints.nonce, Clock::now() + 5s).value(),
            AttachOutcome::NotAttached);
}

TEST(AttachToController, ASilentControllerRunsOutTheTenSecondWindow) {
  StandInController controller(R"({"silent":true})");
  ASSERT_TRUE(controller.running());
  const auto start = Clock::now();
  // The caller allows sixty seconds, so an end after about ten can only come from the attempt's
  // own window.
  EXPECT_EQ(
      attach_to_controller(controller.endpoints().control_port, controller.endpoints().nonce, start + 60s).value(),
      AttachOutcome::NotAttached);
  // The bound lies half a second below ten to allow for coarse timers.
  EXPECT_GE(Clock::now() - start, 9500ms);
}

// --- Ownership ---

TEST(LauncherOwnership, BackOffDoublesUpToOneSecond) {
  std::vector<int64_t> steps;
  // Records each step before asking for the next. After 800 the doubling would give 1600, which is
  // capped at 1000 and stays there.
  for (auto b = 100ms; steps.size() < 7; b = next_ownership_backoff(b)) steps.push_back(b.count());
  EXPECT_EQ(steps, (std::vector<int64_t>{100, 200, 400, 800, 1000, 1000, 1000}));
}

TEST(LauncherOwnership, AFreeLockIsOwnedAtOnceWhateverTheDescriptorSays) {
  StateFolder state;
  std::filesystem::create_directories(state.descriptor().parent_path());
  // Names a process and a port that have nothing to do with this test, as a descriptor left by an
  // earlier launch might.
  const std::string stale =
      "{\"schema_version\":1,\"launcher_pid\":4,\"control_port\":9,\"nonce\":\"" + kNonce + "\"}\n";
  write_file(state.descriptor(), stale);
  auto ownership = acquire_launcher_ownership(absent_installation(state.dir), 5s);
  ASSERT_TRUE(ownership) << ownership.error().message();
  // A free lock settles the matter alone: the old descriptor is neither followed nor, as the next
  // check shows, cleaned up at this point.
  EXPECT_TRUE(ownership->is_owned());
  EXPECT_EQ(read_file(state.descriptor()), stale);
  // While it is held, the next launcher finds no one to attach to and times out.
  auto second = acquire_launcher_ownership(running_installation(), 300ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another brinkmoor Launcher did not become attachable before timeout");
}

TEST(LauncherOwnership, RepliesOtherThanReadyAreRetriedUntilTheDeadline) {
  StateFolder state;
  StandInController controller;
  ASSERT_TRUE(controller.running());
  auto held = try_lock_launcher_guard(state.lock()).value();
  ASSERT_TRUE(held);
  auto published = publish_runtime_descriptor(state.descriptor(), controller.endpoints());
  ASSERT_TRUE(published);

  for (const char* reply : {R"(" ready\n")", R"("READY\n")", R"("busy\n")"}) {
    SCOPED_TRACE(reply);
    // A log of its own for each reply keeps the attempts of one round out of the next count.
    const Path log = controller.dir() / (L"log-" + widen(random_hex(4).value()) + L".txt");
    controller.set_scenario(std::string("{\"replies\":[") + reply +
                            "],\"log\":" + json::dump_compact(json::Value(shown(log))) + "}");
    // A desktop app of the installation runs, so the holder is not taken for stale.
    auto r = acquire_launcher_ownership(running_installation(), 1500ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "another brinkmoor Launcher did not become attachable before timeout");
    std::istringstream lines(read_file(log));
    size_t attempts = 0;
    // The controller logs one line per attempt, and each must carry the published nonce.
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line, "ATTACH " + controller.endpoints().nonce);
      ++attempts;
    }
    // Pauses of 100, 200 and 400 milliseconds add up to 700, so more than one attempt fits into
    // the 1500 allowed.
    EXPECT_GE(attempts, 2u);
  }
  controller.set_scenario(R"({"replies":["rejected\n"]})");
  auto rejected = acquire_launcher_ownership(running_installation(), 5s);
  ASSERT_FALSE(rejected);
  // A rejected nonce ends the wait with its own message instead of being retried until the
  // timeout.
  EXPECT_EQ(rejected.error().message(), "Desktop Controller rejected the attachment nonce");
  // The first attempt is told "busy" and the second "ready", which proves that a retry can still
  // attach.
  controller.set_scenario(R"({"replies":["busy\n","ready\r\n"]})");
  auto attached = acquire_launcher_ownership(running_installation(), 10s);
  ASSERT_TRUE(attached) << attached.error().message();
  EXPECT_TRUE(attached->is_attached());
}

// Eight launchers racing, as threads: the lock belongs to an open handle, not to a process, so
// each thread's handle competes as another launcher's would (the takeover tests below hold it
// from another process).
TEST(LauncherOwnership, EightLaunchersRacingGiveOneOwnerAndSevenAttached) {
  StateFolder state;
  StandInController controller;
  ASSERT_TRUE(controller.running());
  // No desktop runs for this installation, yet the owner is not ended as stale: the descriptor
  // names this very process, which the takeover leaves alone.
  const DesktopInstallation installation = absent_installation(state.dir);
  constexpr int kLaunchers = 8;
  // The state folder and the controller serve all rounds, so each round must leave the folder as
  // it found it.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> owned{0};
    std::atomic<int> attached{0};
    std::atomic<int> failed{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> launchers;
    for (int i = 0; i < kLaunchers; ++i) {
      launchers.emplace_back([&] {
        auto ownership = acquire_launcher_ownership(installation, 30s);
        if (!ownership) {
          ++failed;
          ++finished;
          return;
        }
        if (ownership->is_attached()) {
          ++attached;
          ++finished;
          return;
        }
        ++owned;
        // The owner starts its launch, publishes, and supervises until the others have gone.
        auto published = publish_runtime_descriptor(state.descriptor(), controller.endpoints());
        if (!published) ++failed;
        // The lock and the descriptor must live until the other seven are done. If the owner left
        // earlier, a late thread would find the lock free and become a second owner. The count
        // compared is 7 because the owner adds itself afterwards.
        poll_until(5ms, Clock::now() + 60s, [&] { return finished.load() == kLaunchers - 1; });
        ++finished;
      });
    }
    for (auto& t : launchers) t.join();
    EXPECT_EQ(owned.load(), 1);
    EXPECT_EQ(attached.load(), kLaunchers - 1);
    EXPECT_EQ(failed.load(), 0);
    // The owner's thread has ended, and its published object took the descriptor with it.
    EXPECT_FALSE(std::filesystem::exists(state.descriptor()));
  }
}

// --- Taking over a stale launcher ---

// Run as a child of these tests: a stale launcher of this same program. With
// STALE_LAUNCHER_HOLD it holds the lock and publishes a descriptor first; it then writes the
// marker file and sleeps until it is ended.
TEST(StaleLauncherStandIn, SleepsUntilEnded) {
  // In an ordinary run of the whole test program the variable is missing and the test skips
  // itself.
  auto marker = get_env(L"STALE_LAUNCHER_MARKER");
  if (!marker) GTEST_SKIP() << "runs only as a child of the takeover tests";
  // Both are declared outside the branch so that they last through the sleep; inside it they would
  // be released at once.
  std::optional<LauncherLock> lock;
  std::optional<PublishedRuntimeDescriptor> published;
  if (get_env(L"STALE_LAUNCHER_HOLD")) {
    auto descriptor_path = runtime_descriptor_path().value();
    lock = std::move(*try_lock_launcher_guard(launcher_lock_path(descriptor_path)).value());
    published.emplace(publish_runtime_descriptor(descriptor_path, reserve_attachment_endpoints().value()).value());
  }
  // Written last, so a parent that sees the marker knows that the lock is held and the descriptor
  // published.
  write_file(Path(*marker), "started");
  ::Sleep(120'000);
}

// Starts this test program again as a separate process, since a takeover looks for an earlier
// launcher of the same program. Check started() before anything else: pid() and exits_within() use
// the child without testing for it.
class StaleLauncher {
 public:
  explicit StaleLauncher(bool hold) {
    PreparedCommand command(current_executable_path().value());
    // The filter makes the child run that single test and nothing else.
    command.arg(L"--gtest_filter=StaleLauncherStandIn.SleepsUntilEnded");
    command.env.set(L"STALE_LAUNCHER_MARKER", marker_.native());
    if (hold) command.env.set(L"STALE_LAUNCHER_HOLD", L"1");
    command.std_in = command.std_out = command.std_err = Stdio::null();
    auto child = spawn_supervised(command);
    if (!child) return;
    child_.emplace(std::move(*child));
    // Returns as soon as the marker exists; thirty seconds is the limit for a slow start, and
    // started() then tells which of the two happened.
    poll_until(20ms, Clock::now() + 30s, [&] { return std::filesystem::exists(marker_); });
  }
  [[nodiscard]] bool started() const { return child_ && std::filesystem::exists(marker_); }
  [[nodiscard]] uint32_t pid() const { return child_->child.pid; }
  // A limit of zero does not wait and just asks whether the process has already ended.
  [[nodiscard]] bool exits_within(DWORD ms) const {
    return ::WaitForSingleObject(child_->child.process.get(), ms) == WAIT_OBJECT_0;
  }

 private:
  TempDir dir_;
  // Its initialiser uses dir_, so it must stay declared below it.
  Path marker_ = dir_ / L"started.txt";
  // Declared last so that the child is let go before its folder is removed.
  std::optional<SupervisedChild> child_;
};

TEST(TakeOverStaleLauncher, EndsAnEarlierLauncherOfThisProgram) {
  TempDir dir;
  StaleLauncher stale(false);
  ASSERT_TRUE(stale.started());
  const Path path = dir / L"desktop-runtime-v1.json";
  const RuntimeDescriptor descriptor{1, stale.pid(), 6000, kNonce};
  // Written after the child started, and the takeover depends on that order: the process must be
  // older than the descriptor that names it.
  write_file(path, serialize_runtime_descriptor(descriptor));
  auto r = take_over_stale_launcher(descriptor, path);
  ASSERT_TRUE(r) << r.error().message();
  // No waiting here: the process must be gone by the time the takeover returns, so that its lock
  // is free.
  EXPECT_TRUE(stale.exits_within(0));
}

TEST(TakeOverStaleLauncher, LeavesAProcessThatStartedAfterTheDescriptorWasWritten) {
  TempDir dir;
  StaleLauncher later(false);
  ASSERT_TRUE(later.started());
  const RuntimeDescriptor descriptor{1, later.pid(), 6000, kNonce};
  const Path path = dir / L"desktop-runtime-v1.json";
  write_file(path, serialize_runtime_descriptor(descriptor));
  // The descriptor was last written before this process existed: the id was reused, possibly
  // by a service supervisor of this same program.
  const uint64_t started = read_start_time(later.pid()).value();
  // Moves the write time to before the start of the process. Everything else is as in the test
  // above, so the order of the two times alone protects this process.
  ASSERT_TRUE(brinkmoor::testing::set_last_write_time(path, started * 10 - 10'000'000));
  // Leaving the process alone is a success, not an error.
  ASSERT_TRUE(take_over_stale_launcher(descriptor, path));
  // Half a second gives a wrongly requested termination time to show.
  EXPECT_FALSE(later.exits_within(500));
}

TEST(TakeOverStaleLauncher, LeavesOtherProgramsAndItself) {
  TempDir dir;
  brinkmoor::testing::SleeperTree tree;
  auto sleeper = start_process(tree.command({}));
  ASSERT_TRUE(sleeper);
  auto pids = tree.wait_for(1);
  ASSERT_TRUE(pids);
  const Path path = dir / L"desktop-runtime-v1.json";
  // Written after the sleeper started, so the age of the file does not protect it; what does is
  // being another program.
  write_file(path, "x");
  // The second id is this test itself. It is the same program, and a launcher that took the
  // descriptor's word for it would end itself.
  for (uint32_t pid : {(*pids)[0], static_cast<uint32_t>(::GetCurrentProcessId())}) {
    SCOPED_TRACE(pid);
    ASSERT_TRUE(take_over_stale_launcher(RuntimeDescriptor{1, pid, 6000, kNonce}, path));
  }
  // The wait has to run into its limit, because a signalled handle would mean that the sleeper was
  // ended.
  EXPECT_NE(::WaitForSingleObject(sleeper->process.get(), 300), WAIT_OBJECT_0);
}

TEST(LauncherOwnership, AStuckLauncherWithoutADesktopIsTakenOver) {
  // Must come before the child, which finds the place for its lock and descriptor through the
  // variable set here.
  StateFolder state;
  StaleLauncher stuck(true);
  ASSERT_TRUE(stuck.started());
  auto descriptor = read_runtime_descriptor(state.descriptor()).value();
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->launcher_pid, stuck.pid());

  // The published port has no listener and no desktop of this installation runs, so the holder
  // counts as stuck and is ended. Compare the retry test, where a running desktop keeps the holder
  // from being taken for stale.
  auto ownership = acquire_launcher_ownership(absent_installation(state.dir), 30s);
  ASSERT_TRUE(ownership) << ownership.error().message();
  EXPECT_TRUE(ownership->is_owned());
  EXPECT_TRUE(stuck.exits_within(0));
  // The ended process could not clean up after itself, so the takeover has to remove its
  // descriptor.
  EXPECT_FALSE(std::filesystem::exists(state.descriptor()));
}

// --- Desktop Controller readiness ---

TEST(ControllerReadiness, OneCompatibleLineWithinItsSize) {
  const std::string valid = R"({"schemaVersion":2,"state":"compatible","issues":[]})";
  // Puts blanks before the closing brace: n - 1 characters, 512 - n blanks and the brace make
  // exactly 512, the longest line accepted.
  const std::string padded = valid.substr(0, valid.size() - 1) + std::string(512 - valid.size(), ' ') + "}";
  ASSERT_EQ(padded.size(), 512u);
  struct Case {
    std::string bytes;
    std::string error;  // empty: accepted; a trailing '*' compares the prefix only
  };
  const std::string one_line = "Desktop Controller readiness must be exactly one newline-terminated line";
  // The size is checked first and includes the line feed: 512 characters plus the line feed pass,
  // one more blank makes 514 and fails. The padded text ending in "x" has 513 bytes, so it passes
  // the size check and is refused for its missing line feed. Next come the single line and the
  // carriage return, and only then is the JSON read. That is why a lone line feed is reported as
  // invalid JSON, while an empty input fails on its size.
  const Case cases[] = {
      {valid + "\n", ""},
      {padded + "\n", ""},
      {"{ \"issues\" : [ ], \"state\":\"compatible\", \"schemaVersion\":2 }\n", ""},
      {padded + "x", one_line},
      {padded + " \n", "Desktop Controller readiness line has an invalid size"},
      {"", "Desktop Controller readiness line has an invalid size"},
      {valid, one_line},
      {valid + "\n\n", one_line},
      {"{\n}\n", one_line},
      {valid + "\r\n", "Desktop Controller readiness contains an invalid carriage return"},
      {"\n", "invalid Desktop Controller readiness: *"},
      {R"({"schemaVersion":2,"state":"compatible","issues":[],"extra":1})"
       "\n",
       "invalid Desktop Controller readiness: *"},
      {R"({"schemaVersion":2,"state":"incompatible","issues":[]})"
       "\n",
       "invalid Desktop Controller readiness: *"},
      {R"({"schemaVersion":2,"state":"compatible"})"
       "\n",
       "invalid Desktop Controller readiness: *"},
      {R"({"schemaVersion":256,"state":"compatible","issues":[]})"
       "\n",
       "invalid Desktop Controller readiness: *"},
      {R"({"schemaVersion":1,"state":"compatible","issues":[]})"
       "\n",
       "unsupported Desktop Controller readiness version 1"},
      {R"({"schemaVersion":2,"state":"compatible","issues":["renderer"]})"
       "\n",
       "Desktop Controller readiness must be compatible with no issues"},
  };
  for (const Case& c : cases) {
    // Cuts the padded cases short, which would fill the trace with blanks.
    SCOPED_TRACE(c.bytes.substr(0, 80));
    auto r = parse_controller_readiness(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else if (c.error.back() == '*') {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ControllerReadiness, TheStandInPrintsAnAcceptedLine) {
  StandInController controller;
  ASSERT_TRUE(controller.running());
  EXPECT_TRUE(parse_controller_readiness(controller.readiness())) << controller.readiness();
}

// --- Managed-Desktop status ---

// A recorded launch: descriptor, a listening control endpoint and the status file.
struct RecordedLaunch {
  TempDir dir;
  LoopbackListener endpoint;
  // The paths are built from dir, so they have to stay declared after it.
  Path descriptor = dir / L"desktop-runtime-v1.json";
  Path data = dir / L"data";

  void record(uint32_t launcher_pid, uint16_t port) const {
    // The process id and the port vary between tests; the version and the nonce are valid
    // throughout, so neither can cause a failure.
    write_file(descriptor, serialize_runtime_descriptor(RuntimeDescriptor{1, launcher_pid, port, kNonce}));
  }
  void status(const std::string& text) const {
    // The status file lies in this folder, and writing it does not create the folder.
    std::filesystem::create_directories(data / L"diagnostics");
    write_file(controller_status_path(data), text);
  }
};

TEST(ControllerStatus, PidMustBeAnIntegerFromTwoUp) {
  RecordedLaunch launch;
  // A live process and a listening port let the check get as far as the status file.
  launch.record(::GetCurrentProcessId(), launch.endpoint.port());
  // The smallest id allowed is 2, so 1 fails just below the range and 4294967296 just above 32
  // bits. A fraction such as 1234.0, a string and a missing key are refused as well.
  for (const char* status : {R"({"pid":1})", R"({"pid":-5})", R"({"pid":4294967296})", R"({"pid":1234.0})",
                             R"({"pid":"1234"})", R"({"pid":null})", R"({"port":1})", "[1234]"}) {
    SCOPED_TRACE(status);
    launch.status(status);
    auto r = verify_controller_status(launch.descriptor, launch.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid Desktop Controller pid");
  }
  launch.status("{not json");
  // Broken JSON is an error too; its message is left open here.
  EXPECT_FALSE(verify_controller_status(launch.descriptor, launch.data));
}

TEST(ControllerStatus, OnlyALiveChildOfTheRecordedLauncherCounts) {
  RecordedLaunch launch;
  // Throughout this test an empty value means "nothing is running", which differs from the error
  // given for a controller of someone else.
  EXPECT_FALSE(verify_controller_status(launch.descriptor, launch.data).value());  // no descriptor

  brinkmoor::testing::SleeperTree tree;
  auto child = start_process(tree.command({L"--child", brinkmoor::testing::sleeper_path().native()}));
  ASSERT_TRUE(child);
  auto pids = tree.wait_for(2);
  ASSERT_TRUE(pids);
  // This process plays the recorded launcher. The sleeper is its direct child and can pass as the
  // controller; the grandchild has the sleeper as its parent and cannot.
  const uint32_t own = ::GetCurrentProcessId();
  const uint32_t sleeper = (*pids)[0];
  const uint32_t grandchild = (*pids)[1];

  // Nothing listens on the recorded port.
  launch.record(own, reserve_attachment_endpoints().value().control_port);
  launch.status("{\"pid\":" + std::to_string(sleeper) + "}");
  EXPECT_FALSE(verify_controller_status(launch.descriptor, launch.data).value());

  launch.record(own, launch.endpoint.port());
  std::filesystem::remove(controller_status_path(launch.data));
  EXPECT_FALSE(verify_controller_status(launch.descriptor, launch.data).value());  // no status file

  // Unknown keys in the status file are ignored, unlike those in the descriptor.
  launch.status("{\"pid\":" + std::to_string(sleeper) + ",\"extra\":true}");
  auto status = verify_controller_status(launch.descriptor, launch.data);
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_TRUE(*status);
  EXPECT_EQ((*status)->launcher.pid, own);
  EXPECT_EQ((*status)->controller.pid, sleeper);

  launch.status("{\"pid\":" + std::to_string(grandchild) + "}");
  auto foreign = verify_controller_status(launch.descriptor, launch.data);
  ASSERT_FALSE(foreign);
  // Being somewhere below the launcher is not enough: the parent must be the launcher itself.
  EXPECT_EQ(foreign.error().message(), "Desktop Controller does not belong to the recorded Launcher");

  tree.cleanup();
  // Waits until the process has really ended. The handle stays open, which also keeps Windows from
  // giving the same id to a new process before the last check.
  ASSERT_TRUE(wait_exit_code(child->process.get()));
  launch.status("{\"pid\":" + std::to_string(sleeper) + "}");
  EXPECT_FALSE(verify_controller_status(launch.descriptor, launch.data).value());  // Controller gone
}

// A launcher stand-in (a sleeper) with its Controller stand-in (its child), recorded in a state
// folder of the test's own.
struct ManagedLaunch {
  StateFolder state;
  LoopbackListener endpoint;
  Path data = state.dir / L"data";
  brinkmoor::testing::SleeperTree tree;
  std::optional<StartedProcess> launcher;
  std::vector<uint32_t> pids;

  // The sleep time decides whether the launcher ends by itself while a stop is waiting for it. If
  // a step fails, pids does not hold two entries, so tests assert on its size first.
  explicit ManagedLaunch(const std::wstring& launcher_sleep_ms) {
    auto started = start_process(
        tree.command({L"--sleep-ms", launcher_sleep_ms, L"--child", brinkmoor::testing::sleeper_path().native()}));
    if (!started) return;
    launcher.emplace(std::move(*started));
    if (auto reported = tree.wait_for(2)) pids = *reported;
    if (pids.size() != 2) return;
    std::filesystem::create_directories(state.descriptor().parent_path());
    // The first id is the launcher, the second its child, which the status file below names as the
    // controller.
    write_file(state.descriptor(),
               serialize_runtime_descriptor(RuntimeDescriptor{1, pids[0], endpoint.port(), kNonce}));
    std::filesystem::create_directories(data / L"diagnostics");
    write_file(controller_status_path(data), "{\"pid\":" + std::to_string(pids[1]) + "}");
  }
};

TEST(ManagedDesktop, BelongsOnlyToTheLauncherOfThisProgram) {
  {
    // Confined to a block so that its variable is undone before the next state folder sets its
    // own. Without a descriptor both calls answer false and report no error.
    StateFolder none;
    EXPECT_EQ(ensure_desktop_belongs_to_installation(none.dir / L"data").value(), false);
    EXPECT_EQ(stop_managed_desktop(none.dir / L"data").value(), false);
  }
  ManagedLaunch launch(L"60000");
  ASSERT_EQ(launch.pids.size(), 2u);
  // The recorded launcher is the sleeper program, not this one, so a running desktop is found but
  // refused.
  auto other = ensure_desktop_belongs_to_installation(launch.data);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "The running Desktop belongs to a different installation");

  // This test program as the launcher, a child of it as the Controller.
  brinkmoor::testing::SleeperTree own_tree;
  // Started by this process directly, because the controller must be a child of the launcher that
  // the descriptor names.
  auto controller = start_process(own_tree.command({}));
  ASSERT_TRUE(controller);
  ASSERT_TRUE(own_tree.wait_for(1));
  // Both files are replaced together: a descriptor naming this process with the old controller id
  // would fail on parentage.
  write_file(launch.state.descriptor(), serialize_runtime_descriptor(RuntimeDescriptor{
                                            1, ::GetCurrentProcessId(), launch.endpoint.port(), kNonce}));
  write_file(controller_status_path(launch.data), "{\"pid\":" + std::to_string(controller->pid) + "}");
  EXPECT_EQ(ensure_desktop_belongs_to_installation(launch.data).value(), true);
}

TEST(ManagedDesktop, StopEndsTheControllerAndWaitsForTheLauncher) {
  // The launcher sleeps for six seconds and then ends by itself, so the stop must wait for it
  // after ending the controller.
  ManagedLaunch launch(L"6000");
  ASSERT_EQ(launch.pids.size(), 2u);
  auto stopped = stop_managed_desktop(launch.data);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(*stopped);
  // A wait of zero proves that the launcher had ended before the stop returned.
  EXPECT_EQ(::WaitForSingleObject(launch.launcher->process.get(), 0), WAIT_OBJECT_0);
  EXPECT_FALSE(is_process_running(launch.pids[1]));
}

TEST(ManagedDesktop, ALauncherThatStaysFailsTheStop) {
  // A minute of sleep is longer than the stop is ready to wait.
  ManagedLaunch launch(L"60000");
  ASSERT_EQ(launch.pids.size(), 2u);
  auto stopped = stop_managed_desktop(launch.data);
  ASSERT_FALSE(stopped);
  // A launcher that outlives the wait is reported as a failure and not passed over as stopped.
  EXPECT_EQ(stopped.error().message(), "stopping the managed Desktop failed: Service shutdown timed out");
}

// --- Host chain ---

class HostChainTree : public ::testing::Test {
 protected:
  // Puts copies of the sleeper under the names and folders of the real programs, since the chain
  // is recognised by the paths of its executables.
  Path copy(const std::wstring& folder, const std::wstring& name) {
    const Path dir = tree_.dir() / folder;
    std::filesystem::create_directories(dir);
    const Path target = dir / name;
    // EXPECT is used because a fatal assertion cannot stand in a function that returns a value.
    EXPECT_TRUE(::CopyFileW(brinkmoor::testing::sleeper_path().c_str(), target.c_str(), FALSE));
    return target;
  }
  // Starts the desktop copy with the given children and returns the identity of the root. The
  // count includes the root, so a shim with a node below it makes 3.
  std::optional<ProcessIdentity> start(std::vector<std::wstring> args, size_t count) {
    auto started = start_process(tree_.command(desktop_, args));
    if (!started) return std::nullopt;
    // Keeps the process handle, which a test can use later to wait for the exit.
    roots_.push_back(std::move(*started));
    auto pids = tree_.wait_for(count);
    if (!pids) return std::nullopt;
    auto root = capture_process_identity((*pids)[0]);
    if (!root) return std::nullopt;
    return *root;
  }
  LaunchResources resources() const {
    LaunchResources r;
    r.shim = shim_;
    r.node = node_;
    return r;
  }
  std::expected<HostChainWait, std::string> wait(const ProcessIdentity& root, std::chrono::milliseconds limit) {
    return wait_for_host_chain(root, resources(), cli_, limit,
                               [&](const std::string& stage) { stages_.push_back(stage); });
  }
  std::string prefix(const std::string& reason, const ProcessIdentity& root) const {
    // The part shared by the reports. It names a single node candidate, which holds while the npm
    // Node path is unset.
    return reason + ": Desktop root pid " + std::to_string(root.pid) + " (" + shown(root.executable) +
           "), expected shim '" + shown(shim_) + "' and node candidates [" + shown(node_) + "]";
  }

  // Must be declared first, because the initialisers of the paths below call copy(), which uses
  // its folder.
  brinkmoor::testing::SleeperTree tree_;
  ScopedEnv env_;
  Path desktop_ = copy(L"app", L"Parlune.exe");
  Path shim_ = copy(L"libexec", L"brinkmoor-shim.exe");
  Path node_ = copy(L"runtime", L"node.exe");
  Path cli_ = copy(L"app\\resources", L"vexal.exe");
  std::vector<StartedProcess> roots_;
  std::vector<std::string> stages_;

  // An inherited npm Node path could add a second candidate to the list and break the texts built
  // by prefix().
  void SetUp() override { env_.unset(L"BRINKMOOR_NPM_NODE_PATH"); }
};

TEST_F(HostChainTree, ShimWithNodeBelowIsReadyWithoutAStage) {
  // Every child is nested in the one before it: desktop, then shim, then node.
  auto root = start({L"--child", shim_.native(), L"--child", node_.native()}, 3);
  ASSERT_TRUE(root);
  EXPECT_EQ(wait(*root, 30s).value(), HostChainWait::Ready);
  EXPECT_TRUE(stages_.empty());
}

TEST_F(HostChainTree, AGoneDesktopEndsTheWaitAtOnce) {
  auto root = start({}, 1);
  ASSERT_TRUE(root);
  ASSERT_TRUE(terminate_identified_process(*root));
  // Waits for the exit before the wait under test begins, so no probe can still see the desktop.
  ASSERT_TRUE(wait_exit_code(roots_[0].process.get()));
  // Thirty seconds are allowed, but a desktop that is gone cannot grow a chain any more, so the
  // wait ends early.
  EXPECT_EQ(wait(*root, 30s).value(), HostChainWait::DesktopExited);
  ASSERT_EQ(stages_.size(), 1u);
  EXPECT_EQ(stages_[0], prefix("Host chain wait ended early (Desktop exited)", *root) +
                            "; original Desktop instance is not visible");
}

TEST_F(HostChainTree, TheOfficialCliWithoutTheShimForTwoSeconds) {
  // The CLI is a direct child of the desktop and no shim runs in the tree.
  auto root = start({L"--child", cli_.native()}, 2);
  ASSERT_TRUE(root);
  const auto begin = Clock::now();
  EXPECT_EQ(wait(*root, 30s).value(), HostChainWait::CliWithoutShim);
  // A CLI without a shim must last for two seconds before it counts, which leaves a slow shim time
  // to appear.
  EXPECT_GE(Clock::now() - begin, 2s);
  ASSERT_EQ(stages_.size(), 1u);
  EXPECT_TRUE(
      stages_[0].starts_with(prefix("Host chain wait ended early (official CLI started without Shim)", *root) + "; "))
      << stages_[0];
  // The process count stands between the two compared parts and is left open.
  EXPECT_TRUE(
      stages_[0].ends_with(" in this Desktop tree, shim running in this Desktop tree: false, node running in "
                           "this Desktop tree: false, direct official CLI without shim: true"))
      << stages_[0];
}

TEST_F(HostChainTree, NoChainWithinTheLimitTimesOut) {
  // Node runs directly under the desktop. That alone is not a chain: without the shim the wait
  // goes on until its limit.
  auto root = start({L"--child", node_.native()}, 2);
  ASSERT_TRUE(root);
  EXPECT_EQ(wait(*root, 500ms).value(), HostChainWait::TimedOut);
  ASSERT_EQ(stages_.size(), 1u);
  EXPECT_TRUE(stages_[0].starts_with(prefix("Host chain wait timed out", *root) + "; ")) << stages_[0];
  EXPECT_TRUE(
      stages_[0].ends_with("shim running in this Desktop tree: false, node running in this Desktop tree: true, "
                           "direct official CLI without shim: false"))
      << stages_[0];
}

// Replaces the process snapshot alone, so every look at the tree fails while other system calls
// work as usual.
class FailingSnapshot : public ProcessSystemCalls {
 public:
  std::expected<std::vector<ProcessEntry>, IoError> snapshot() override {
    return std::unexpected(IoError::from_os(ERROR_NOT_ENOUGH_MEMORY));
  }
};

TEST_F(HostChainTree, ProbesThatAlwaysFailEndWithTheirError) {
  auto root = start({}, 1);
  ASSERT_TRUE(root);
  FailingSnapshot failing;
  // Set after start(), which needs working snapshots or at least a plain start, and undone at the
  // end of the test.
  ProcessSystemCalls::Override scope(failing);
  // Formatted from the same code as the injected failure, so the comparison does not depend on the
  // language of the system message.
  const std::string error = PlatformError::io(IoError::from_os(ERROR_NOT_ENOUGH_MEMORY)).to_string();
  // A failing probe is retried, and the last error is returned only once the 400 milliseconds have
  // passed.
  auto r = wait(*root, 400ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error);
  ASSERT_EQ(stages_.size(), 1u);
  // No probe succeeded, so the description has no probe part.
  EXPECT_EQ(stages_[0], prefix("Host chain wait timed out", *root) + "; last process-tree inspection error: " + error);
}

TEST(HostChainDescription, ProbeAndErrorParts) {
  // The number 40 is the process id and is the only one of the three that appears in the text.
  const ProcessIdentity root{Path(L"C:\\D\\Parlune.exe"), 5, 40, 1};
  const std::vector<Path> nodes = {Path(L"C:\\B\\node.exe"), Path(L"C:\\npm\\node.exe")};
  const std::string head =
      "R: Desktop root pid 40 (C:\\D\\Parlune.exe), expected shim 'C:\\B\\shim.exe' and node "
      "candidates [C:\\B\\node.exe, C:\\npm\\node.exe]";
  const auto describe = [&](std::optional<HostChainProbe> probe, std::optional<std::string> error) {
    return describe_host_chain_failure("R", root, Path(L"C:\\B\\shim.exe"), nodes, probe, error);
  };
  EXPECT_EQ(describe(std::nullopt, std::nullopt), head);
  // An empty probe means that the root was looked for and not found, whereas no probe at all, as
  // above, adds nothing to the text.
  EXPECT_EQ(describe(HostChainProbe{}, std::nullopt), head + "; original Desktop instance is not visible");
  // The root is alive but the count is 0, so the text speaks of a missing snapshot instead of
  // printing three meaningless answers. The error part comes last.
  EXPECT_EQ(describe(HostChainProbe{0, true, false, false, false, false}, "boom"),
            head +
                "; Desktop root identity is alive but its process snapshot is unavailable"
                "; last process-tree inspection error: boom");
  // With a count of 3 the full form appears, and the last three flags, true, false and true, are
  // printed in that order for shim, node and direct CLI.
  EXPECT_EQ(describe(HostChainProbe{3, true, false, true, false, true}, std::nullopt),
            head +
                "; 3 in this Desktop tree, shim running in this Desktop tree: true, node running in this Desktop "
                "tree: false, direct official CLI without shim: true");
}

TEST(HostChainCandidates, NpmNodeOnlyWhenItIsAnotherExistingFile) {
  TempDir dir;
  const Path node = dir / L"runtime\\node.exe";
  const Path npm = dir / L"npm\\node.exe";
  std::filesystem::create_directories(node.parent_path());
  std::filesystem::create_directories(npm.parent_path());
  // Empty files are enough, as the candidates are checked for existence and never run.
  write_file(node, "");
  write_file(npm, "");
  ScopedEnv env;
  env.unset(L"BRINKMOOR_NPM_NODE_PATH");
  EXPECT_EQ(host_chain_node_candidates(node), std::vector<Path>{node});
  // A folder, a missing file and the bundled Node itself add nothing; the last would otherwise be
  // listed twice.
  for (const Path& one : {dir / L"npm", dir / L"missing.exe", node}) {
    SCOPED_TRACE(shown(one));
    env.set(L"BRINKMOOR_NPM_NODE_PATH", one.native());
    EXPECT_EQ(host_chain_node_candidates(node), std::vector<Path>{node});
  }
  env.set(L"BRINKMOOR_NPM_NODE_PATH", npm.native());
  // The bundled Node keeps the first place and the npm one follows.
  EXPECT_EQ(host_chain_node_candidates(node), (std::vector<Path>{node, npm}));
}

}  // namespace
}  // namespace brinkmoor::launcher
