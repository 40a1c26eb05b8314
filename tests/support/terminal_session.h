#pragma once

// A program of the suite run in a real terminal: a tmux session on a server of its own, started
// and read through the Linux peer, with the program under Wine in its one pane. The pane's
// environment holds only what Wine needs and what the test gives; the program inherits it.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path_utils.h"
#include "support/linux_peer.h"

namespace brinkmoor::testing {

// Whether Debian's tmux is there (scripts/setup.sh installs it).
bool tmux_installed();
// Whether the Linux side has this locale (such as "zh_CN.utf8"), which Wine's console needs to
// write the characters of that language to the terminal.
bool linux_locale_installed(LinuxPeer& peer, std::string_view name);

class TerminalSession {
 public:
  // Starts `program` with `args` in a new 160-column session; none, with `why`, when tmux
  // does not start it.
  static std::optional<TerminalSession> start(LinuxPeer& peer, const Path& program, const std::vector<std::wstring>& args,
                                              const std::map<std::string, std::string>& env, std::string& why);

  TerminalSession(TerminalSession&& other) noexcept;
  TerminalSession& operator=(TerminalSession&&) = delete;
  TerminalSession(const TerminalSession&) = delete;
  ~TerminalSession();

  // Everything the pane shows, its history included, wrapped lines joined.
  std::string screen();
  // Polls the screen until it shows `text` (spaces at its end aside: the screen drops them).
  bool wait_for_text(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Types the text, then Enter.
  bool type_line(std::string_view text);
  // The program's exit code once it has ended; none when it runs on past `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  TerminalSession(LinuxPeer& peer, std::string server) : peer_(&peer), server_(std::move(server)) {}
  LinuxRun tmux(std::vector<std::string> args);

  LinuxPeer* peer_;
  std::string server_;  // the tmux -L name; empty once moved from
  std::string socket_;  // the server's socket file
};

}  // namespace brinkmoor::testing
