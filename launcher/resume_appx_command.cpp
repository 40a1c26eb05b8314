/*
 * Passes the debugger's arguments to the platform's thread resume and turns its failure into a
 * launcher error.
 */
#include "launcher/resume_appx_command.h"

#include "platform/appx_activation.h"

namespace brinkmoor::launcher {

Result<void> run_resume_appx_thread_command(std::span<const std::string> args) {
  if (auto resumed = resume_appx_thread(args); !resumed) return std::unexpected(Error(resumed.error()));
  return {};
}

}  // namespace brinkmoor::launcher
