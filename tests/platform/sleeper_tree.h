#pragma once

// Starting chains of the sleeper stand-in and reading the ids they report.

#include <windows.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/prepared_command.h"
#include "platform/process_identity.h"
#include "platform/wait.h"
#include "support/test_support.h"

namespace brinkmoor::testing {

inline Path sleeper_path() { return fixture_path(L"sleeper"); }

// A sleeper chain reporting into a file of its own; every process that reported is
// terminated, by the id and creation time it reported, when the tree goes out of scope.
class SleeperTree {
 public:
  SleeperTree() : report_(dir_ / L"report.txt") {}
  ~SleeperTree() { cleanup(); }
  SleeperTree(const SleeperTree&) = delete;
  SleeperTree& operator=(const SleeperTree&) = delete;

  [[nodiscard]] const TempDir& dir() const { return dir_; }

  // A command for `program` reporting here, followed by `args`.
  [[nodiscard]] PreparedCommand command(const Path& program, const std::vector<std::wstring>& args) const {
    PreparedCommand command(program);
    command.std_in = command.std_out = command.std_err = Stdio::null();
    command.arg(L"--report").arg(report_.native());
    for (const auto& a : args) command.arg(a);
    return command;
  }
  [[nodiscard]] PreparedCommand command(const std::vector<std::wstring>& args) const {
    return command(sleeper_path(), args);
  }

  // The pids by depth once `count` processes have reported, or none after 20 s.
  std::optional<std::vector<uint32_t>> wait_for(size_t count) {
    using namespace std::chrono_literals;
    std::map<int, ProcessStamp> reported;
    const auto outcome = poll_until(10ms, Clock::now() + 20s, [&] {
      reported = read_sleeper_report(report_);
      return reported.size() >= count;
    });
    if (outcome != PollOutcome::Done) return std::nullopt;
    std::vector<uint32_t> by_depth;
    for (const auto& [depth, stamp] : reported) {
      by_depth.push_back(stamp.pid);
      stamps_.push_back(stamp);
    }
    return by_depth;
  }

  void cleanup() {
    for (const ProcessStamp& stamp : stamps_) (void)terminate_stamped_process(stamp);
    stamps_.clear();
  }

 private:
  TempDir dir_;
  Path report_;
  std::vector<ProcessStamp> stamps_;
};

// Opens a process for waiting.
inline UniqueHandle open_for_wait(uint32_t pid) { return UniqueHandle(::OpenProcess(SYNCHRONIZE, FALSE, pid)); }

// Waits up to `ms` for every handle to be signalled.
inline bool all_exit_within(const std::vector<HANDLE>& handles, DWORD ms) {
  const DWORD n = static_cast<DWORD>(handles.size());
  const DWORD r = ::WaitForMultipleObjects(n, handles.data(), TRUE, ms);
  return r < WAIT_OBJECT_0 + n;
}

}  // namespace brinkmoor::testing
