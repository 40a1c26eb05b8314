#pragma once

// The access table of the shell's commands, resolved from the capability files when the program
// is built, and its matcher: a command passes only when a grant of it matches the calling page's
// origin (a built-in page, or a remote URL pattern) and the label of the calling window.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"

namespace brinkmoor::shell::context {

namespace generated {
struct CommandGrantsData;
}  // namespace generated

// A URL pattern of the form scheme://hostname[:port]/pathname, where "*" in the host name, the
// port or the path name stands for any text (the port also for none). User information, query
// and fragment are not constrained.
class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> parse(std::string_view pattern);
  [[nodiscard]] bool matches(const Url& url) const;
  [[nodiscard]] bool matches(std::string_view url) const;
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string hostname_;
  std::string port_;
  std::string pathname_;
};

// A glob over labels: "*" any run of characters, "?" one character.
bool label_glob_matches(std::string_view pattern, std::string_view label);

struct AccessGrant {
  bool local = false;                       // a built-in page; else the remote pattern below
  std::optional<UrlPattern> remote;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;  // none in this shell
};

struct CommandAccess {
  std::string command;
  std::vector<AccessGrant> grants;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

class AccessTable {
 public:
  // Parses every pattern of the generated table (or of `grants`); fails on a pattern that does
  // not parse.
  static std::expected<AccessTable, std::string> resolve();
  static std::expected<AccessTable, std::string> resolve(std::span<const generated::CommandGrantsData> grants);

  [[nodiscard]] std::span<const CommandAccess> commands() const { return commands_; }
  [[nodiscard]] std::span<const CommandAccess> denied() const { return denied_; }
  [[nodiscard]] const CommandAccess* find(std::string_view command) const;

  // Whether `command` may run for a page at `page_url` in the window labelled `window_label`
  // (and, when given, the web view labelled `webview_label`).
  [[nodiscard]] bool allows(std::string_view command, std::string_view window_label, std::string_view page_url,
                            std::string_view webview_label = {}) const;

 private:
  std::vector<CommandAccess> commands_;
  std::vector<CommandAccess> denied_;  // no capability grants a deny permission
};

// The shell's permission manifest (key "__app-acl__"): an allow and a deny permission per command.
inline constexpr std::string_view kAppPermissionManifest = "__app-acl__";
std::span<const Permission> app_permissions();
// The nine capabilities in the configuration's order.
std::span<const Capability> shell_capabilities();

// The resolved table of this program, parsed once.
const AccessTable& shell_access_table();

// The access check the framework makes before a command handler sees a call.
bool command_allowed(std::string_view command, std::string_view window_label, std::string_view page_url);

// The same check with the refusal as the page receives it: "Command {} not allowed by ACL".
std::expected<void, std::string> check_command_access(std::string_view command, std::string_view window_label,
                                                      std::string_view page_url);

std::string acl_refusal_message(std::string_view command);

}  // namespace brinkmoor::shell::context
