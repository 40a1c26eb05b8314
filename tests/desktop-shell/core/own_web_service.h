#pragma once

// A Web service played by the test process for the readiness probe: this process is the
// supervisor, a sleeper child the server, and a loopback listener of its own takes the
// connections.

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "desktop-shell/src/core/loopback.h"
#include "platform/prepared_command.h"
#include "platform/process_identity.h"
#include "support/test_support.h"

namespace brinkmoor::shell {

// A Web service played by this process (the supervisor) with a sleeper child (the server) and
// a loopback listener of its own.
class OwnWebService {
 public:
  OwnWebService() {
    PreparedCommand sleeper(testing::fixture_path(L"sleeper"));
    sleeper.arg(L"--sleep-ms").arg(L"60000");
    // Without a console: under Wine the headless console host of a terminated child can outlive
    // it and hold the test runner's output pipe.
    sleeper.creation_flags = DETACHED_PROCESS;
    sleeper.std_in = Stdio::null();
    sleeper.std_out = Stdio::null();
    sleeper.std_err = Stdio::null();
    auto child = start_process(sleeper);
    auto listener = listen_loopback();
    auto self = capture_process_identity(::GetCurrentProcessId());
    if (!child || !listener || !self) {
      ADD_FAILURE() << "cannot play the Web service";
      return;
    }
    child_ = std::move(*child);
    listener_ = std::move(*listener);
    port_ = local_port(listener_.get()).value_or(0);
    self_ = *self;
  }
  ~OwnWebService() {
    if (child_.process) ::TerminateProcess(child_.process.get(), 0);
  }

  std::string record(std::string_view login_url = {}, std::optional<uint64_t> started = std::nullopt,
                     std::optional<uint32_t> web_pid = std::nullopt) const {
    return "{\"pid\":" + std::to_string(self_.pid) + ",\"started_at_micros\":" +
           std::to_string(started.value_or(self_.started_at_micros)) + ",\"web_pid\":" +
           std::to_string(web_pid.value_or(child_.pid)) + ",\"loginUrl\":\"" +
           std::string(login_url.empty() ? login_url_text() : std::string(login_url)) + "\",\"other\":[1]}";
  }
  std::string login_url_text() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=abc"; }
  uint16_t port() const { return port_; }
  void stop_listening() { listener_.reset(); }

 private:
  StartedProcess child_;
  UniqueSocket listener_;
  uint16_t port_ = 0;
  ProcessIdentity self_;
};

}  // namespace brinkmoor::shell
