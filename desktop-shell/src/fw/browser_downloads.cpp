// Downloads: staged under the browser's id, answered by the app, moved to their destination.

#include "desktop-shell/src/fw/browser_backend_impl.h"

#include "platform/text.h"

namespace brinkmoor::shell::fw {

// Records the download before the app is asked, so a report of its end that comes ahead of the
// answer finds an entry to mark. A download without an id is ignored, and one whose frame matches
// no view is cancelled, since no window could answer for it.
void BrowserBackend::on_download_begin(const Json& params) {
  const std::string guid = params.value("guid", std::string());
  auto view = find_by_target(params.value("frameId", std::string()));
  if (guid.empty()) return;
  if (!view) {
    session_->call("Browser.cancelDownload", {{"guid", guid}}, {}, {});
    return;
  }
  const std::string url = params.value("url", std::string());
  const std::string suggested = params.value("suggestedFilename", std::string());
  {
    std::lock_guard lock(mutex_);
    downloads_[guid] = Download{view->label, url, std::nullopt, std::nullopt};
  }
  std::optional<std::filesystem::path> proposed;
  if (!suggested.empty()) proposed = std::filesystem::path(widen(suggested));
  // The app's answer and the browser's end can come in either order, and the later of the two
  // finishes the download. If the browser completes first, `on_download_progress` sees no
  // destination, sets `ended` to true and returns; the answer then finds `ended` set and calls
  // `finish_download`.
  events_.download_requested(view->label, url, proposed, [this, guid](std::optional<std::filesystem::path> destination) {
    std::optional<bool> ended;
    {
      std::lock_guard lock(mutex_);
      auto it = downloads_.find(guid);
      if (it == downloads_.end()) return;
      // Read under the same lock that stores the destination, so the two sides cannot miss each
      // other.
      ended = it->second.ended;
      // With the entry gone, a later progress report for a refused download returns without
      // telling the app.
      if (destination) it->second.destination = destination;
      else downloads_.erase(it);
    }
    if (!destination) {
      // A refused download the browser already ended sits in staging; any other it stops.
      if (ended) ::DeleteFileW(staged_download(guid).c_str());
      else session_->call("Browser.cancelDownload", {{"guid", guid}}, {}, {});
      return;
    }
    // Tests whether `ended` is set, not its value: a cancelled download (false) has to be finished
    // and reported too.
    if (ended) finish_download(guid, *ended);
  });
}

void BrowserBackend::on_download_progress(const Json& params) {
  const std::string guid = params.value("guid", std::string());
  const std::string state = params.value("state", std::string());
  if (state != "completed" && state != "canceled") return;
  {
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(guid);
    if (it == downloads_.end()) return;
    if (!it->second.destination) {
      it->second.ended = state == "completed";
      return;
    }
  }
  finish_download(guid, state == "completed");
}

// The staged file is named by the id alone; the suggested name is just a proposal to the app.
std::filesystem::path BrowserBackend::staged_download(const std::string& guid) const { return browser_.download_folder / widen(guid); }

// Moves a finished download from the staging folder to its destination (never over a file)
// and tells the app.
void BrowserBackend::finish_download(const std::string& guid, bool completed) {
  // Taking the entry out under the lock makes a second call for the same id return early, and
  // leaves the file work and the event to run without the lock.
  Download download;
  {
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(guid);
    if (it == downloads_.end()) return;
    download = it->second;
    downloads_.erase(it);
  }
  const std::filesystem::path staged = staged_download(guid);
  bool moved = false;
  // Without a replace flag the move fails when the destination exists. The copy flag lets it cross
  // volumes.
  if (completed && download.destination)
    moved = ::MoveFileExW(staged.c_str(), download.destination->c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) != 0;
  if (!moved) ::DeleteFileW(staged.c_str());
  events_.download_finished(download.view, download.url, download.destination, moved);
}

void BrowserBackend::cancel_downloads() {
  // Copies the ids first: the blocking calls below must not hold `mutex_`, which the progress
  // handler takes. The entries stay for `remove_staged_downloads`.
  std::vector<std::string> running;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [guid, download] : downloads_) running.push_back(guid);
  }
  for (const auto& guid : running)
    (void)session_->call_sync("Browser.cancelDownload", {{"guid", guid}}, {}, std::chrono::seconds(1));
}

void BrowserBackend::remove_staged_downloads() {
  std::map<std::string, Download> left;
  {
    std::lock_guard lock(mutex_);
    // Emptying the map makes late answers and reports find nothing.
    left.swap(downloads_);
  }
  // Until it completes, the browser writes a download to its name with ".crdownload" added.
  for (const auto& [guid, download] : left) {
    const std::filesystem::path staged = staged_download(guid);
    ::DeleteFileW(staged.c_str());
    ::DeleteFileW((staged.native() + L".crdownload").c_str());
  }
}

}  // namespace brinkmoor::shell::fw
