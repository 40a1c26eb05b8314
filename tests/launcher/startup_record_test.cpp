/*
 * Checks how launcher starts are recorded, from the JSON text of a record file up to the file that
 * a StartupRecorder leaves on disk. The fixture points the data directory at a temporary folder; a
 * test may plant an earlier file there, run a recorder and read the result back with the JSON
 * reader. A recorder is used in the order begin, then stages and desktop, then write, and before a
 * begin it records nothing, though it can still trace stages to standard error. The trace tests
 * therefore swap the process's standard error handle for a file.
 */
#include "launcher/startup_record.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "platform/environment.h"
#include "platform/handle.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor::launcher {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// A data directory of its own for each test, with the trace off.
class StartupRecordTest : public ::testing::Test {
 protected:
  StartupRecordTest() {
    // The trace variable is unset as well, so a value inherited from the shell that runs the tests
    // cannot change what they see.
    env_.set(L"BRINKMOOR_DATA_DIR", dir_.path().native()).unset(L"BRINKMOOR_STARTUP_TRACE");
  }

  [[nodiscard]] Path record_path() const { return dir_.path() / L"diagnostics" / L"launcher-startup-v1.json"; }

  // Reports a parse failure without stopping, since a function that returns a value cannot use
  // ASSERT. The default file it then returns has no records, so callers check the size with ASSERT
  // before they index into the records.
  StartupRecordFile read_record_file() const {
    auto file = json::read<StartupRecordFile>(read_file(record_path()));
    EXPECT_TRUE(file.has_value()) << (file ? "" : file.error());
    return file ? *file : StartupRecordFile{};
  }

  // Plants a file as an earlier start would have left it. The folder has to be made first because
  // no recorder has run yet.
  void write_existing(std::string_view text) const {
    std::filesystem::create_directories(record_path().parent_path());
    write_file(record_path(), text);
  }

  // A record that differs from its siblings only in id and start time. For n = 3 the id is
  // "1003-7" and the start 1003; the two agree only for a single digit, as n = 10 would give
  // "10010-7" beside 1010.
  static StartupRecord other_record(int n) {
    StartupRecord r;
    r.id = "100" + std::to_string(n) + "-7";
    r.pid = 7;
    r.launcher_version = "0.48.0";
    r.started_at_ms = 1000 + static_cast<uint64_t>(n);
    r.finished_at_ms = 2000;
    r.outcome = StartupOutcome::Ready;
    return r;
  }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first, while the directory that the variable names
  // still exists.
  ScopedEnv env_;
};

// Standard error redirected into a file for the scope's life.
class CapturedStderr {
 public:
  // Only code that asks GetStdHandle after this point is captured. The C runtime's own stderr
  // stream keeps the handle it was opened with.
  CapturedStderr() : previous_(::GetStdHandle(STD_ERROR_HANDLE)) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    // FILE_SHARE_READ lets text() open the file while this handle is still writing to it.
    file_.reset(::CreateFileW((dir_.path() / L"stderr.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ::SetStdHandle(STD_ERROR_HANDLE, file_.get());
  }
  // Runs before file_ is closed, so the process's standard error never names a closed handle.
  ~CapturedStderr() { ::SetStdHandle(STD_ERROR_HANDLE, previous_); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  [[nodiscard]] std::string text() const { return read_file(dir_.path() / L"stderr.txt"); }

 private:
  // Comes before file_ so that it is destroyed after it: Windows does not delete a file that is
  // open without delete sharing.
  TempDir dir_;
  HANDLE previous_;
  UniqueHandle file_;
};

// Pairs a record with all members set with one that leaves the optional ones unset. The unset ones
// must appear as null, not be left out, and an empty stage list stays on one line.
TEST(StartupRecordFormat, IsTheTwoSpaceIndentedJsonFormWithALineFeed) {
  StartupRecordFile file;
  StartupRecord full;
  full.id = "1700000000000-42";
  full.pid = 42;
  full.launcher_version = "0.49.1";
  full.started_at_ms = 1700000000000;
  full.finished_at_ms = 1700000000123;
  full.outcome = StartupOutcome::Failed;
  full.error = "q\"b\\s\n\t\b\f\r\x01\x1f\x7f \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  // The largest 64-bit value would come out changed if the number passed through a double on its
  // way.
  full.stages = {{"a", 0}, {"b", UINT64_MAX}};
  full.desktop = StartupDesktop{"1.2", "1.2", "C:\\V"};
  StartupRecord empty;
  empty.id = "1-1";
  empty.pid = 1;
  empty.launcher_version = "0.49.0";
  empty.started_at_ms = 1;
  file.records = {full, empty};

  // What Python's json.dumps(indent=2, ensure_ascii=False) + "\n" makes of the same content.
  const std::string expected =
      "{\n  \"schemaVersion\": 1,\n  \"records\": [\n    {\n      \"id\": \"1700000000000-42\",\n"
      "      \"pid\": 42,\n      \"launcherVersion\": \"0.49.1\",\n      \"startedAtMs\": 1700000000000,\n"
      "      \"finishedAtMs\": 1700000000123,\n      \"outcome\": \"failed\",\n"
      "      \"error\": \"q\\\"b\\\\s\\n\\t\\b\\f\\r\\u0001\\u001f\x7f \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\",\n"
      "      \"stages\": [\n        {\n          \"name\": \"a\",\n          \"elapsedMs\": 0\n        },\n"
      "        {\n          \"name\": \"b\",\n          \"elapsedMs\": 18446744073709551615\n        }\n      ],\n"
      "      \"desktop\": {\n        \"version\": \"1.2\",\n        \"build\": \"1.2\",\n"
      "        \"installRoot\": \"C:\\\\V\"\n      }\n    },\n    {\n      \"id\": \"1-1\",\n      \"pid\": 1,\n"
      "      \"launcherVersion\": \"0.49.0\",\n      \"startedAtMs\": 1,\n      \"finishedAtMs\": null,\n"
      "      \"outcome\": \"starting\",\n      \"error\": null,\n      \"stages\": [],\n      \"desktop\": null\n"
      "    }\n  ]\n}\n";
  EXPECT_EQ(serialize_startup_record_file(file), expected);
  auto back = json::read<StartupRecordFile>(expected);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Writing the parsed file again compares the whole content at once; a member lost or altered in
  // reading would show up in the text.
  EXPECT_EQ(serialize_startup_record_file(*back), expected);
}

TEST(StartupRecordFormat, CutsTextsAtWholeCharacters) {
  EXPECT_EQ(truncate_chars("abc", 2), "ab");
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("", 0), "");
  // The limit counts characters, not bytes: three characters of 2, 3 and 4 bytes make 9 bytes, and
  // only the "x" is cut.
  EXPECT_EQ(truncate_chars("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80x", 3), "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_chars("\xC3\xA9\xE4\xB8\xAD", 1), "\xC3\xA9");
}

TEST(StartupRecordFormat, CountsMillisecondsFrom1970AndNeverBelowZero) {
  using namespace std::chrono;
  EXPECT_EQ(unix_millis(system_clock::time_point(milliseconds(1234567))), 1234567u);
  // 1999 microseconds are cut to 1 millisecond, not rounded to 2.
  EXPECT_EQ(unix_millis(system_clock::time_point(microseconds(1999))), 1u);
  // The result is unsigned, so without the floor at zero five seconds before 1970 would wrap to a
  // huge number.
  EXPECT_EQ(unix_millis(system_clock::time_point(-seconds(5))), 0u);
}

TEST_F(StartupRecordTest, BeginWritesAStartingRecord) {
  StartupRecorder recorder;
  recorder.begin();
  const auto file = read_record_file();
  EXPECT_EQ(file.schema_version, 1);
  ASSERT_EQ(file.records.size(), 1u);
  const auto& r = file.records[0];
  // The id joins the start time and the process id, so a start at 1000 in process 7 would be
  // "1000-7".
  EXPECT_EQ(r.id, std::to_string(r.started_at_ms) + "-" + std::to_string(::GetCurrentProcessId()));
  EXPECT_EQ(r.pid, ::GetCurrentProcessId());
  EXPECT_EQ(r.launcher_version, "0.49.1");
  EXPECT_EQ(r.outcome, StartupOutcome::Starting);
  EXPECT_FALSE(r.finished_at_ms.has_value());
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(r.stages.empty());
  EXPECT_FALSE(r.desktop.has_value());
  // The raw text is checked too, because the reader also accepts records without the optional
  // members, so the parsed form cannot show that they were written.
  const std::string text = read_file(record_path());
  EXPECT_NE(text.find("\"stages\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\"desktop\": null\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
  // No temporary file is left beside it; the writers' lock file stays.
  std::vector<std::wstring> entries;
  for (const auto& entry : std::filesystem::directory_iterator(record_path().parent_path())) {
    entries.push_back(entry.path().filename().native());
  }
  // A directory is listed in no particular order.
  std::ranges::sort(entries);
  EXPECT_EQ(entries, (std::vector<std::wstring>{L"launcher-startup-v1.json", L"launcher-startup-v1.json.lock"}));
}

TEST_F(StartupRecordTest, WithoutABeginNothingIsRecordedOrWritten) {
  StartupRecorder recorder;
  recorder.push_stage("stage");
  recorder.set_desktop("1", "1", L"C:\\V");
  recorder.write(StartupOutcome::Failed, "boom");
  EXPECT_FALSE(recorder.active());
  // Looks for the folder, not just the file, as even creating the folder would be a trace of a
  // start that never began.
  EXPECT_FALSE(std::filesystem::exists(record_path().parent_path()));
}

TEST_F(StartupRecordTest, LaterWritesReplaceThisStartsEntry) {
  StartupRecorder recorder;
  recorder.begin();
  recorder.push_stage("launch requested");
  recorder.set_desktop("26.1", "26.1", L"C:\\Old");
  // The later call replaces the version, build and folder given before.
  recorder.set_desktop("26.2", "26.2", L"C:\\Program Files\\Vexal");
  recorder.write(StartupOutcome::Ready, std::nullopt);
  recorder.push_stage("after ready");
  // A write does not end the recording. The stage pushed after Ready is stored with this one, and
  // the later outcome wins.
  recorder.write(StartupOutcome::Failed, "went away");
  recorder.begin();  // a second begin does nothing

  const auto file = read_record_file();
  ASSERT_EQ(file.records.size(), 1u);
  const auto& r = file.records[0];
  EXPECT_EQ(r.outcome, StartupOutcome::Failed);
  EXPECT_EQ(r.error, "went away");
  ASSERT_TRUE(r.finished_at_ms.has_value());
  EXPECT_GE(*r.finished_at_ms, r.started_at_ms);
  ASSERT_EQ(r.stages.size(), 2u);
  EXPECT_EQ(r.stages[0].name, "launch requested");
  EXPECT_EQ(r.stages[1].name, "after ready");
  // Not strictly less, since both stages may fall in the same millisecond.
  EXPECT_LE(r.stages[0].elapsed_ms, r.stages[1].elapsed_ms);
  ASSERT_TRUE(r.desktop.has_value());
  EXPECT_EQ(r.desktop->version, "26.2");
  EXPECT_EQ(r.desktop->install_root, "C:\\Program Files\\Vexal");
}

// Age goes by position in the file, not by start time. The planted records start at 1000 to 1009
// in file order, yet the last one, with the latest time, is the one dropped.
TEST_F(StartupRecordTest, KeepsTheTenNewestStartsNewestFirst) {
  StartupRecordFile existing;
  for (int i = 0; i < 10; ++i) existing.records.push_back(other_record(i));
  write_existing(serialize_startup_record_file(existing));

  StartupRecorder recorder;
  recorder.begin();
  const auto file = read_record_file();
  ASSERT_EQ(file.records.size(), 10u);
  EXPECT_EQ(file.records[0].pid, ::GetCurrentProcessId());
  // The new start takes index 0, so the old records move down by one and "1009-7" falls off the
  // end.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(file.records[static_cast<size_t>(i) + 1].id, other_record(i).id);
}

TEST_F(StartupRecordTest, KeepsEarlierRecordsThatLackTheOptionalMembers) {
  write_existing(R"({"schemaVersion": 1, "extra": true, "records": [
      {"id": "5-5", "pid": 5, "launcherVersion": "0.1.0", "startedAtMs": 5, "outcome": "attached",
       "stages": [{"name": "x", "elapsedMs": 3, "note": "ignored"}], "unknown": [1, 2]}]}
  )");
  StartupRecorder recorder;
  recorder.begin();
  const auto file = read_record_file();
  ASSERT_EQ(file.records.size(), 2u);
  EXPECT_EQ(file.records[1].id, "5-5");
  EXPECT_EQ(file.records[1].outcome, StartupOutcome::Attached);
  const std::string text = read_file(record_path());
  // The members missing from the old record come back as null, because the whole file is written
  // anew from the parsed records.
  EXPECT_NE(text.find("      \"id\": \"5-5\",\n      \"pid\": 5,\n      \"launcherVersion\": \"0.1.0\",\n"
                      "      \"startedAtMs\": 5,\n      \"finishedAtMs\": null,\n      \"outcome\": \"attached\",\n"
                      "      \"error\": null,\n"),
            std::string::npos);
  // Members that the reader does not know are accepted but not carried over into the new file.
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST_F(StartupRecordTest, ReplacesAFileItCannotUse) {
  const std::string valid_other = serialize_startup_record_file({1, {other_record(1)}});
  std::string oversized = valid_other;
  // Drops the final line feed and pads with spaces to 262145 bytes. The JSON stays valid, so only
  // the size can cause the rejection.
  oversized.pop_back();
  oversized.append(262145 - oversized.size(), ' ');  // valid JSON, one byte over the limit
  std::string at_limit = valid_other;
  at_limit.append(262144 - at_limit.size(), ' ');
  std::string duplicate = valid_other;
  // Swaps the 8 characters of the first pid member for two pid members, which a lenient parser
  // would accept by picking one.
  duplicate.replace(duplicate.find("\"pid\": 7"), 8, "\"pid\": 7, \"pid\": 8");

  // The version 257 is there because it would pass for 1 if it were cut to eight bits before the
  // check.
  const struct {
    const char* name;
    std::string text;
    bool kept;
  } cases[] = {
      {"valid", valid_other, true},
      {"exactly at the size limit", at_limit, true},
      {"one byte over the size limit", oversized, false},
      {"schema version 2", R"({"schemaVersion": 2, "records": []})", false},
      {"schema version out of range", R"({"schemaVersion": 257, "records": []})", false},
      {"record without stages",
       R"({"schemaVersion": 1, "records": [{"id": "1-1", "pid": 1, "launcherVersion": "x", "startedAtMs": 1, "outcome": "ready"}]})",
       false},
      {"text after the document", valid_other + "x", false},
      {"a second document", valid_other + "{}", false},
      {"a member given twice", duplicate, false},
      {"a float for an integer",
       R"({"schemaVersion": 1.0, "records": []})", false},
      {"an unknown outcome",
       R"({"schemaVersion": 1, "records": [{"id": "1-1", "pid": 1, "launcherVersion": "x", "startedAtMs": 1, "outcome": "done", "stages": []}]})",
       false},
      {"not JSON", "garbage", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_existing(c.text);
    StartupRecorder recorder;
    recorder.begin();
    const auto file = read_record_file();
    // A usable file gives the planted record plus the new one. Anything else is replaced as a
    // whole, leaving the new one alone.
    ASSERT_EQ(file.records.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(file.records[0].pid, ::GetCurrentProcessId());
  }
}

TEST_F(StartupRecordTest, ReplacesALinkAtTheRecordPathWithoutFollowingIt) {
  const Path target = dir_ / L"elsewhere.json";
  const std::string target_text = serialize_startup_record_file({1, {other_record(3)}});
  write_file(target, target_text);
  std::filesystem::create_directories(record_path().parent_path());
  // Windows may refuse links to an ordinary user even with this flag, so a refusal skips the test
  // instead of failing it.
  if (!::CreateSymbolicLinkW(record_path().c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "symbolic links cannot be created here";
  }
  StartupRecorder recorder;
  recorder.begin();
  EXPECT_EQ(read_file(target), target_text);
  EXPECT_FALSE(std::filesystem::is_symlink(record_path()));
  const auto file = read_record_file();
  // A single record shows that the link was not followed for reading either, or the target's
  // "1003-7" would be here too.
  ASSERT_EQ(file.records.size(), 1u);
  EXPECT_EQ(file.records[0].pid, ::GetCurrentProcessId());
}

TEST_F(StartupRecordTest, AFolderThatCannotBeCreatedFailsSilently) {
  // "diagnostics" is a file, so the folder cannot be made.
  write_file(dir_ / L"diagnostics", "not a folder");
  StartupRecorder recorder;
  recorder.begin();
  recorder.write(StartupOutcome::Failed, "boom");
  // The recorder counts as begun even though nothing reached the disk, so callers need not handle
  // the failure.
  EXPECT_TRUE(recorder.active());
  EXPECT_EQ(read_file(dir_ / L"diagnostics"), "not a folder");
}

TEST_F(StartupRecordTest, AFolderInTheRecordsPlaceStaysAndNothingIsLeftBehind) {
  // Makes the record path itself a folder, so no file can be moved into its place.
  std::filesystem::create_directories(record_path());
  StartupRecorder recorder;
  recorder.begin();
  recorder.write(StartupOutcome::Failed, "boom");
  EXPECT_TRUE(std::filesystem::is_directory(record_path()));
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(record_path().parent_path())) ++entries;
  // The one entry is that folder: no temporary file remains, nor the lock file that a successful
  // write leaves.
  EXPECT_EQ(entries, 1);
}

TEST_F(StartupRecordTest, WithoutADataDirectoryNothingIsWritten) {
  ScopedEnv env;
  // Without the variable, a relative USERPROFILE does not yield a path either.
  env.unset(L"BRINKMOOR_DATA_DIR").set(L"USERPROFILE", L"relative\\profile");
  EXPECT_FALSE(startup_record_path().has_value());
  StartupRecorder recorder;
  recorder.begin();
  recorder.write(StartupOutcome::Ready, std::nullopt);
  EXPECT_TRUE(recorder.active());
}

TEST_F(StartupRecordTest, StoresAtMost64StagesAndTheFirst2000CharactersOfTheError) {
  StartupRecorder recorder;
  recorder.begin();
  // Pushes "stage 0" to "stage 64". The first 64 are kept, so "stage 63" is the last stored.
  for (int i = 0; i < 65; ++i) recorder.push_stage("stage " + std::to_string(i));
  std::string error;
  for (int i = 0; i < 2500; ++i) error += "\xE4\xB8\xAD";  // 3 bytes each
  recorder.write(StartupOutcome::Failed, error);

  const auto file = read_record_file();
  ASSERT_EQ(file.records.size(), 1u);
  ASSERT_EQ(file.records[0].stages.size(), 64u);
  EXPECT_EQ(file.records[0].stages.back().name, "stage 63");
  ASSERT_TRUE(file.records[0].error.has_value());
  // 2000 characters of 3 bytes each make 6000 bytes.
  EXPECT_EQ(*file.records[0].error, error.substr(0, 6000));
}

TEST_F(StartupRecordTest, AClockBefore1970GivesZero) {
  // The clock is passed in, so a time one day before 1970 can be tested. It becomes 0 in both
  // times and in the id.
  StartupRecorder recorder([] { return std::chrono::system_clock::time_point(-std::chrono::hours(24)); });
  recorder.begin();
  recorder.write(StartupOutcome::Ready, std::nullopt);
  const auto file = read_record_file();
  ASSERT_EQ(file.records.size(), 1u);
  EXPECT_EQ(file.records[0].started_at_ms, 0u);
  EXPECT_EQ(file.records[0].finished_at_ms, 0u);
  EXPECT_EQ(file.records[0].id, "0-" + std::to_string(::GetCurrentProcessId()));
}

TEST_F(StartupRecordTest, RemovesRecordsByIdKeepingTheOrder) {
  // The id "1001-7" occurs twice and apart, so removing only the first match, or only neighbours,
  // would fail.
  std::vector<StartupRecord> records = {other_record(1), other_record(2), other_record(1), other_record(3)};
  remove_startup_record_by_id(records, other_record(1).id);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, other_record(2).id);
  EXPECT_EQ(records[1].id, other_record(3).id);
  // The trailing space makes this a different id, so the comparison has to be exact.
  remove_startup_record_by_id(records, "1002-7 ");
  EXPECT_EQ(records.size(), 2u);
}

TEST_F(StartupRecordTest, TracesEachStageFromZeroWhenTheTraceIsOn) {
  ScopedEnv env;
  env.set(L"BRINKMOOR_STARTUP_TRACE", L"1");
  CapturedStderr captured;
  StartupRecorder recorder;
  recorder.begin();
  // Sets the two clocks apart: the trace counts from the first traced stage, the record from
  // begin().
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  recorder.record_stage("launch requested");
  // With the stage before it this makes 65, so the next one is past the limit of 64 stored stages.
  // It must still be traced.
  for (int i = 0; i < 64; ++i) recorder.push_stage("filler");
  recorder.record_stage("the 66th stage");

  const std::string text = captured.text();
  EXPECT_TRUE(text.starts_with("[brinkmoor startup +0ms] launcher: launch requested\n")) << text;
  EXPECT_NE(text.find("ms] launcher: the 66th stage\n"), std::string::npos) << text;
  const auto stages = recorder.snapshot(StartupOutcome::Starting, std::nullopt)->stages;
  ASSERT_EQ(stages.size(), 64u);
  // The record's own clock started at the begin, not at the first trace.
  EXPECT_GE(stages[0].elapsed_ms, 30u);
}

TEST_F(StartupRecordTest, TracesNothingUnlessTheVariableIsExactlyOne) {
  // Values that a trimming, numeric or truthy reading would take as on.
  for (const wchar_t* value : {L"true", L"01", L" 1", L"", L"0"}) {
    SCOPED_TRACE(::testing::Message() << "value '" << narrow(value) << "'");
    ScopedEnv env;
    env.set(L"BRINKMOOR_STARTUP_TRACE", value);
    CapturedStderr captured;
    StartupRecorder recorder;
    recorder.begin();
    recorder.record_stage("stage");
    EXPECT_EQ(captured.text(), "");
  }
  // Outside the loop the variable is unset by the fixture, which is the remaining case.
  CapturedStderr captured;
  StartupRecorder recorder;
  recorder.record_stage("unset");
  EXPECT_EQ(captured.text(), "");
}

TEST_F(StartupRecordTest, TracesEvenWithoutARecord) {
  ScopedEnv env;
  env.set(L"BRINKMOOR_STARTUP_TRACE", L"1");
  CapturedStderr captured;
  StartupRecorder recorder;
  recorder.record_stage("no record");
  EXPECT_EQ(captured.text(), "[brinkmoor startup +0ms] launcher: no record\n");
  EXPECT_FALSE(recorder.active());
}

}  // namespace
}  // namespace brinkmoor::launcher
