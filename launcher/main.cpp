#include <cstdio>
#include <string>

#include "launcher/main.h"
#include "platform/output.h"
#include "product_version.h"

namespace brinkmoor::launcher {

int launcher_main(std::span<const std::string> args) {
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V" || args[0] == "-v")) {
    write_stdout(std::string(product_version) + "\n");
    return 0;
  }
  write_stderr("brinkmoor launcher: this build only answers --version\n");
  return 1;
}

}  // namespace brinkmoor::launcher
