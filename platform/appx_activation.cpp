/*
 * Starts a packaged desktop app with a temporary environment. The pairs are checked, sorted and
 * packed into a block, which is registered with a debugger command as the package's debug setting;
 * only then is the app activated. The debugger command starts this executable again, and
 * resume_appx_thread is the part that run reaches. Until the launch succeeds, two guards remove
 * the setting and end the activated process on an error return. After that the returned
 * LaunchedDesktop owns the process and, without early release, the duty to call
 * release_appx_environment. The system objects come from AppxActivationCalls::current(), which a
 * scope can replace.
 */
#include "platform/appx_activation.h"

#include "platform/com_apartment.h"

#include <shobjidl.h>

#include <algorithm>
#include <chrono>

#include "platform/command_line.h"
#include "platform/process_identity.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor {
namespace {

// Marks a start of this executable as the resume helper. The process and thread arguments follow
// it, and resume_appx_thread gets only those.
constexpr wchar_t kResumeArgument[] = L"--brinkmoor-resume-appx-thread";
constexpr CLSID kPackageDebugSettingsClass = {0xb1aec16f, 0x2383, 0x4852,
                                              {0xb0, 0xe9, 0x8f, 0x0b, 0x1d, 0xc6, 0x6b, 0x4d}};
constexpr CLSID kActivationManagerClass = {0x45ba127d, 0x10a8, 0x46ea,
                                           {0x8a, 0xb7, 0x56, 0xea, 0x90, 0x78, 0x94, 0x3c}};
// How long the stand-in waits for the debugger command, as Windows bounds an activation.

HRESULT last_hresult() { return HRESULT_FROM_WIN32(::GetLastError()); }

// ---- The system's objects ------------------------------------------------------------------------

class SystemDebugSettings final : public PackageDebugSettings {
 public:
  explicit SystemDebugSettings(ComPtr<IPackageDebugSettings> settings) : settings_(std::move(settings)) {}
  HRESULT enable_debugging(const std::wstring& package_full_name, const std::wstring& debugger_command_line,
                           const std::wstring& environment_block) override {
    std::wstring block = environment_block;  // the call takes a writable pointer
    return settings_->EnableDebugging(package_full_name.c_str(), debugger_command_line.c_str(), block.data());
  }
  HRESULT disable_debugging(const std::wstring& package_full_name) override {
    return settings_->DisableDebugging(package_full_name.c_str());
  }

 private:
  ComPtr<IPackageDebugSettings> settings_;
};

class SystemActivation final : public ApplicationActivation {
 public:
  explicit SystemActivation(ComPtr<IApplicationActivationManager> manager) : manager_(std::move(manager)) {}
  HRESULT activate_application(const std::wstring& app_user_model_id, const std::wstring& arguments,
                               uint32_t* process_id) override {
    // DWORD and uint32_t are distinct types, so the id goes through a local. It starts at 0, which
    // is what the caller sees if the call fails without writing an id.
    DWORD pid = 0;
    const HRESULT hr = manager_->ActivateApplication(app_user_model_id.c_str(), arguments.c_str(), AO_NONE, &pid);
    *process_id = pid;
    return hr;
  }

 private:
  ComPtr<IApplicationActivationManager> manager_;
};

// Built on first use and kept until the process ends, so the returned reference stays valid for
// every caller.
AppxActivationCalls& system_calls() {
  static AppxActivationCalls calls;
  return calls;
}
// Null means that no override is installed and current() falls back to the system's layer.
std::atomic<AppxActivationCalls*> g_current_calls{nullptr};

// Removes the package's debug setting when dropped while armed; the outcome is ignored.
struct TemporaryEnvironmentGuard {
  // Borrowed, not owned: the settings object must outlive the guard. In activate_appx_desktop it
  // is declared earlier and therefore destroyed later.
  PackageDebugSettings* settings = nullptr;
  std::wstring package_full_name;
  bool armed = false;
  ~TemporaryEnvironmentGuard() {
    if (armed) (void)settings->disable_debugging(package_full_name);
  }
};

// Ends the activated root when dropped while it still holds it; the outcomes are ignored.
struct ActivatedProcessGuard {
  std::optional<LaunchedDesktop> desktop;
  ~ActivatedProcessGuard() {
    if (!desktop) return;
    // A root that has already ended needs nothing more. A failed query falls through and is
    // treated like a root that still runs.
    auto state = try_wait_launched_desktop(*desktop);
    if (state && *state) return;
    // The wait follows only a successful termination; otherwise this destructor could block on a
    // process that keeps running.
    if (terminate_launched_desktop(*desktop)) (void)wait_launched_desktop(*desktop);
  }
  // Hands the process over; `desktop` must hold a value. A moved-from optional still counts as
  // filled, so without the reset the destructor would act on the emptied object.
  LaunchedDesktop take() {
    LaunchedDesktop out = std::move(*desktop);
    desktop.reset();
    return out;
  }
};

// Accepts decimal digits with one optional leading plus: "+12" gives 12, while "", "+", "-1" and "
// 12" give nothing.
std::optional<uint32_t> parse_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so `value` is at most 4294967295 before the next multiplication and
    // the 64-bit sum cannot overflow. "4294967296" is rejected here.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Used for ordering only; the pairs keep their original spelling. The first narrow and widen mean
// that the text is lower-cased as it looks after that conversion.
std::string sort_key(const std::wstring& name) { return narrow(to_lower(widen(narrow(name)))); }

}  // namespace

// ---- The layer ----------------------------------------------------------------------------------

HRESULT AppxActivationCalls::create_debug_settings(std::unique_ptr<PackageDebugSettings>* out) {
  ComPtr<IPackageDebugSettings> settings;
  const HRESULT hr = ::CoCreateInstance(kPackageDebugSettingsClass, nullptr, CLSCTX_INPROC_SERVER,
                                        __uuidof(IPackageDebugSettings), settings.put_void());
  // On failure `out` is left untouched, so callers must test the result before they use the
  // object.
  if (FAILED(hr)) return hr;
  *out = std::make_unique<SystemDebugSettings>(std::move(settings));
  return S_OK;
}

HRESULT AppxActivationCalls::create_activation_manager(std::unique_ptr<ApplicationActivation>* out) {
  ComPtr<IApplicationActivationManager> manager;
  // This class may be served in-process or by a local server, whereas the debug settings are
  // requested in-process only.
  const HRESULT hr = ::CoCreateInstance(kActivationManagerClass, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                        __uuidof(IApplicationActivationManager), manager.put_void());
  if (FAILED(hr)) return hr;
  *out = std::make_unique<SystemActivation>(std::move(manager));
  return S_OK;
}

// Looked up at each call, so an override affects the objects created while it is installed;
// objects created earlier keep their own implementation.
AppxActivationCalls& AppxActivationCalls::current() {
  AppxActivationCalls* installed = g_current_calls.load();
  return installed ? *installed : system_calls();
}

AppxActivationCalls::Override::Override(AppxActivationCalls& calls) : ScopedOverride(g_current_calls, calls) {}

// ---- Activation ---------------------------------------------------------------------------------

PlatformResult<ComApartmentToken> enter_com_apartment() {
  return enter_sta_apartment("cannot initialize packaged-app activation");
}

PlatformResult<EnvironmentPairs> sorted_appx_environment(const EnvironmentPairs& pairs) {
  for (const auto& [name, value] : pairs) {
    // In the block '=' ends a name and NUL ends an entry, so either would shift the boundaries if
    // a name held it. A value may contain '='. A name such as "=C:" is rejected too, and one bad
    // pair fails the whole call.
    if (name.empty() || name.find(L'\0') != std::wstring::npos || name.find(L'=') != std::wstring::npos ||
        value.find(L'\0') != std::wstring::npos) {
      return std::unexpected(PlatformError::invalid("AppX environment contains an invalid name or value"));
    }
  }
  // The pointers refer to elements of `pairs`, which outlives this vector, so each name and value
  // is copied just once, into the result.
  std::vector<std::pair<std::string, const std::pair<std::wstring, std::wstring>*>> keyed;
  keyed.reserve(pairs.size());
  for (const auto& pair : pairs) keyed.emplace_back(sort_key(pair.first), &pair);
  // Names with equal keys keep their input order and duplicates are not removed: B=1, a=2, b=3
  // becomes a=2, B=1, b=3.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EnvironmentPairs sorted;
  sorted.reserve(pairs.size());
  for (const auto& entry : keyed) sorted.push_back(*entry.second);
  return sorted;
}

// Each entry ends in NUL and one more NUL closes the block: A=1 and B=2 give "A=1", NUL, "B=2",
// NUL, NUL, nine characters in all. The pairs are taken as they come, so check and sort them
// first.
std::wstring appx_environment_block(const EnvironmentPairs& pairs) {
  std::wstring block;
  for (const auto& [name, value] : pairs) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  // Without entries there is no entry terminator, so one is added here to make the block still end
  // in two NULs.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// Windows appends "-p", the process id, "-tid" and the thread id to this command when it starts
// the debugger.
std::wstring appx_debugger_command_line(const Path& launcher) {
  const std::wstring parts[] = {launcher.native(), kResumeArgument};
  return join_command_line(parts);
}

PlatformResult<LaunchedDesktop> open_activated_root(uint32_t pid) {
  // Supervision needs all these rights: waiting, reading the exit code, ending the process, and
  // assigning it to a job, which takes the quota and terminate rights together. The open handle
  // also keeps the process id from being reused.
  UniqueHandle process(
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, pid));
  if (!process) {
    return std::unexpected(PlatformError::invalid_hresult("cannot supervise activated Vexal Desktop", last_hresult()));
  }
  return LaunchedDesktop::activated_root(std::move(process), pid);
}

// Polls every 20 ms and judges the first non-empty set of roots it sees. For pid 100, {100}
// succeeds, while {200} and {100, 200} fail with the ids in the message.
PlatformResult<void> wait_for_activated_root(uint32_t pid, uint32_t limit_seconds) {
  std::vector<uint32_t> roots;
  auto waited = poll_until_or_error(std::chrono::milliseconds(20),
                                    Clock::now() + std::chrono::seconds(limit_seconds),
                                    [&]() -> PlatformResult<bool> {
                                      // A failed search ends the poll at once with its error and
                                      // is not retried until the deadline.
                                      auto found = find_store_desktop_roots();
                                      if (!found) return std::unexpected(found.error());
                                      roots = std::move(*found);
                                      return !roots.empty();
                                    });
  if (!waited) return std::unexpected(waited.error());
  if (*waited == PollOutcome::TimedOut) {
    return std::unexpected(
        PlatformError::not_found("Vexal Desktop AppX activation did not create a root process before timeout"));
  }
  if (roots.size() == 1 && roots[0] == pid) return {};
  std::string ids;
  for (const uint32_t root : roots) ids += (ids.empty() ? "" : ", ") + std::to_string(root);
  return std::unexpected(
      PlatformError::invalid("Vexal Desktop AppX activation did not own the observed root processes: " + ids));
}

// With `early_release` the debug setting is gone when this returns. Otherwise it stays installed
// and the caller must later pass the desktop to release_appx_environment.
PlatformResult<LaunchedDesktop> activate_appx_desktop(const AppxActivationIdentity& identity, bool early_release,
                                                      const std::vector<std::wstring>& arguments,
                                                      const EnvironmentPairs& pairs) {
  // Declared first so that it is destroyed last: the COM objects created below must be released
  // before the apartment is left.
  auto apartment = enter_com_apartment();
  if (!apartment) return std::unexpected(apartment.error());

  // The pairs are checked before any system state changes, so a bad one fails without touching the
  // package's setting.
  auto sorted = sorted_appx_environment(pairs);
  if (!sorted) return std::unexpected(sorted.error());
  const std::wstring block = appx_environment_block(*sorted);

  auto launcher = current_executable_path();
  if (!launcher) return std::unexpected(launcher.error());
  const std::wstring debugger = appx_debugger_command_line(*launcher);

  AppxActivationCalls& calls = AppxActivationCalls::current();
  std::unique_ptr<PackageDebugSettings> settings;
  if (const HRESULT hr = calls.create_debug_settings(&settings); FAILED(hr)) {
    return std::unexpected(PlatformError::appx_hresult("cannot initialize AppX package environment", hr));
  }
  const std::wstring package = widen(identity.package_full_name);
  // Clears a setting a crashed launcher left behind.
  (void)settings->disable_debugging(package);
  if (const HRESULT hr = settings->enable_debugging(package, debugger, block); FAILED(hr)) {
    return std::unexpected(PlatformError::appx_hresult("cannot install the temporary AppX environment", hr));
  }
  // Armed as soon as the setting exists, so each error return below removes it. The process guard
  // is declared later and so runs first: the root is ended before the setting goes.
  TemporaryEnvironmentGuard environment_guard{settings.get(), package, true};

  std::unique_ptr<ApplicationActivation> manager;
  if (const HRESULT hr = calls.create_activation_manager(&manager); FAILED(hr)) {
    return std::unexpected(PlatformError::appx_hresult("cannot initialize AppX activation manager", hr));
  }
  const std::wstring argument_text = widen(narrow(join_command_line(arguments)));
  uint32_t pid = 0;
  if (const HRESULT hr = manager->activate_application(widen(identity.app_user_model_id), argument_text, &pid);
      FAILED(hr)) {
    return std::unexpected(PlatformError::appx_hresult("cannot activate Vexal Desktop AppX package", hr));
  }

  auto root = open_activated_root(pid);
  if (!root) return std::unexpected(root.error());
  // From here on an error return also ends the activated root, until take() hands it over.
  ActivatedProcessGuard process_guard{std::move(*root)};

  if (auto waited = wait_for_activated_root(pid, 15); !waited) return std::unexpected(waited.error());

  if (early_release) {
    // If the removal fails, both guards are still active: the root is ended, the removal is tried
    // once more, and the caller gets the first error.
    if (const HRESULT hr = settings->disable_debugging(package); FAILED(hr)) {
      return std::unexpected(PlatformError::invalid_hresult("cannot remove the temporary AppX environment", hr));
    }
    environment_guard.armed = false;
    return process_guard.take();
  }
  LaunchedDesktop desktop = process_guard.take();
  // The setting stays installed. From here the package name stored in `desktop` is what tells
  // release_appx_environment to remove it.
  environment_guard.armed = false;
  desktop.set_appx_environment(identity.package_full_name);
  return desktop;
}

PlatformResult<void> release_appx_environment(LaunchedDesktop& desktop) {
  const std::optional<std::string> package = desktop.take_appx_environment();
  // An early-released desktop never had a package recorded, so there is nothing to remove and the
  // call succeeds.
  if (!package) return {};
  // The apartment token of the activation ended when that call returned, so this one enters its
  // own before it creates a COM object.
  auto apartment = enter_com_apartment();
  if (!apartment) return std::unexpected(apartment.error());
  std::unique_ptr<PackageDebugSettings> settings;
  if (const HRESULT hr = AppxActivationCalls::current().create_debug_settings(&settings); FAILED(hr)) {
    return std::unexpected(PlatformError::invalid_hresult("cannot initialize AppX package environment", hr));
  }
  if (const HRESULT hr = settings->disable_debugging(widen(*package)); FAILED(hr)) {
    return std::unexpected(PlatformError::invalid_hresult("cannot remove the temporary AppX environment", hr));
  }
  return {};
}

// ---- The resume helper --------------------------------------------------------------------------

PlatformResult<void> resume_appx_thread(std::span<const std::string> args) {
  // Exactly four arguments in a fixed order are accepted, for example "-p", "1234", "-tid",
  // "5678".
  if (args.size() != 4) {
    return std::unexpected(PlatformError::invalid("AppX resume helper requires '-p <pid> -tid <tid>'"));
  }
  if (args[0] != "-p" || args[2] != "-tid") {
    return std::unexpected(PlatformError::invalid("AppX resume helper received invalid process arguments"));
  }
  const std::optional<uint32_t> pid = parse_id(args[1]);
  if (!pid) return std::unexpected(PlatformError::invalid("AppX resume helper received an invalid PID"));
  const std::optional<uint32_t> tid = parse_id(args[3]);
  if (!tid) return std::unexpected(PlatformError::invalid("AppX resume helper received an invalid TID"));

  UniqueHandle thread(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION | THREAD_SUSPEND_RESUME, FALSE, *tid));
  if (!thread) {
    return std::unexpected(PlatformError::invalid_hresult("cannot open the suspended AppX thread", last_hresult()));
  }
  // The open handle pins the thread, so its id cannot pass to another thread between this
  // ownership check and the resume.
  const DWORD owner = ::GetProcessIdOfThread(thread.get());
  if (owner == 0) return std::unexpected(PlatformError::last_error());
  if (owner != *pid) {
    return std::unexpected(PlatformError::invalid("AppX resume helper received a thread owned by another process"));
  }
  // The result is the suspend count before the call. With 1 the thread now runs; 0 means it was
  // not suspended, which is reported as an error; the all-ones value signals failure, hence the
  // cast of -1.
  const DWORD previous = ::ResumeThread(thread.get());
  if (previous == static_cast<DWORD>(-1)) return std::unexpected(PlatformError::last_error());
  if (previous == 0) {
    return std::unexpected(PlatformError::invalid("AppX resume helper received a thread that was not suspended"));
  }
  return {};
}

}  // namespace brinkmoor
