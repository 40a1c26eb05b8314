// brinkmoor-updater: carries out a prepared update and shuts installations down for the
// product's installer.

#include <string>
#include <vector>

#include "updater/main.h"

int wmain(int argc, wchar_t** argv) {
  const std::vector<std::wstring> args(argv + 1, argv + argc);
  return brinkmoor::updater::updater_main(args);
}
