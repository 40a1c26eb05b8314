/*
 * Passes each open and reveal through a replaceable SystemOpenCalls object, whose default methods
 * call the platform functions. open_in_system asks current() on every call, so an installed
 * override takes effect at once.
 */
#include "desktop-shell/src/app/system_open.h"

#include <atomic>

#include "platform/text.h"
#include "platform/windows_desktop.h"

namespace brinkmoor::shell {

namespace {
SystemOpenCalls default_calls;
// Atomic because commands read it from blocking-pool threads while an override may swap it.
std::atomic<SystemOpenCalls*> active_calls{&default_calls};
}  // namespace

PlatformResult<void> SystemOpenCalls::open(const std::wstring& target) { return open_with_shell(target); }

PlatformResult<void> SystemOpenCalls::reveal(const std::filesystem::path& file) { return reveal_in_explorer(file); }

SystemOpenCalls& SystemOpenCalls::current() { return *active_calls; }

SystemOpenCalls::Override::Override(SystemOpenCalls& calls) : ScopedOverride<SystemOpenCalls>(active_calls, calls) {}

std::expected<void, std::string> open_in_system(std::string_view target, std::string_view failure) {
  if (auto opened = SystemOpenCalls::current().open(widen(target)); !opened)
    return std::unexpected(std::string(failure) + opened.error().to_string());
  return {};
}

}  // namespace brinkmoor::shell
