// Request interception: the asset origin served from the app's assets, top documents decided
// by the navigation handler.

#include "desktop-shell/src/fw/browser_backend_impl.h"

namespace brinkmoor::shell::fw {

namespace {

// Turns three bytes into four characters, padding a short last group with "=". The single byte "A"
// (65) gives table indexes 16 and 16, so "QQ==".
std::string base64(std::string_view bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The unsigned cast keeps bytes above 127 from being sign-extended into the neighbouring bits.
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? table[n & 63] : '=';
  }
  return out;
}

}  // namespace

void BrowserBackend::on_request_paused(const std::shared_ptr<View>& view, const Json& params) {
  const std::string id = params.value("requestId", std::string());
  const Json& request = member(params, "request");
  const std::string url = request.value("url", std::string());
  // Documents in subframes have the same resource type; the frame id equal to the target id
  // singles out the top one.
  const bool top_document = params.value("resourceType", "") == "Document" && params.value("frameId", "") == view->target_id;
  if (top_document) {
    std::shared_ptr<NavigationWaiter> waiter;
    {
      std::lock_guard lock(mutex_);
      view->loading_url = url;
      // Moved out under the lock and settled after it, so one navigation settles a waiter once.
      waiter = std::move(view->navigation_waiter);
    }
    if (waiter) waiter->settle({});
  }
  // A paused request hangs until it is answered, so each path through here sends one reply: fail,
  // continue or fulfil. The captures are copies because the call may come after this handler has
  // returned.
  auto serve = [this, view, id, url](bool allowed) {
    if (!allowed) {
      session_->call("Fetch.failRequest", {{"requestId", id}, {"errorReason", "Aborted"}}, view->session_id, {});
      return;
    }
    // A URL with no asset path is outside the asset origin and goes on to the network.
    auto path = asset_path_of(url);
    if (!path) {
      session_->call("Fetch.continueRequest", {{"requestId", id}}, view->session_id, {});
      return;
    }
    auto asset = assets_ ? assets_(*path) : std::nullopt;
    Json headers = Json::array();
    if (!asset) {
      headers.push_back({{"name", "Content-Type"}, {"value", "text/plain"}});
      session_->call("Fetch.fulfillRequest", {{"requestId", id}, {"responseCode", 404}, {"responseHeaders", headers}, {"body", base64("Not found")}},
                     view->session_id, {});
      return;
    }
    headers.push_back({{"name", "Content-Type"}, {"value", asset->mime_type}});
    headers.push_back({{"name", "Cache-Control"}, {"value", "no-store"}});
    if (asset->csp) headers.push_back({{"name", "Content-Security-Policy"}, {"value", *asset->csp}});
    session_->call("Fetch.fulfillRequest", {{"requestId", id}, {"responseCode", 200}, {"responseHeaders", headers}, {"body", base64(asset->bytes)}},
                   view->session_id, {});
  };
  auto decide = view->config.handlers.navigation;
  // The app's handler is posted to the event queue rather than run here, and the request stays
  // paused until it decides. Other requests are served at once.
  if (top_document && decide) {
    events_.post([serve, decide, url] { serve(decide(url)); });
    return;
  }
  serve(true);
}

}  // namespace brinkmoor::shell::fw
