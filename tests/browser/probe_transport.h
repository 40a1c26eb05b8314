#pragma once

// The test transport as the probe sees it: it sends commands of its own to the shell's browser
// (their replies never reach the shell) and stands in for a Windows browser's file paths: the
// relay's browser runs on Linux, so the paths of DOM.getFileInfo are mapped as Wine maps them.

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "desktop-shell/src/fw/devtools.h"

namespace brinkmoor::shell::testing {

class ProbeTransport final : public fw::DevToolsTransport {
 public:
  explicit ProbeTransport(std::unique_ptr<fw::DevToolsTransport> inner) : inner_(std::move(inner)) {}
  fw::Result<void> send(const std::string& message) override;
  fw::Result<std::string> receive_bytes() override;
  void close() override { inner_->close(); }

  // A command of the probe's own, waited for (10 s).
  fw::Result<fw::Json> command(const std::string& method, fw::Json params, const std::string& session_id = {});
  // A session of the probe's own on the page target whose URL begins with `prefix`.
  fw::Result<std::string> session_of_page(const std::string& prefix);

 private:
  std::string rewrite(const std::string& message);

  std::unique_ptr<fw::DevToolsTransport> inner_;
  fw::MessageSplitter splitter_;
  std::mutex mutex_;
  std::condition_variable replied_;
  long long next_id_ = 2000000000;  // the browser takes 32-bit ids; the shell never gets here
  std::map<long long, std::optional<fw::Json>> mine_;  // the probe's commands, until answered
  std::set<long long> file_info_;                      // the shell's DOM.getFileInfo commands
};

// The relay's first message: the command line the shell gives its browser on `profile`, as
// Wine would hand it to a Linux program (the profile by its Unix path).
std::string relay_command_line(const std::filesystem::path& profile);

// Wine's mapping between Windows paths and the Linux paths behind them.
std::string unix_path_of(const std::wstring& windows_path);
std::wstring windows_path_of(const std::string& unix_path);

}  // namespace brinkmoor::shell::testing
