// brinkmoor-start: starts the launcher for the taskbar shortcut, autostart and the console.

#include <string>
#include <vector>

#include "start/starter.h"

int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> args(argv + 1, argv + argc);
  return brinkmoor::start::start_main(args);
}
