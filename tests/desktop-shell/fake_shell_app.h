#pragma once

// The command app with an access table that lets every name through but "denied", so the
// bridge's own answers show, and the Web UI as the main window's page on request.

#include <string>
#include <utility>

#include "tests/desktop-shell/command_app.h"

namespace brinkmoor::shell {

class FakeShellApp : public CommandApp {
 protected:
  fw::AccessCheck access() override {
    return [](std::string_view command, std::string_view, std::string_view) { return command != "denied"; };
  }
  std::pair<bool, fw::Json> call(const std::string& view, const std::string& url, const std::string& name, fw::Json args,
                                 bool top_frame = true) {
    return call_from(view, url, name, std::move(args), top_frame);
  }
  // The main window built and the Web UI at `login` its active page.
  void show_web_ui(const std::string& login) {
    set_page(PageState{login, std::nullopt, MainPage::web_ui()});
    build_main_window("/loading.html");
  }
};

}  // namespace brinkmoor::shell
