#pragma once

// Shared helpers for the test binaries: stand-in program paths and scratch folders.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_record.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "platform/process_identity.h"

namespace brinkmoor::testing {

// The folder that holds the running test binary.
Path test_binary_dir();
// A stand-in program built from tests/fixtures/<name>.cpp.
Path fixture_path(const std::wstring& name);
// A file of the source tree (test scripts and data), by its path relative to the repository.
Path source_path(const std::wstring& relative);
// A program of the suite as staged in the build's installed layout (bin/ or libexec/).
Path staged_program(const std::wstring& relative);

// A fresh folder under the temporary directory, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const Path& path() const { return path_; }
  [[nodiscard]] Path operator/(const std::wstring& name) const { return path_ / name; }

 private:
  Path path_;
};

// A named manual-reset event that a stand-in opens by its name: the test sets it to say "now",
// so the order of what stand-ins do is the test's, not their start times'.
class TestEvent {
 public:
  TestEvent();
  [[nodiscard]] const std::wstring& name() const { return name_; }
  void set() const;

 private:
  std::wstring name_;
  UniqueHandle event_;
};

struct ProgramRun {
  uint32_t exit_code = 999;  // 999: the program could not be started or waited for
  std::string out;
  std::string err;
};

class ProcessJob;

// Runs a command to its end with standard input from the null device and its output in files
// (so a chatty child can never block on a full pipe); inside `job` when given. A start that Wine
// fails with ERROR_INTERNAL_ERROR is tried again, up to three times in all. A program still
// running after 90 s is ended and fails the test with what it printed, well before the test's
// own limit ends the test without a word.
ProgramRun run_program(PreparedCommand command, ProcessJob* job = nullptr);

// Waits up to `limit_ms` for a process to end; false when it was still running and has been
// ended (exit code 999).
bool end_if_still_running(HANDLE process, DWORD limit_ms);

// The staged brinkmoor.exe with the given arguments, BRINKMOOR_CONSOLE set to "0"; `edit` may
// change its environment.
PreparedCommand staged_launcher_command(const std::vector<std::wstring>& args,
                                        const std::function<void(Environment&)>& edit = {});
// Runs that command to its end, inside `job` when given.
ProgramRun run_staged_launcher(const std::vector<std::wstring>& args,
                               const std::function<void(Environment&)>& edit = {}, ProcessJob* job = nullptr);

// Ends every process whose program lies in `folder` (stand-ins left running, a start that
// stalled past the test's end) and waits up to 10 s until none is left; false if one still runs.
bool end_processes_running_from(const Path& folder);
// Does that when it goes out of scope: declared after the folder's TempDir, before the folder
// is removed.
class EndProcessesRunningFrom {
 public:
  explicit EndProcessesRunningFrom(Path folder) : folder_(std::move(folder)) {}
  ~EndProcessesRunningFrom() { (void)end_processes_running_from(folder_); }
  EndProcessesRunningFrom(const EndProcessesRunningFrom&) = delete;
  EndProcessesRunningFrom& operator=(const EndProcessesRunningFrom&) = delete;

 private:
  Path folder_;
};

// Ends the process with `pid` only while its creation time is `started_at_micros`, checked
// through the handle it is ended by, and waits up to 10 s until it has gone.
void end_stamped_process(uint64_t started_at_micros, uint32_t pid);
// Ends the process that `record` names by `pid_key` in that way, with the creation time the
// record's `started_key` gives; a record without that stamp names nothing to end.
void end_recorded_process(const json::Value& record, std::string_view pid_key = "pid",
                          std::string_view started_key = "started_at_micros");
// Ends the processes of a log of stamps, a JSON line each with "pid" and "started_at_micros".
void end_logged_processes(const Path& log);

// What the sleeper stand-in reported to `file`: the process of each depth, by its id and creation
// time.
std::map<int, ProcessStamp> read_sleeper_report(const Path& file);

// Reads a whole file, sharing it with writers, renames and deletes; empty when it does not
// exist. Any other failure fails the test and names the reason.
std::string read_file(const Path& path);
// The JSON values of a file's lines, one a line; lines that are no JSON are skipped.
std::vector<json::Value> read_json_lines(const Path& path);
// Writes a file, replacing it.
void write_file(const Path& path, std::string_view bytes);
// Writes a small file (a stand-in executable by default), creating its folders; returns the path.
Path make_file(const Path& path, std::string_view bytes = "MZ");

}  // namespace brinkmoor::testing
