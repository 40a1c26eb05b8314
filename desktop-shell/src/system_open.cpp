/*
 * Passes each open request through a replaceable SystemOpenCalls object: open_in_system widens the
 * target and calls whichever object active_calls points at, which is the shell-backed default
 * until an Override is built around another one.
 */
#include "desktop-shell/src/system_open.h"

#include <atomic>

#include "platform/text.h"
#include "platform/windows_desktop.h"

namespace brinkmoor::shell {

namespace {
SystemOpenCalls default_calls;
std::atomic<SystemOpenCalls*> active_calls{&default_calls};
}  // namespace

PlatformResult<void> SystemOpenCalls::open(const std::wstring& target) { return open_with_shell(target); }

SystemOpenCalls& SystemOpenCalls::current() { return *active_calls; }

SystemOpenCalls::Override::Override(SystemOpenCalls& calls) : ScopedOverride<SystemOpenCalls>(active_calls, calls) {}

PlatformResult<void> open_in_system(std::string_view target) { return SystemOpenCalls::current().open(widen(target)); }

}  // namespace brinkmoor::shell
