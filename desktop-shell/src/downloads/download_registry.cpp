/*
 * Starts workspace downloads, each on its own thread, and keeps the shared records through which
 * other threads can cancel, await or look them up. A start request is checked, registered under
 * its id and handed to the worker as a job that shares its cancel flag, connection slot and
 * part-file slot with the registry entry. Events pass through a gate in the registry, then become
 * a script run in the page on the main thread. Running, finished and webview downloads and the
 * event gate each have their own mutex. Shutdown closes the gate first, then cancels the workers
 * and waits for them for a limited time.
 */
#include "desktop-shell/src/downloads/download_registry.h"

#include <cmath>
#include <vector>

#include "desktop-shell/src/app/page_events.h"
#include "desktop-shell/src/app/system_open.h"
#include "desktop-shell/src/downloads/download.h"
#include "desktop-shell/src/fw/app.h"
#include "platform/path_utils.h"
#include "platform/text.h"
#include "platform/thread_name.h"
#include "platform/url.h"
#include "platform/windows_desktop.h"

namespace brinkmoor::shell {
namespace {

std::string_view phase_name(DownloadPhase phase) {
  switch (phase) {
    case DownloadPhase::Downloading: return "downloading";
    case DownloadPhase::Completed: return "completed";
    case DownloadPhase::Failed: return "failed";
    case DownloadPhase::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumeration.
  return "failed";
}

// Takes over the job that start_workspace_download released, and frees it when the transfer
// returns.
DWORD WINAPI download_thread(void* parameter) {
  std::unique_ptr<DownloadJob> job(static_cast<DownloadJob*>(parameter));
  run_download_worker(*job);
  return 0;
}

// Empty text counts as blank too, because the search then finds nothing.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

// An unset field is left out of the object instead of being sent as null. Null appears only for a
// speed that is not finite, as JSON has no infinity or NaN.
fw::Json download_event_json(const DownloadEvent& event) {
  fw::Json json = fw::Json::object();
  json["id"] = event.id;
  json["phase"] = phase_name(event.phase);
  if (event.file_name) json["fileName"] = *event.file_name;
  if (event.downloaded_bytes) json["downloadedBytes"] = *event.downloaded_bytes;
  if (event.total_bytes) json["totalBytes"] = *event.total_bytes;
  if (event.speed_bytes_per_sec) {
    if (std::isfinite(*event.speed_bytes_per_sec))
      json["speedBytesPerSec"] = *event.speed_bytes_per_sec;
    else
      json["speedBytesPerSec"] = nullptr;
  }
  if (event.saved_path) json["savedPath"] = *event.saved_path;
  if (event.error) json["error"] = *event.error;
  if (event.http_status) json["httpStatus"] = *event.http_status;
  return json;
}

std::string download_event_script(const DownloadEvent& event) {
  return page_dispatch_script("__brinkmoorDispatchDownloadEvent", download_event_json(event));
}

DownloadEventSink webview_download_sink(fw::App& app, std::string view_label) {
  // The script is built before the task is queued, so the task does not depend on the event, which
  // is passed by reference. The app is captured by reference and must outlive the sink.
  return [&app, label = std::move(view_label)](const DownloadEvent& event) {
    (void)app.run_on_main_thread([&app, label, script = download_event_script(event)] {
      (void)fw::WebView(app, label).eval(script);
    });
  };
}

void ConnectionSlot::shutdown_both() {
  std::lock_guard lock(mutex);
  // Shutting down ends traffic but leaves the handle open, so closing it remains the job of the
  // socket's owner.
  if (socket != INVALID_SOCKET) ::shutdown(socket, SD_BOTH);
}

void PartFileSlot::hold(const Path& file) {
  std::lock_guard lock(mutex);
  path = file;
}

// Forgets the path without deleting the file, so a later remove() leaves that file alone.
void PartFileSlot::release() {
  std::lock_guard lock(mutex);
  path.reset();
}

void PartFileSlot::remove() {
  std::lock_guard lock(mutex);
  // Deleting under the mutex means release() falls wholly before or after it. Clearing the path
  // makes a second call do nothing.
  if (path) ::DeleteFileW(path->c_str());
  path.reset();
}

namespace {

void cancel_entry(const ActiveDownload& entry) {
  // The flag is set before the shutdown so that a worker woken by the broken connection already
  // sees a cancel, not a network failure.
  entry.cancel->exchange(true);
  entry.connection->shutdown_both();
}

}  // namespace

std::expected<ActiveDownload, std::string> Downloads::register_download(const std::string& id) {
  std::lock_guard lock(running_mutex_);
  if (running_.contains(id)) return std::unexpected(std::string("A download with this ID is already in progress"));
  ActiveDownload entry;
  // After end_downloads a new entry is still accepted but starts out cancelled. Both sides use
  // running_mutex_, so an entry is either in the shutdown's snapshot or sees ended_ here.
  if (ended_) entry.cancel->store(true);
  running_.emplace(id, entry);
  return entry;
}

void Downloads::remove_download(const std::string& id) {
  std::lock_guard lock(running_mutex_);
  running_.erase(id);
  // Wakes end_downloads, which waits for the map to become empty.
  running_changed_.notify_all();
}

bool Downloads::cancel_download(const std::string& id) {
  ActiveDownload entry;
  {
    std::lock_guard lock(running_mutex_);
    auto found = running_.find(id);
    if (found == running_.end()) return false;
    // The copy shares the flag and slots with the worker and keeps them alive if the entry is
    // erased meanwhile. It also lets the shutdown call run without holding the map's lock.
    entry = found->second;
  }
  cancel_entry(entry);
  // True means that the cancel was requested; the worker may still be running.
  return true;
}

void Downloads::end_downloads(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(events_mutex_);
    // Taking this lock waits for an event being delivered; once it is released, send_event
    // delivers nothing more.
    events_open_ = false;
  }
  std::vector<ActiveDownload> running;
  {
    std::lock_guard lock(running_mutex_);
    ended_ = true;
    for (const auto& [id, entry] : running_) running.push_back(entry);
  }
  for (const auto& entry : running) cancel_entry(entry);
  running.clear();
  {
    std::unique_lock lock(running_mutex_);
    // The wait gives up running_mutex_ so that workers can remove themselves. It returns at once
    // if none are left; whatever remains at the time limit is collected below.
    running_changed_.wait_for(lock, wait, [&] { return running_.empty(); });
    for (const auto& [id, entry] : running_) running.push_back(entry);
  }
  // The process ends soon after and takes these workers with it, before their guards ran.
  for (const auto& entry : running) entry.part_file->remove();
}

void Downloads::send_event(const DownloadEventSink& sink, const DownloadEvent& event) {
  std::lock_guard lock(events_mutex_);
  // The sink runs with events_mutex_ held, so it must not call send_event or end_downloads on the
  // same registry.
  if (events_open_ && sink) sink(event);
}

void Downloads::finish_download(const std::string& id, const Path& path) {
  std::lock_guard lock(finished_mutex_);
  // An id that finishes again gets its new path but keeps its old place in the queue. The queue
  // thus holds each id once, matching the map.
  if (!finished_.contains(id)) finished_order_.push_back(id);
  finished_[id] = path;
  // The oldest ids are dropped first, from both containers together.
  while (finished_order_.size() > kFinishedDownloadsKept) {
    finished_.erase(finished_order_.front());
    finished_order_.pop_front();
  }
}

std::optional<Path> Downloads::finished_path(const std::string& id) const {
  std::lock_guard lock(finished_mutex_);
  auto found = finished_.find(id);
  if (found == finished_.end()) return std::nullopt;
  return found->second;
}

std::expected<void, std::string> Downloads::reveal_download(const std::string& id) const {
  auto path = finished_path(id);
  if (!path) return std::unexpected(std::string("Download path is not available"));
  std::error_code ec;
  // The file may have been moved or deleted since it finished. An error during the check also
  // counts as missing, since this overload of exists() then returns false.
  if (!is_absolute_windows_path(path->native()) || !std::filesystem::exists(*path, ec))
    return std::unexpected(std::string("Downloaded file no longer exists"));
  if (auto shown = SystemOpenCalls::current().reveal(*path); !shown) return std::unexpected(shown.error().to_string());
  return {};
}

namespace {

// Compares without regard to case, as Windows file names normally do, but only as text: two
// spellings of one path, such as with "..", count as different.
bool same_file_name(const Path& a, const Path& b) { return ::_wcsicmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

bool Downloads::reserve_webview_download(const std::string& url, const Path& destination) {
  std::lock_guard lock(webview_mutex_);
  // One URL may be reserved several times, but a destination only once, whichever URL holds it.
  for (const auto& entry : webview_)
    if (same_file_name(entry.second, destination)) return false;
  webview_.emplace(url, destination);
  return true;
}

std::optional<Path> Downloads::take_webview_download(const std::string& url, const std::optional<Path>& reported) {
  std::lock_guard lock(webview_mutex_);
  auto [first, last] = webview_.equal_range(url);
  if (first == last) return std::nullopt;
  // The first reservation of the URL is the default; it is taken when no path is reported or none
  // matches the reported one.
  auto found = first;
  if (reported)
    for (auto it = first; it != last; ++it)
      if (same_file_name(it->second, *reported)) {
        found = it;
        break;
      }
  // The path is moved out before erase() destroys the entry that holds it.
  Path path = std::move(found->second);
  webview_.erase(found);
  return path;
}

std::shared_ptr<Downloads> new_download_registry() { return std::make_shared<Downloads>(); }

DownloadProgress::DownloadProgress(std::string id, std::string file_name, std::optional<uint64_t> total,
                                   DownloadEventSink sink)
    : id_(std::move(id)), file_name_(std::move(file_name)), total_(total), sink_(std::move(sink)),
      last_event_at_(Clock::now()) {}

void DownloadProgress::add(uint64_t bytes) {
  received_ += bytes;
  const auto now = Clock::now();
  const auto elapsed = now - last_event_at_;
  const uint64_t since = received_ >= received_at_last_event_ ? received_ - received_at_last_event_ : 0;
  // An event goes out once 262144 bytes have gathered or 100 ms have passed, whichever comes
  // first. A last piece below both limits is counted but sends no event from here.
  if (since <= 262143 && elapsed < std::chrono::milliseconds(100)) return;
  last_event_at_ = now;
  received_at_last_event_ = received_;
  DownloadEvent event;
  event.id = id_;
  event.file_name = file_name_;
  event.downloaded_bytes = received_;
  event.total_bytes = total_;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The speed covers only the time since the last event: 262144 bytes in 0.05 s give 5242880 bytes
  // per second. With no measurable time it stays unset, which avoids dividing by zero.
  if (seconds > 0) event.speed_bytes_per_sec = static_cast<double>(since) / seconds;
  if (sink_) sink_(event);
}

// Fails only when the profile folder is unknown; a missing Downloads folder falls back to it.
std::expected<Path, std::string> user_download_folder() {
  auto home = known_home_folder();
  if (!home) return std::unexpected("Could not resolve home directory: " + home.error());
  return resolve_download_folder(*home, known_downloads_folder());
}

std::expected<void, std::string> start_workspace_download(const std::shared_ptr<Downloads>& registry,
                                                          DownloadEventSink sink, const std::string& web_url,
                                                          const WorkspaceDownloadRequest& request,
                                                          const DownloadFolderSource& folder_source) {
  // A thread name cannot hold a NUL character.
  if (blank(request.id) || request.id.size() > 128 || request.id.find('\0') != std::string::npos)
    return std::unexpected(std::string("Invalid download identifier"));
  if (blank(request.session_id) || blank(request.path) || request.path.find('\0') != std::string::npos)
    return std::unexpected(std::string("Invalid workspace file download request"));
  auto url = parse_url(web_url);
  if (!url || url->scheme != "http" || !url->username.empty() || !url->password.empty())
    return std::unexpected(std::string("Downloads require a local loopback HTTP Web server"));
  const uint16_t port = url->port.value_or(80);
  if (port == 0) return std::unexpected(std::string("Invalid local Web server port"));
  DownloadJob job;
  const UrlHost host = url->host.value_or(UrlHost{});
  const std::string port_text = std::to_string(port);
  if (host.kind == UrlHost::Kind::Ipv4 && host.ipv4 == 0x7F000001) {
    job.addresses = {{false, port}};
    job.host = "127.0.0.1:" + port_text;
  } else if (host.kind == UrlHost::Kind::Domain && host.text == "localhost") {
    // The name can stand for either address family, so both are listed, IPv4 first.
    job.addresses = {{false, port}, {true, port}};
    job.host = "localhost:" + port_text;
  } else if (host.kind == UrlHost::Kind::Ipv6 && host.ipv6 == std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}) {
    job.addresses = {{true, port}};
    // An IPv6 address needs brackets here to separate its colons from the one before the port.
    job.host = "[::1]:" + port_text;
  } else {
    return std::unexpected(std::string("Downloads are restricted to the local loopback Web server"));
  }
  auto token = find_query_token(web_url);
  if (!token) return std::unexpected(std::string("Missing local authentication token"));
  auto folder = folder_source();
  if (!folder) return std::unexpected(folder.error());
  // Registration comes after the checks and the folder lookup, so their failures leave no entry to
  // undo.
  auto entry = registry->register_download(request.id);
  if (!entry) return std::unexpected(entry.error());
  job.token = *token;
  job.folder = *folder;
  job.id = request.id;
  job.session_id = request.session_id;
  job.path = request.path;
  job.fallback_name = fallback_download_name(request.suggested_name, request.path);
  job.cancel = entry->cancel;
  job.connection = entry->connection;
  job.part_file = entry->part_file;
  job.registry = registry;
  // Every event of the job passes the registry's gate. The captured pointer also keeps the
  // registry alive as long as the sink exists.
  job.sink = [registry, sink = std::move(sink)](const DownloadEvent& event) { registry->send_event(sink, event); };
  auto owned = std::make_unique<DownloadJob>(std::move(job));
  // The thread starts suspended so that it can be named and given the job before it runs.
  const UniqueHandle thread(::CreateThread(nullptr, 0, download_thread, owned.get(), CREATE_SUSPENDED, nullptr));
  if (!thread) {
    // Without this the id would stay taken and later requests for it would be refused. The job
    // itself is still owned here and is freed on return.
    registry->remove_download(request.id);
    return std::unexpected("Could not start download worker: " + IoError::last_os_error().to_string());
  }
  // After naming, ownership is released before the thread resumes, because the worker frees the
  // job itself. Closing the handle on return does not stop the thread.
  name_thread(thread.get(), widen("brinkmoor-dl-" + request.id));
  (void)owned.release();
  ::ResumeThread(thread.get());
  return {};
}

}  // namespace brinkmoor::shell
