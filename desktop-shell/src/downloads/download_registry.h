#pragma once

// The shell's download registry: running workspace downloads with their cancel flags and
// connections, finished downloads for reveal, the web view's own downloads, and the event
// record sent to the page.

#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop-shell/src/downloads/download_names.h"
#include "desktop-shell/src/fw/fw.h"

namespace brinkmoor::shell {

enum class DownloadPhase { Downloading, Completed, Failed, Cancelled };

struct DownloadEvent {
  std::string id;
  DownloadPhase phase = DownloadPhase::Downloading;
  std::optional<std::string> file_name;
  std::optional<uint64_t> downloaded_bytes;
  std::optional<uint64_t> total_bytes;
  std::optional<double> speed_bytes_per_sec;
  std::optional<std::string> saved_path;
  std::optional<std::string> error;
  std::optional<uint16_t> http_status;
};

// The page's JSON object: keys in declaration order, absent ones left out.
fw::Json download_event_json(const DownloadEvent& event);
std::string download_event_script(const DownloadEvent& event);

// Where a download's events go: the main window's web view in the shell, a list in tests.
using DownloadEventSink = std::function<void(const DownloadEvent&)>;
// Evaluates "window.__brinkmoorDispatchDownloadEvent?.(...)" in the view on the main thread;
// failures are dropped.
DownloadEventSink webview_download_sink(fw::App& app, std::string view_label);

// The connection of a running transfer, so that a cancel can shut it down.
struct ConnectionSlot {
  std::mutex mutex;
  SOCKET socket = INVALID_SOCKET;
  void shutdown_both();
};

// The temporary file of a running transfer while it exists, so that the shell's end can remove
// it when the worker does not end in time.
struct PartFileSlot {
  std::mutex mutex;
  std::optional<Path> path;
  void hold(const Path& file);
  void release();
  // Deletes the held file (with delete sharing it goes once its last handle closes).
  void remove();
};

struct ActiveDownload {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ConnectionSlot> connection = std::make_shared<ConnectionSlot>();
  std::shared_ptr<PartFileSlot> part_file = std::make_shared<PartFileSlot>();
};

inline constexpr size_t kFinishedDownloadsKept = 200;
// How long the shell's end waits for the workers of the downloads it cancelled.
inline constexpr std::chrono::milliseconds kDownloadEndWait{3000};

class Downloads {
 public:
  // Once the downloads have ended, a new one starts cancelled.
  std::expected<ActiveDownload, std::string> register_download(const std::string& id);
  void remove_download(const std::string& id);
  // Sets the flag and shuts the connection down; false when no such download runs.
  bool cancel_download(const std::string& id);
  // The shell's end: events stop reaching the sinks, every running download is cancelled as
  // `cancel_download` does it, its worker gets up to `wait` to end, and the part files of the
  // workers still running then are removed.
  void end_downloads(std::chrono::milliseconds wait = kDownloadEndWait);
  // Hands `event` to `sink` until the downloads have ended; an end waits for a handing under way.
  void send_event(const DownloadEventSink& sink, const DownloadEvent& event);
  void finish_download(const std::string& id, const Path& path);
  [[nodiscard]] std::optional<Path> finished_path(const std::string& id) const;
  // Selects the finished file in Explorer.
  [[nodiscard]] std::expected<void, std::string> reveal_download(const std::string& id) const;

  // Downloads the web view starts itself: their URLs with the destinations chosen for them, each
  // reserved from the decision to the finish, and their id counter. A reservation fails while
  // another download holds the destination.
  bool reserve_webview_download(const std::string& url, const Path& destination);
  // Ends the reservation of the URL's download that went to `reported` (else its oldest) and
  // answers its destination.
  std::optional<Path> take_webview_download(const std::string& url, const std::optional<Path>& reported = std::nullopt);
  uint64_t next_webview_download_number() { return webview_counter_.fetch_add(1); }

  std::mutex& commit_lock() { return commit_mutex_; }

 private:
  std::mutex running_mutex_;
  std::condition_variable running_changed_;
  std::map<std::string, ActiveDownload> running_;
  bool ended_ = false;
  std::mutex events_mutex_;
  bool events_open_ = true;
  mutable std::mutex finished_mutex_;
  std::deque<std::string> finished_order_;
  std::map<std::string, Path> finished_;
  std::mutex webview_mutex_;
  std::multimap<std::string, Path> webview_;
  std::atomic<uint64_t> webview_counter_{1};
  std::mutex commit_mutex_;
};

std::shared_ptr<Downloads> new_download_registry();

// The progress throttle of one transfer: an event per 256 KiB or per 100 ms of data.
class DownloadProgress {
 public:
  using Clock = std::chrono::steady_clock;
  DownloadProgress(std::string id, std::string file_name, std::optional<uint64_t> total, DownloadEventSink sink);
  void add(uint64_t bytes);

 private:
  std::string id_;
  std::string file_name_;
  std::optional<uint64_t> total_;
  DownloadEventSink sink_;
  Clock::time_point last_event_at_;
  uint64_t received_ = 0;
  uint64_t received_at_last_event_ = 0;
};

// What `download_start` asks for.
struct WorkspaceDownloadRequest {
  std::string id;
  std::string session_id;
  std::string path;
  std::optional<std::string> suggested_name;
};

// The download folder for a start; the known folders in the shell.
using DownloadFolderSource = std::function<std::expected<Path, std::string>()>;
std::expected<Path, std::string> user_download_folder();

// Checks the request and the Web URL, registers the id and starts the worker thread; the
// outcome reaches `sink` as events until the downloads end.
std::expected<void, std::string> start_workspace_download(const std::shared_ptr<Downloads>& registry,
                                                          DownloadEventSink sink, const std::string& web_url,
                                                          const WorkspaceDownloadRequest& request,
                                                          const DownloadFolderSource& folder = user_download_folder);

}  // namespace brinkmoor::shell
