#pragma once

// An OpenSSH server of the test's own, run unprivileged through the Linux peer: sshd on
// 127.0.0.1 at a free port with its own host key and one user key (encrypted with a given
// passphrase) in a private authorized_keys. `timeout` bounds its life, and the peer ends it
// when the test ends.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/path_utils.h"
#include "support/linux_peer.h"

namespace brinkmoor::testing {

class TestSshServer {
 public:
  // Whether Debian's openssh-server and openssh-client are installed.
  static bool available();
  // Writes the keys and the configuration into `folder` and starts sshd; none, with `why`
  // filled, when it does not come up.
  static std::optional<TestSshServer> start(LinuxPeer& peer, const Path& folder, const std::string& passphrase,
                                            std::string& why);

  // `ssh` logging in as this user with the user key (asking for its passphrase once) and
  // running `remote` there, with no configuration of the user's.
  [[nodiscard]] std::vector<std::string> ssh_command(const std::vector<std::string>& remote) const;
  // Ends sshd: true when it stopped and nothing of it runs any more.
  bool stop();

 private:
  TestSshServer() = default;
  LinuxPeer* peer_ = nullptr;
  std::string dir_;  // the folder as Linux sees it
  std::string user_;
  uint16_t port_ = 0;
};

// Writes `script`, a Linux shell script that runs the staged launcher under Wine with `args` and
// the script's own arguments, with `env` set: the command that ssh or sshd runs for a test.
// With `keep_output`, what the launcher prints on standard output also stays in that file.
// Returns the script's Linux path; none when it cannot be made executable.
std::optional<std::string> write_launcher_script(LinuxPeer& peer, const Path& script,
                                                 const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& env = {},
                                                 const std::optional<Path>& keep_output = std::nullopt);

}  // namespace brinkmoor::testing
