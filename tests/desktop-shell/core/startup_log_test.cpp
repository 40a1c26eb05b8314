/*
 * Tests how startup diagnostics are cleaned, parsed and appended to a log file as one JSON line
 * each. Most tests pass the diagnostic from sample() to record_startup_diagnostic and read the
 * file back from a temporary directory of their own. The lock behind startup_log_lock() is shared
 * by the whole process, so the test that poisons it stands last; a recording test run after it in
 * the same process would be refused.
 */
#include "desktop-shell/src/core/startup_log.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "desktop-shell/src/core/poison_lock.h"
#include "support/test_support.h"

namespace brinkmoor::shell {
namespace {

using testing::TempDir;

// Both addresses carry a query on purpose: the entries expected below show them cut at the
// question mark.
Diagnostic sample() {
  Diagnostic d;
  d.kind = DiagnosticKind::ResourceError;
  d.page = "http://127.0.0.1:4400/?token=secret";
  d.source = "http://127.0.0.1:4400/assets/app.js?v=1";
  d.message = "Failed to load";
  d.stack = "";
  return d;
}

// Addresses lose their query and fragment before the search for credentials, so the login address
// survives without its token, while a bare "TOKEN= abc" redacts the whole text. Line breaks are
// dropped, not turned into spaces, hence "joinedwords". The last row shows that the cut counts
// characters, not bytes: one three-byte character plus 2047 letters makes 2048.
TEST(StartupLog, SanitizesFreeText) {
  // The longest input still accepted: it is cut to 2048 characters, while one byte more redacts
  // everything.
  const std::string s16384 = std::string(16384, 'a');
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain message", "plain message"},
      {"at f (http://127.0.0.1:4400/app.js?token=x:1:2)", "at f (http://127.0.0.1:4400/app.js"},
      {"see \"https://Example.com/a#frag", "see \"https://example.com/a"},
      {"file:///C:/secret/x.js failed", "[redacted] failed"},
      {"//cdn.example/x.js", "[redacted]"},
      {"name?query tail", "name tail"},
      {"?only #frag next", "next"},
      {"line one\n    at two", "line one at two"},
      {"joined\nwords", "joinedwords"},
      {"Bearer abc", "[redacted]"},
      {"TOKEN= abc", "[redacted]"},
      {"x Token%3Dabc", "[redacted]"},
      {"login http://127.0.0.1:1/?token=abc", "login http://127.0.0.1:1/"},
      {std::string(16385, 'a'), "[redacted]"},
      {s16384, std::string(2048, 'a')},
      {std::string(3000, 'a'), std::string(2048, 'a')},
      {"\xE4\xB8\xAD" + std::string(2100, 'b'), "\xE4\xB8\xAD" + std::string(2047, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 50));
    EXPECT_EQ(sanitize_log_text(c.text), c.expected);
  }
}

TEST(StartupLog, ReadsTheDiagnosticArgument) {
  // The JSON result is dereferenced unchecked, so each text here must be valid JSON; the failures
  // below then come from parse_diagnostic.
  const auto read = [](std::string_view text) { return parse_diagnostic(*json::parse_strict(text)); };
  auto d = read(R"({"kind":{"unhandled-rejection":null},"page":"p","source":"","message":"m","stack":"s","line":0})");
  ASSERT_TRUE(d) << d.error();
  // The kind may also come as an object whose single key is the name, with a null value.
  EXPECT_EQ(d->kind, DiagnosticKind::UnhandledRejection);
  // A line of 0 is a real value and must stay distinct from the absent column.
  EXPECT_EQ(d->line, 0u);
  EXPECT_EQ(d->column, std::nullopt);
  // In order: an unknown kind, a missing stack, a line one above the 32-bit maximum of 4294967295,
  // and a page that is not a string.
  for (const char* bad : {R"({"kind":"warning","page":"","source":"","message":"","stack":""})",
                          R"({"kind":"error","page":"","source":"","message":""})",
                          R"({"kind":"error","page":"","source":"","message":"","stack":"","line":4294967296})",
                          R"({"kind":"error","page":1,"source":"","message":"","stack":""})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read(bad));
  }
}

TEST(StartupLog, AppendsEntriesInKeyOrder) {
  TempDir dir;
  // A fixed time makes the whole file comparable, timestamp included.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  Diagnostic d = sample();
  ASSERT_TRUE(record_startup_diagnostic(dir.path(), d, at));
  d.kind = DiagnosticKind::Error;
  // Zero must be written as 0, whereas the unset line of the first entry becomes null.
  d.line = 0;
  d.column = 7;
  ASSERT_TRUE(record_startup_diagnostic(dir.path(), d, at));
  EXPECT_EQ(testing::read_file(startup_log_path(dir.path(), ::GetCurrentProcessId())),
            "{\"column\":null,\"kind\":\"resource-error\",\"line\":null,\"message\":\"Failed to load\","
            "\"page\":\"http://127.0.0.1:4400/\",\"source\":\"http://127.0.0.1:4400/assets/app.js\",\"stack\":\"\","
            "\"timestampMs\":1700000000123}\n"
            "{\"column\":7,\"kind\":\"error\",\"line\":0,\"message\":\"Failed to load\","
            "\"page\":\"http://127.0.0.1:4400/\",\"source\":\"http://127.0.0.1:4400/assets/app.js\",\"stack\":\"\","
            "\"timestampMs\":1700000000123}\n");
  // A time before the epoch is refused.
  EXPECT_FALSE(record_startup_diagnostic(dir.path(), d, std::chrono::system_clock::time_point(std::chrono::seconds(-1))));
}

TEST(StartupLog, AnEntryThatWouldPassTheLimitIsDroppedButEchoed) {
  TempDir dir;
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  const Diagnostic d = sample();
  // Built with the same timestamp as the reports below, so its length is exactly what one report
  // appends.
  const std::string line = startup_log_entry(d, 1700000000123) + "\n";
  const Path log = startup_log_path(dir.path(), ::GetCurrentProcessId());
  // Leaves room for exactly one line: the first report fills the file to the limit, and the second
  // would pass it.
  testing::make_file(log, std::string(kStartupLogMaxBytes - line.size(), 'x'));

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(record_startup_diagnostic(dir.path(), d, at));
  EXPECT_EQ(std::filesystem::file_size(log), kStartupLogMaxBytes);
  // Dropping the entry still counts as success, and the file does not grow.
  ASSERT_TRUE(record_startup_diagnostic(dir.path(), d, at));
  EXPECT_EQ(std::filesystem::file_size(log), kStartupLogMaxBytes);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);
}

TEST(StartupLog, ConcurrentReportsGiveWholeLines) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(record_startup_diagnostic(dir.path(), sample())); });
  }
  for (auto& t : threads) t.join();
  const std::string text = testing::read_file(startup_log_path(dir.path(), ::GetCurrentProcessId()));
  size_t lines = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    // Each entry must end in a line break and parse by itself; interleaved writes would break one
    // or the other.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(json::parse_strict(std::string_view(text).substr(pos, end - pos)));
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 8u);
}

TEST(StartupLog, APoisonedLockRefusesEveryLaterReport) {
  TempDir dir;
  startup_log_lock().poison();
  ::testing::internal::CaptureStderr();
  auto r = record_startup_diagnostic(dir.path(), sample());
  const std::string echoed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "desktop startup log lock poisoned");
  EXPECT_FALSE(echoed.empty());
  // The refusal comes before the log directory is created, though the report was still echoed.
  EXPECT_FALSE(std::filesystem::exists(dir / L"logs"));
}

}  // namespace
}  // namespace brinkmoor::shell
