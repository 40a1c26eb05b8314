/*
 * Runs the built updater program as a separate process and checks what can be seen from outside:
 * exit code, standard error and the effect on files and processes. The refusals follow one
 * pattern, a line that begins with the program's name, preceded by the usage when the arguments
 * fit no command. One test feeds apply a series of bad request files, and the last one uses
 * prepare-install on a scratch installation.
 */
#include "updater/main.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/test_support.h"
#include "update_fixture.h"
#include "updater/update_request.h"

namespace brinkmoor::updater {
namespace {

using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Written out here instead of being taken from updater_usage, so that a change in the program's
// text is noticed.
constexpr std::string_view kUsageLines =
    "usage: brinkmoor-updater apply --request <absolute-json-file>\n"
    "       brinkmoor-updater prepare-install --install-root <absolute-directory>\n";

testing::ProgramRun run_updater(const Path& program, const std::vector<std::wstring>& args) {
  PreparedCommand command(program);
  command.args = args;
  return testing::run_program(std::move(command));
}

// The staged copy lies outside the scratch installations, as prepare-install demands.
testing::ProgramRun run_updater(const std::vector<std::wstring>& args) {
  return run_updater(testing::staged_program(L"libexec\\brinkmoor-updater.exe"), args);
}

TEST(UpdaterCommandLine, PrintsTheUsageForAnyOtherArgumentList) {
  // Near misses count as unknown: the command is compared with its case, the order is fixed and a
  // surplus argument is refused. Here ssh with an extra argument gets the usage too, unlike ssh
  // alone in the next test.
  const std::vector<std::vector<std::wstring>> cases = {
      {},
      {L"apply"},
      {L"apply", L"--request"},
      {L"APPLY", L"--request", L"C:\\r.json"},
      {L"apply", L"--request", L"C:\\r.json", L"extra"},
      {L"--request", L"C:\\r.json", L"apply"},
      {L"prepare-install", L"--request", L"C:\\x"},
      {L"ssh", L"now"},
      {L"remote", L"--request"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(narrow(args.empty() ? L"" : args[0])) + " with " +
                 std::to_string(args.size()) + " arguments");
    const auto run = run_updater(args);
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string(kUsageLines) + "brinkmoor updater: invalid updater arguments\n");
  }
  EXPECT_EQ(updater_usage(), kUsageLines);
}

TEST(UpdaterCommandLine, RefusesRemoteAndSshWithoutTheUsage) {
  // The refusal comes before the path is looked at, so a text that is no path gets the same
  // answer.
  auto remote = run_updater({L"remote", L"--request", L"not even a path"});
  EXPECT_EQ(remote.exit_code, 1u);
  EXPECT_EQ(remote.err, "brinkmoor updater: Windows SSH targets are not supported\n");
  auto ssh = run_updater({L"ssh"});
  EXPECT_EQ(ssh.exit_code, 1u);
  // An empty request fails as JSON, in one line.
  EXPECT_TRUE(ssh.err.starts_with("brinkmoor updater: ")) << ssh.err;
  EXPECT_EQ(std::count(ssh.err.begin(), ssh.err.end(), '\n'), 1) << ssh.err;
}

TEST(UpdaterCommandLine, ApplyRefusesABadRequestInOneLineAndWritesNoStatus) {
  TempDir dir;
  testing::UpdateOperation op(dir);
  const Path launcher = testing::make_file(dir / L"bin" / L"brinkmoor.exe");
  const Path installer = testing::make_file(dir / L"installer.exe");
  // Gives a fresh, well-formed request per call, so that a case changes one thing and is refused
  // for that alone.
  const auto request = [&] {
    return testing::windows_request(launcher, installer, std::string(64, 'a'), dir / L"Brinkmoor", op.status());
  };
  const struct {
    const char* name;
    std::function<std::string()> text;
    std::string error;  // the line after "brinkmoor updater: ", or its start after "~"
  } cases[] = {
      {"schema 2",
       [&] {
         auto r = request();
         r["schema_version"] = 2;
         return json::dump_compact(r);
       },
       "unsupported update request schema version 2"},
      {"version 01.2.3",
       [&] {
         auto r = request();
         r["version"] = "01.2.3";
         return json::dump_compact(r);
       },
       "update version must be semantic version major.minor.patch"},
      {"upper-case digest",
       [&] {
         auto r = request();
         r["installation"]["artifact_sha256"] = std::string(64, 'A');
         return json::dump_compact(r);
       },
       "Windows installer SHA-256 must be lowercase hexadecimal"},
      {"extra installation key",
       [&] {
         auto r = request();
         r["installation"]["mirror"] = "x";
         return json::dump_compact(r);
       },
       "~installation: unknown field `mirror`"},
      {"1 MiB + 1 byte",
       [&] {
         const std::string text = json::dump_compact(request());
         // Trailing spaces are legal in JSON, so the size is the sole fault: the padding brings
         // the text to 1048577 bytes, one above the limit.
         return text + std::string(kUpdateRequestMaxBytes + 1 - text.size(), ' ');
       },
       "~" + narrow(op.request().native()) + " exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(op.request(), c.text());
    const auto run = run_updater({L"apply", L"--request", op.request().native()});
    EXPECT_EQ(run.exit_code, 1u);
    ASSERT_TRUE(run.err.starts_with("brinkmoor updater: ")) << run.err;
    ASSERT_TRUE(run.err.ends_with("\n"));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // The prefix is 19 characters long; taking 20 off the size drops the prefix and the final
    // newline.
    const std::string line = run.err.substr(19, run.err.size() - 20);
    if (c.error.starts_with("~")) {
      EXPECT_TRUE(line.starts_with(c.error.substr(1))) << line;
    } else {
      EXPECT_EQ(line, c.error);
    }
    // The request names this status file, but a refused request must leave it as it was prepared.
    EXPECT_EQ(read_file(op.status()), testing::UpdateOperation::kPreparedStatus);
  }
}

TEST(UpdaterCommandLine, PrepareInstallShutsTheTreeDownAndRefusesToRunFromIt) {
  testing::InstallTree tree;
  const uint32_t launcher = tree.start(L"bin/brinkmoor.exe");
  ASSERT_NE(launcher, 0u);
  auto prepared = run_updater({L"prepare-install", L"--install-root", tree.root().native()});
  EXPECT_EQ(prepared.exit_code, 0u) << prepared.err;
  EXPECT_EQ(prepared.err, "");
  EXPECT_FALSE(is_process_running(launcher));

  const Path inside = tree.executable(L"libexec/brinkmoor-updater.exe");
  // Replaces the tree's own file by the real updater. Run from there, shutting the tree down would
  // include its own process, so it refuses.
  ASSERT_TRUE(::CopyFileW(testing::staged_program(L"libexec\\brinkmoor-updater.exe").c_str(), inside.c_str(), FALSE));
  auto self = run_updater(inside, {L"prepare-install", L"--install-root", tree.root().native()});
  EXPECT_EQ(self.exit_code, 1u);
  EXPECT_EQ(self.err, "brinkmoor updater: the installer shutdown helper must run outside the installation\n");

  auto relative = run_updater({L"prepare-install", L"--install-root", L"Brinkmoor"});
  EXPECT_EQ(relative.err, "brinkmoor updater: installation directory must be absolute\n");
}

}  // namespace
}  // namespace brinkmoor::updater
