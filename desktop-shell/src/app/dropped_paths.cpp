/*
 * Answers a page that asks for the full path of an item dropped on it. The window's message
 * handler passes each message on, the active Web URL comes from the shell state, and any answer
 * goes back as a script evaluated in the view that asked.
 */
#include "desktop-shell/src/app/dropped_paths.h"

#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/core/navigation.h"
#include "platform/text.h"

namespace brinkmoor::shell {

void install_dropped_path_handler(fw::App& app, fw::WindowConfig& config) {
  fw::App* a = &app;
  config.handlers.web_message = [a](fw::WebView& sender, const fw::WebMessage& message) {
    handle_webview_message(*a, sender, message);
  };
}

std::optional<std::wstring> dropped_item_path(const fw::WebMessage& message) {
  if (!message.objects || message.objects->size() != 1) return std::nullopt;
  const fw::WebMessageObject& object = message.objects->front();
  if (object.kind != fw::WebMessageObject::Kind::File || !object.path || object.path->empty()) return std::nullopt;
  auto path = widen_strict(*object.path);
  if (!path) return std::nullopt;
  return *path;
}

void handle_webview_message(fw::App& app, fw::WebView& sender, const fw::WebMessage& message) {
  if (!message.text) return;
  Shell* shell = app.state<Shell>();
  if (!shell) return;
  std::optional<Url> web_url;
  {
    // The lock covers only the copy of the URL, so it is no longer held while the answer is built
    // and evaluated.
    std::lock_guard lock(shell->page_mutex);
    if (shell->page_state.active_web_url)
      if (auto parsed = parse_url(*shell->page_state.active_web_url)) web_url = std::move(*parsed);
  }
  auto answer = answer_path_request(message.source_url, *message.text, web_url, dropped_item_path(message));
  if (answer) (void)sender.eval(*answer);
}

}  // namespace brinkmoor::shell
