/*
 * Checks the record files by which independent processes make themselves known. Registering writes
 * a small JSON file under the user's home, named after the process id and start time, and hands
 * back a registration object that owns the file. The tests follow the file through creation, a
 * second attempt, moves of the owner and removal, first in this process and then in a child that
 * ends normally or is terminated.
 */
#include "platform/independent_processes.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "sleeper_tree.h"
#include "support/scoped_env.h"

namespace brinkmoor {
namespace {

using namespace std::chrono_literals;

// A folder that is missing or cannot be opened counts as zero entries, because the error code ends
// the loop before the first step.
size_t count_entries(const Path& folder) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(IndependentProcessRecord, IsNamedByIdentityAndHoldsExactlyItsThreeKeys) {
  testing::TempDir home, data;
  ScopedEnv env;
  // Home and data directory are separate folders, so the test can tell which one is used. The
  // record belongs under the home, and the data directory must stay empty even though it is set.
  env.set(L"USERPROFILE", home.path().native()).set(L"BRINKMOOR_DATA_DIR", data.path().native());
  auto identity = capture_process_identity(::GetCurrentProcessId());
  ASSERT_TRUE(identity);

  // The registration is moved out of the inner block, whose emptied result is destroyed first.
  // That destruction must not take the file along.
  std::optional<IndependentProcessRegistration> registration;
  {
    auto registered = register_independent_process();
    ASSERT_TRUE(registered) << registered.error().to_string();
    registration.emplace(std::move(*registered));
  }
  // The mixed separators are deliberate: paths are compared as text, so the exact spelling counts.
  const Path folder = home.path().native() + L"\\.brinkmoor/independent-processes";
  const std::wstring name =
      std::to_wstring(identity->pid) + L"-" + std::to_wstring(identity->started_at_micros) + L".json";
  EXPECT_EQ(registration->path().native(), folder.native() + L"\\" + name);
  std::string executable = narrow(identity->executable.native());
  std::string escaped;
  // Backslashes are the only characters escaped here, which is enough because a Windows file name
  // cannot contain a quote.
  for (char c : executable) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  EXPECT_EQ(testing::read_file(registration->path()),
            "{\"pid\":" + std::to_string(identity->pid) + ",\"started_at_micros\":" +
                std::to_string(identity->started_at_micros) + ",\"executable\":\"" + escaped + "\"}");
  EXPECT_EQ(count_entries(data.path()), 0u);

  // A second registration of the same process finds its name taken.
  auto again = register_independent_process();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), PlatformError::Kind::Io);
  EXPECT_EQ(again.error().source()->kind(), IoErrorKind::AlreadyExists);
  // The failed attempt must leave the first registration's file alone.
  EXPECT_TRUE(std::filesystem::exists(registration->path()));

  remove_independent_process_record(*registration);
  EXPECT_FALSE(std::filesystem::exists(registration->path()));
  remove_independent_process_record(*registration);  // already gone: nothing happens
  // Releasing the registration after its file has gone must also pass quietly.
  registration.reset();
  EXPECT_EQ(count_entries(folder), 0u);
}

TEST(IndependentProcessRecord, ReleasingTheRegistrationRemovesTheFile) {
  testing::TempDir home;
  ScopedEnv env;
  env.set(L"USERPROFILE", home.path().native() + L"\\");  // a trailing separator is not doubled
  Path path;
  {
    auto registered = register_independent_process();
    ASSERT_TRUE(registered) << registered.error().to_string();
    path = registered->path();
    EXPECT_EQ(path.parent_path().native(), home.path().native() + L"\\.brinkmoor/independent-processes");
    // The file must survive the move and disappear when the block ends, where the new owner and
    // the emptied one are both destroyed.
    IndependentProcessRegistration moved = std::move(*registered);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(IndependentProcessRecord, WithoutAUserHomeNothingIsCreated) {
  for (const bool set_empty : {true, false}) {
    SCOPED_TRACE(set_empty ? "empty" : "unset");
    ScopedEnv env;
    if (set_empty) env.set(L"USERPROFILE", L"");
    else env.unset(L"USERPROFILE");
    // An empty variable is treated like an unset one, and the error says so before any path is
    // built from it.
    auto registered = register_independent_process();
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().kind(), PlatformError::Kind::Invalid);
    EXPECT_EQ(registered.error().to_string(), "User home is unavailable");
  }
}

TEST(IndependentProcessRecord, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(independent_process_record_json(
                7, 13300000000000000ull, "C:\\Program Files\\Brinkmoor \xC3\xA9/\"q\"\x01\b\t\n\f\r\x1f\x7f.exe"),
            "{\"pid\":7,\"started_at_micros\":13300000000000000,"
            "\"executable\":\"C:\\\\Program Files\\\\Brinkmoor \xC3\xA9/"
            "\\\"q\\\"\\u0001\\b\\t\\n\\f\\r\\u001f\x7f.exe\"}");
}

TEST(IndependentProcessRecord, AnIndependentProcessRemovesItsRecordWhenItEndsNormally) {
  testing::SleeperTree tree;
  const Path home = tree.dir() / L"home";
  const Path folder = home.native() + L"\\.brinkmoor/independent-processes";
  for (const bool normal_end : {true, false}) {
    SCOPED_TRACE(normal_end ? "normal end" : "terminated");
    // One second leaves time to see the record before a normal end. The 60 second child is meant
    // to end only through TerminateProcess.
    PreparedCommand command = tree.command({L"--register", L"--sleep-ms", normal_end ? L"1000" : L"60000"});
    command.env.set(L"USERPROFILE", home.native());
    auto child = start_process(command);
    ASSERT_TRUE(child);
    // The record's name contains the start time, so the child's stamp must be readable before the
    // path can be formed.
    auto stamp = poll_until(10ms, Clock::now() + 10s, [&] { return capture_process_stamp(child->pid).has_value(); });
    ASSERT_EQ(stamp, PollOutcome::Done);
    const uint64_t started = capture_process_stamp(child->pid).value().started_at_micros;
    const Path record = folder / (std::to_wstring(child->pid) + L"-" + std::to_wstring(started) + L".json");
    EXPECT_EQ(poll_until(10ms, Clock::now() + 10s, [&] { return std::filesystem::exists(record); }), PollOutcome::Done);
    if (!normal_end) {
      ASSERT_TRUE(::TerminateProcess(child->process.get(), 1));
    }
    // If the wait itself fails, 99 takes the place of the code and matches neither expected value.
    EXPECT_EQ(wait_exit_code(child->process.get()).value_or(99), normal_end ? 0u : 1u);
    // A process that is ended from outside leaves its record behind.
    EXPECT_EQ(std::filesystem::exists(record), !normal_end);
  }
}

}  // namespace
}  // namespace brinkmoor
