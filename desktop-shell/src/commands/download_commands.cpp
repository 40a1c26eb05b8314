/*
 * Runs the three download commands as spawned tasks over the shared registry in shell.downloads.
 * Arguments are checked first, in a fixed order, then the calling window, and the first failure
 * becomes the reply. Starting uses ensure_download_origin, whose success value is also the web
 * address handed to the registry; cancel and reveal use the main-window guard.
 */
#include "desktop-shell/src/commands/download_commands.h"

#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/commands/shell_commands.h"
#include "desktop-shell/src/downloads/download_registry.h"
#include "desktop-shell/src/fw/command_tasks.h"

namespace brinkmoor::shell {
namespace {

void download_start(fw::App& app, Shell& shell, fw::Invocation& call) {
  auto id = arg_string(call, "id");
  if (!id) return call.reply.reject(id.error());
  auto session_id = arg_string(call, "sessionId");
  if (!session_id) return call.reply.reject(session_id.error());
  auto path = arg_string(call, "path");
  if (!path) return call.reply.reject(path.error());
  auto suggested = arg_optional_string(call, "suggestedName");
  if (!suggested) return call.reply.reject(suggested.error());
  auto web_url = ensure_download_origin(call, shell);
  if (!web_url) return call.reply.reject(web_url.error());
  // The sink is made for the view that sent the command, found by its label.
  auto started = start_workspace_download(shell.downloads, webview_download_sink(app, call.view_label), *web_url,
                                          {*id, *session_id, *path, *suggested});
  if (!started) return call.reply.reject(started.error());
  call.reply.resolve(nullptr);
}

void download_cancel(Shell& shell, fw::Invocation& call) {
  auto id = arg_string(call, "id");
  if (!id) return call.reply.reject(id.error());
  if (auto refused = ensure_main_window_command(call, shell)) return call.reply.reject(*refused);
  // Runs directly in this task, not on the pool, and the registry's own answer goes back to the
  // page.
  call.reply.resolve(shell.downloads->cancel_download(*id));
}

void download_reveal(fw::App& app, Shell& shell, fw::Invocation& call) {
  auto id = arg_string(call, "id");
  if (!id) return call.reply.reject(id.error());
  if (auto refused = ensure_main_window_command(call, shell)) return call.reply.reject(*refused);
  // The lambda holds its own copies of the registry pointer and the id, so it does not lean on
  // this frame.
  reply_null(call, await_blocking_result(app, "Reveal download task failed: ",
                                         [downloads = shell.downloads, id = *id] { return downloads->reveal_download(id); }));
}

}  // namespace

bool invoke_download_command(fw::App& app, Shell& shell, fw::Invocation& call) {
  // Other names return before the move below, which leaves call intact for the caller.
  if (call.name != "download_start" && call.name != "download_cancel" && call.name != "download_reveal") return false;
  // mutable because the handlers take a non-const Invocation; app and shell are captured by
  // reference and must outlive the task.
  app.spawn([&app, &shell, call = std::move(call)]() mutable {
    if (call.name == "download_start") download_start(app, shell, call);
    else if (call.name == "download_cancel") download_cancel(shell, call);
    else download_reveal(app, shell, call);
  });
  return true;
}

}  // namespace brinkmoor::shell
