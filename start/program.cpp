// brinkmoor-start: starts the launcher for the taskbar shortcut, autostart and the console.

#include <string>
#include <vector>

#include "start/starter.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return brinkmoor::start::start_main(args);
}
