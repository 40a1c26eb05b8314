#pragma once

// Downloads the main window's web view starts by itself (a link, a blob or a data URL of the
// Web UI): allowed only from the active Web UI page, saved under a free name in the download
// folder, reported with the workspace downloads' event record.

#include <optional>
#include <string>

#include "desktop-shell/src/downloads/download_registry.h"
#include "desktop-shell/src/fw/app.h"

namespace brinkmoor::shell {

// What the handler reads of the shell when a download is requested.
struct WebViewDownloadScene {
  std::optional<std::string> view_url;        // the main web view's current URL; none when unreadable
  std::optional<std::string> active_web_url;  // the Shell's active Web URL
  bool web_ui_active = false;                 // the Web UI page is the main page
};

// The destination for an allowed download, recorded in the registry; none (after the line
// "Brinkmoor: rejected download request" on standard error) for a refused one.
std::optional<Path> allow_webview_download(Downloads& registry, const WebViewDownloadScene& scene,
                                           const std::string& download_url, const std::optional<Path>& proposed,
                                           const DownloadFolderSource& folder = user_download_folder);

// The finish: the one `completed` or `failed` event, with a "webview-download-N" id.
void finish_webview_download(Downloads& registry, const DownloadEventSink& sink, const std::string& download_url,
                             const std::optional<Path>& reported, bool succeeded);

// The main web view's download handlers on the shell's state (main thread).
std::optional<Path> handle_webview_download(fw::App& app, fw::WebView& view, const std::string& download_url,
                                            const std::optional<Path>& proposed);
void handle_webview_download_finished(fw::App& app, const std::string& download_url, const std::optional<Path>& reported,
                                      bool succeeded);

}  // namespace brinkmoor::shell
