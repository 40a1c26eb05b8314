#pragma once

// The launcher stand-in (tests/fixtures/shell_launcher_standin.cpp) for the shell core tests:
// a data directory, a scenario, a link to the stand-in and the calls it logged.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop-shell/src/core/launcher.h"
#include "platform/json_record.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace brinkmoor::testing {

class LauncherStandin {
 public:
  LauncherStandin() {
    data_ = dir_ / L"data";
    std::filesystem::create_directories(data_);
    link_.data_directory = data_;
    link_.launcher_path = fixture_path(L"shell_launcher_standin");
    link_.pass_data_directory = true;
  }
  ~LauncherStandin() {
    // Held launches and Web service stand-ins are detached; end them.
    write_file(data_ / L"web-standin-stop", "");
    // By identity: the id of a call that ended may already belong to another process.
    for (const auto& call : calls()) {
      end_recorded_process(call);
    }
    if (auto record = json::parse_strict(read_file(data_ / L"web-service-ready.json"));
        record && record->contains("pid")) {
      const auto pid = (*record)["pid"].get<uint32_t>();
      // A test may play the supervisor itself.
      if (pid != ::GetCurrentProcessId()) {
        end_stamped_process((*record)["started_at_micros"].get<uint64_t>(), pid);
      }
    }
    ::SetEnvironmentVariableW(L"SHELL_STANDIN_SCENARIO", nullptr);
  }
  LauncherStandin(const LauncherStandin&) = delete;
  LauncherStandin& operator=(const LauncherStandin&) = delete;

  // `commands`: the scenario's "commands" object as JSON text.
  void scenario(const std::string& commands) {
    json::Value s = json::Value::object();
    s["log"] = narrow((dir_ / L"calls.log").native());
    s["commands"] = *json::parse_strict(commands);
    write_file(dir_ / L"scenario.json", json::dump_compact(s));
    ::SetEnvironmentVariableW(L"SHELL_STANDIN_SCENARIO", (dir_ / L"scenario.json").c_str());
  }
  std::vector<json::Value> calls() const {
    std::vector<json::Value> out;
    const std::string text = read_file(dir_ / L"calls.log");
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
      if (auto v = json::parse_strict(std::string_view(text).substr(pos, end - pos))) out.push_back(*v);
    }
    return out;
  }
  shell::LauncherLink& link() { return link_; }
  const Path& data() const { return data_; }
  const Path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  Path data_;
  shell::LauncherLink link_;
};

}  // namespace brinkmoor::testing
