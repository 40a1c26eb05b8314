#pragma once

// The extension-window mode as a program: options from standard input, window `extension` on
// the caller's page, placement, the hit-region poller, "ready" on standard output and the end
// with the caller's standard input.

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop-shell/src/fw/app.h"
#include "desktop-shell/src/app/shell_entry.h"

namespace brinkmoor::shell {

struct ExtensionHost {
  // The rendering backend, with the web-view data folder beside the position file.
  std::function<std::unique_ptr<fw::Backend>(const std::filesystem::path& webview_folder)> backend;
  fw::AssetLookup assets;  // default: the embedded assets
  fw::AccessCheck access;  // default: the access table of the built context
  ContextBuilder context;  // default: the shell's own
  HANDLE input = nullptr;  // default: standard input
  HANDLE output = nullptr; // default: standard output
  std::function<void(fw::App&)> on_built;
};

// The page's `window.brinkmoorWindow` object, defined before any page script runs.
std::string extension_page_script();

// `args` are the arguments after the program path, `--extension-window` first. Returns the exit
// code; a failure before "ready" prints "Brinkmoor: {}" and gives 1.
int run_extension_window(const std::vector<std::wstring>& args, ExtensionHost host);

}  // namespace brinkmoor::shell
