#pragma once

// `brinkmoor --brinkmoor-resume-appx-thread -p <pid> -tid <tid>`: the package debugger Windows
// runs for each new process of Vexal Desktop during an AppX launch.

#include <span>
#include <string>

#include "platform/error.h"

namespace brinkmoor::launcher {

// `args` are the words after --brinkmoor-resume-appx-thread. The caller hides the console
// window first.
Result<void> run_resume_appx_thread_command(std::span<const std::string> args);

}  // namespace brinkmoor::launcher
