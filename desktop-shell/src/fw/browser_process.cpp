// The browser process: found, started with its DevTools pipes, its session set up and ended.

#include "desktop-shell/src/fw/browser_backend_impl.h"

#include "platform/environment.h"
#include "platform/prepared_command.h"
#include "platform/text.h"

namespace brinkmoor::shell::fw {

namespace {

// Finds the browser, starts it on a pair of DevTools pipes, sets up the session that the rest of
// the backend calls through, and ends it all again. ensure_browser runs the launcher, wraps the
// returned transport in a session whose events go to on_event, and then turns on target discovery,
// auto-attach and downloads. A launcher from pipe_browser_launcher_in builds the pipes and command
// line anew on each call. shutdown sets stopped_ first, because waits, events and reopening
// threads test it, and joins those threads last.
std::optional<std::wstring> registered_edge() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t value[MAX_PATH * 2];
    // RegGetValueW counts in bytes and overwrites size, so it is set again for each root.
    DWORD size = sizeof value;
    if (::RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr, RRF_RT_REG_SZ,
                       nullptr, value, &size) == ERROR_SUCCESS)
      return std::wstring(value);
  }
  return std::nullopt;
}

}  // namespace

// The session stays until the backend goes: calls made after this fail at once.
void BrowserBackend::shutdown() {
  if (stopped_.exchange(true)) return;
  {
    // A wait for a window of the browser's ends now.
    std::lock_guard lock(mutex_);
    // stopped_ is already set, and notifying under mutex_ means a waiter cannot miss it between
    // testing its condition and going to sleep.
    attach_cv_.notify_all();
  }
  if (move_hook_) {
    ::UnhookWinEvent(move_hook_);
    move_hook_ = nullptr;
    following_.store(nullptr);
  }
  {
    std::lock_guard lock(nested_mutex_);
    for (auto& [profile, nested] : nested_) nested->shutdown();
  }
  if (session_) {
    if (session_->open()) {
      cancel_downloads();
      (void)session_->call_sync("Browser.close", Json::object(), {}, std::chrono::seconds(3));
    }
    // Browser.close may take three seconds to answer and the process three more to exit before it
    // is terminated.
    if (browser_.process && ::WaitForSingleObject(browser_.process.get(), 3000) != WAIT_OBJECT_0)
      ::TerminateProcess(browser_.process.get(), 1);
    session_->close();
    remove_staged_downloads();
  }
  // A closed session fails the reopenings' calls at once.
  std::vector<std::thread> reopening;
  {
    std::lock_guard lock(reopen_mutex_);
    // on_target_destroyed adds threads under this mutex after testing stopped_, so none can join
    // the list after the swap. The joins then run without the lock.
    reopening.swap(reopening_);
  }
  for (auto& thread : reopening) thread.join();
}

Result<void> BrowserBackend::ensure_browser() {
  // Held through the whole start, so a second caller waits and then finds the session open instead
  // of launching another browser.
  std::lock_guard lock(start_mutex_);
  if (session_ && session_->open()) return {};
  if (session_) {
    // A nested browser ends with its last view; the next view starts it afresh.
    if (!host_) return std::unexpected(std::string("the browser has closed"));
    std::lock_guard views_lock(mutex_);
    // The ended session is kept, not destroyed, and what the old browser reported is cleared so
    // that claim_window cannot take a window that is gone.
    ended_sessions_.push_back(std::move(session_));
    first_seen_ = false;
    first_window_.reset();
    attached_.clear();
  }
  auto started = launcher_(profile_);
  if (!started) return std::unexpected(started.error());
  browser_.process = std::move(started->process);
  browser_.process_id = started->process_id;
  browser_.download_folder = started->download_folder;
  browser_.browser_path = started->browser_path;
  session_ = std::make_unique<DevToolsSession>(
      std::move(started->transport),
      [this](const std::string& method, const Json& params, const std::string& session_id) { on_event(method, params, session_id); },
      [] {});
  if (auto discover = session_->call_sync("Target.setDiscoverTargets", {{"discover", true}}); !discover)
    return std::unexpected("the browser did not start: " + discover.error());
  // Each new page is held before its scripts run, until Runtime.runIfWaitingForDebugger;
  // prepare_target uses that time to install bindings and scripts. With flatten, events carry the
  // session id by which on_event finds their view.
  if (auto attach = session_->call_sync("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true},
                                                                  {"flatten", true}, {"filter", Json::array({{{"type", "page"}}})}});
      !attach)
    return std::unexpected("the browser did not start: " + attach.error());
  {
    // The first window the browser opened on its own, for the app's first window to claim.
    std::unique_lock views_lock(mutex_);
    // Running out of time is no error: claim_window then opens a popup or a new target instead.
    attach_cv_.wait_for(views_lock, std::chrono::seconds(5), [&] { return stopped_ || first_seen_; });
  }
  // Downloads land under their id in the staging folder, reported as they go.
  if (!browser_.download_folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(browser_.download_folder, ec);
    const std::string folder =
        browser_.browser_path ? browser_.browser_path(browser_.download_folder) : narrow(browser_.download_folder.native());
    session_->call("Browser.setDownloadBehavior", {{"behavior", "allowAndName"}, {"downloadPath", folder}, {"eventsEnabled", true}}, {}, {});
  }
  return {};
}

// on_event recognises the first window by the URL given to --app, so both must use
// kFirstWindowPage.
std::vector<std::wstring> browser_arguments(const std::filesystem::path& profile) {
  return {L"--user-data-dir=" + profile.wstring(), L"--no-first-run", L"--no-default-browser-check",
          L"--app=" + widen(kFirstWindowPage)};
}

BrowserLauncher pipe_browser_launcher(const std::filesystem::path& data_directory) {
  return pipe_browser_launcher_in(data_directory / L"shell-browser-profile", data_directory / L"shell-browser-downloads");
}

BrowserLauncher pipe_browser_launcher_in(const std::filesystem::path& app_profile, const std::filesystem::path& downloads) {
  return [app_profile, downloads](const std::string& name) -> Result<BrowserConnection> {
    // A named profile lies beside the app's own: with C:\data\shell-browser-profile, the name
    // "work" gives C:\data\work. The downloads folder is the same for all names.
    const std::filesystem::path profile = name.empty() ? app_profile : app_profile.parent_path() / widen(name);
    std::optional<std::wstring> program = get_env(L"BRINKMOOR_SHELL_BROWSER");
    if (!program || program->empty()) program = registered_edge();
    if (!program) return std::unexpected("Microsoft Edge is not installed");
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE browser_reads = nullptr, we_write = nullptr, we_read = nullptr, browser_writes = nullptr;
    if (!::CreatePipe(&browser_reads, &we_write, &inheritable, 0)) return std::unexpected(windows_error_message(::GetLastError()));
    // Owned at once, so a failure of the second CreatePipe still closes the first pipe.
    UniqueHandle child_in(browser_reads), to_browser(we_write);
    if (!::CreatePipe(&we_read, &browser_writes, &inheritable, 0)) return std::unexpected(windows_error_message(::GetLastError()));
    UniqueHandle from_browser(we_read), child_out(browser_writes);
    ::SetHandleInformation(to_browser.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(from_browser.get(), HANDLE_FLAG_INHERIT, 0);
    PreparedCommand command{std::filesystem::path(*program)};
    // An inherited handle has the same value in the child, so the numbers can be passed as text:
    // the end the browser reads first, then the end it writes.
    command.arg(L"--remote-debugging-pipe")
        .arg(L"--remote-debugging-io-pipes=" + std::to_wstring(reinterpret_cast<uintptr_t>(child_in.get())) + L"," +
             std::to_wstring(reinterpret_cast<uintptr_t>(child_out.get())))
;
    for (const auto& argument : browser_arguments(profile)) command.arg(argument);
    command.std_in = Stdio::null();
    command.std_out = Stdio::null();
    command.std_err = Stdio::null();
    command.creation_flags = 0;
    // These are borrowed handles, so child_in and child_out must outlive start_process. Our copies
    // close when the lambda returns, which lets reads from the browser end once it has exited.
    command.extra_inherited_handles = {child_in.get(), child_out.get()};
    auto started = start_process(command);
    if (!started) return std::unexpected("the browser could not start: " + started.error().to_string());
    BrowserConnection connection;
    connection.transport = std::make_unique<PipeTransport>(std::move(to_browser), std::move(from_browser));
    connection.process = std::move(started->process);
    connection.process_id = started->pid;
    connection.download_folder = downloads;
    return connection;
  };
}

}  // namespace brinkmoor::shell::fw
