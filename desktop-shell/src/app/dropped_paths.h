#pragma once

// The main window's answers to the Web page's requests for the path of a folder dropped onto it:
// the page posts a `PathRequest` with the dropped file as its one additional object.

#include <optional>
#include <string>

#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

// Registers handle_webview_message as the web-message handler of the window being built.
void install_dropped_path_handler(fw::App& app, fw::WindowConfig& config);
// Answers a valid request from a page of the active Web origin in the sender; ignores the rest.
void handle_webview_message(fw::App& app, fw::WebView& sender, const fw::WebMessage& message);
// The path of the message's one file object; none for no or several objects, another kind of
// object, an unreadable or an empty path.
std::optional<std::wstring> dropped_item_path(const fw::WebMessage& message);

}  // namespace brinkmoor::shell
