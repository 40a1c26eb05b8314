#pragma once

// The backend that drives a Chromium-family browser over the DevTools protocol: one target per
// window, the bridge as a binding, assets served through Fetch, the page scripts added to every
// new document. The browser starts at the first window creation.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/src/fw/backend.h"
#include "desktop-shell/src/fw/devtools.h"

namespace brinkmoor::shell::fw {

// A started browser: its DevTools transport and, when this process started it, its process.
struct BrowserConnection {
  std::unique_ptr<DevToolsTransport> transport;
  UniqueHandle process;  // ended at shutdown
  DWORD process_id = 0;  // for finding its windows
  // Where the browser saves downloads before they move to the name the app chose, and that
  // folder as the browser names it (the same path, unless the browser sees another file system).
  std::filesystem::path download_folder;
  std::function<std::string(const std::filesystem::path&)> browser_path;
};
// Starts the browser of a profile: the app's own (empty), or the profile folder of that name
// beside it.
using BrowserLauncher = std::function<Result<BrowserConnection>(const std::string& profile)>;

// The page the browser's first window opens on, blank in the system's colours: the app's first
// window claims that window (a browser opens its first app window only on a real URL).
inline constexpr const char* kFirstWindowPage =
    "data:text/html,<meta name=color-scheme content='light dark'><title>Brinkmoor</title>";

// The browser's command line beside its DevTools pipe: the profile, and app mode on the first
// window's page.
std::vector<std::wstring> browser_arguments(const std::filesystem::path& profile);

// Microsoft Edge from its App Paths registration, or the browser named by
// BRINKMOOR_SHELL_BROWSER, in app mode with a private profile under the data directory, over
// --remote-debugging-pipe on handles given to it.
BrowserLauncher pipe_browser_launcher(const std::filesystem::path& data_directory);
// The same with a profile folder and a download staging folder of the caller's choice (other
// profiles beside that folder).
BrowserLauncher pipe_browser_launcher_in(const std::filesystem::path& profile, const std::filesystem::path& downloads);

std::unique_ptr<Backend> make_browser_backend(BrowserLauncher launcher);

// The page script of a view that has the bridge (top frame only).
std::string bridge_page_script();

}  // namespace brinkmoor::shell::fw
