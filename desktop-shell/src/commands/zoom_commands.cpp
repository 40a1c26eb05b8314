/*
 * Sets or steps the calling web view's zoom and has the result saved. Each call joins the
 * shell.zoom_commands queue, and its task picks the target percent, applies it through change_zoom
 * and compares the state's revision before and after to decide on the save.
 */
#include "desktop-shell/src/commands/zoom_commands.h"

#include "desktop-shell/src/app/shell_services.h"
#include "desktop-shell/src/commands/shell_commands.h"
#include "desktop-shell/src/fw/command_tasks.h"

namespace brinkmoor::shell {

namespace {

std::expected<std::string, std::string> run_zoom_command(fw::App& app, Shell& shell, const fw::Invocation& call) {
  std::expected<uint16_t, std::string> target = std::unexpected(std::string());
  if (call.name == "window_zoom_set") {
    auto percent = arg_u16(call, "percent");
    if (!percent) return std::unexpected(percent.error());
    target = require_ladder_percent(*percent);
  } else {
    auto delta = arg_i8(call, "delta");
    if (!delta) return std::unexpected(delta.error());
    // The current percent is read inside the queued task, so a step builds on the result of the
    // calls before it.
    target = step_zoom(shell.zoom_percent(), *delta);
  }
  if (!target) return std::unexpected(target.error());
  // The lock covers only this read; it is released before change_zoom works on the same state.
  uint64_t revision_before = 0;
  {
    std::lock_guard lock(shell.zoom.mutex);
    revision_before = shell.zoom.value.revision;
  }
  // The view is looked up when the factor is applied, so one closed while the call was queued
  // gives an error instead of a zoom change.
  auto changed = change_zoom(shell.zoom, *target, [&app, &call](double factor) -> std::expected<void, std::string> {
    auto view = app.get_webview(call.view_label);
    if (!view) return std::unexpected("webview not found");
    return view->set_zoom(factor);
  });
  if (!changed) return changed;
  bool saved_needed = false;
  {
    std::lock_guard lock(shell.zoom.mutex);
    saved_needed = shell.zoom.value.revision != revision_before;
  }
  if (saved_needed) {
    Shell* s = &shell;
    blocking_spawner(app)([s] { save_shell_zoom(s->zoom, s->saved_zoom, s->launcher_link->data_directory); });
  }
  return changed;
}

}  // namespace

bool invoke_zoom_command(fw::App& app, Shell& shell, fw::Invocation& call) {
  if (call.name != "window_zoom_set" && call.name != "window_zoom_step") return false;
  fw::App* a = &app;
  shell.zoom_commands.post([a](std::function<void()> task) { a->spawn(std::move(task)); },
                           [a, &shell, call = std::move(call)] { reply_json_text(call, run_zoom_command(*a, shell, call)); });
  return true;
}

}  // namespace brinkmoor::shell
