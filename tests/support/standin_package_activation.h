#pragma once

// A stand-in for the system's package debug settings and application activation, which Wine
// lacks, for the tests of AppX activation.

#include <windows.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/appx_activation.h"

namespace brinkmoor {

// What Windows does for an installed package when the package calls are missing: it remembers
// each registered debug setting; activating an application starts its executable (suspended,
// with exactly the registered block, when a setting is registered), runs the registered
// debugger command with " -p <pid> -tid <tid>" and waits for it, and returns the process id.
class StandInPackageActivation : public AppxActivationCalls {
 public:
  struct Application {
    std::string package_full_name;
    std::string app_user_model_id;
    Path executable;
  };
  struct Registration {
    std::wstring debugger_command_line;  // without its terminating NUL
    std::wstring environment_block;
  };

  explicit StandInPackageActivation(std::vector<Application> applications);

  HRESULT create_debug_settings(std::unique_ptr<PackageDebugSettings>* out) override;
  HRESULT create_activation_manager(std::unique_ptr<ApplicationActivation>* out) override;

  // Runs this program in place of the registered debugger command's program (its arguments
  // unchanged), for a launcher that is not the running test program.
  std::optional<Path> debugger_program;
  // Failures to play, as HRESULTs.
  HRESULT create_debug_settings_result = S_OK;
  HRESULT create_activation_manager_result = S_OK;
  HRESULT enable_result = S_OK;
  HRESULT disable_result = S_OK;
  HRESULT activate_result = S_OK;

  [[nodiscard]] std::optional<Registration> registration(const std::string& package_full_name) const;
  // Every call in order: "enable <name>", "disable <name>", "activate <aumid>".
  [[nodiscard]] std::vector<std::string> calls() const;
  // The debugger runs' exit codes, in order.
  [[nodiscard]] std::vector<uint32_t> debugger_exit_codes() const;

 private:
  class DebugSettings;
  class Activation;
  HRESULT enable(const std::wstring& name, const std::wstring& command_line, const std::wstring& block);
  HRESULT disable(const std::wstring& name);
  HRESULT activate(const std::wstring& aumid, const std::wstring& arguments, uint32_t* pid);

  std::vector<Application> applications_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Registration>> registrations_;
  std::vector<std::string> calls_;
  std::vector<uint32_t> debugger_exit_codes_;
};

}  // namespace brinkmoor
