/*
 * Tests how a child process's log becomes a short summary for display. The first test feeds text
 * straight to the summarizer in npm and plain mode. The second takes a real file through
 * attaching, a child run and a further append, then reads it back as a suffix that names the log.
 */
#include "updater/child_output.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/text.h"

#include "support/test_support.h"

namespace brinkmoor::updater {
namespace {

using testing::TempDir;

TEST(ChildLogSummary, KeepsNpmCodesAndTheLastPlainLinesWithoutSecrets) {
  const struct {
    // Reported through SCOPED_TRACE, so a failing row can be told from the others in the shared
    // loop.
    const char* name;
    std::string log;
    // Selects the mode: true keeps npm code, syscall and errno lines, as the last four of five in
    // the second row; false keeps the last two acceptable plain lines.
    bool npm;
    std::string summary;
  } cases[] = {
      {"npm code line before free text", "npm error code ETARGET\r\nnpm error notarget No matching version\r\n", true,
       "npm error code ETARGET"},
      {"npm codes in log order, at most four",
       "npm ERR! code E1\nnpm error code E2\nnpm error syscall spawn\nnpm error errno -4058\nnpm error code E5\n", true,
       "npm error code E2 | npm error syscall spawn | npm error errno -4058 | npm error code E5"},
      {"a code of 40 characters or with a dot is not a code",
       "npm error code " + std::string(40, 'A') + "\nnpm error code E.1\n", true, ""},
      {"a code of 39 characters is", "  npm error code " + std::string(39, 'A') + "  \n", true,
       "npm error code " + std::string(39, 'A')},
      {"plain: the last two lines in order", "one\ntwo\n\nthree\n", false, "two | three"},
      {"plain: secrets never shown", "fine\nAuthorization: Bearer x\nhttps://host/x\nalso fine\n", false,
       "fine | also fine"},
      {"plain: a line is cut at 360 characters", std::string(400, 'x') + "\n", false, std::string(360, 'x')},
      {"empty log", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_child_log_text(c.log, c.npm), c.summary);
  }
}

TEST(ChildLog, AttachedLogIsEmptiedOrAppendedAndNamedInTheSuffix) {
  TempDir dir;
  // Only the path is used here: the log is expected in the same directory as this status file.
  const Path status = dir / L"status-v1.json";
  testing::write_file(dir / L"npm-install.log", "npm error code EOLD\n");
  PreparedCommand command(testing::fixture_path(L"print_args"));
  command.arg(L"npm error code ENEW");
  // Passing false discards earlier content, so EOLD must be gone after the run.
  auto log = attach_child_log(command, status, L"npm-install.log", false);
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->path, dir / L"npm-install.log");
  auto started = start_process(command);
  ASSERT_TRUE(started);
  // Released only after the child has started, and before the log is read back.
  log->handle.reset();
  ASSERT_TRUE(wait_exit_code(started->process.get()));
  const std::string text = testing::read_file(log->path);
  EXPECT_EQ(text.find("EOLD"), std::string::npos) << text;

  const std::string shown = narrow(log->path.native());
  // A log that doesn't exist adds no codes, but the suffix still gives its path.
  EXPECT_EQ(summarize_child_log(dir / L"missing.log", true), "; log: " + narrow((dir / L"missing.log").native()));
  testing::write_file(log->path, "npm error code ENEW\n");
  PreparedCommand again(testing::fixture_path(L"print_args"));
  // Passing true keeps ENEW, so the later summary lists both codes in file order.
  auto appended = attach_child_log(again, status, L"npm-install.log", true);
  ASSERT_TRUE(appended);
  // The write below passes 21 bytes: 20 characters of text plus the newline, without the
  // terminating null.
  DWORD written = 0;
  ::WriteFile(appended->handle.get(), "npm error code EMORE\n", 21, &written, nullptr);
  appended->handle.reset();
  EXPECT_EQ(summarize_child_log(log->path, true), "; npm error code ENEW | npm error code EMORE; log: " + shown);
}

}  // namespace
}  // namespace brinkmoor::updater
