/*
 * Gives the attachment tests something real to connect to: a Node process that speaks the
 * controller's side, and a socket that merely listens. Both do their whole setup in the
 * constructor and report failure through their state, so a test checks running(), or a port other
 * than zero, before it relies on them. The scenario file lies beside the copied script and can be
 * replaced while the process runs, which lets one controller give different replies in turn.
 */
#pragma once

// The Desktop Controller stand-in (tests/fixtures/desktop-controller.mjs) run by the staged
// Node.js runtime, and a bare loopback listener.

#include <winsock2.h>

#include <optional>
#include <string>

#include "launcher/desktop_attachment.h"
#include "platform/handle.h"
#include "platform/prepared_command.h"
#include "platform/process_supervision.h"
#include "support/test_support.h"

namespace brinkmoor::testing {

// The constructor returns early on failure without an error, so running() has to be checked before
// the endpoints are used.
class StandInController {
 public:
  // Starts the stand-in on freshly reserved endpoints, its status file in `data_directory`, and
  // waits for its readiness line (it listens by then).
  explicit StandInController(const std::string& scenario = "{}", const Path& data_directory = Path()) {
    const Path script = dir_ / L"desktop-controller.mjs";
    // The script runs from a copy in the temporary folder, the same folder into which
    // set_scenario() writes.
    if (!::CopyFileW(source_path(L"tests\\fixtures\\desktop-controller.mjs").c_str(), script.c_str(), FALSE)) return;
    // Written before the process starts, so the script finds its scenario from the beginning.
    set_scenario(scenario);
    auto endpoints = launcher::reserve_attachment_endpoints();
    if (!endpoints) return;
    endpoints_ = std::move(*endpoints);

    PreparedCommand command(staged_program(L"runtime\\node.exe"));
    command.arg(script.native())
        .arg(L"--renderer-cdp-endpoint")
        .arg(std::wstring(endpoints_.renderer_cdp_endpoint.begin(), endpoints_.renderer_cdp_endpoint.end()))
        .arg(L"--attachment-port")
        .arg(std::to_wstring(endpoints_.control_port))
        .arg(L"--attachment-nonce")
        .arg(std::wstring(endpoints_.nonce.begin(), endpoints_.nonce.end()));
    command.env.set(L"BRINKMOOR_DATA_DIR", (data_directory.empty() ? dir_.path() : data_directory).native());
    command.std_in = Stdio::null();
    command.std_out = Stdio::pipe();
    command.std_err = Stdio::null();
    auto child = spawn_supervised(command);
    if (!child) return;
    child_.emplace(std::move(*child));
    char c = 0;
    DWORD n = 0;
    // Reads one byte at a time to stop right behind the first line feed. If the process ends
    // early, the read fails and a partial line, or none, remains.
    while (::ReadFile(child_->child.std_out.get(), &c, 1, &n, nullptr) && n == 1) {
      readiness_.push_back(c);
      if (c == '\n') break;
    }
  }

  // Tells that the process started and printed something, not that it is still alive.
  [[nodiscard]] bool running() const { return child_.has_value() && !readiness_.empty(); }
  [[nodiscard]] const launcher::AttachmentEndpoints& endpoints() const { return endpoints_; }
  [[nodiscard]] const std::string& readiness() const { return readiness_; }
  [[nodiscard]] uint32_t pid() const { return child_ ? child_->child.pid : 0; }
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  void set_scenario(const std::string& scenario) { write_file(dir_ / L"desktop-controller.scenario.json", scenario); }

 private:
  // Declared first and so destroyed last: the folder outlives the child that runs a script from
  // it.
  TempDir dir_;
  launcher::AttachmentEndpoints endpoints_;
  std::optional<SupervisedChild> child_;
  std::string readiness_;
};

// A socket listening on a free loopback port that accepts connections and never answers.
class LoopbackListener {
 public:
  LoopbackListener() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    socket_.reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is zero, so the system picks a free one; getsockname below reads
    // back which. If a step fails, port_ stays 0.
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    if (::listen(socket_.get(), SOMAXCONN) != 0) return;
    int length = sizeof address;
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() {
    // Closed by hand because the member's destructor would run only after WSACleanup.
    socket_.reset();
    ::WSACleanup();
  }
  // A copy would call WSACleanup a second time for one WSAStartup.
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }

 private:
  UniqueSocket socket_;
  uint16_t port_ = 0;
};

}  // namespace brinkmoor::testing
