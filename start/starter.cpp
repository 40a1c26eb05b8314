/*
 * Finds brinkmoor.exe in the folder of the running program and runs it in one of three ways,
 * chosen by the first argument. All three build their command through sibling_launcher_command and
 * add their own arguments. They differ in how long they wait and where a failure goes: into the
 * exit code for autostart, into a message box for the other two.
 */
#include "start/starter.h"

#include "platform/process_output.h"
#include "platform/text.h"
#include "platform/windows_task_dialog.h"

namespace brinkmoor::start {

PlatformResult<PreparedCommand> sibling_launcher_command(const Path& own_path) {
  const Path folder = own_path.parent_path();
  if (folder.empty() || folder == own_path) {
    return std::unexpected(PlatformError::invalid("brinkmoor Start Menu executable has no parent directory"));
  }
  auto launcher = resolve_existing_executable(folder / L"brinkmoor.exe");
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  return PreparedCommand(std::move(*launcher));
}

PlatformResult<PreparedCommand> sibling_launcher_command() {
  auto own = current_executable_path();
  if (!own) return std::unexpected(std::move(own.error()));
  return sibling_launcher_command(*own);
}

int run_autostart() {
  auto command = sibling_launcher_command();
  if (!command) return 1;
  command->arg(L"web").arg(L"--background");
  auto code = run_to_exit(*command);
  return code ? static_cast<int>(*code) : 1;
}

int run_console() {
  auto command = sibling_launcher_command();
  std::optional<std::string> reason;
  if (!command) {
    reason = command.error().to_string();
  } else {
    command->arg(L"console");
    command->std_in = Stdio::null();
    command->std_out = Stdio::pipe();
    command->std_err = Stdio::pipe();
    auto run = run_collecting_output(*command);
    if (!run) {
      reason = run.error().to_string();
    } else if (run->exit_code != 0) {
      // Set even when the launcher wrote nothing to its error stream, so a nonzero exit code still
      // brings up the box.
      reason = std::string(trim_unicode_whitespace(narrow(widen(run->err))));
    }
  }
  if (reason) show_error_box("brinkmoor console could not open: " + *reason);
  return 0;
}

int run_start_menu() {
  auto command = sibling_launcher_command();
  // The child's handles close at once; it runs on by itself.
  auto started = command ? start_process(command->arg(L"--start-menu")) : std::unexpected(command.error());
  if (!started) show_error_box("brinkmoor could not start: " + started.error().to_string());
  return 0;
}

int start_main(std::span<const std::wstring> args) {
  // Without arguments the view is empty, matches neither flag and falls through to run_start_menu.
  const std::wstring_view first = args.empty() ? std::wstring_view() : std::wstring_view(args.front());
  if (first == L"--autostart") return run_autostart();
  if (first == L"--console") return run_console();
  return run_start_menu();
}

}  // namespace brinkmoor::start
