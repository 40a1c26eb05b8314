#pragma once

// The Linux side of a test: tests/launcher/scripts/loopback-peer.mjs run by the Linux Node.js.
// It serves scripted HTTP replies on loopback, reports each request it receives, and runs Linux
// programs (ssh, sshd) for the test. A Wine process gets no handle to a Linux child, so the peer
// talks to the test over a loopback control connection and ends, with every program it started,
// when that connection closes.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::testing {

// The path of a Windows file as the Linux side sees it (empty when Wine cannot map it).
std::string unix_path(const Path& path);
// `text` as one single-quoted word for sh.
std::string shell_quoted(std::string_view text);
// The "name: value" lines of lnkinfo's report, names and values trimmed (the first of each name).
std::map<std::string, std::string> lnkinfo_fields(const std::string& report);
// Whether a Linux program exists at this absolute Linux path.
bool linux_program_exists(const std::string& unix_file);

struct LinuxRun {
  int code = -1;
  std::string out;
  std::string err;
};

class LinuxPeer {
 public:
  // Starts the peer; none (with `why` filled) when the Linux Node.js is missing or the peer
  // does not come up.
  static std::optional<LinuxPeer> start(std::string& why);

  LinuxPeer(LinuxPeer&&) = default;
  LinuxPeer& operator=(LinuxPeer&&) = default;

  [[nodiscard]] uint16_t port() const { return port_; }
  // A port that listens on ::1 only; 0 when the machine has no IPv6 loopback.
  [[nodiscard]] uint16_t port6() const { return port6_; }

  // Replaces the scripted routes: key "<METHOD> <target>", "<METHOD> <path>" or "*", each a list
  // of replies answered in turn, the last one repeating.
  bool script(const json::Value& routes);
  // One plain reply for every request.
  bool script_all(const json::Value& reply) { return script(json::Value{{"*", json::Value::array({reply})}}); }

  // The next request the peer received (raw bytes), waiting up to `timeout`.
  std::optional<std::string> next_request(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether a request report not yet taken arrives within `timeout`.
  bool has_request_waiting(std::chrono::milliseconds timeout);

  LinuxRun run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Starts a background program; true once `ready_text` shows in its output.
  bool spawn(const std::string& name, const std::vector<std::string>& argv, const std::string& ready_text,
             std::string& output, const std::map<std::string, std::string>& env = {});
  bool stop(const std::string& name);

 private:
  LinuxPeer() = default;
  bool send(json::Value command);
  // Reads control lines until one matches, keeping request reports; none on timeout or close.
  std::optional<json::Value> wait_for(const std::function<bool(const json::Value&)>& match,
                                      std::chrono::milliseconds timeout);
  std::optional<json::Value> command(json::Value command, std::chrono::milliseconds timeout);

  UniqueSocket control_;
  std::string pending_;
  std::deque<std::string> requests_;
  uint16_t port_ = 0;
  uint16_t port6_ = 0;
  int next_id_ = 1;
};

}  // namespace brinkmoor::testing
