#pragma once

// Shared helpers of the updater tests: an installation in the Windows installer layout whose
// executables are sleepers, and an update operation folder with its request.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/json_record.h"
#include "platform/prepared_command.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "platform/windows_installer.h"
#include "support/test_support.h"

namespace brinkmoor::testing {

inline std::string distribution_record(std::string_view version, std::string_view distribution = "installer") {
  return "{\"schemaVersion\":1,\"version\":\"" + std::string(version) + "\",\"distribution\":\"" +
         std::string(distribution) + "\",\"target\":\"windows-x64\"}\n";
}

// A JSON string literal of a path.
inline std::string json_path(const Path& path) { return json::dump_compact(json::Value(narrow(path.native()))); }

// An installation folder at `root` with the eight executables as copies of the sleeper
// stand-in, the two Node.js scripts and a distribution record.
inline void make_install_tree(const Path& root, std::string_view version) {
  std::error_code ec;
  for (const std::wstring_view relative : kInstalledExecutables) {
    const Path exe = installed_executable_path(root, relative);
    std::filesystem::create_directories(exe.parent_path(), ec);
    std::filesystem::copy_file(fixture_path(L"sleeper"), exe, std::filesystem::copy_options::overwrite_existing, ec);
  }
  make_file(root / L"app" / L"host-runtime.mjs", "// host runtime\n");
  make_file(root / L"app" / L"web-server.mjs", "// web server\n");
  write_file(root / L"app" / L"brinkmoor-distribution.json", distribution_record(version));
}

// That installation in `<scratch>\Brinkmoor`.
class InstallTree {
 public:
  explicit InstallTree(std::string_view version = "0.49.1") : root_(dir_ / L"Brinkmoor") {
    make_install_tree(root_, version);
  }
  ~InstallTree() {
    stop_all();
    // What stand-ins started on their own, so that the folder can go.
    (void)testing::end_processes_running_from(dir_.path());
  }
  InstallTree(const InstallTree&) = delete;
  InstallTree& operator=(const InstallTree&) = delete;

  [[nodiscard]] const Path& root() const { return root_; }
  [[nodiscard]] const TempDir& scratch() const { return dir_; }
  [[nodiscard]] Path executable(std::wstring_view relative) const { return installed_executable_path(root_, relative); }
  [[nodiscard]] Path record_path() const { return root_ / L"app" / L"brinkmoor-distribution.json"; }

  // Starts one of the tree's executables as a sleeper and waits until it runs. It starts
  // detached: under Wine a console of its own would come with a conhost that may outlive a
  // terminated sleeper and hold the test's output open.
  uint32_t start(std::wstring_view relative, DWORD sleep_ms = 60000) {
    using namespace std::chrono_literals;
    const Path report = dir_ / (L"report-" + std::to_wstring(++started_) + L".txt");
    PreparedCommand command(executable(relative));
    command.arg(L"--report").arg(report.native()).arg(L"--sleep-ms").arg(std::to_wstring(sleep_ms));
    command.std_in = command.std_out = command.std_err = Stdio::null();
    command.creation_flags = DETACHED_PROCESS;
    auto started = start_process(command);
    if (!started) return 0;
    const uint32_t pid = started->pid;
    running_.push_back(std::move(*started));
    if (poll_until(10ms, Clock::now() + 20s, [&] { return !read_file(report).empty(); }) != PollOutcome::Done) return 0;
    return pid;
  }

  void stop_all() {
    for (StartedProcess& p : running_) {
      ::TerminateProcess(p.process.get(), 1);
      ::WaitForSingleObject(p.process.get(), 5000);
    }
    running_.clear();
  }

 private:
  TempDir dir_;
  Path root_;
  std::vector<StartedProcess> running_;
  int started_ = 0;
};

// An update operation folder under `<scratch>\updates\<id>` with a `prepared` status.
class UpdateOperation {
 public:
  explicit UpdateOperation(const TempDir& scratch) : UpdateOperation(scratch.path()) {}
  explicit UpdateOperation(const Path& scratch)
      : updates_(scratch / L"updates"), folder_(updates_ / L"op-1"), status_(folder_ / L"status-v1.json") {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    write_file(status_, kPreparedStatus);
  }

  static constexpr std::string_view kPreparedStatus =
      "{\"schemaVersion\":1,\"version\":\"0.49.2\",\"installation\":\"windows-installer\",\"phase\":\"prepared\","
      "\"updatedAt\":1}\n";

  [[nodiscard]] const Path& updates() const { return updates_; }
  [[nodiscard]] const Path& folder() const { return folder_; }
  [[nodiscard]] const Path& status() const { return status_; }
  [[nodiscard]] Path request() const { return folder_ / L"request-v1.json"; }
  [[nodiscard]] Path lock() const { return updates_ / L"active-update-v1.lock"; }

 private:
  Path updates_;
  Path folder_;
  Path status_;
};

// A windows-installer request as JSON; `extra` keys are added to (or replace) the defaults.
inline json::Value windows_request(const Path& wait_executable, const Path& installer, const std::string& sha256,
                                   const Path& install_root, const Path& status_path) {
  json::Value request = json::Value::object();
  request["schema_version"] = 1;
  request["version"] = "0.49.2";
  request["wait_pid"] = 4;
  request["wait_executable"] = narrow(wait_executable.native());
  request["runtime_descriptor_path"] = narrow((status_path.parent_path() / L"desktop-runtime-v1.json").native());
  request["status_path"] = narrow(status_path.native());
  request["installation"] = json::Value::object();
  request["installation"]["kind"] = "windows-installer";
  request["installation"]["installer_path"] = narrow(installer.native());
  request["installation"]["artifact_sha256"] = sha256;
  request["installation"]["install_root"] = narrow(install_root.native());
  return request;
}

}  // namespace brinkmoor::testing
