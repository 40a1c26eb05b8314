/*
 * Supplies tests with build paths, scratch folders, named events, file access and ways to run and
 * end processes. A program run sends its output to files in a TempDir and reads them back through
 * read_file() once the process has ended. Processes are ended by where their image lies or by id
 * together with creation time, since an id alone may have passed to another process. What still
 * runs from a scratch folder has to end before the TempDir goes, or the removal can fail the test.
 * Several helpers report trouble as GoogleTest failures and then return, so the test goes on.
 */
#include "support/test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/path_utils.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "support/started_processes.h"
#include "support/wine_start.h"

namespace brinkmoor::testing {

Path test_binary_dir() {
  auto exe = current_executable_path();
  return exe ? exe->parent_path() : Path();
}

Path fixture_path(const std::wstring& name) { return test_binary_dir() / L"fixtures" / (name + L".exe"); }

Path source_path(const std::wstring& relative) {
  return Path(std::wstring(BRINKMOOR_SOURCE_DIR_W)) / relative;
}

// The stage folder is a sibling of the test binaries' folder: with tests in build\tests,
// "bin\x.exe" becomes build\stage\bin\x.exe.
Path staged_program(const std::wstring& relative) { return test_binary_dir().parent_path() / L"stage" / relative; }

TempDir::TempDir() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  const Path base = n ? Path(std::wstring(buffer, n)) : Path(L".");
  // The tick count stands in when no random bytes can be had. Either suffix is plain ASCII, so
  // widening it character by character is exact.
  const std::string suffix = random_hex(8).value_or(std::to_string(::GetTickCount64()));
  path_ = base / (L"brinkmoor-test-" + std::wstring(suffix.begin(), suffix.end()));
  std::error_code ec;
  std::filesystem::create_directories(path_, ec);
}

bool end_processes_running_from(const Path& folder) {
  // The closing separator keeps siblings out: without it, a folder named run would also match
  // run2\x.exe.
  const std::string inside = path_comparison_key(folder) + "\\";
  return poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(10), [&] {
           auto rows = snapshot_processes();
           // A failed snapshot says nothing about what runs, so it counts as "not done" and the
           // next poll tries again.
           if (!rows) return false;
           bool left = false;
           for (const ProcessEntry& row : *rows) {
             // Checked and ended through one handle, so the process ended is the one checked.
             auto opened = open_process_to_end(row.pid);
             if (!opened || has_process_exited(opened->handle.get())) continue;
             auto image = read_image_path(opened->handle.get());
             if (!image || !path_comparison_key(*image).starts_with(inside)) continue;
             // Set even when the process is ended right below, so success takes a later pass that
             // finds nothing. That pass also catches a child started after this snapshot.
             left = true;
             (void)terminate_opened_process(*opened, 1);
           }
           return !left;
         }) == PollOutcome::Done;
}

void end_stamped_process(uint64_t started_at_micros, uint32_t pid) {
  // While this handle is open Windows does not give the id to another process, so the creation
  // time read below belongs to the process that gets ended.
  auto opened = open_process_to_end(pid);
  if (!opened) return;
  auto started = read_start_time(opened->handle.get());
  if (!started || *started != started_at_micros) return;
  (void)terminate_opened_process(*opened, 1);
  (void)::WaitForSingleObject(opened->handle.get(), 10'000);
}

void end_recorded_process(const json::Value& record, std::string_view pid_key, std::string_view started_key) {
  const std::string pid(pid_key), started(started_key);
  if (!record.is_object() || !record.contains(pid) || !record.contains(started)) return;
  // Text, negative or fractional values are passed over here, before the conversions below.
  if (!record[pid].is_number_unsigned() || !record[started].is_number_unsigned()) return;
  end_stamped_process(record[started].get<uint64_t>(), record[pid].get<uint32_t>());
}

void end_logged_processes(const Path& log) {
  for (const json::Value& line : read_json_lines(log)) end_recorded_process(line);
}

std::map<int, ProcessStamp> read_sleeper_report(const Path& file) {
  std::map<int, ProcessStamp> reported;
  std::istringstream lines(read_file(file));
  int depth = 0;
  // Reads whitespace-separated triples: "0 120 5000 1 124 5100" gives depth 0 with process 120 and
  // depth 1 with process 124. A later triple of the same depth replaces the earlier one, and
  // reading stops at the first that is incomplete or not numeric. A missing file gives an empty
  // map.
  ProcessStamp stamp;
  while (lines >> depth >> stamp.pid >> stamp.started_at_micros) reported[depth] = stamp;
  return reported;
}

TestEvent::TestEvent() {
  const std::string suffix = random_hex(8).value_or(std::to_string(::GetTickCount64()));
  name_ = L"Local\\brinkmoor-test-" + std::wstring(suffix.begin(), suffix.end());
  event_.reset(::CreateEventW(nullptr, TRUE, FALSE, name_.c_str()));
  EXPECT_TRUE(event_.valid()) << "cannot create the test's event: " << ::GetLastError();
}

void TestEvent::set() const { ::SetEvent(event_.get()); }

// Not the standard library's remove_all: under Wine it never ends on a Unix link it cannot
// remove (a browser's profile locks). A folder that cannot go is a failure of the test that
// left something running in it.
TempDir::~TempDir() {
  // What a program just ended held (or a relay is about to unlock) may take a moment to go.
  unsigned long error = ERROR_SUCCESS;
  // Twenty tries with 50 ms pauses give about a second before the test fails. A folder that is
  // already gone counts as removed.
  for (int attempt = 0; attempt < 20; ++attempt) {
    error = remove_tree(path_);
    if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    ::Sleep(50);
  }
  std::string left;
  std::error_code ec;
  int shown = 0;
  // Lists at most eight entries to keep the message short. The error_code forms are used because
  // an exception leaving a destructor would end the whole test binary.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator() && shown < 8; it.increment(ec), ++shown) {
    left += "\n  " + narrow(it->path().lexically_relative(path_).native());
  }
  ADD_FAILURE() << "could not remove the test folder " << narrow(path_.native()) << " ("
                << windows_error_message(static_cast<uint32_t>(error)) << "); still in it:" << left;
}

bool end_if_still_running(HANDLE process, DWORD limit_ms) {
  if (::WaitForSingleObject(process, limit_ms) != WAIT_TIMEOUT) return true;
  (void)::TerminateProcess(process, 999);
  (void)::WaitForSingleObject(process, 5000);
  return false;
}

ProgramRun run_program(PreparedCommand command, ProcessJob* job) {
  // Declared before the file handles, so they close first on every return and do not hold files in
  // the folder being removed.
  TempDir dir;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  const auto open = [&](const wchar_t* name) {
    return UniqueHandle(::CreateFileW((dir / name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  UniqueHandle out = open(L"out.txt");
  UniqueHandle err = open(L"err.txt");
  command.std_in = Stdio::null();
  command.std_out = Stdio::from_handle(out.get());
  command.std_err = Stdio::from_handle(err.get());
  ProgramRun run;
  const std::string program = narrow(command.program.native());
  // `command` is captured by reference and not moved, because the start may be repeated with it.
  auto child = start_despite_wine([&] { return job ? job->start(command) : start_process(command); });
  if (!child) {
    // A failed start is no test failure here: the caller gets exit code 999 with the reason in
    // `err`.
    run.err = child.error().to_string();
    return run;
  }
  const bool hung = !end_if_still_running(child->process.get(), 90'000);
  // A program ended for hanging normally shows 999 as well, the code end_if_still_running() ends
  // it with. The added failure below tells the two cases apart.
  run.exit_code = wait_exit_code(child->process.get()).value_or(999);
  out.reset();
  err.reset();
  run.out = read_file(dir / L"out.txt");
  run.err = read_file(dir / L"err.txt");
  if (hung) {
    ADD_FAILURE() << program << " did not end within 90 s and was ended; stdout: [" << run.out << "]\nstderr: ["
                  << run.err << "]";
  }
  return run;
}

PreparedCommand staged_launcher_command(const std::vector<std::wstring>& args,
                                        const std::function<void(Environment&)>& edit) {
  PreparedCommand command(staged_program(L"bin\\brinkmoor.exe"));
  command.args = args;
  // These could come in from the environment the tests are run in, for example over ssh, and
  // change what the launcher does.
  for (const wchar_t* name : {L"SSH_CONNECTION", L"SSH_TTY", L"BRINKMOOR_STARTUP_TRACE", L"BRINKMOOR_DESKTOP_SHELL_PATH"}) {
    command.env.remove(name);
  }
  // The diagnostics console stays off unless a test turns it on: a failed start that is not
  // interactive would open its address in the browser.
  command.env.set(L"BRINKMOOR_CONSOLE", L"0");
  // Runs last, so a test can put back a removed variable or turn the console on.
  if (edit) edit(command.env);
  return command;
}

ProgramRun run_staged_launcher(const std::vector<std::wstring>& args, const std::function<void(Environment&)>& edit,
                               ProcessJob* job) {
  return run_program(staged_launcher_command(args, edit), job);
}

std::string read_file(const Path& path) {
  // Shares delete too, so a record the product replaces stays readable while it moves. Under
  // Wine any open handle makes that replace wait, so the file is held no longer than the read.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
      std::string bytes;
      char chunk[16 * 1024];
      DWORD read = 0;
      while (::ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
      return bytes;
    }
    // Taken before the attributes are queried, since that call can overwrite the last error.
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // Opening a folder this way is refused with ERROR_ACCESS_DENIED, just like a file being
    // deleted. The attributes tell them apart, so a folder fails at once and is not retried for
    // two seconds.
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    // A file being deleted refuses opens until its last handle closes.
    const bool passing = (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) && !folder;
    if (!passing || Clock::now() >= deadline) {
      ADD_FAILURE() << "cannot read " << narrow(path.native()) << ": "
                    << (folder ? "it is a folder" : windows_error_message(error));
      return {};
    }
    ::Sleep(10);
  }
}

std::vector<json::Value> read_json_lines(const Path& path) {
  std::vector<json::Value> values;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    // Values keep the order of their lines. A last line that is only half written does not parse
    // and is left out.
    if (auto value = json::parse_strict(line)) values.push_back(std::move(*value));
  }
  return values;
}

void write_file(const Path& path, std::string_view bytes) {
  // Binary mode keeps "\n" from becoming "\r\n", which would break the shell scripts written
  // through here and the exact comparisons of file contents.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Path make_file(const Path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  write_file(path, bytes);
  return path;
}

}  // namespace brinkmoor::testing
