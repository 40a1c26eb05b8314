#pragma once

// A shell owning a launcher stand-in's data directory, on the fake backend, its loop on a thread.

#include <future>
#include <thread>

#include "desktop-shell/src/app/shell_entry.h"
#include "desktop-shell/src/app/shell_services.h"
#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/fw/fake_backend.h"
#include "platform/wait.h"
#include "support/scoped_env.h"
#include "tests/desktop-shell/command_app.h"
#include "tests/desktop-shell/core/launcher_standin.h"

namespace brinkmoor::shell::testing {

using brinkmoor::testing::LauncherStandin;
using brinkmoor::testing::read_file;
using brinkmoor::testing::write_file;
using brinkmoor::ScopedEnv;

class OwnerShell {
 public:
  // `notifier`: the notifier the app runs with (the shell's balloons when none);
  // `native_main_window`: the main window gets a native window of the shell's main thread.
  OwnerShell(LauncherStandin& standin, std::vector<std::wstring> args, std::shared_ptr<fw::Notifier> notifier = nullptr,
             bool native_main_window = false) {
    env_.set(L"BRINKMOOR_LAUNCHER_EXECUTABLE", standin.link().launcher_path->wstring());
    args.push_back(L"--data-dir");
    args.push_back(standin.data().wstring());
    ShellHost host;
    host.backend = [this, native_main_window](const std::filesystem::path&) {
      auto backend = std::make_unique<fw::FakeBackend>();
      fake_ = backend.get();
      if (native_main_window) {
        main_hwnd_ = ::CreateWindowExW(0, L"STATIC", L"main", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
        backend->set_native_window(kMainLabel, main_hwnd_);
      }
      return backend;
    };
    host.extra.dialogs = fw::fake_dialog_presenter(dialogs_);
    host.extra.notifier = std::move(notifier);
    std::promise<fw::App*> built;
    host.on_built = [&built](fw::App& app) { built.set_value(&app); };
    auto result = std::make_shared<std::promise<int>>();
    code_ = result->get_future();
    thread_ = std::thread([args, result, host = std::move(host)]() mutable { result->set_value(run_shell(args, std::move(host))); });
    app_ = built.get_future().get();
    ready_ = standin.data() / L"desktop-shell-ready.json";
    const auto ended = [this] { return code_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    (void)poll_until(std::chrono::milliseconds(20), Clock::now() + std::chrono::seconds(10),
                     [&] { return std::filesystem::exists(ready_) || ended(); });
    // A shell that ended has taken its app along: the test must not go on with it.
    if (ended()) {
      ADD_FAILURE() << "the shell ended with " << code_.get() << " before it was ready";
    } else if (!std::filesystem::exists(ready_)) {
      ADD_FAILURE() << "the shell published no ready record within 10 s";
    } else {
      ready_ok_ = true;
    }
  }
  // The shell runs and has published its ready record; a test asserts this before it goes on.
  [[nodiscard]] bool ready() const { return ready_ok_; }
  ~OwnerShell() {
    if (code_.valid() && code_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) app_->exit(0);
    thread_.join();
  }
  // Runs a step on the main thread and waits for it.
  template <typename F>
  auto on_main(F step) {
    return on_main_thread(*app_, std::move(step));
  }
  Shell& shell() { return shell_of(*app_); }
  fw::App& app() { return *app_; }
  fw::FakeBackend& fake() { return *fake_; }
  HWND main_hwnd() const { return main_hwnd_; }
  std::future<int>& code() { return code_; }
  const Path& ready_record() const { return ready_; }

 private:
  ScopedEnv env_;
  std::shared_ptr<std::vector<std::string>> dialogs_ = std::make_shared<std::vector<std::string>>();
  fw::FakeBackend* fake_ = nullptr;
  HWND main_hwnd_ = nullptr;  // goes with the shell's thread
  fw::App* app_ = nullptr;
  std::future<int> code_;
  std::thread thread_;
  Path ready_;
  bool ready_ok_ = false;
};

}  // namespace brinkmoor::shell::testing
