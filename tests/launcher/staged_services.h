#pragma once

// The staged launcher run end to end against the Web server stand-in in a test's own data
// directory, for the tests of the service commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/web_ready_record.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"
#include "platform/prepared_command.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "support/started_processes.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {

// A data directory, profile and local state folder of one test, and the staged launcher run in
// them with the Web server and shell stand-ins' scenarios. Whatever the test left running is
// stopped at the end.
class StagedServices : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Path& p : {data_, profile_, local_}) std::filesystem::create_directories(p);
    web_scenario("{}");
  }
  void TearDown() override {
    (void)launcher({L"stop"});
    if (auto record = parse_web_ready_record(testing::read_file(data_ / L"web-service-ready.json"))) {
      testing::end_stamped_process(record->started_at_micros, record->pid);
      testing::end_stamped_process(record->web_started_at_micros, record->web_pid);
    }
    launchers_.end();
  }

  // The Web server stand-in's scenario, with its log in this test's folder.
  void web_scenario(std::string_view members) {
    std::string text(members);
    text.insert(1, "\"log\":" + json::dump_compact(json::Value(narrow(log_.native()))) + (text == "{}" ? "" : ","));
    testing::write_file(scenario_, text);
  }

  // The staged launcher run to its end, in this test's job.
  testing::ProgramRun launcher(const std::vector<std::wstring>& args,
                               const std::function<void(Environment&)>& more = {}) {
    return testing::run_program(launcher_command(args, more), &launchers_);
  }

  // The staged launcher started in this test's job, its output on the null device.
  StartedProcess start_launcher(const std::vector<std::wstring>& args,
                                const std::function<void(Environment&)>& more = {}) {
    PreparedCommand command = launcher_command(args, more);
    command.std_in = command.std_out = command.std_err = Stdio::null();
    auto started = launchers_.start(std::move(command));
    EXPECT_TRUE(started) << (started ? "" : started.error().to_string());
    return started ? std::move(*started) : StartedProcess{};
  }

  [[nodiscard]] PreparedCommand launcher_command(const std::vector<std::wstring>& args,
                                                 const std::function<void(Environment&)>& more) const {
    return testing::staged_launcher_command(args, [&](Environment& env) {
      for (const wchar_t* name : {L"BRINKMOOR_NPM_NODE_PATH", L"BRINKMOOR_WEB_SERVICE", L"BRINKMOOR_INSTALL_ROOT"}) {
        env.remove(name);
      }
      env.set(L"BRINKMOOR_DATA_DIR", data_.native());
      env.set(L"USERPROFILE", profile_.native());
      env.set(L"LOCALAPPDATA", local_.native());
      env.set(L"WEB_SERVER_SCENARIO", scenario_.native());
      if (more) more(env);
    });
  }

  // `web-service <action>` with all five options.
  [[nodiscard]] std::vector<std::wstring> web_service(const wchar_t* action) const {
    return {L"web-service",    action,
            L"--node",         node().native(),
            L"--host-node",    node().native(),
            L"--web-runtime",  web_runtime().native(),
            L"--host-runtime", testing::staged_program(L"app\\host-runtime.mjs").native(),
            L"--data",         data_.native()};
  }

  [[nodiscard]] std::optional<WebReadyOwner> record() const {
    auto parsed = parse_web_ready_record(testing::read_file(data_ / L"web-service-ready.json"));
    return parsed ? std::optional(*parsed) : std::nullopt;
  }

  // The stand-in's log lines of one kind.
  [[nodiscard]] std::vector<json::Value> logged(std::string_view kind) const {
    std::vector<json::Value> found;
    for (json::Value& entry : testing::read_json_lines(log_)) {
      if (entry["event"] == kind) found.push_back(std::move(entry));
    }
    return found;
  }

  static bool runs(uint32_t pid, uint64_t started_at_micros) { return match_process_stamp(pid, started_at_micros).has_value(); }
  static Path node() { return testing::staged_program(L"runtime\\node.exe"); }
  static Path web_runtime() { return testing::staged_program(L"app\\web-server.mjs"); }
  static std::string text(const Path& p) { return narrow(p.native()); }

  testing::TempDir dir_;
  Path data_ = dir_ / L"data";
  Path profile_ = dir_ / L"profile";
  Path local_ = dir_ / L"local";
  Path scenario_ = dir_ / L"web-scenario.json";
  Path log_ = dir_ / L"web-server.log";
  // Every launcher this test runs, and the services they start.
  testing::ProcessJob launchers_;
};

// The launcher copies in `job` with a Node.js child: the Web and Shared Host supervisors that
// serve (a copy Wine left hung in its start runs no code and has none), in ascending order.
inline std::vector<uint32_t> serving_supervisors(const testing::ProcessJob& job) {
  std::vector<ProcessIdentity> members;
  for (const uint32_t pid : job.processes()) {
    if (auto identity = capture_process_identity(pid)) members.push_back(std::move(*identity));
  }
  std::vector<uint32_t> supervisors;
  const Path launcher = testing::staged_program(L"bin\\brinkmoor.exe");
  for (const ProcessIdentity& member : members) {
    if (!same_path_key(member.executable, launcher)) continue;
    const bool serves = std::ranges::any_of(members, [&](const ProcessIdentity& child) {
      return child.parent_pid == member.pid && child.started_at_micros >= member.started_at_micros &&
             executable_names_match(narrow(child.executable.filename().native()), "node.exe");
    });
    if (serves) supervisors.push_back(member.pid);
  }
  std::ranges::sort(supervisors);
  return supervisors;
}

}  // namespace brinkmoor::launcher
