// brinkmoor: the launcher program.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "launcher/main.h"
#include "platform/text.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(brinkmoor::narrow(argv[i]));
  return brinkmoor::launcher::launcher_main(args);
}
