/*
 * Starts Vexal Desktop and then polls, waits for or ends it through a LaunchedDesktop.
 * launch_desktop chooses between a direct child process and AppX activation; both take their
 * variables from desktop_launch_environment, and the direct path folds them into a full command
 * first. The alternative held in process_ records which path was taken, and the wait and terminate
 * functions branch on it. The name of an installed temporary package environment moves along with
 * the object, and the environment is released on destruction, on being overwritten by a move, or
 * on termination.
 */
#include "platform/desktop_launch.h"

#include "platform/appx_activation.h"
#include "platform/environment.h"
#include "platform/process_identity.h"
#include "platform/text.h"

namespace brinkmoor {
namespace {

constexpr wchar_t kToolProxyName[] = L"brinkmoor-node-repl.exe";

// Passes the wrapped I/O error on whole where there is one, so its kind and OS code survive;
// otherwise just the text is kept.
IoError io_error_of(const PlatformError& error) {
  if (const IoError* source = error.source()) return *source;
  return IoError::other(error.to_string());
}

std::string last_error_text() { return windows_error_message(::GetLastError()); }

// Null when the installation describes another platform. The pointer refers into `installation`
// and must not outlive it.
const WindowsPlatformIdentity* windows_identity(const DesktopInstallation& installation) {
  return std::get_if<WindowsPlatformIdentity>(&installation.platform);
}

PlatformResult<LaunchedDesktop> start_direct(const PreparedCommand& command) {
  auto started = spawn_supervised(command);
  if (!started) return std::unexpected(started.error());
  return LaunchedDesktop::spawned(std::move(*started));
}

}  // namespace

// ---- LaunchedDesktop ---------------------------------------------------------------------------

LaunchedDesktop LaunchedDesktop::spawned(StartedProcess child) {
  LaunchedDesktop desktop;
  // Copy the pid first: child must not be read once it has been moved from.
  desktop.pid_ = child.pid;
  desktop.process_ = std::move(child);
  return desktop;
}

LaunchedDesktop LaunchedDesktop::spawned(SupervisedChild child) {
  // This call moves only child.child, so child.job is still intact for the next step.
  LaunchedDesktop desktop = spawned(std::move(child.child));
  desktop.job_ = std::move(child.job);
  return desktop;
}

LaunchedDesktop LaunchedDesktop::activated_root(UniqueHandle process, uint32_t pid) {
  LaunchedDesktop desktop;
  desktop.pid_ = pid;
  // Storing a bare UniqueHandle, not a StartedProcess, is what makes is_activated_root() true.
  desktop.process_ = std::move(process);
  return desktop;
}

LaunchedDesktop::~LaunchedDesktop() {
  if (appx_environment_) (void)release_appx_environment(*this);
}

// The environment name is taken with an exchange because a moved-from optional stays engaged: with
// a plain move, the destructor of `other` would release the same environment again.
LaunchedDesktop::LaunchedDesktop(LaunchedDesktop&& other) noexcept
    : process_(std::move(other.process_)),
      appx_environment_(other.take_appx_environment()),
      exit_code_(other.exit_code_),
      pid_(other.pid_),
      job_(std::move(other.job_)) {}

LaunchedDesktop& LaunchedDesktop::operator=(LaunchedDesktop&& other) noexcept {
  if (this != &other) {
    // Release the environment held so far before its name is overwritten; afterwards nothing would
    // remember that it is installed.
    if (appx_environment_) (void)release_appx_environment(*this);
    process_ = std::move(other.process_);
    appx_environment_ = other.take_appx_environment();
    exit_code_ = other.exit_code_;
    pid_ = other.pid_;
    job_ = std::move(other.job_);
  }
  return *this;
}

// The handle is lent, not given: this object still closes it, so callers must neither close it nor
// keep it longer than the object.
HANDLE LaunchedDesktop::process_handle() const {
  if (const auto* child = std::get_if<StartedProcess>(&process_)) return child->process.get();
  return std::get<UniqueHandle>(process_).get();
}

// For a spawned child the name is silently dropped, so such an object never has an environment to
// release.
void LaunchedDesktop::set_appx_environment(std::string package_full_name) {
  if (is_activated_root()) appx_environment_ = std::move(package_full_name);
}

// An error means the state could not be read, an empty optional that the app still runs. Only an
// activated root's code is cached here; a spawned child is asked again through try_exit_code on
// each call.
std::expected<std::optional<uint32_t>, IoError> try_wait_launched_desktop(LaunchedDesktop& desktop) {
  if (desktop.exit_code_) return desktop.exit_code_;
  if (!desktop.is_activated_root()) {
    auto code = try_exit_code(desktop.process_handle());
    if (!code) return std::unexpected(io_error_of(code.error()));
    return *code;
  }
  // A zero timeout polls without blocking. The signalled state decides whether the process has
  // ended, because GetExitCodeProcess gives 259 (STILL_ACTIVE) for a running process and a process
  // may also exit with 259.
  const DWORD wait = ::WaitForSingleObject(desktop.process_handle(), 0);
  if (wait == WAIT_TIMEOUT) return std::optional<uint32_t>();
  if (wait != WAIT_OBJECT_0) return std::unexpected(IoError::last_os_error());
  DWORD code = STILL_ACTIVE;
  if (!::GetExitCodeProcess(desktop.process_handle(), &code)) {
    return std::unexpected(IoError::other("cannot read Desktop exit code: " + last_error_text()));
  }
  desktop.exit_code_ = code;
  return desktop.exit_code_;
}

std::expected<uint32_t, IoError> wait_launched_desktop(LaunchedDesktop& desktop) {
  if (desktop.exit_code_) return *desktop.exit_code_;
  if (!desktop.is_activated_root()) {
    auto code = wait_exit_code(desktop.process_handle());
    if (!code) return std::unexpected(io_error_of(code.error()));
    return *code;
  }
  if (::WaitForSingleObject(desktop.process_handle(), INFINITE) == WAIT_FAILED) {
    return std::unexpected(IoError::last_os_error());
  }
  // Reading and caching the code is left to the polling function, so both ways of waiting fill
  // exit_code_ alike.
  auto code = try_wait_launched_desktop(desktop);
  if (!code) return std::unexpected(code.error());
  // A process handle stays signalled once the process has ended, so an empty result is not
  // expected here; the check keeps the dereference below valid.
  if (!*code) return std::unexpected(IoError::other("packaged Vexal Desktop remained active after its wait completed"));
  return **code;
}

// The package environment is released first, and a failure there does not stop the termination.
// TerminateProcess only requests the end and returns early, so a caller that needs the process
// gone must wait for it afterwards. The app's exit code becomes 1.
std::expected<void, IoError> terminate_launched_desktop(LaunchedDesktop& desktop) {
  (void)release_appx_environment(desktop);
  const HANDLE process = desktop.process_handle();
  if (::TerminateProcess(process, 1)) return {};
  if (desktop.is_activated_root()) {
    return std::unexpected(IoError::other("cannot terminate Desktop: " + last_error_text()));
  }
  // A child that has already exited refuses with access denied; that is no failure.
  const DWORD error = ::GetLastError();
  // Denied access counts as success only when an exit code can be read. For a child that still
  // runs, the error saved above is returned, since try_exit_code may have changed the thread's
  // last error.
  if (error == ERROR_ACCESS_DENIED) {
    auto code = try_exit_code(process);
    if (code && *code) return {};
  }
  return std::unexpected(IoError::from_os(error));
}

// ---- Environment and the direct start ------------------------------------------------------------

PlatformResult<EnvironmentPairs> desktop_launch_environment(const Path& official_cli, const Path& shim,
                                                            const EnvironmentPairs& extra) {
  // Resolved before anything else because both the CLI path and the folder searched for the tool
  // proxy come from the result.
  auto canonical_shim = resolve_existing_executable(shim);
  if (!canonical_shim) return std::unexpected(canonical_shim.error());

  EnvironmentPairs pairs;
  pairs.emplace_back(L"VEXAL_CLI_PATH", canonical_shim->native());
  pairs.emplace_back(L"BRINKMOOR_STOCK_VEXAL_PATH", official_cli.native());
  pairs.insert(pairs.end(), extra.begin(), extra.end());

  // An inherited value wins unless it names the tool proxy itself, in any letter case.
  // `C:\tools\repl.exe` is passed on, while `C:\old\Brinkmoor-Node-Repl.exe` is ignored in favour
  // of the proxy beside the current shim. A value without a file name, even an empty one, is also
  // passed on and ends the search.
  if (auto inherited = get_env(L"VEXAL_NODE_REPL_PATH")) {
    const Path name = Path(*inherited).filename();
    if (name.empty() || !ascii_iequals(narrow(name.native()), narrow(kToolProxyName))) {
      pairs.emplace_back(L"VEXAL_NODE_REPL_PATH", *inherited);
      return pairs;
    }
  }
  // A shim at `C:\b\shim.exe` leads to `C:\b\brinkmoor-node-repl.exe`. If that file is missing or
  // cannot be resolved, the variable is left out and the launch goes on.
  Path candidate = *canonical_shim;
  candidate.replace_filename(kToolProxyName);
  if (is_existing_file(candidate)) {
    if (auto canonical = resolve_existing_executable(candidate)) {
      pairs.emplace_back(L"VEXAL_NODE_REPL_PATH", canonical->native());
    }
  }
  return pairs;
}

PlatformResult<PreparedCommand> build_direct_desktop_command(const DesktopInstallation& installation,
                                                             const Path& shim, DesktopStartMethod method,
                                                             const std::vector<std::wstring>& arguments,
                                                             const EnvironmentPairs& environment,
                                                             const std::vector<std::string>& removed_variables) {
  auto pairs = desktop_launch_environment(installation.executable_vexal_cli, shim, environment);
  if (!pairs) return std::unexpected(pairs.error());

  // WindowsDirect runs the app's executable itself; any other method goes through
  // desktop_launcher.
  PreparedCommand command(method == DesktopStartMethod::WindowsDirect ? installation.desktop_executable
                                                                      : installation.desktop_launcher);
  command.args = arguments;
  const auto inherited = current_environment();
  command.env = Environment::inherit();
  for (const wchar_t* name : {L"SSH_CONNECTION", L"SSH_CLIENT", L"SSH_TTY"}) command.env.remove(name);
  bool remote_managed = false;
  // Only the exact value "1" marks a remote-managed session; the variable's name may be in any
  // letter case.
  for (const auto& [name, value] : inherited) {
    remote_managed = remote_managed || (same_variable_name(name, L"BRINKMOOR_REMOTE_SSH_MANAGED") && value == L"1");
  }
  if (remote_managed) {
    for (const wchar_t* name : {L"VEXAL_INSTALL_DIR", L"BRINKMOOR_DATA_DIR", L"BRINKMOOR_REMOTE_SSH_MANAGED"}) {
      command.env.remove(name);
    }
  }
  // Removal ignores letter case, so an inherited Path goes with a removed "path".
  for (const std::string& name : removed_variables) command.env.remove(widen(name));
  // Set after all removals, so a name that is both removed and listed in the pairs still reaches
  // the child with the new value.
  for (const auto& [name, value] : *pairs) command.env.set(name, value);

  command.std_in = Stdio::null();
  command.std_out = Stdio::null();
  command.std_err = Stdio::null();
  command.creation_flags = 0;
  return command;
}

PlatformResult<LaunchedDesktop> launch_desktop(const DesktopLaunchRequest& request) {
  const DesktopInstallation& installation = request.installation;
  const WindowsPlatformIdentity* identity = windows_identity(installation);
  switch (request.method) {
    case DesktopStartMethod::Normal: {
      if (identity == nullptr) {
        return std::unexpected(PlatformError::invalid("Windows Vexal Desktop has no package identity"));
      }
      if (!identity->appx) {
        auto command = build_direct_desktop_command(installation, request.cli_path, request.method, request.arguments,
                                                    request.environment, request.removed_variables);
        if (!command) return std::unexpected(command.error());
        return start_direct(*command);
      }
      // Activation receives only these pairs and the arguments; request.removed_variables has no
      // part on this path.
      auto pairs = desktop_launch_environment(installation.executable_vexal_cli, request.cli_path, request.environment);
      if (!pairs) return std::unexpected(pairs.error());
      const bool early_release = has_vux_runtime_files(installation);
      // With the Vux files present the environment is released early, and only in that case does
      // this path refuse to start beside an unmanaged desktop app.
      if (early_release) {
        if (auto clear = ensure_no_unmanaged_desktop(installation); !clear) return std::unexpected(clear.error());
      }
      return activate_appx_desktop(*identity->appx, early_release, request.arguments, *pairs);
    }
    case DesktopStartMethod::WindowsDirect: {
      if (identity == nullptr || !identity->appx) {
        return std::unexpected(
            PlatformError::invalid("--windows-direct requires a registered Vexal Desktop Store installation"));
      }
      auto command = build_direct_desktop_command(installation, request.cli_path, request.method, request.arguments,
                                                  request.environment, request.removed_variables);
      if (!command) return std::unexpected(command.error());
      // Checked last before the start, so an instance that appeared while the command was being
      // built is still noticed.
      if (auto clear = ensure_no_unmanaged_desktop(installation); !clear) return std::unexpected(clear.error());
      return start_direct(*command);
    }
    // Leaves the switch for the shared refusal below, which also catches a method value without a
    // case.
    case DesktopStartMethod::Packaged:
      break;
  }
  return std::unexpected(PlatformError::unsupported("Windows packaged Desktop requires AppX activation"));
}

bool has_vux_runtime_files(const DesktopInstallation& installation) {
  const WindowsPlatformIdentity* identity = windows_identity(installation);
  if (identity == nullptr || !identity->appx) return false;
  // Joined part by part: a verbatim (\\?\) root takes no forward slashes.
  const Path app = installation.install_root / L"app";
  // Either file is enough; they sit at different depths, one under `app\resources` and one
  // directly in `app`.
  return is_existing_file(app / L"resources" / L"vux-electron-app.json") ||
         is_existing_file(app / L"vux-shell-runtime.json");
}

// Only the window is hidden; the process stays attached to its console.
void hide_console_window() {
  if (const HWND console = ::GetConsoleWindow()) ::ShowWindow(console, SW_HIDE);
}

}  // namespace brinkmoor
