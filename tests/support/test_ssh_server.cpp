/*
 * Prepares keys, configuration and a known_hosts file in one folder, runs sshd on them through the
 * Linux peer, and builds the ssh command that matches. The object that start() returns holds the
 * peer, folder, port and user that ssh_command() and stop() work from, so peer and folder must
 * outlive it. Files are written by their Windows path, while the Linux tools get the Unix path of
 * the same folder. The launcher script writer at the end needs no server, only the peer for chmod.
 */
#include "support/test_ssh_server.h"

#include "support/loopback_ports.h"
#include "support/test_support.h"

namespace brinkmoor::testing {

bool TestSshServer::available() {
  return linux_program_exists("/usr/sbin/sshd") && linux_program_exists("/usr/bin/ssh") &&
         linux_program_exists("/usr/bin/ssh-keygen");
}

std::optional<TestSshServer> TestSshServer::start(LinuxPeer& peer, const Path& folder, const std::string& passphrase,
                                                  std::string& why) {
  TestSshServer server;
  server.peer_ = &peer;
  server.dir_ = unix_path(folder);
  const std::string& d = server.dir_;
  // sshd must load its host key unattended, so that key gets an empty passphrase. ssh-keygen also
  // writes the public halves as host_key.pub and user_key.pub, which the files below are made
  // from.
  for (const auto& [file, secret] : {std::pair{"host_key", std::string()}, std::pair{"user_key", passphrase}}) {
    const auto keygen =
        peer.run({"ssh-keygen", "-q", "-t", "ed25519", "-N", secret, "-C", "brinkmoor-test", "-f", d + "/" + file});
    if (keygen.code != 0) {
      why = "ssh-keygen failed: " + keygen.err;
      return std::nullopt;
    }
  }
  server.port_ = unused_loopback_port();
  const std::string port = std::to_string(server.port_);
  write_file(folder / L"authorized_keys", read_file(folder / L"user_key.pub"));
  write_file(folder / L"known_hosts", "[127.0.0.1]:" + port + " " + read_file(folder / L"host_key.pub"));
  write_file(folder / L"sshd_config", "Port " + port + "\nListenAddress 127.0.0.1\nHostKey " + d +
                                          "/host_key\nPidFile " + d + "/sshd.pid\nAuthorizedKeysFile " + d +
                                          "/authorized_keys\nStrictModes no\nUsePAM no\nPubkeyAuthentication yes\n"
                                          "PasswordAuthentication no\nKbdInteractiveAuthentication no\n");
  // sshd run by root needs its privilege separation folder, which only its service creates.
  if (peer.run({"sh", "-c", "[ \"$(id -u)\" != 0 ] || mkdir -p -m 0755 /run/sshd"}).code != 0) {
    why = "no privilege separation folder for sshd";
    return std::nullopt;
  }
  const std::string id = peer.run({"id", "-un"}).out;
  server.user_ = id.substr(0, id.find('\n'));
  std::string output;
  // `timeout` bounds sshd's life even if the test and its peer were killed.
  if (!peer.spawn("sshd", {"timeout", "120", "/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"},
                  "Server listening on 127.0.0.1", output)) {
    why = "sshd did not start: " + output;
    return std::nullopt;
  }
  return server;
}

// Only the test's key is offered, because the configuration files and any agent are shut out.
// `remote` must come last: ssh joins its words with spaces for the remote shell to parse, so the
// caller quotes them.
std::vector<std::string> TestSshServer::ssh_command(const std::vector<std::string>& remote) const {
  std::vector<std::string> command = {"ssh", "-F", "/dev/null", "-n", "-p", std::to_string(port_), "-i",
                                      dir_ + "/user_key", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
                                      "-o", "UserKnownHostsFile=" + dir_ + "/known_hosts", "-o",
                                      "StrictHostKeyChecking=yes", "-o", "PreferredAuthentications=publickey",
                                      "-o", "BatchMode=no", "-o", "NumberOfPasswordPrompts=1", "-o",
                                      "ConnectTimeout=20", "-l", user_, "127.0.0.1"};
  command.insert(command.end(), remote.begin(), remote.end());
  return command;
}

bool TestSshServer::stop() {
  if (peer_ == nullptr || !peer_->stop("sshd")) return false;
  // pgrep exits with 1 when no command line matches and with 0 when one does; its own errors give
  // higher codes and so count as false.
  return peer_->run({"pgrep", "-f", dir_ + "/sshd_config"}).code == 1;
}

std::optional<std::string> write_launcher_script(LinuxPeer& peer, const Path& script,
                                                 const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& env,
                                                 const std::optional<Path>& keep_output) {
  std::string text = "#!/bin/sh\n";
  for (const auto& [name, value] : env) text += "export " + name + "=" + shell_quoted(value) + "\n";
  std::string command = shell_quoted(unix_path(test_binary_dir().parent_path() / L"wine-run")) + " " +
                        shell_quoted(unix_path(staged_program(L"bin\\brinkmoor.exe")));
  for (const std::string& arg : args) command += " " + shell_quoted(arg);
  command += " \"$@\"";
  if (keep_output) {
    const std::string kept = shell_quoted(unix_path(*keep_output));
    // The status is saved before `cat`, which would replace `$?`. The caller sees the output only
    // after the launcher has ended.
    text += command + " > " + kept + "\nstatus=$?\ncat " + kept + "\nexit $status\n";
  } else {
    text += "exec " + command + "\n";
  }
  write_file(script, text);
  const std::string linux_script = unix_path(script);
  if (peer.run({"chmod", "755", linux_script}).code != 0) return std::nullopt;
  return linux_script;
}

}  // namespace brinkmoor::testing
