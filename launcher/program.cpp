// brinkmoor: the launcher program.

#include "launcher/main.h"

int wmain(int argc, wchar_t** argv) { return brinkmoor::launcher::launcher_main_from_wide(argc, argv); }
