/*
 * Answers two commands, each in its own spawned task that hands the slow part to the blocking pool
 * and waits for it. invoke_diagnostic_command claims the call by name and moves it into the task;
 * the command function then checks the caller's window before any work and sends the reply.
 */
#include "desktop-shell/src/commands/diagnostic_commands.h"

#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/commands/shell_commands.h"
#include "desktop-shell/src/core/fonts.h"
#include "desktop-shell/src/core/startup_log.h"
#include "desktop-shell/src/fw/command_tasks.h"
#include "platform/output.h"

namespace brinkmoor::shell {

namespace {

void startup_diagnostic_report(fw::App& app, Shell& shell, const fw::Invocation& call) {
  // The argument is decoded before the window check, so a malformed record is answered with its
  // decoding error whichever window sent it.
  auto diagnostic = arg_record(call, "diagnostic", parse_diagnostic);
  if (!diagnostic) return call.reply.reject(diagnostic.error());
  if (auto refused = ensure_main_window_command(call, shell)) return call.reply.reject(*refused);
  auto written = await_blocking(app, [dir = shell.launcher_link->data_directory, d = std::move(*diagnostic)] {
    return append_startup_diagnostic(dir, d);
  });
  // Failure has two layers: the outer one means the pool task did not complete, the inner one that
  // the append itself failed.
  if (!written) return call.reply.reject("Desktop startup log task failed");
  if (!*written) {
    const std::string text = "Desktop startup log write failed: " + startup_log_error_kind(written->error());
    write_stderr(text + "\n");
    return call.reply.reject(text);
  }
  call.reply.resolve(nullptr);
}

void list_system_fonts(fw::App& app, Shell& shell, const fw::Invocation& call) {
  if (auto refused = ensure_main_window_command(call, shell)) return call.reply.reject(*refused);
  reply_value(call, await_blocking_result(app, "System font enumeration task failed: ", [] { return enumerate_system_fonts(); }));
}

}  // namespace

bool invoke_diagnostic_command(fw::App& app, Shell& shell, fw::Invocation& call) {
  if (call.name != "startup_diagnostic_report" && call.name != "list_system_fonts") return false;
  app.spawn([&app, &shell, call = std::move(call)] {
    if (call.name == "list_system_fonts") list_system_fonts(app, shell, call);
    else startup_diagnostic_report(app, shell, call);
  });
  return true;
}

}  // namespace brinkmoor::shell
