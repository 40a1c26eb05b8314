// brinkmoor-screenshot: lists the displays or captures one as PNG, on standard output.

#include <string>
#include <vector>

#include "platform/text.h"
#include "screenshot/screenshot.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(brinkmoor::narrow(argv[i]));
  return brinkmoor::screenshot::screenshot_main(args);
}
