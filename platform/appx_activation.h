#pragma once

// Activating the Vexal Desktop package with a temporary package environment: a package debug
// setting whose debugger is this launcher's resume helper and whose environment block the
// package's processes start with. The system's side sits behind a small layer; a stand-in
// layer plays Windows where the package calls are missing (Wine).

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/scoped_override.h"
#include "platform/desktop_launch.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/installation.h"
#include "platform/path_utils.h"

namespace brinkmoor {

// IPackageDebugSettings, reduced to the two calls the launch needs.
class PackageDebugSettings {
 public:
  virtual ~PackageDebugSettings() = default;
  // `debugger_command_line` and `environment_block` as the system takes them: NUL-terminated,
  // the block ending in two NULs.
  virtual HRESULT enable_debugging(const std::wstring& package_full_name, const std::wstring& debugger_command_line,
                                   const std::wstring& environment_block) = 0;
  virtual HRESULT disable_debugging(const std::wstring& package_full_name) = 0;
};

// IApplicationActivationManager::ActivateApplication without options.
class ApplicationActivation {
 public:
  virtual ~ApplicationActivation() = default;
  virtual HRESULT activate_application(const std::wstring& app_user_model_id, const std::wstring& arguments,
                                       uint32_t* process_id) = 0;
};

// Where the two objects come from: the system's COM classes, or a stand-in for a scope.
class AppxActivationCalls {
 public:
  virtual ~AppxActivationCalls() = default;
  virtual HRESULT create_debug_settings(std::unique_ptr<PackageDebugSettings>* out);
  virtual HRESULT create_activation_manager(std::unique_ptr<ApplicationActivation>* out);

  static AppxActivationCalls& current();

  class Override : public ScopedOverride<AppxActivationCalls> {
   public:
    explicit Override(AppxActivationCalls& calls);
  };
};

// Whether this call initialised COM on the thread; uninitialises it when dropped.
using ComApartmentToken = ComApartment;

PlatformResult<ComApartmentToken> enter_com_apartment();

// The block for the pairs, sorted by lower-cased name (stable), then the block itself.
std::wstring appx_environment_block(const EnvironmentPairs& pairs);
// Sorting and checking as activation does; the first bad pair fails.
PlatformResult<EnvironmentPairs> sorted_appx_environment(const EnvironmentPairs& pairs);
// The debugger command registered for the package: the launcher and the resume argument.
std::wstring appx_debugger_command_line(const Path& launcher);

PlatformResult<LaunchedDesktop> activate_appx_desktop(const AppxActivationIdentity& identity, bool early_release,
                                                      const std::vector<std::wstring>& arguments,
                                                      const EnvironmentPairs& pairs);
PlatformResult<void> release_appx_environment(LaunchedDesktop& desktop);
PlatformResult<void> wait_for_activated_root(uint32_t pid, uint32_t limit_seconds);
PlatformResult<LaunchedDesktop> open_activated_root(uint32_t pid);

// The resume helper Windows runs for each new process of the package: `args` are what follows
// --brinkmoor-resume-appx-thread ("-p", the process id, "-tid", the thread id).
PlatformResult<void> resume_appx_thread(std::span<const std::string> args);

}  // namespace brinkmoor
