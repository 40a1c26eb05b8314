// The page bridge: the binding's calls and the page's posts turned into the app's calls and
// messages.

#include "desktop-shell/src/fw/browser_backend_impl.h"

#include <algorithm>
#include <cmath>

namespace brinkmoor::shell::fw {

// Takes what a page sends through its DevTools binding and passes it on to the app's event
// callbacks. Both entry points first ask caller_of which document the execution context belongs
// to, then parse the payload and drop it if it can't be read. They differ for subframes: a bridge
// call still reaches the app with top_frame false, while a page post is discarded. Answers travel
// back as a script evaluated in the calling context, where the function installed by
// bridge_page_script settles the waiting promise.
void BrowserBackend::on_binding(const std::shared_ptr<View>& view, const Json& params) {
  const long long context = params.value("executionContextId", 0LL);
  const auto [top, url] = caller_of(*view, context);
  auto payload = read_bridge_payload(params.is_object() && params.contains("payload") && params["payload"].is_string()
                                         ? params["payload"].get<std::string>()
                                         : std::string());
  if (!payload) return;
  const Json call_id = payload->id;
  const std::string session = view->session_id;
  BridgeCall call;
  call.view_label = view->label;
  call.frame_url = url;
  call.top_frame = top;
  call.name = std::move(payload->name);
  call.args = std::move(payload->args);
  call.repeated_keys = std::move(payload->repeated_keys);
  // The reply may run after this method returns, so it holds copies of the session, context and
  // call id; it also holds the backend itself, which must outlive it. Dumping the id as JSON keeps
  // its type, which the page's map lookup depends on: id 7 goes back as 7, not "7".
  call.reply = [this, session, context, call_id](bool ok, Json value) {
    const std::string script = "globalThis.__brinkmoorHostReply?.(" + call_id.dump() + ", " + (ok ? "true" : "false") + ", " +
                               value.dump() + ")";
    session_->call("Runtime.evaluate", {{"expression", script}, {"contextId", context}}, session, {});
  };
  events_.bridge_call(std::move(call));
}

// Whether an execution context of the view is its top document's own world, and the view's URL.
std::pair<bool, std::string> BrowserBackend::caller_of(const View& view, long long context) const {
  // The lock covers the context lookup and the copy of the URL. An unknown context yields false,
  // so it counts as not being the top document.
  std::lock_guard lock(mutex_);
  auto it = view.contexts.find(context);
  return {it != view.contexts.end() && it->second.first == view.target_id && it->second.second, view.url};
}

// A page's web message or window.close(), from its top document only.
void BrowserBackend::on_page_post(const std::shared_ptr<View>& view, const Json& params) {
  const long long context = params.value("executionContextId", 0LL);
  const auto [top, url] = caller_of(*view, context);
  auto post = parse_page_post(params.value("payload", std::string()));
  if (!top || !post) return;
  if (post->close) return events_.window_event(view->label, WindowEvent{WindowEventKind::CloseRequested});
  if (post->resized) {
    // The browser has no minimum window size: a window made smaller grows back to it.
    if (const auto min = view->config.min_inner_size; min && post->inner_size &&
                                                      (post->inner_size->width < min->width || post->inner_size->height < min->height)) {
      // Copied in its own scope so that the lock is released before the bounds are posted.
      LogicalSize frame;
      {
        std::lock_guard lock(mutex_);
        frame = view->frame;
      }
      // Each side is raised on its own, then the frame is added because the bounds are outer
      // sizes. With a minimum of 400x300, a frame of 16x39 and a page of 350x500, the window
      // becomes 416x539.
      post_window_bounds(view->target_id, {{"width", std::lround(std::max(post->inner_size->width, min->width) + frame.width)},
                                           {"height", std::lround(std::max(post->inner_size->height, min->height) + frame.height)}});
    }
    return events_.window_event(view->label, WindowEvent{WindowEventKind::Resized});
  }
  if (post->focused) {
    WindowEvent event{WindowEventKind::Focused};
    event.focused = *post->focused;
    return events_.window_event(view->label, event);
  }
  read_web_message(*session_, view->session_id, context, *post, url, [this, label = view->label](WebMessage message) {
    if (events_.web_message) events_.web_message(label, std::move(message));
  });
}

// The script keeps the binding in its closure and deletes the global, so later page code finds
// only the host object. Ids count up from 1, and a reply with an unknown or already settled id is
// ignored. The attribute is set twice because the root element may not exist yet when the script
// first runs.
std::string bridge_page_script() {
  return R"JS((() => {
  const send = globalThis.__brinkmoorHostSend;
  try { delete globalThis.__brinkmoorHostSend; } catch (_) {}
  if (typeof send !== 'function') return;
  const pending = new Map();
  let next = 0;
  Object.defineProperty(globalThis, '__brinkmoorHostReply', {
    value: (id, ok, value) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    },
  });
  const host = Object.freeze({
    invoke(name, args = {}) {
      return new Promise((resolve, reject) => {
        const id = ++next;
        pending.set(id, { resolve, reject });
        send(JSON.stringify({ id, name: String(name), args }));
      });
    },
  });
  Object.defineProperty(globalThis, '__brinkmoorHost', { value: host });
  const mark = () => document.documentElement && document.documentElement.setAttribute('data-brinkmoor-host', '');
  mark();
  document.addEventListener('DOMContentLoaded', mark, { once: true });
})();)JS";
}

}  // namespace brinkmoor::shell::fw
