/*
 * Plays package debug settings and application activation within the test process. Two small
 * adapters forward to the owner, which keeps the registrations, the call list and the exit codes
 * under one mutex. Enabling stores a command line and an environment block under a package's full
 * name; activating finds the application by its user model id, looks up that registration, starts
 * the executable and runs the debugger command on it.
 */
#include "support/standin_package_activation.h"

#include "platform/command_line.h"
#include "platform/prepared_command.h"
#include "platform/text.h"

namespace brinkmoor {
namespace {

constexpr DWORD kStandInDebuggerLimitMs = 30'000;

}  // namespace

// Holds a plain reference, as the activation adapter does, so the owner must outlive both.
class StandInPackageActivation::DebugSettings final : public PackageDebugSettings {
 public:
  explicit DebugSettings(StandInPackageActivation& owner) : owner_(owner) {}
  HRESULT enable_debugging(const std::wstring& name, const std::wstring& command_line,
                           const std::wstring& block) override {
    return owner_.enable(name, command_line, block);
  }
  HRESULT disable_debugging(const std::wstring& name) override { return owner_.disable(name); }

 private:
  StandInPackageActivation& owner_;
};

class StandInPackageActivation::Activation final : public ApplicationActivation {
 public:
  explicit Activation(StandInPackageActivation& owner) : owner_(owner) {}
  HRESULT activate_application(const std::wstring& aumid, const std::wstring& arguments, uint32_t* pid) override {
    return owner_.activate(aumid, arguments, pid);
  }

 private:
  StandInPackageActivation& owner_;
};

StandInPackageActivation::StandInPackageActivation(std::vector<Application> applications)
    : applications_(std::move(applications)) {}

HRESULT StandInPackageActivation::create_debug_settings(std::unique_ptr<PackageDebugSettings>* out) {
  // On a played failure `out` is left untouched.
  if (FAILED(create_debug_settings_result)) return create_debug_settings_result;
  *out = std::make_unique<DebugSettings>(*this);
  return S_OK;
}

HRESULT StandInPackageActivation::create_activation_manager(std::unique_ptr<ApplicationActivation>* out) {
  if (FAILED(create_activation_manager_result)) return create_activation_manager_result;
  *out = std::make_unique<Activation>(*this);
  return S_OK;
}

// Returns a copy made under the lock, so the caller can go on using it while settings change.
std::optional<StandInPackageActivation::Registration> StandInPackageActivation::registration(
    const std::string& package_full_name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [name, registration] : registrations_) {
    if (name == package_full_name) return registration;
  }
  return std::nullopt;
}

std::vector<std::string> StandInPackageActivation::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<uint32_t> StandInPackageActivation::debugger_exit_codes() const {
  std::lock_guard lock(mutex_);
  return debugger_exit_codes_;
}

HRESULT StandInPackageActivation::enable(const std::wstring& name, const std::wstring& command_line,
                                         const std::wstring& block) {
  std::lock_guard lock(mutex_);
  // Noted before the played failure is checked, so calls() lists refused calls too.
  calls_.push_back("enable " + narrow(name));
  if (FAILED(enable_result)) return enable_result;
  // Replaces an earlier setting, which keeps at most one entry for a package.
  std::erase_if(registrations_, [&](const auto& entry) { return entry.first == narrow(name); });
  // The system reads the command line up to its NUL.
  registrations_.emplace_back(narrow(name), Registration{std::wstring(command_line.c_str()), block});
  return S_OK;
}

HRESULT StandInPackageActivation::disable(const std::wstring& name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("disable " + narrow(name));
  if (FAILED(disable_result)) return disable_result;
  // Disabling a package that has no setting still succeeds.
  std::erase_if(registrations_, [&](const auto& entry) { return entry.first == narrow(name); });
  return S_OK;
}

HRESULT StandInPackageActivation::activate(const std::wstring& aumid, const std::wstring& arguments, uint32_t* pid) {
  // Points into applications_, which does not change after construction, so it stays valid once
  // the lock is released.
  const Application* application = nullptr;
  {
    // Held for this block only: registration() below locks the same non-recursive mutex, and the
    // wait for the debugger must not block the accessors.
    std::lock_guard lock(mutex_);
    calls_.push_back("activate " + narrow(aumid));
    if (FAILED(activate_result)) return activate_result;
    for (const Application& candidate : applications_) {
      if (widen(candidate.app_user_model_id) == aumid) application = &candidate;
    }
  }
  if (application == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  const std::optional<Registration> registered = registration(application->package_full_name);

  PreparedCommand app(application->executable);
  // The argument text as the application's command line after its program name.
  std::vector<std::wstring> args = split_command_line(L"app " + arguments);
  // The placeholder `app` is always the first part, so dropping it turns `-a -b` into two
  // arguments and an empty text into none.
  app.args.assign(args.begin() + 1, args.end());
  app.std_in = app.std_out = app.std_err = Stdio::null();
  if (registered) {
    app.environment_block = registered->environment_block;
    // Suspended so that the debugger command gets the process before its first instruction runs.
    // Nothing here resumes it; that is left to the debugger command.
    app.creation_flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
  }
  auto started = start_process(app);
  if (!started) {
    const IoError* source = started.error().source();
    // The system's own code is passed on where there is one: file not found, 2, becomes
    // 0x80070002.
    return source && source->os_code() ? HRESULT_FROM_WIN32(*source->os_code()) : E_FAIL;
  }
  if (registered) {
    std::vector<std::wstring> parts = split_command_line(registered->debugger_command_line);
    // The application is still suspended and would stay so with no debugger, so it is ended before
    // the error returns; the same goes for a debugger that fails to start.
    if (parts.empty()) {
      ::TerminateProcess(started->process.get(), 1);
      return E_INVALIDARG;
    }
    // Part 0 is the registered program's name even when another program replaces it, so the
    // arguments start at part 1 either way.
    PreparedCommand debugger(debugger_program ? *debugger_program : Path(parts[0]));
    debugger.args.assign(parts.begin() + 1, parts.end());
    for (std::wstring arg : {std::wstring(L"-p"), std::to_wstring(started->pid), std::wstring(L"-tid"),
                             std::to_wstring(started->tid)}) {
      debugger.args.push_back(std::move(arg));
    }
    debugger.std_in = debugger.std_out = debugger.std_err = Stdio::null();
    auto helper = start_process(debugger);
    if (!helper) {
      ::TerminateProcess(started->process.get(), 1);
      return HRESULT_FROM_WIN32(ERROR_DEBUGGER_INACTIVE);
    }
    // Stays STILL_ACTIVE (259) when the debugger outlasts the limit; that value is then recorded
    // and the activation still succeeds.
    DWORD code = STILL_ACTIVE;
    if (::WaitForSingleObject(helper->process.get(), kStandInDebuggerLimitMs) == WAIT_OBJECT_0) {
      ::GetExitCodeProcess(helper->process.get(), &code);
    }
    std::lock_guard lock(mutex_);
    debugger_exit_codes_.push_back(code);
  }
  *pid = started->pid;
  return S_OK;
}

}  // namespace brinkmoor
