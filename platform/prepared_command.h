#pragma once

// The one description of a child process that every program of the suite starts, and the one
// place that calls CreateProcessW.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/path_utils.h"

namespace brinkmoor {

// An explicit child environment: names compare case-insensitively, as Windows does.
class Environment {
 public:
  // This process's variables.
  static Environment inherit();
  static Environment empty() { return Environment(); }

  void set(std::wstring_view name, std::wstring_view value);
  void remove(std::wstring_view name);
  [[nodiscard]] std::optional<std::wstring> get(std::wstring_view name) const;
  [[nodiscard]] bool contains(std::wstring_view name) const { return get(name).has_value(); }
  [[nodiscard]] const std::vector<std::pair<std::wstring, std::wstring>>& vars() const { return vars_; }

  // The Unicode environment block: "name=value\0" entries sorted by upper-cased name, then "\0".
  [[nodiscard]] std::wstring block() const;

 private:
  std::vector<std::pair<std::wstring, std::wstring>> vars_;
};

// How one standard stream of the child is connected.
struct Stdio {
  enum class Mode { Inherit, Null, Pipe, Handle };
  Mode mode = Mode::Inherit;
  HANDLE handle = nullptr;  // Mode::Handle: borrowed, duplicated for the child

  static Stdio inherit() { return {Mode::Inherit, nullptr}; }
  static Stdio null() { return {Mode::Null, nullptr}; }
  static Stdio pipe() { return {Mode::Pipe, nullptr}; }
  static Stdio from_handle(HANDLE h) { return {Mode::Handle, h}; }
};

struct PreparedCommand {
  Path program;
  std::vector<std::wstring> args;  // after the program itself
  Environment env = Environment::inherit();
  // When set, the child gets exactly this block ("name=value\0" entries, then "\0") instead of
  // `env`: entries keep their order and names that differ only in case stay apart.
  std::optional<std::wstring> environment_block;
  std::optional<Path> working_directory;
  Stdio std_in = Stdio::inherit();
  Stdio std_out = Stdio::inherit();
  Stdio std_err = Stdio::inherit();
  // The caller's creation flags; CREATE_UNICODE_ENVIRONMENT and EXTENDED_STARTUPINFO_PRESENT
  // are always added. Children get no console window unless a caller says otherwise.
  DWORD creation_flags = CREATE_NO_WINDOW;
  // Further inheritable handles the child gets (borrowed; such as the pipe ends a browser's
  // DevTools connection runs over).
  std::vector<HANDLE> extra_inherited_handles;
  // When set, the child is created inside this job, so it never runs outside it.
  HANDLE job = nullptr;

  PreparedCommand() = default;
  explicit PreparedCommand(Path program_path) : program(std::move(program_path)) {}
  PreparedCommand& arg(std::wstring value) {
    args.push_back(std::move(value));
    return *this;
  }

  // The program followed by the arguments, quoted by the Windows rules.
  [[nodiscard]] std::wstring command_line() const;
};

struct StartedProcess {
  UniqueHandle process;
  UniqueHandle thread;
  uint32_t pid = 0;
  uint32_t tid = 0;
  // The parent's ends of the pipes the command asked for.
  UniqueHandle std_in;
  UniqueHandle std_out;
  UniqueHandle std_err;
};

// Starts the command. Only the child's three standard handles are inherited.
PlatformResult<StartedProcess> start_process(const PreparedCommand& command);

// The exit code of a process, or none while it runs.
PlatformResult<std::optional<uint32_t>> try_exit_code(HANDLE process);

// Waits for the process; returns its exit code.
PlatformResult<uint32_t> wait_exit_code(HANDLE process);

// Starts the command and waits for it: its exit code.
PlatformResult<uint32_t> run_to_exit(const PreparedCommand& command);

}  // namespace brinkmoor
