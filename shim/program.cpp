// brinkmoor-shim: the agent CLI that Vexal Desktop runs.

#include <windows.h>

#include "shim/lib.h"

int wmain(int argc, wchar_t** argv) {
  brinkmoor::shim::Arguments args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return static_cast<int>(brinkmoor::shim::shim_main(args));
}
