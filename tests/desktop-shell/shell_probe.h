#pragma once

// Runs brinkmoor-shell-test.exe (the shell on the relay's chromium) with one of its probes and
// reads the lines it reports.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/prepared_command.h"
#include "support/test_support.h"

namespace brinkmoor::testing {

inline ProgramRun run_shell_probe(const std::wstring& probe, const std::function<void(Environment&)>& edit,
                                  std::initializer_list<std::wstring> args = {}) {
  PreparedCommand command(test_binary_dir() / L"brinkmoor-shell-test.exe");
  for (const auto& a : args) command.arg(a);
  if (!probe.empty()) command.env.set(L"SHELL_TEST_PROBE", probe);
  edit(command.env);
  return run_program(command);
}

// The rest of the first line of `out` that begins with `prefix`, or "".
inline std::string probe_line(const std::string& out, std::string_view prefix) {
  const size_t at = out.find(prefix);
  if (at == std::string::npos) return std::string();
  return out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
}

}  // namespace brinkmoor::testing
