/*
 * Tests the update status record and the wait for the active update lock to change owner. Status
 * tests write through a request, then compare the file's exact bytes and the names left in its
 * folder. Lock tests put a lock file, folder or link where the waiting call looks, and tell an
 * immediate refusal from a timeout by the error text. A lock counts as handed over once it names
 * this process as owner and this operation's status path. The handoff test needs a second thread,
 * because the lock must change while the call is waiting.
 */
#include "updater/update_status.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "fixtures/independent_png.h"
#include "platform/process_supervision.h"
#include "platform/state_files.h"
#include "support/test_support.h"
#include "update_fixture.h"

namespace brinkmoor::updater {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

UpdateRequest request_for(const Path& status_path) {
  UpdateRequest request;
  request.schema_version = 1;
  request.version = "0.49.2";
  request.status_path = status_path;
  request.installation = WindowsInstallation{Path(L"C:\\i.exe"), std::string(64, 'a'), Path(L"C:\\B")};
  return request;
}

// Building the iterator with ec makes a folder that cannot be opened give an empty list instead of
// an exception.
std::vector<std::wstring> folder_names(const Path& folder) {
  std::vector<std::wstring> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  return names;
}

TEST(WriteUpdateStatus, WritesOneCompactLineInKeyOrder) {
  TempDir dir;
  const Path status = dir / L"updates" / L"op" / L"status-v1.json";  // its folder does not exist yet
  const auto request = request_for(status);

  ASSERT_TRUE(write_update_status(request, "installing", std::nullopt, std::nullopt));
  const std::regex installing(
      R"(\{"schemaVersion":1,"version":"0\.49\.2","installation":"windows-installer","phase":"installing","updatedAt":\d+\}\n)");
  const std::string text = read_file(status);
  EXPECT_TRUE(std::regex_match(text, installing)) << text;
  // The search text `"updatedAt":` is 12 characters long, so adding 12 lands on the first digit;
  // stoull then stops at the closing brace.
  const uint64_t written = std::stoull(text.substr(text.find("\"updatedAt\":") + 12));
  EXPECT_LE(written, unix_seconds_now());
  // The 60 seconds of slack are added to the left side because subtracting them from an unsigned
  // clock value could wrap.
  EXPECT_GE(written + 60, unix_seconds_now());

  // The second write replaces the first record and adds the two optional keys after updatedAt.
  // Quotes and line breaks inside the values must come out escaped, or the record would no longer
  // be one line.
  ASSERT_TRUE(write_update_status(request, "failed", "boom \"quoted\"\n", "stopped\r\n"));
  const std::regex failed(
      R"(\{"schemaVersion":1,"version":"0\.49\.2","installation":"windows-installer","phase":"failed","updatedAt":\d+,)"
      R"("error":"boom \\"quoted\\"\\n","serviceStopOutput":"stopped\\r\\n"\}\n)");
  EXPECT_TRUE(std::regex_match(read_file(status), failed)) << read_file(status);
  // After two writes the folder holds the record alone, so no temporary file was left behind.
  EXPECT_EQ(folder_names(status.parent_path()), std::vector<std::wstring>{L"status-v1.json"});
}

TEST(WriteUpdateStatus, KeepsThePreviousRecordWhenTheReplaceFails) {
  TempDir dir;
  const Path status = dir / L"status-v1.json";
  // A folder with something in it cannot be replaced by a file, which forces the last step of the
  // write to fail.
  std::filesystem::create_directories(status / L"in-the-way");
  EXPECT_FALSE(write_update_status(request_for(status), "installing", std::nullopt, std::nullopt));
  EXPECT_TRUE(std::filesystem::is_directory(status / L"in-the-way"));
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::wstring>{L"status-v1.json"});

  auto rootless = write_update_status(request_for(Path(L"C:\\")), "installing", std::nullopt, std::nullopt);
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error().message(), "update status path has no parent directory");
}

// The path goes through json_path, which supplies the quotes and the escaping that Windows
// backslashes need in JSON.
std::string lock_text(uint32_t pid, const Path& status) {
  return "{\"ownerPid\":" + std::to_string(pid) + ",\"statusPath\":" + testing::json_path(status) + "}";
}

// No case here expects the timeout text, so each answer has to come from what the lock holds and
// not from the 2 seconds running out.
TEST(AwaitUpdateLockHandoff, EndsAtOnceOnEveryLockThatCannotBeThisUpdates) {
  TempDir dir;
  testing::UpdateOperation op(dir);
  testing::UpdateOperation other(dir / L"other");
  const uint32_t self = ::GetCurrentProcessId();
  // The same path with forward slashes and upper-case letters must still match, so the lock's path
  // cannot be compared as raw text.
  std::wstring same_file = op.status().native();
  std::replace(same_file.begin(), same_file.end(), L'\\', L'/');
  for (wchar_t& c : same_file) c = static_cast<wchar_t>(std::towupper(c));
  const struct {
    const char* name;
    std::string lock;
    std::string error;  // empty: handed over; "~": the start of the reader's text
  } cases[] = {
      {"ours", lock_text(self, op.status()), ""},
      {"ours, written otherwise", lock_text(self, Path(same_file)), ""},
      {"exactly 4096 bytes", [&] {
         // Trailing spaces are valid JSON whitespace, so the padding changes the size and not the
         // meaning: a 100-byte lock gets 3996 spaces and sits exactly on the limit.
         std::string text = lock_text(self, op.status());
         return text + std::string(4096 - text.size(), ' ');
       }(), ""},
      {"4097 bytes", [&] {
         // One byte more crosses the limit, although the JSON itself would still parse to a
         // matching lock.
         std::string text = lock_text(self, op.status());
         return text + std::string(4097 - text.size(), ' ');
       }(), "active update lock is not a bounded regular file"},
      {"another operation", lock_text(self, other.status()), "active update lock belongs to a different update operation"},
      {"a status that does not exist", lock_text(self, op.folder() / L"gone.json"),
       "active update lock belongs to a different update operation"},
      {"owner 0", lock_text(0, op.status()), "active update lock identity is invalid"},
      {"relative status", "{\"ownerPid\":5,\"statusPath\":\"op-1\\\\status-v1.json\"}",
       "active update lock identity is invalid"},
      {"extra key", "{\"ownerPid\":5,\"statusPath\":\"C:\\\\x\",\"note\":1}", "~unknown field `note`"},
      {"no status path", "{\"ownerPid\":5}", "~missing field `statusPath`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(op.lock(), c.lock);
    auto result = await_update_lock_handoff(op.status(), 2s);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else if (c.error.starts_with("~")) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with(c.error.substr(1))) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }

  // The file from the last case has to go first, since a folder cannot be created under a name
  // that a file holds.
  std::filesystem::remove(op.lock());
  std::filesystem::create_directories(op.lock());
  auto folder = await_update_lock_handoff(op.status(), 2s);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "active update lock is not a bounded regular file");

  // This path does have a parent, the drive root, but not enough folders above it, so the call
  // fails with its own text instead of waiting.
  auto rootless = await_update_lock_handoff(Path(L"C:\\status-v1.json"), 2s);
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error().message(), "update status path has no state directory");
}

TEST(AwaitUpdateLockHandoff, RefusesALockThatIsALink) {
  TempDir dir;
  testing::UpdateOperation op(dir);
  std::filesystem::create_directories(dir / L"lock-target");
  const testing::UnixFolderLink link(dir / L"lock-target", op.lock(), dir);
  ASSERT_TRUE(link.made());
  auto folder_link = await_update_lock_handoff(op.status(), 2s);
  ASSERT_FALSE(folder_link);
  EXPECT_EQ(folder_link.error().message(), "active update lock is not a bounded regular file");
}

TEST(AwaitUpdateLockHandoff, RefusesALockThatLinksToAValidLock) {
  // Wine reports CreateSymbolicLinkW as done and creates nothing, and a Unix link to a file
  // reads there as a plain file, so this case runs on Windows only.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "file symbolic links cannot be made under Wine";
  }
  TempDir dir;
  testing::UpdateOperation op(dir);
  // The target holds the same text that the "ours" case accepts, so a refusal can only come from
  // the lock being a link.
  const Path target = op.updates() / L"real.lock";
  write_file(target, lock_text(::GetCurrentProcessId(), op.status()));
  if (!::CreateSymbolicLinkW(op.lock().c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this account may not create symbolic links";
  }
  auto linked = await_update_lock_handoff(op.status(), 2s);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "active update lock is not a bounded regular file");
}

TEST(AwaitUpdateLockHandoff, WaitsForTheLauncherToHandTheLockOver) {
  TempDir dir;
  testing::UpdateOperation op(dir);
  // The staged file sits beside the lock, so the move stays on one volume and does not turn into a
  // copy.
  const Path staged = op.updates() / L"active-update-v1.lock.next";
  // The status path is right but the owner is a different process, which means "not yet" and keeps
  // the call waiting instead of failing.
  write_file(op.lock(), lock_text(4, op.status()));
  // The launcher's rewrite: a temporary file moved over the lock, retried while a read of the
  // lock holds it open.
  bool replaced = false;
  std::thread launcher([&] {
    std::this_thread::sleep_for(3s);
    write_file(staged, lock_text(::GetCurrentProcessId(), op.status()));
    replaced = replace_file(staged, op.lock()).has_value();
  });
  const auto start = Clock::now();
  auto handed = await_update_lock_handoff(op.status(), 10s);
  // Joining comes before the assertions because a failed one returns from the test, and destroying
  // a joinable thread ends the program. It also makes `replaced` readable without a lock.
  launcher.join();
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(handed) << handed.error().message();
  // The launcher thread may begin its 3-second sleep before `start` is taken, so 100 ms are
  // allowed for that gap.
  EXPECT_GE(Clock::now() - start, 2900ms);

  // With the foreign owner back and nobody to replace it, the call must use up its whole limit
  // before it gives up.
  write_file(op.lock(), lock_text(4, op.status()));
  const auto waited_from = Clock::now();
  auto timed_out = await_update_lock_handoff(op.status(), 10s);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "active update lock was not transferred to the Updater before timeout");
  EXPECT_GE(Clock::now() - waited_from, 10s);
}

TEST(AwaitUpdateLockHandoff, TreatsAMissingLockAsNotYetHandedOver) {
  TempDir dir;
  testing::UpdateOperation op(dir);
  // A missing lock is polled until the limit like one with another owner; the limit is short
  // because nothing will ever create the file.
  auto missing = await_update_lock_handoff(op.status(), 300ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "active update lock was not transferred to the Updater before timeout");
}

}  // namespace
}  // namespace brinkmoor::updater
