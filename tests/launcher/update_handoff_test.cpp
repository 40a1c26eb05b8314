#include "launcher/update_handoff.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <variant>

#include "launcher/commands.h"
#include "platform/environment.h"
#include "platform/json_record.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/test_support.h"
#include "update_operation.h"

namespace brinkmoor::launcher {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing_support::UpdateOperation;

std::string shown(const Path& p) { return narrow(p.native()); }

// --- The phase check and the failed status ---

TEST(CheckUpdaterPhase, ReachedNotYetOrTheUpdatersFailure) {
  struct Case {
    std::optional<std::string> phase;  // none: no status file
    std::optional<std::string> error;
    bool accept_later;
    // A bool is the value of a successful check, true for reached and false for not yet; a string
    // is the expected error message. The literals in the table become strings because the C++20
    // variant does not accept a pointer as a bool.
    std::variant<bool, std::string> outcome;
  };
  const std::string unexpected_installing =
      "background Updater reported unexpected phase installing before waiting for Launcher exit";
  // With accept_later, installing and succeeded count as reached, while downloading and unknown
  // phases stay errors and prepared stays not yet. The updater's own error is trimmed, so "  disk
  // full \n" gives "disk full"; a blank or absent one gives the fixed sentence.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, false},
      {"prepared", std::nullopt, true, false},
      {"waiting-for-exit", std::nullopt, false, true},
      {"installing", std::nullopt, false, unexpected_installing},
      {"installing", std::nullopt, true, true},
      {"succeeded", std::nullopt, true, true},
      {"failed", "  disk full \n", false, "disk full"},
      {"failed", "   ", true, "background Updater failed before waiting for Launcher exit"},
      {"failed", std::nullopt, false, "background Updater failed before waiting for Launcher exit"},
      {"downloading", std::nullopt, true,
       "background Updater reported unexpected phase downloading before waiting for Launcher exit"},
      {"later", std::nullopt, true, "background Updater reported unexpected phase later before waiting for Launcher exit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase.value_or("no status") + (c.accept_later ? " accepting later" : ""));
    std::optional<UpdateStatusProbe> status;
    if (c.phase) status = UpdateStatusProbe{1, *c.phase, c.error};
    auto result = check_updater_phase(status, c.accept_later);
    if (std::holds_alternative<bool>(c.outcome)) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, std::get<bool>(c.outcome));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), std::get<std::string>(c.outcome));
    }
  }
}

TEST(WriteFailedUpdateStatus, SetsThreeKeysSortedAndKeepsAnExistingReason) {
  TempDir dir;
  const Path status = dir / L"status-v1.json";
  // The keys must come out sorted, with zeta and schemaVersion carried over; the two groups
  // capture the reason and the new time.
  const std::regex written(R"re(\{"error":"(.*)","phase":"failed","schemaVersion":1,"updatedAt":(\d+),"zeta":true\}\n)re");

  testing::write_file(status, R"({"zeta":true,"schemaVersion":1,"phase":"prepared","updatedAt":1})");
  std::string long_error;
  for (int i = 0; i < 300; ++i) long_error += "\xc3\xa9" "a";  // 600 characters, 900 bytes
  ASSERT_TRUE(write_failed_update_status(status, long_error));
  std::smatch match;
  const std::string text = testing::read_file(status);
  ASSERT_TRUE(std::regex_match(text, match, written)) << text;
  // 500 characters are 250 pairs of a two-byte and a one-byte character, so 750 bytes. A limit
  // counted in bytes would cut at 500 and fail here.
  EXPECT_EQ(match[1].str(), long_error.substr(0, 750));  // the first 500 characters
  // The time must be a current one and not the 1 that the file held before.
  EXPECT_GT(std::stoull(match[2].str()), 1700000000u);

  // Failed with a reason already: left as it is.
  testing::write_file(status, R"({"phase":"failed","error":"npm exited with 1"})");
  // Not even updatedAt is added: the file has to stay the same byte for byte.
  ASSERT_TRUE(write_failed_update_status(status, "another reason"));
  EXPECT_EQ(testing::read_file(status), R"({"phase":"failed","error":"npm exited with 1"})");
  // Failed with a blank reason: the reason is filled in.
  testing::write_file(status, R"({"phase":"failed","error":"  "})");
  ASSERT_TRUE(write_failed_update_status(status, "why"));
  EXPECT_TRUE(testing::read_file(status).starts_with(R"({"error":"why","phase":"failed","updatedAt":)"));

  // A JSON null counts as an empty record, so just the three keys are written and no schemaVersion
  // appears.
  testing::write_file(status, "null");
  ASSERT_TRUE(write_failed_update_status(status, "why"));
  EXPECT_TRUE(std::regex_match(testing::read_file(status),
                               std::regex(R"(\{"error":"why","phase":"failed","updatedAt":\d+\}\n)")));

  // An array, like the unparsable text below, is refused, and the file keeps its content.
  testing::write_file(status, "[1,2]");
  auto refused = write_failed_update_status(status, "why");
  ASSERT_FALSE(refused);
  EXPECT_EQ(testing::read_file(status), "[1,2]");
  testing::write_file(status, "{not json");
  EXPECT_FALSE(write_failed_update_status(status, "why"));
  EXPECT_EQ(testing::read_file(status), "{not json");
}

// --- Hand-off from this process, as a launcher the update waits for ---

class HandOff : public ::testing::Test {
 protected:
  // The variables are set in this process because the hand-off runs in it and starts the updater
  // from it. The empty scenario is the run in which the hand-off succeeds.
  void SetUp() override {
    env_.set(L"LOCALAPPDATA", (dir_ / L"local").native());
    env_.set(L"UPDATER_STANDIN_SCENARIO", scenario_.native());
    std::filesystem::create_directories(data_);
    scenario("{}");
  }
  // A successful hand-off leaves its updater running, and Windows does not delete the file of a
  // running program, so it must end before dir_ is destroyed.
  void TearDown() override { update_.end_updater(); }

  void scenario(std::string_view text) const { testing::write_file(scenario_, text); }
  // Names this process as the launcher to wait for. Calling it again sets the status back to
  // prepared and the lock owner back to 4242, but leaves updater.log and an existing updater copy
  // in place.
  void prepare(const json::Value& extra = json::Value::object()) {
    update_.prepare(::GetCurrentProcessId(), current_executable_path().value(), extra);
  }
  [[nodiscard]] Path canonical(const Path& p) const { return canonicalize(p).value(); }

  // The members below build their paths from dir_ in their initialisers, so it has to stay
  // declared first.
  TempDir dir_;
  ScopedEnv env_;
  Path scenario_ = dir_ / L"updater-scenario.json";
  Path data_ = dir_ / L"data";
  UpdateOperation update_{dir_ / L"local"};
};

TEST_F(HandOff, StartsTheUpdaterHandsItTheLockAndRemembersTheRequest) {
  prepare();
  std::optional<Path> slot;
  // Without a data directory the caller is no supervisor, and the request is handed over
  // unamended.
  auto handed = hand_off_pending_update(slot, std::nullopt);
  ASSERT_TRUE(handed) << handed.error().message();
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, canonical(update_.request_path()));

  auto lock = json::read<ActiveUpdateLock>(update_.lock_text());
  ASSERT_TRUE(lock) << update_.lock_text();
  // The whole text counts: key order, final newline and the canonical status path, where prepare()
  // wrote the plain one.
  EXPECT_EQ(update_.lock_text(),
            "{\"ownerPid\":" + std::to_string(lock->ownerPid) + ",\"statusPath\":" +
                json::dump_compact(json::Value(shown(canonical(update_.status())))) + "}\n");
  auto updater = capture_process_identity(lock->ownerPid);
  ASSERT_TRUE(updater) << "the updater does not run";
  EXPECT_TRUE(same_path_key(updater->executable, update_.updater()));
  EXPECT_EQ(update_.log_text().substr(0, update_.log_text().find('\n')),
            "brinkmoor updater: apply --request " + shown(canonical(update_.request_path())));
  EXPECT_FALSE(std::filesystem::exists(update_.state() / (L".active-update-v1.lock." +
                                                          std::to_wstring(::GetCurrentProcessId()) + L".tmp")));
  // The launch driver's request stays as it was.
  EXPECT_EQ(update_.request()["restart_target"], "desktop");

  // Now waiting for this launcher: nothing more to hand over.
  EXPECT_TRUE(pending_update_for_launcher().value());
  // An empty slot remembers no request, so here the records alone must prevent a second start.
  std::optional<Path> fresh;
  ASSERT_TRUE(hand_off_pending_update(fresh, std::nullopt));
  EXPECT_FALSE(fresh);
  ASSERT_TRUE(hand_off_pending_update(slot, std::nullopt));
}

TEST_F(HandOff, FailuresEndTheUpdaterAndMarkTheUpdateFailed) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string error;
    bool status_kept;  // the updater's own failed status stays
  };
  const Case cases[] = {
      {"updater fails", R"({"fail":"  disk full  "})", "disk full", true},
      {"updater exits early", R"({"exit_early":7})",
       "background Updater exited before waiting for Launcher exit: exit code: 7", false},
      {"updater never reaches the phase", R"({"no_phase":true})",
       "background Updater did not reach waiting-for-exit before the startup timeout", false},
      {"updater goes on to installing", R"({"phase":"installing"})",
       "background Updater reported unexpected phase installing before waiting for Launcher exit", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round, since the round before left the status failed.
    prepare();
    scenario(c.scenario);
    std::optional<Path> slot;
    const auto start = Clock::now();
    auto handed = hand_off_pending_update(slot, std::nullopt);
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().message(), c.error);
    // The bound also covers the case that has to wait for the startup timeout.
    EXPECT_LT(Clock::now() - start, 15s);
    EXPECT_FALSE(slot);
    const std::string status = update_.status_text();
    auto parsed = json::parse_strict(status).value();
    EXPECT_EQ(parsed["phase"], "failed");
    if (c.status_kept) {
      // The returned error is trimmed but the file still has its blanks, which shows that the
      // hand-off did not rewrite it.
      EXPECT_EQ(parsed["error"], "  disk full  ");
    } else {
      EXPECT_EQ(parsed["error"], c.error);
      EXPECT_EQ(json::dump_sorted_compact(parsed) + "\n", status);
    }
    auto lock = json::read<ActiveUpdateLock>(update_.lock_text());
    ASSERT_TRUE(lock);
    // 4242 is the owner that prepare() wrote. Another pid shows that the started updater was
    // entered, so the next check looks at the right process.
    EXPECT_NE(lock->ownerPid, 4242u);
    EXPECT_FALSE(is_process_running(lock->ownerPid)) << "the updater still runs";
    // Failed now: not tried again.
    ASSERT_TRUE(hand_off_pending_update(slot, std::nullopt));
    EXPECT_FALSE(slot);
  }
}

TEST_F(HandOff, AStaleTemporaryLockFailsTheUpdateAndTheLogMayBeMissing) {
  prepare();
  // The name carries the pid of the writing process, so a file left by an earlier process with the
  // same pid is in the way.
  const Path stale = update_.state() / (L".active-update-v1.lock." + std::to_wstring(::GetCurrentProcessId()) + L".tmp");
  testing::write_file(stale, "left by an earlier process");
  // updater.log cannot be opened: a folder of that name.
  std::filesystem::create_directories(update_.operation() / L"updater.log");
  std::optional<Path> slot;
  auto handed = hand_off_pending_update(slot, std::nullopt);
  ASSERT_FALSE(handed);
  EXPECT_EQ(json::parse_strict(update_.status_text()).value()["error"], handed.error().message());
  EXPECT_FALSE(std::filesystem::exists(stale));
  // The lock is still the one from prepare(): the attempt failed before the updater was entered as
  // owner.
  EXPECT_EQ(update_.lock_text(), serialize_active_update_lock({4242, update_.status()}));

  // Without the stale file the updater starts all the same, its output discarded.
  prepare();
  handed = hand_off_pending_update(slot, std::nullopt);
  ASSERT_TRUE(handed) << handed.error().message();
  EXPECT_TRUE(slot);
}

TEST_F(HandOff, TheSupervisorsRequestIsAmendedOrRefused) {
  const std::string data = shown(data_);
  struct Case {
    const char* name;
    json::Value extra;
    std::optional<std::string> error;  // none: handed off
  };
  // The case that is handed off must stay last: prepare() keeps updater.log, and a log with
  // content would break the check that a refused case started no updater.
  const Case cases[] = {
      {"no service_managed", json::Value{{"data_directory", data}},
       "The Host supervisor requires a service-managed update"},
      {"service_managed false", json::Value{{"service_managed", false}, {"data_directory", data}},
       "The Host supervisor requires a service-managed update"},
      {"relative data directory", json::Value{{"service_managed", true}, {"data_directory", "data"}},
       "The update data directory must be absolute"},
      {"another data directory",
       json::Value{{"service_managed", true}, {"data_directory", shown(dir_.path())}},
       "The update belongs to a different Host data directory"},
      {"this data directory", json::Value{{"service_managed", true}, {"data_directory", data},
                                          {"restart_desktop_shell", true}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c.extra);
    std::optional<Path> slot;
    // Passing a data directory makes this the supervisor's call, which demands a service-managed
    // update for that same directory.
    auto handed = hand_off_pending_update(slot, data_);
    if (c.error) {
      ASSERT_FALSE(handed);
      EXPECT_EQ(handed.error().message(), *c.error);
      EXPECT_EQ(json::parse_strict(update_.status_text()).value()["phase"], "failed");
      EXPECT_EQ(update_.log_text(), "") << "an updater was started";
      continue;
    }
    ASSERT_TRUE(handed) << handed.error().message();
    const std::string request = testing::read_file(update_.request_path());
    auto parsed = json::parse_strict(request).value();
    EXPECT_EQ(json::dump_sorted_compact(parsed) + "\n", request);
    // prepare() wrote "desktop" and the case asked for the shell as well, so both values show the
    // amendment.
    EXPECT_EQ(parsed["restart_target"], "web");
    EXPECT_FALSE(parsed.contains("restart_desktop_shell"));  // no shell runs
    // The same update is not handed over twice.
    ASSERT_TRUE(hand_off_pending_update(slot, data_));
  }
}

TEST(RepeatedErrorLine, PrintsATextOnceUntilItChangesOrIsCleared) {
  // Standard error into a file for the length of the test.
  TempDir dir;
  const Path file = dir / L"err.txt";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle err(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr));
  const HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, err.get());
  RepeatedErrorLine line;
  // Only the text printed last is compared: the second "a" and the second "b" are dropped, but "a"
  // after "b" is printed again.
  for (const char* text : {"a\n", "a\n", "b\n", "b\n", "a\n"}) line.print(text);
  // Forgets the last text, so the same "a" is printed once more, as the fourth line of the file.
  line.clear();
  line.print("a\n");
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  // SetStdHandle takes no ownership, so the file may be closed only after the saved handle is back
  // in place.
  err.reset();
  EXPECT_EQ(testing::read_file(file), "a\nb\na\na\n");
}

}  // namespace
}  // namespace brinkmoor::launcher
