/*
 * Brings the Web service up through ensure_web_with_options, then reads its ready record to learn
 * the login URL, which is printed and handed to the desktop shell. The service has to be ensured
 * first, because a missing record is an error at the read. Over SSH nothing is opened: that path
 * ends after its hints or goes on to run_web_pair.
 */
#include "launcher/web_command.h"

#include "launcher/commands.h"
#include "launcher/helper_commands.h"
#include "launcher/launch_services.h"
#include "launcher/web_ensure_options.h"
#include "launcher/web_pairing.h"
#include "launcher/terminal_io.h"
#include "launcher/web_ready_record.h"
#include "platform/output.h"
#include "platform/text.h"
#include "platform/windows_desktop.h"

namespace brinkmoor::launcher {
Result<void> run_web_command(const WebServiceConfig& config, std::span<const std::string> web_options,
                             bool update_recovery, bool connect_devices) {
  if (auto ensured = ensure_web_with_options(config, web_options, update_recovery); !ensured) return ensured;
  auto record = read_ensured_web_record(config.data);
  if (!record) return std::unexpected(record.error());
  const std::string& login_url = record->loginUrl;
  const bool ssh = in_ssh_session();
  // The record is only opened when it names the local Web UI; anything else could be a file or
  // a program the default handler would start.
  if (!ssh) {
    if (auto valid = validate_native_loopback_url(login_url); !valid) {
      return std::unexpected(Error("refusing to open the Web login URL: " + valid.error()));
    }
  }

  write_stdout("brinkmoor web: " + login_url + "\n");
  set_web_address_reported();
  write_stdout("Web is running in the background; use `brinkmoor stop` to stop it\n");

  if (ssh) {
    write_stdout("Use `brinkmoor web pair` to get a remote URL and access token.\n");
    if (update_recovery || !can_prompt()) return {};
    // No language is passed, so the environment's locale picks the language of the question.
    // Declining still counts as success.
    auto wanted = ask_launch_pairing_wizard(terminal_prompt_streams(), ui_locale_is_chinese(std::nullopt));
    if (!wanted) return std::unexpected(wanted.error());
    if (!*wanted) return {};
    return run_web_pair(config, {});
  }

  if (!update_recovery) ensure_persistent_tray(config.data);
  // The fragment is added after the URL was validated and printed, so the printed address stays
  // the plain login URL.
  const std::string target = connect_devices ? login_url + "#connect-devices" : login_url;
  if (auto opened = open_with_shell(widen(target)); !opened) return std::unexpected(Error(opened.error()));
  return {};
}

// Without `report` the service is ensured, but its address is not printed and no browser is
// opened. The empty option list skips the option save.
Result<void> open_web_instead(const LaunchOptions& options, bool report) {
  auto config = resolve_web_service_config(options.node, options.host_runtime, options.web_runtime, options.node);
  if (!config) return std::unexpected(config.error());
  if (report) return run_web_command(*config, {}, options.update_recovery, false);
  return ensure_web_with_options(*config, {}, options.update_recovery);
}

}  // namespace brinkmoor::launcher
