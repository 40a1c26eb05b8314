#pragma once

// What the browser backend adds to its pages beside the command bridge: the page's
// `chrome.webview` (postMessage and postMessageWithAdditionalObjects), the top document's
// window.close(), which asks the window to close instead of closing it, its resizes and its focus. All reach the backend
// through one binding; web messages that carry objects are read back with the paths of their
// files.

#include <functional>
#include <optional>
#include <string>

#include "desktop-shell/src/fw/devtools.h"
#include "desktop-shell/src/fw/fw.h"

namespace brinkmoor::shell::fw {

inline constexpr const char* kPostBindingName = "__brinkmoorHostPost";

// A member object of a protocol message, or an empty object: replies and events from the
// browser are read without trusting their shape.
const Json& member(const Json& message, const char* key);

// The page script (top frame) that defines `chrome.webview` and the close hook.
std::string page_post_script();

// A call of the post binding, decoded.
struct PagePost {
  bool close = false;    // the page called window.close()
  bool resized = false;  // the page's viewport changed size
  std::optional<LogicalSize> inner_size;  // with resized: the viewport's new size
  std::optional<bool> focused;  // the page's window gained (true) or lost the focus
  long long id = 0;
  std::optional<std::string> text;
  int object_count = -1;  // -1: posted without additional objects
};
std::optional<PagePost> parse_page_post(const std::string& payload);

// Reads a posted message's additional objects (and the paths of its files) back from the page
// in the execution context that posted it, then calls `done` with the whole message. Runs on
// the session's reader thread, without blocking.
void read_web_message(DevToolsSession& session, const std::string& session_id, long long context, const PagePost& post,
                      std::string source_url, std::function<void(WebMessage)> done);

// The emulated `prefers-color-scheme` of a theme ("" follows the system).
std::string color_scheme_of(std::optional<Theme> theme);

}  // namespace brinkmoor::shell::fw
