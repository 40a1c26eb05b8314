// brinkmoor-shell: the desktop shell window.

#include <windows.h>

#include <vector>

#include "desktop-shell/src/fw/browser_backend.h"
#include "desktop-shell/src/shell_entry.h"
#include "platform/output.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == L"--extension-window") {
    // The extension-window mode itself lands with its own part.
    brinkmoor::write_stderr(args.size() > 1 ? "Brinkmoor: Usage: brinkmoor-shell --extension-window\n"
                                            : "Brinkmoor: the extension window is not available in this build\n");
    return 1;
  }
  brinkmoor::shell::ShellHost host;
  host.backend = [](const std::filesystem::path& data_directory) {
    return brinkmoor::shell::fw::make_browser_backend(brinkmoor::shell::fw::pipe_browser_launcher(data_directory));
  };
  return brinkmoor::shell::run_shell(args, std::move(host));
}
