// Handlers whose commands this build does not carry yet. Each fails with one line naming its
// command, so the entry reports it and exits with 1; none of them claims to have done its work.

#include "launcher/commands.h"
#include "launcher/install_layout.h"
#include "launcher/resume_appx_command.h"

namespace brinkmoor::launcher {
namespace {

Error not_available(std::string_view command) {
  return Error(std::string(command) + " is not available in this build");
}

}  // namespace

Result<void> open_web_instead(const LaunchOptions&, bool) { return std::unexpected(not_available("the Web service")); }

}  // namespace brinkmoor::launcher
