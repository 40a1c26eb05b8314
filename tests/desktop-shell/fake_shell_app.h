#pragma once

// An app on the fake backend with a Shell, running its loop on a thread of its own, and the
// helpers the shell's command tests share.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "desktop-shell/src/fw/app.h"
#include "desktop-shell/src/fw/fake_backend.h"
#include "desktop-shell/src/shell_commands.h"
#include "desktop-shell/src/shell_state.h"
#include "desktop-shell/src/shell_window.h"

namespace brinkmoor::shell {

class FakeShellApp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<fw::FakeBackend>();
    fake_ = backend.get();
    fw::AppConfig config;
    config.access = [](std::string_view command, std::string_view, std::string_view) { return command != "denied"; };
    app_ = std::make_unique<fw::App>(std::move(backend), std::move(config));
    shell_ = std::make_shared<Shell>();
    auto [tx, rx] = WakeChannel::create();
    shell_->web_watch_wake = std::move(tx);
    wake_rx_ = std::move(rx);
    app_->manage<Shell>(shell_);
    app_->set_command_handler(invoke_shell_command);
    loop_ = std::thread([this] { code_ = app_->run({}); });
    // Queued work runs once the loop has started its backend.
    std::promise<void> started;
    ASSERT_TRUE(app_->run_on_main_thread([&] { started.set_value(); }));
    started.get_future().get();
  }
  void TearDown() override {
    app_->exit(0);
    loop_.join();
  }
  // Calls a command as a page would and waits for the answer.
  std::pair<bool, fw::Json> call(const std::string& view, const std::string& url, const std::string& name, fw::Json args,
                                 bool top_frame = true) {
    std::promise<std::pair<bool, fw::Json>> answer;
    fake_->page_call(view, url, name, std::move(args), [&](bool ok, fw::Json v) { answer.set_value({ok, std::move(v)}); }, top_frame);
    return answer.get_future().get();
  }
  // The main window built and the Web UI at `login` its active page.
  void show_web_ui(const std::string& login);
  fw::FakeBackend* fake_ = nullptr;
  WakeChannel::Receiver wake_rx_;
  std::unique_ptr<fw::App> app_;
  std::shared_ptr<Shell> shell_;
  std::thread loop_;
  int code_ = -1;
};

// Runs a step on the app's main thread and waits for it.
template <typename F>
void on_main(fw::App& app, F step) {
  std::promise<void> done;
  ASSERT_TRUE(app.run_on_main_thread([&] {
    step();
    done.set_value();
  }));
  done.get_future().get();
}

inline void FakeShellApp::show_web_ui(const std::string& login) {
  {
    std::lock_guard lock(shell_->page_mutex);
    shell_->page_state = PageState{login, std::nullopt, MainPage::web_ui()};
  }
  on_main(*app_, [&] { ASSERT_TRUE(build_desktop_window(*app_, "/loading.html")); });
}

}  // namespace brinkmoor::shell
