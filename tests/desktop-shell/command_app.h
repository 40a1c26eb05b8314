#pragma once

// The shell's app on the fake backend with the shell's own access table, a Shell whose launcher
// is the stand-in, recorded notifications, menus and dialogs, and its loop on a thread: pages
// call commands on it as the built-in pages and the Web UI would.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "desktop-shell/core/launcher_standin.h"
#include "desktop-shell/src/app/shell_entry.h"
#include "desktop-shell/src/app/shell_state.h"
#include "desktop-shell/src/app/shell_window.h"
#include "desktop-shell/src/app/system_open.h"
#include "desktop-shell/src/commands/shell_commands.h"
#include "desktop-shell/src/fw/app.h"
#include "desktop-shell/src/fw/fake_backend.h"
#include "platform/state_files.h"
#include "platform/text.h"
#include "platform/wait.h"

namespace brinkmoor::shell {

inline const std::string kBuiltinPage = "http://app.brinkmoor.localhost/onboarding.html";
inline const std::string kWebPage = "http://127.0.0.1:4100/";
inline const std::string kWebLogin = "http://127.0.0.1:4100/?token=abc";

// Runs a step on the app's main thread and waits for its result.
template <typename F>
auto on_main_thread(fw::App& app, F step) {
  std::packaged_task<std::invoke_result_t<F&>()> task(std::move(step));
  auto done = task.get_future();
  EXPECT_TRUE(app.run_on_main_thread([&task] { task(); }));
  return done.get();
}

// A state file as the shell leaves it, read with full sharing so the read never makes the
// shell's atomic replace of it fail.
inline std::string read_state_file(const Path& path) {
  return read_bounded_file(path, {.max_bytes = 1 << 20}).value_or(std::string());
}

// Records what the commands open instead of opening it; refused, each fails with "cannot open
// {target}".
class RecordedOpens final : public SystemOpenCalls {
 public:
  PlatformResult<void> open(const std::wstring& target) override {
    std::lock_guard lock(mutex);
    opened.push_back(narrow(target));
    if (refuse) return std::unexpected(PlatformError::os_error("cannot open " + opened.back(), ERROR_NO_ASSOCIATION));
    return {};
  }
  // Shown files are recorded as "reveal {path}"; with `throw_on_reveal` the call throws.
  PlatformResult<void> reveal(const std::filesystem::path& file) override {
    if (throw_on_reveal) throw std::runtime_error("Explorer went away");
    std::lock_guard lock(mutex);
    opened.push_back("reveal " + narrow(file.native()));
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> opened;
  bool refuse = false;
  std::atomic<bool> throw_on_reveal{false};
};

class CommandApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<fw::FakeBackend>();
    fake_ = backend.get();
    fw::AppConfig config;
    config.access = access();
    config.notifier = notifier_;
    config.surfaces = surfaces_;
    config.dialogs = [this](const fw::MessageDialog& dialog, std::function<void(bool)> done) {
      {
        std::lock_guard lock(dialogs_mutex_);
        dialogs_.push_back(std::string(dialog.kind == fw::MessageDialog::Kind::Error ? "error " : "info ") +
                           (dialog.buttons == fw::MessageDialog::Buttons::OkCancel ? "ok/cancel " : "") + dialog.title +
                           ": " + dialog.text);
      }
      if (done) done(dialog_answer_.load());
    };
    app_ = std::make_unique<fw::App>(std::move(backend), std::move(config));
    shell_ = std::make_shared<Shell>();
    auto [tx, rx] = WakeChannel::create();
    shell_->web_watch_wake = std::move(tx);
    wake_rx_ = std::move(rx);
    shell_->locale = "en-US";
    shell_->launcher_link = std::make_shared<LauncherLink>();
    shell_->launcher_link->data_directory = standin_.data();
    shell_->launcher_link->launcher_path = standin_.link().launcher_path;
    shell_->launcher_link->pass_data_directory = true;
    app_->manage<Shell>(shell_);
    app_->set_command_handler(invoke_shell_command);
    exit_code_ = code_.get_future();
    loop_ = std::thread([this] { code_.set_value(app_->run({})); });
    // Queued work runs once the loop has started.
    std::promise<void> started;
    ASSERT_TRUE(app_->run_on_main_thread([&] { started.set_value(); }));
    started.get_future().get();
  }
  void TearDown() override {
    app_->exit(0);
    loop_.join();
  }

  // The access table the app checks calls against: the shell's own.
  virtual fw::AccessCheck access() { return embedded_access(); }

  template <typename F>
  auto on_main(F step) {
    return on_main_thread(*app_, std::move(step));
  }
  // Calls a command as a page of `view` would and waits for the answer.
  std::pair<bool, fw::Json> call_from(const std::string& view, const std::string& url, const std::string& name,
                                      fw::Json args, bool top_frame = true) {
    auto answer = std::make_shared<std::promise<std::pair<bool, fw::Json>>>();
    auto future = answer->get_future();
    fake_->page_call(view, url, name, std::move(args), [answer](bool ok, fw::Json v) { answer->set_value({ok, std::move(v)}); },
                     top_frame);
    return future.get();
  }
  // A call from a page of window "main".
  std::pair<bool, fw::Json> call(const std::string& url, const std::string& name, fw::Json args = fw::Json::object()) {
    return call_from("main", url, name, std::move(args));
  }
  // The same call, answered later.
  std::future<std::pair<bool, fw::Json>> call_later(const std::string& url, const std::string& name,
                                                    fw::Json args = fw::Json::object()) {
    auto answer = std::make_shared<std::promise<std::pair<bool, fw::Json>>>();
    auto future = answer->get_future();
    fake_->page_call("main", url, name, std::move(args), [answer](bool ok, fw::Json v) { answer->set_value({ok, std::move(v)}); });
    return future;
  }
  // A call from a page of window "main" as the message text the page sends.
  std::pair<bool, fw::Json> send_message(const std::string& url, std::string_view message) {
    auto answer = std::make_shared<std::promise<std::pair<bool, fw::Json>>>();
    auto future = answer->get_future();
    fake_->page_message("main", url, message, [answer](bool ok, fw::Json v) { answer->set_value({ok, std::move(v)}); });
    return future.get();
  }
  void set_page(PageState state) {
    std::lock_guard lock(shell_->page_mutex);
    shell_->page_state = std::move(state);
  }
  void on_web_ui() { set_page(PageState{kWebLogin, std::nullopt, MainPage::web_ui()}); }
  MainPage page() {
    std::lock_guard lock(shell_->page_mutex);
    return shell_->page_state.page;
  }
  void build_main_window(const std::string& path) {
    on_main([&] { ASSERT_TRUE(build_desktop_window(*app_, path)); });
  }
  std::vector<std::string> dialogs() {
    std::lock_guard lock(dialogs_mutex_);
    return dialogs_;
  }
  // The argument lists the stand-in launcher was run with, each joined by spaces.
  std::vector<std::string> launcher_calls() const {
    std::vector<std::string> out;
    for (const auto& c : standin_.calls()) {
      std::string joined;
      for (const auto& a : c["args"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
    }
    return out;
  }
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return poll_until(std::chrono::milliseconds(20), std::chrono::steady_clock::now() + limit, done) == PollOutcome::Done;
  }
  // The file once the shell's own marker says `value` is saved in it (read at most once: under
  // Wine a reader holding the file fails the shell's replace of it).
  template <typename T>
  std::string saved_file(const Locked<std::optional<T>>& saved, const T& value, const Path& file) {
    (void)eventually([&] {
      std::lock_guard lock(saved.mutex);
      return saved.value == value;
    });
    return read_state_file(file);
  }

  testing::LauncherStandin standin_;
  std::shared_ptr<fw::FakeNotifier> notifier_ = std::make_shared<fw::FakeNotifier>();
  std::shared_ptr<fw::FakeSurfaces> surfaces_ = std::make_shared<fw::FakeSurfaces>();
  std::atomic<bool> dialog_answer_{true};
  std::mutex dialogs_mutex_;
  std::vector<std::string> dialogs_;
  fw::FakeBackend* fake_ = nullptr;
  WakeChannel::Receiver wake_rx_;
  std::unique_ptr<fw::App> app_;
  std::shared_ptr<Shell> shell_;
  std::thread loop_;
  std::promise<int> code_;
  std::future<int> exit_code_;
};

}  // namespace brinkmoor::shell
