#pragma once

// An installation whose launcher, starter and desktop shell are the launcher stand-in, with a
// data directory, an update operation and a windows-installer request for it; the records the
// stand-ins publish name detached copies, which are ended when the fixture goes.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/json_record.h"
#include "platform/process_identity.h"
#include "platform/state_files.h"
#include "support/test_support.h"
#include "update_fixture.h"
#include "updater/update_request.h"
#include "support/scoped_env.h"

namespace brinkmoor::testing {

// Makes the launcher, starter and desktop shell of the installation at `root` the launcher
// stand-in.
inline void use_launcher_standins(const Path& root) {
  for (const wchar_t* relative : {L"bin/brinkmoor.exe", L"bin/brinkmoor-start.exe", L"libexec/brinkmoor-shell.exe"}) {
    ::CopyFileW(fixture_path(L"launcher_standin").c_str(), installed_executable_path(root, relative).c_str(), FALSE);
  }
}

class ServiceTree {
 public:
  ServiceTree() {
    use_launcher_standins(tree_.root());
    std::error_code ec;
    std::filesystem::create_directories(data_, ec);
    env_.set(L"LAUNCHER_STANDIN_SCENARIO", scenario_.native());
    env_.set(L"LAUNCHER_STANDIN_COPIES", copies_.native());
    script(R"({"log":)" + json_path(runs_) + "}");
    const json::Value fields = windows_request(launcher(), scratch() / L"setup.exe", std::string(64, 'a'),
                                               tree_.root(), op_.status());
    auto request = updater::read_update_request(json::dump_compact(fields));
    if (request) request_ = std::move(*request);
    request_.data_directory = data_;
    request_.restart_target = updater::RestartTarget::Web;
  }
  ~ServiceTree() { end_published(); }
  ServiceTree(const ServiceTree&) = delete;
  ServiceTree& operator=(const ServiceTree&) = delete;

  // The scenario as JSON text; "log" is added when it has none.
  void script(std::string scenario) {
    if (scenario.find("\"log\"") == std::string::npos) {
      scenario.insert(1, "\"log\":" + json_path(runs_) + (scenario.size() > 2 ? "," : ""));
    }
    write_file(scenario_, scenario);
  }

  [[nodiscard]] InstallTree& tree() { return tree_; }
  [[nodiscard]] const Path& scratch() const { return tree_.scratch().path(); }
  [[nodiscard]] const Path& data() const { return data_; }
  [[nodiscard]] UpdateOperation& op() { return op_; }
  [[nodiscard]] const UpdateOperation& op() const { return op_; }
  [[nodiscard]] updater::UpdateRequest& request() { return request_; }
  [[nodiscard]] Path launcher() const { return tree_.executable(L"bin/brinkmoor.exe"); }
  [[nodiscard]] Path descriptor() const { return op_.folder() / L"desktop-runtime-v1.json"; }

  // The stand-in's runs, one JSON object each.
  [[nodiscard]] std::vector<json::Value> runs() const { return read_json_lines(runs_); }

  // Starts the shell stand-in as a running shell of this installation and waits for its record;
  // none (pid 0) when it did not publish it.
  StartedProcess start_shell(std::string_view version) {
    using namespace std::chrono_literals;
    PreparedCommand command(tree_.executable(L"libexec/brinkmoor-shell.exe"));
    command.env.set(L"LAUNCHER_STANDIN_ROLE", L"shell");
    command.env.set(L"LAUNCHER_STANDIN_VERSION", widen(version));
    command.env.set(L"BRINKMOOR_DATA_DIR", data_.native());
    command.std_in = command.std_out = command.std_err = Stdio::null();
    command.creation_flags = DETACHED_PROCESS;
    auto started = start_process(command);
    if (!started) return {};
    const Path record = data_ / L"desktop-shell-ready.json";
    if (poll_until(10ms, Clock::now() + 20s, [&] { return read_file(record).find(std::to_string(started->pid)) !=
                                                           std::string::npos; }) != PollOutcome::Done) {
      return {};
    }
    return std::move(*started);
  }

  // Ends every detached copy that the stand-ins started to publish records, by the stamps the
  // copies logged, so that nothing else that took one of their ids is ended.
  void end_published() const { end_logged_processes(copies_); }

 private:
  InstallTree tree_;
  Path data_ = tree_.scratch() / L"data";
  UpdateOperation op_{tree_.scratch()};
  Path scenario_ = tree_.scratch() / L"launcher-scenario.json";
  Path runs_ = tree_.scratch() / L"runs.jsonl";
  Path copies_ = tree_.scratch() / L"copies.jsonl";
  ScopedEnv env_;
  updater::UpdateRequest request_;
};

}  // namespace brinkmoor::testing
