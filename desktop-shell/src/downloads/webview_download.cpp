/*
 * Decides where a download started by the web view may be saved, and reports how it ended.
 * `handle_webview_download` copies the shell's page state into a scene, and `decide` checks page,
 * URL and name against it before it reserves a free path in the registry under the download's URL.
 * The finish takes that reservation back by the same URL, builds one event and hands it to the
 * sink. A refusal by `decide` becomes an empty path, and `allow_webview_download` adds the line on
 * standard error.
 */
#include "desktop-shell/src/downloads/webview_download.h"

#include <system_error>

#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/core/navigation.h"
#include "platform/output.h"
#include "platform/text.h"
#include "platform/url.h"

namespace brinkmoor::shell {
namespace {

bool is_blob_of_web_origin(const Url& url, const Url& web) {
  if (url.scheme != "blob") return false;
  auto inner = parse_url(url.path_string());
  return inner && is_same_web_origin(*inner, web);
}

// One ordinary name that Windows can hold as it stands.
bool is_plain_file_name(const std::string& name) {
  // A name that the sanitizer would change is refused here, not silently renamed.
  auto clean = sanitize_download_name(name);
  return clean && *clean == name;
}

std::optional<Path> decide(Downloads& registry, const WebViewDownloadScene& scene, const std::string& download_url,
                           const std::optional<Path>& proposed, const DownloadFolderSource& folder_source) {
  if (!scene.view_url || !scene.active_web_url || !scene.web_ui_active) return std::nullopt;
  auto web = parse_url(*scene.active_web_url);
  auto view = parse_url(*scene.view_url);
  auto url = parse_url(download_url);
  if (!web || !view || !url) return std::nullopt;
  // The page that asks must itself be on the Web UI's origin; a preview media page is refused even
  // there.
  if (!is_same_web_origin(*view, *web) || is_preview_media_path(view->path_string())) return std::nullopt;
  if (!url->username.empty() || !url->password.empty()) return std::nullopt;
  if (url->scheme == "http" || url->scheme == "https") {
    if (!is_same_web_origin(*url, *web)) return std::nullopt;
  } else if (url->scheme == "blob") {
    if (!is_blob_of_web_origin(*url, *web)) return std::nullopt;
  } else if (url->scheme != "data") {
    // A data URL holds its own content and has no origin to compare, so the check of the view
    // above is what ties it to the Web UI.
    return std::nullopt;
  }
  auto folder = folder_source();
  if (!folder) return std::nullopt;
  // The browser's proposal, else the last segment of the URL's path.
  std::optional<std::string> name;
  if (proposed && proposed->has_filename())
    if (auto text = narrow_strict(proposed->filename().native()); text && !text->empty()) name = std::move(*text);
  if (!name) {
    const std::string path = url->path_string();
    // "/files/report.pdf" gives "report.pdf". Without a slash `rfind` returns npos, and npos + 1
    // is 0, so the whole path is taken. Decoding comes after the split, so an encoded slash cannot
    // move it.
    name = percent_decode_name(path.substr(path.rfind('/') + 1));
  }
  if (!name || !is_plain_file_name(*name)) return std::nullopt;
  for (uint32_t n = 0;; ++n) {
    auto candidate = unique_download_path(*folder, *name, n);
    if (!candidate) return std::nullopt;
    // `symlink_status` looks at the entry itself, so a dangling link still counts as a taken name.
    std::error_code ec;
    (void)std::filesystem::symlink_status(*candidate, ec);
    // A free name that no other download of the web view holds until its finish.
    if (ec && registry.reserve_webview_download(download_url, *candidate)) return candidate;
    // Stops before `++n` would wrap to 0 and try the same names again without end.
    if (n == UINT32_MAX) return std::nullopt;
  }
}

}  // namespace

std::optional<Path> allow_webview_download(Downloads& registry, const WebViewDownloadScene& scene,
                                           const std::string& download_url, const std::optional<Path>& proposed,
                                           const DownloadFolderSource& folder) {
  auto destination = decide(registry, scene, download_url, proposed, folder);
  if (!destination) write_stderr("Brinkmoor: rejected download request\n");
  return destination;
}

void finish_webview_download(Downloads& registry, const DownloadEventSink& sink, const std::string& download_url,
                             const std::optional<Path>& reported, bool succeeded) {
  // Taken on failure too, otherwise the destination would stay reserved.
  auto recorded = registry.take_webview_download(download_url, reported);
  const std::optional<Path> path = reported ? reported : recorded;
  DownloadEvent event;
  // The number is drawn at the finish, so two downloads of one URL get different ids.
  event.id = "webview-download-" + std::to_string(registry.next_webview_download_number());
  std::optional<std::string> file_name;
  if (path && path->has_filename())
    if (auto name = narrow_strict(path->filename().native())) file_name = *name;
  if (!succeeded) {
    write_stderr("Brinkmoor: download failed\n");
    event.phase = DownloadPhase::Failed;
    event.file_name = file_name;
    event.error = "Download failed";
  } else {
    event.phase = DownloadPhase::Completed;
    if (path) {
      event.file_name = file_name;
      std::error_code ec;
      const auto size = std::filesystem::file_size(*path, ec);
      // A size that cannot be read leaves both byte counts out; the event is still a completed
      // one.
      if (!ec) {
        event.downloaded_bytes = size;
        event.total_bytes = size;
      }
      event.saved_path = narrow(path->native());
      // Recorded before the event goes out, so that a reveal sent in answer to it finds the path.
      registry.finish_download(event.id, *path);
    }
  }
  if (sink) sink(event);
}

std::optional<Path> handle_webview_download(fw::App& app, fw::WebView& view, const std::string& download_url,
                                            const std::optional<Path>& proposed) {
  Shell* shell = app.state<Shell>();
  if (!shell) return std::nullopt;
  WebViewDownloadScene scene;
  if (auto url = view.url()) scene.view_url = *url;
  {
    // The lock covers just the copying; the file system work of the decision runs without it.
    std::lock_guard lock(shell->page_mutex);
    scene.active_web_url = shell->page_state.active_web_url;
    scene.web_ui_active = shell->page_state.page.kind == MainPage::Kind::WebUi;
  }
  return allow_webview_download(*shell->downloads, scene, download_url, proposed);
}

void handle_webview_download_finished(fw::App& app, const std::string& download_url, const std::optional<Path>& reported,
                                      bool succeeded) {
  Shell* shell = app.state<Shell>();
  if (!shell) return;
  finish_webview_download(*shell->downloads, webview_download_sink(app, "main"), download_url, reported, succeeded);
}

}  // namespace brinkmoor::shell
