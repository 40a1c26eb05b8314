// brinkmoor-shell: the desktop shell window.

#include <windows.h>

#include <vector>

#include "desktop-shell/src/app/shell_entry.h"
#include "desktop-shell/src/fw/browser_backend.h"
#include "desktop-shell/src/windows/extension_run.h"

int wmain(int argc, wchar_t** argv) {
  // Skips argv[0], the program's name, so args.front() is the first real argument.
  std::vector<std::wstring> args(argv + 1, argv + argc);
  // The flag counts only in first place, and args is passed on with the flag still in it.
  if (!args.empty() && args.front() == L"--extension-window") {
    brinkmoor::shell::ExtensionHost host;
    host.backend = [](const std::filesystem::path& webview_folder) {
      return brinkmoor::shell::fw::make_browser_backend(
          brinkmoor::shell::fw::pipe_browser_launcher_in(webview_folder, webview_folder / L"downloads"));
    };
    return brinkmoor::shell::run_extension_window(args, std::move(host));
  }
  brinkmoor::shell::ShellHost host;
  // Unlike the extension host's factory, this one gives its launcher no downloads folder.
  host.backend = [](const std::filesystem::path& data_directory) {
    return brinkmoor::shell::fw::make_browser_backend(brinkmoor::shell::fw::pipe_browser_launcher(data_directory));
  };
  return brinkmoor::shell::run_shell(args, std::move(host));
}
