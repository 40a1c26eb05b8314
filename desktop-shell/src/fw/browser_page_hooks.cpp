/*
 * Gives pages a `chrome.webview` and carries what they post back to the app. The injected script
 * sends JSON strings through one binding, and `parse_page_post` sorts them into close, focus,
 * resize and message posts. Objects sent with a message cannot travel as strings, so they wait in
 * the page under the message's id. `read_web_message` then fetches them through a chain of
 * protocol calls, with a shared `PendingMessage` gathering the replies until the last one
 * completes the message.
 */
#include "desktop-shell/src/fw/browser_page_hooks.h"

#include <cmath>
#include <memory>
#include <mutex>

#include "platform/error.h"

namespace brinkmoor::shell::fw {

// The script must run before the page's own: it takes the binding into a closure and deletes the
// global, so page code does not find it there. Without the binding it defines nothing. Additional
// objects are held in a map by message id, and the take function removes a list as it returns it,
// so a list can be read once.
std::string page_post_script() {
  // As a first message, `postMessage({a: 1})` posts id 1, the message as JSON text, `text` false
  // and `objects` -1; with two additional objects the count is 2. A string is sent as it is with
  // `text` true, so that it can be told from JSON.
  return R"JS((() => {
  const post = globalThis.__brinkmoorHostPost;
  try { delete globalThis.__brinkmoorHostPost; } catch (_) {}
  if (typeof post !== 'function') return;
  const held = new Map();
  let next = 0;
  Object.defineProperty(globalThis, '__brinkmoorHostTakeObjects', {
    value: (id) => { const list = held.get(id); held.delete(id); return list; },
  });
  const send = (message, objects) => {
    const json = JSON.stringify(message);
    const id = ++next;
    const list = objects === null ? null : Array.from(objects);
    if (list) held.set(id, list);
    const text = typeof message === 'string';
    post(JSON.stringify({ id, message: text ? message : (json ?? null), text, objects: list ? list.length : -1 }));
  };
  const webview = Object.freeze({
    postMessage(message) { send(message, null); },
    postMessageWithAdditionalObjects(message, objects) {
      if (objects === null || objects === undefined) throw new TypeError('additionalObjects must be array-like');
      send(message, objects);
    },
    addEventListener() {},
    removeEventListener() {},
  });
  if (typeof globalThis.chrome !== 'object' || globalThis.chrome === null) globalThis.chrome = {};
  try { Object.defineProperty(globalThis.chrome, 'webview', { value: webview }); } catch (_) {}
  window.addEventListener('resize', () => post(JSON.stringify({ resized: true, width: innerWidth, height: innerHeight })));
  window.addEventListener('focus', () => post(JSON.stringify({ focused: true })));
  window.addEventListener('blur', () => post(JSON.stringify({ focused: false })));
  // A window minimized or restored hides or shows its page, with or without a focus change.
  document.addEventListener('visibilitychange', () => post(JSON.stringify({ focused: document.visibilityState === 'visible' })));
  Object.defineProperty(window, 'close', {
    value: function close() { post(JSON.stringify({ close: true })); },
    configurable: true,
    writable: true,
  });
})();)JS";
}

std::optional<PagePost> parse_page_post(const std::string& payload) {
  // Parses without exceptions; malformed input comes back as a discarded value.
  const Json value = Json::parse(payload, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  PagePost post;
  if (value.value("close", false)) {
    post.close = true;
    return post;
  }
  // Tests that the field is present and not that it is true, because false is itself a report: the
  // focus was lost.
  if (const auto focused = value.find("focused"); focused != value.end() && focused->is_boolean()) {
    post.focused = focused->get<bool>();
    return post;
  }
  if (value.value("resized", false)) {
    post.resized = true;
    // A resize without usable numbers is still reported, just without a size.
    if (value.contains("width") && value["width"].is_number() && value.contains("height") && value["height"].is_number())
      post.inner_size = LogicalSize{value["width"].get<double>(), value["height"].get<double>()};
    return post;
  }
  const auto id = value.find("id");
  const auto objects = value.find("objects");
  // What is none of the kinds above must be a message, and one without an integer id and object
  // count is rejected, as its objects could not be fetched.
  if (id == value.end() || !id->is_number_integer() || objects == value.end() || !objects->is_number_integer())
    return std::nullopt;
  post.id = id->get<long long>();
  post.object_count = objects->get<int>();
  const auto message = value.find("message");
  // A message not posted as a string leaves `text` unset.
  if (value.value("text", false) && message != value.end() && message->is_string()) post.text = message->get<std::string>();
  return post;
}

const Json& member(const Json& message, const char* key) {
  // Static, so the reference returned for a missing member stays valid. Otherwise the result
  // points into `message`, which must outlive its use.
  static const Json empty = Json::object();
  if (!message.is_object()) return empty;
  auto it = message.find(key);
  return it != message.end() && it->is_object() ? *it : empty;
}

namespace {

constexpr const char* kObjectGroup = "brinkmoor-web-message";

// One message being read back: the objects arrive one reply at a time.
struct PendingMessage {
  std::mutex mutex;
  WebMessage message;
  // Objects still unanswered; the message is complete when this reaches 0.
  size_t left = 0;
  std::function<void(WebMessage)> done;
  std::function<void()> release;

  void settle(size_t index, WebMessageObject object) {
    bool last = false;
    {
      // Counting down and testing under one lock lets a single caller see 0. `finish` runs after
      // the lock is released, so `done` is not called while it is held.
      std::lock_guard lock(mutex);
      (*message.objects)[index] = std::move(object);
      last = --left == 0;
    }
    if (last) finish();
  }
  // Moves the message out, so it must run once per message. The page's object handles are released
  // first, since nothing reads them afterwards.
  void finish() {
    release();
    done(std::move(message));
  }
};

}  // namespace

void read_web_message(DevToolsSession& session, const std::string& session_id, long long context, const PagePost& post,
                      std::string source_url, std::function<void(WebMessage)> done) {
  WebMessage message;
  message.source_url = std::move(source_url);
  message.text = post.text;
  // A plain `postMessage` (-1) needs nothing from the page and is delivered at once.
  if (post.object_count < 0) return done(std::move(message));
  // Present but empty from here on: giving up before the list is sized delivers an empty list,
  // distinct from no list at all.
  message.objects.emplace();
  // The replies arrive after this function has returned, so they hold the session by pointer and
  // its id by copy. The session must outlive them.
  DevToolsSession* s = &session;
  const std::string sid = session_id;
  // For id 7 this ends in `?.(7)`; where the function does not exist it yields undefined, which
  // has no object id and leads to `give_up`.
  const std::string take = "globalThis.__brinkmoorHostTakeObjects?.(" + std::to_string(post.id) + ")";
  auto pending = std::make_shared<PendingMessage>();
  pending->message = std::move(message);
  pending->done = std::move(done);
  pending->release = [s, sid] { s->call("Runtime.releaseObjectGroup", {{"objectGroup", kObjectGroup}}, sid, {}); };
  // Whatever fails on the way leaves the objects unknown: kind Other, no path.
  const auto give_up = [pending](const std::string&) { pending->finish(); };
  // Evaluated in the posting context, because the map of held objects lives there. The group name
  // lets one call free the handles later.
  session.call("Runtime.evaluate", {{"expression", take}, {"contextId", context}, {"objectGroup", kObjectGroup}}, sid,
               [s, sid, pending, give_up](Result<Json> list) {
                 if (!list) return give_up(list.error());
                 const std::string array = member(*list, "result").value("objectId", std::string());
                 if (array.empty()) return give_up("no objects");
                 s->call("Runtime.getProperties", {{"objectId", array}, {"ownProperties", true}}, sid,
                         [s, sid, pending, give_up](Result<Json> props) {
                           if (!props || !props->contains("result") || !(*props)["result"].is_array())
                             return give_up("no properties");
                           std::vector<std::pair<size_t, Json>> items;
                           for (const Json& p : (*props)["result"]) {
                             const std::string name = p.value("name", std::string());
                             // An array's own properties include `length`; names made of digits
                             // alone are its elements.
                             if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
                             items.emplace_back(std::stoul(name), member(p, "value"));
                           }
                           pending->message.objects->resize(items.size());
                           // Set to the full count before the loop, since objects that are not
                           // files settle at once. For a file and a number, `left` starts at 2,
                           // the number makes it 1, and the file's reply makes it 0 and finishes
                           // the message.
                           pending->left = items.size();
                           // With no items `settle` would not run, so the message is finished
                           // here.
                           if (items.empty()) return pending->finish();
                           for (auto& [index, value] : items) {
                             // Keeps the write inside the list: with 2 items, an index of 5
                             // becomes 1.
                             if (index >= items.size()) index = items.size() - 1;
                             const std::string object = value.value("objectId", std::string());
                             if (value.value("className", std::string()) != "File" || object.empty()) {
                               pending->settle(index, WebMessageObject{WebMessageObject::Kind::Other, std::string()});
                               continue;
                             }
                             s->call("DOM.getFileInfo", {{"objectId", object}}, sid, [pending, index](Result<Json> info) {
                               WebMessageObject file{WebMessageObject::Kind::File, std::string()};
                               // A failed lookup still counts as an answer: the object stays a
                               // file, with the error in place of its path, and the message can
                               // complete.
                               if (!info) file.path = std::unexpected(info.error());
                               else file.path = info->value("path", std::string());
                               pending->settle(index, std::move(file));
                             });
                           }
                         });
               });
}

std::string color_scheme_of(std::optional<Theme> theme) {
  if (!theme) return "";
  return *theme == Theme::Dark ? "dark" : "light";
}

}  // namespace brinkmoor::shell::fw
