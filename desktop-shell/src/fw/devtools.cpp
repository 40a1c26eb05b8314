/*
 * Two threads drive a session: the reader turns pipe bytes into messages and routes each to its
 * waiting command or to the event handler, and the watchdog expires overdue commands. Both share
 * pending_ with callers under mutex_. A command leaves pending_ through its reply, its deadline or
 * fail_all, and whichever removes it holds its callback, so the others cannot complete it again.
 * Both threads run those callbacks with the mutex released, so a callback may issue a new command.
 */
#include "desktop-shell/src/fw/devtools.h"

#include <future>

namespace brinkmoor::shell::fw {

Result<void> PipeTransport::send(const std::string& message) {
  // The lock spans the whole frame, so two threads sending at once cannot mix their bytes.
  std::lock_guard lock(write_mutex_);
  std::string framed = message;
  framed.push_back('\0');
  size_t written_total = 0;
  // WriteFile may take only part of the buffer: if it writes 4 bytes of an 11-byte frame, the next
  // pass sends 7 from offset 4.
  while (written_total < framed.size()) {
    DWORD written = 0;
    if (!to_browser_ || !::WriteFile(to_browser_.get(), framed.data() + written_total,
                                     static_cast<DWORD>(framed.size() - written_total), &written, nullptr))
      return std::unexpected("the browser connection closed");
    written_total += written;
  }
  return {};
}

Result<std::string> PipeTransport::receive_bytes() {
  char buffer[65536];
  DWORD read = 0;
  if (!from_browser_ || !::ReadFile(from_browser_.get(), buffer, sizeof buffer, &read, nullptr) || read == 0)
    return std::unexpected("the browser connection closed");
  // The length is passed because a chunk can contain NULs. It can also begin or end inside a
  // message; MessageSplitter joins the pieces.
  return std::string(buffer, read);
}

void PipeTransport::close() {
  std::lock_guard lock(write_mutex_);
  // Later sends fail on the empty handle. from_browser_ is left alone because receive_bytes uses
  // it without this lock.
  to_browser_.reset();
  // A blocked ReadFile ends once the browser closes its end; the browser's exit does that.
}

DevToolsSession::DevToolsSession(std::unique_ptr<DevToolsTransport> transport, EventHandler events,
                                 std::function<void()> closed)
    : transport_(std::move(transport)), events_(std::move(events)), closed_(std::move(closed)) {
  // The threads start in the body, once the members they use are initialized. An event can reach
  // the handler before the constructor returns.
  reader_ = std::thread([this] { read_loop(); });
  watchdog_ = std::thread([this] { watch_deadlines(); });
}

DevToolsSession::~DevToolsSession() {
  close();
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the watchdog either sees it before it waits or is woken by the
    // notification.
    stopping_ = true;
    cv_.notify_all();
  }
  if (watchdog_.joinable()) watchdog_.join();
  // The reader ends once the transport is closed or the browser has gone (the backend ends it
  // before it lets the session go).
  if (reader_.joinable()) reader_.join();
}

bool DevToolsSession::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void DevToolsSession::close() {
  transport_->close();
  fail_all("the browser connection closed");
}

void DevToolsSession::call(const std::string& method, Json params, const std::string& session_id, Done done,
                           std::chrono::steady_clock::duration deadline) {
  Json message{{"id", 0}, {"method", method}, {"params", std::move(params)}};
  long long id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!open_) {
      if (done) done(std::unexpected("the browser connection closed"));
      return;
    }
    id = ++next_id_;
    // Registered before the send, because the reply can reach the reader before send returns.
    pending_[id] = Pending{method, std::move(done), std::chrono::steady_clock::now() + deadline};
  }
  message["id"] = id;
  if (!session_id.empty()) message["sessionId"] = session_id;
  // A failed write counts as a lost connection, so it fails this command and the others still
  // pending.
  if (auto sent = transport_->send(message.dump()); !sent) fail_all(sent.error());
}

Result<Json> DevToolsSession::call_sync(const std::string& method, Json params, const std::string& session_id,
                                        std::chrono::steady_clock::duration deadline) {
  // The promise is shared because std::function needs a copyable callable and a promise can only
  // be moved.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  call(method, std::move(params), session_id, [promise](Result<Json> r) { promise->set_value(std::move(r)); }, deadline);
  return future.get();
}

void DevToolsSession::fail_all(const std::string& message) {
  std::map<long long, Pending> failed;
  bool was_open = false;
  {
    std::lock_guard lock(mutex_);
    was_open = open_;
    open_ = false;
    // Swapping empties pending_ at once and lets the callbacks run unlocked. close, a failed send
    // and the reader's exit can each get here; was_open lets only the first of them run closed_.
    failed.swap(pending_);
  }
  for (auto& [id, p] : failed)
    if (p.done) p.done(std::unexpected(message));
  if (was_open && closed_) closed_();
}

void DevToolsSession::watch_deadlines() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Deadlines are polled, so a 20 s command may expire at about 20.25 s.
    cv_.wait_for(lock, std::chrono::milliseconds(250));
    const auto now = std::chrono::steady_clock::now();
    std::vector<Pending> expired;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else ++it;
    }
    lock.unlock();
    for (auto& p : expired)
      if (p.done) p.done(std::unexpected("DevTools command " + p.method + " timed out"));
    lock.lock();
  }
}

void DevToolsSession::handle_message(const std::string& text) {
  // A message of an unexpected shape is dropped, here and in the handlers it reaches.
  try {
    dispatch(text);
  } catch (const nlohmann::json::exception&) {
  }
}

void DevToolsSession::dispatch(const std::string& text) {
  // With exceptions turned off, bad JSON comes back as a discarded value.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
    Pending p;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(id->get<long long>());
      // A reply that arrives after its command expired finds no entry and is dropped.
      if (it == pending_.end()) return;
      p = std::move(it->second);
      pending_.erase(it);
    }
    if (!p.done) return;
    if (auto error = message.find("error"); error != message.end())
      p.done(std::unexpected(error->value("message", std::string("DevTools command failed"))));
    else
      p.done(message.value("result", Json::object()));
    return;
  }
  const std::string method = message.value("method", std::string());
  if (!method.empty() && events_) events_(method, message.value("params", Json::object()), message.value("sessionId", std::string()));
}

void DevToolsSession::read_loop() {
  MessageSplitter splitter;
  for (;;) {
    auto bytes = transport_->receive_bytes();
    if (!bytes) break;
    splitter.feed(*bytes, [&](const std::string& text) { handle_message(text); });
  }
  fail_all("the browser connection closed");
}

}  // namespace brinkmoor::shell::fw
