#pragma once

// Installing, updating, repairing, restarting, inspecting or removing the product's service on
// a remote macOS or Linux computer: one request on standard input, one POSIX shell script run
// over the OpenSSH client, one result object on standard output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/json_record.h"
#include "platform/path_utils.h"

namespace brinkmoor::updater {

inline constexpr size_t kSshRequestMaxBytes = 16384;
inline constexpr size_t kSshOutputMaxBytes = 16384;

struct SshRequest {
  std::string hostname;
  std::optional<uint16_t> port;
  std::optional<std::string> identity;
  std::string action;
  std::optional<std::string> version;
  bool uninstallPackage = false;

  static constexpr auto json_fields() {
    return std::tuple{json::field("hostname", &SshRequest::hostname), json::field("port", &SshRequest::port),
                      json::field("identity", &SshRequest::identity), json::field("action", &SshRequest::action),
                      json::field("version", &SshRequest::version),
                      json::field("uninstallPackage", &SshRequest::uninstallPackage, json::kDefaulted)};
  }
  static constexpr bool json_deny_unknown_fields = true;
};

enum class SshAction { Install, Update, Repair, Uninstall, Restart, Inspect };

// The request checked and its script built: what `ssh` is started with.
struct SshPlan {
  SshAction action = SshAction::Inspect;
  std::vector<std::wstring> args;  // after the program name
};

// The text in single quotes, each inner quote written as '\''.
std::string shell_single_quote(std::string_view text);

// The remote script of an action (the version is inserted only for install and update).
std::string ssh_action_script(SshAction action, const SshRequest& request);
std::string_view ssh_login_wrapper();

// Parses and checks a request; the arguments of `ssh`.
Result<SshPlan> plan_ssh_request(std::string_view input);

// The message for a remote script's exit code; `restart_detail` only for `restart` with 64.
std::string remote_exit_message(SshAction action, uint32_t code, const std::optional<std::string>& restart_detail);

// The detail of the restart failure marker in the output, if any.
std::optional<std::string> restart_failure_detail(std::string_view output);

// "installed" or "not-installed" from the last line of the output.
Result<std::string> ssh_state_from_output(std::string_view output);

// `ssh.exe` in the first absolute folder of PATH that holds it.
std::optional<Path> find_ssh_executable();

// Reads the request from standard input, runs it and prints the result object.
Result<void> run_ssh_request();

}  // namespace brinkmoor::updater
