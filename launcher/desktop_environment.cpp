/*
 * Turns the launcher's own environment into what the desktop application is started with: an
 * ordered list of variables and a set of Chromium switches. The environment builder joins the
 * caller's resources, port and nonce with values read by get_env and with a snapshot of the whole
 * block; npm and profile paths pass only when absolute. Proxy switches take a separate route: the
 * server address is checked and rebuilt before the bypass list is read, and a bad setting comes
 * back as text that names its variable.
 */
#include "launcher/desktop_environment.h"

#include <windows.h>

#include <algorithm>
#include <map>

#include "launcher/install_layout.h"
#include "platform/environment.h"
#include "platform/json_record.h"
#include "platform/output.h"
#include "platform/path_utils.h"
#include "platform/text.h"
#include "platform/url.h"
#include "platform/windows_proxy.h"

namespace brinkmoor::launcher {
namespace {

constexpr const wchar_t* kNpmVariables[] = {L"BRINKMOOR_NPM_NODE_PATH", L"BRINKMOOR_NPM_CLI_PATH",
                                            L"BRINKMOOR_NPM_LAUNCHER_PATH", L"BRINKMOOR_NPM_PACKAGE_ROOT"};
constexpr const wchar_t* kManagedVariables[] = {L"HOME", L"ZDOTDIR", L"VEXAL_HOME", L"USERPROFILE",
                                                L"VEXAL_ELECTRON_USER_DATA_PATH"};

constexpr const char* kServerVariable = "BRINKMOOR_DESKTOP_PROXY_SERVER";
constexpr const char* kBypassVariable = "BRINKMOOR_DESKTOP_PROXY_BYPASS_LIST";
constexpr const char* kSingleAddress = "use a single http://host[:port] or https://host[:port] address";

bool is_unicode_space(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool ascii_letter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// Reads one proxy variable: none when unset or blank, else the text without outer spaces.
std::expected<std::optional<std::wstring>, std::string> read_proxy_setting(const char* name) {
  const auto value = get_env(widen(name));
  if (!value) return std::optional<std::wstring>();
  if (!is_valid_utf16(*value)) return std::unexpected(std::string(name) + ": use valid Unicode text");
  for (const wchar_t c : *value) {
    // The check runs before trimming, so a trailing tab or line feed is an error and is not
    // dropped as outer space.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return std::unexpected(std::string(name) + ": remove control characters");
  }
  std::wstring_view text = *value;
  while (!text.empty() && text.front() == L' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == L' ') text.remove_suffix(1);
  if (text.empty()) return std::optional<std::wstring>();
  return std::optional<std::wstring>(std::wstring(text));
}

// Checks the raw text piece by piece before parse_url sees it, then builds the answer from the
// parsed parts, so that only scheme, host and optional port reach the command line. The caller
// passes text already trimmed by read_proxy_setting.
std::expected<std::wstring, std::string> validate_proxy_server(const std::wstring& server) {
  const auto fail = [](const char* message) {
    return std::unexpected(std::string(kServerVariable) + ": " + message);
  };
  const size_t sep = server.find(L"://");
  if (sep == std::wstring::npos) return fail(kSingleAddress);
  const std::string scheme = ascii_lower(narrow(server.substr(0, sep)));
  bool letters = true;
  for (const wchar_t c : server.substr(0, sep)) letters = letters && ascii_letter(c);
  if (!letters || (scheme != "http" && scheme != "https")) return fail(kSingleAddress);
  std::wstring authority = server.substr(sep + 3);
  // "http://" itself ends with the slash of its separator, leaving nothing to drop.
  if (server.ends_with(L'/') && !authority.empty()) authority.pop_back();
  if (authority.empty()) return fail(kSingleAddress);
  if (authority.find(L'@') != std::wstring::npos) return fail("remove user information from the proxy address");
  // Comma, semicolon and equals sign would let --proxy-server read the text as a list or a
  // per-scheme map; slash, question mark and hash would start a path, query or fragment.
  if (authority.find_first_of(L"/?#%,;=\\") != std::wstring::npos) return fail(kSingleAddress);
  for (const wchar_t c : authority) {
    if (is_unicode_space(static_cast<char32_t>(c))) return fail(kSingleAddress);
  }
  std::optional<std::wstring> port;
  // A bracketed IPv6 address has colons of its own, so the port is sought only after the bracket:
  // "[::1]:8080" closes at 4 and leaves ":8080". Without brackets the first colon starts the port,
  // so "::1" yields ":1" and fails the digit test.
  if (authority.starts_with(L'[')) {
    const size_t close = authority.find(L']');
    if (close == std::wstring::npos) return fail(kSingleAddress);
    const std::wstring rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != L':') return fail(kSingleAddress);
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.find(L':'); colon != std::wstring::npos) {
    port = authority.substr(colon + 1);
  }
  if (port) {
    if (port->empty() || port->find_first_not_of(L"0123456789") != std::wstring::npos) {
      return fail("use a port from 1 to 65535, or omit it");
    }
    unsigned long value = 0;
    // Capping at 65536 keeps a long digit string from overflowing while it stays out of range:
    // 70000 goes 7, 70, 700, 7000, 65536. Leading zeros are accepted, so 0080 counts as 80.
    for (const wchar_t c : *port) value = std::min(value * 10 + static_cast<unsigned long>(c - L'0'), 65536ul);
    if (value < 1 || value > 65535) return fail("use a port from 1 to 65535, or omit it");
  }
  auto url = parse_url(narrow(server));
  if (!url || !url->host) return fail(kSingleAddress);
  if (url->host->kind == UrlHost::Kind::Domain) {
    for (const char c : url->host->text) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
      if (!ok) return fail(kSingleAddress);
    }
  } else if (url->host->kind != UrlHost::Kind::Ipv4 && url->host->kind != UrlHost::Kind::Ipv6) {
    return fail(kSingleAddress);
  }
  std::string address = url->scheme + "://" + url->host->serialize();
  if (url->port) address += ":" + std::to_string(*url->port);
  return widen(address);
}

}  // namespace

bool is_absolute_path_value(std::wstring_view value) { return is_absolute_windows_path(value); }

// The outer loop runs over the names, so the result follows the order of kNpmVariables, not that
// of the block. A relative value does not end the search: a later entry with the same name and an
// absolute value is still taken.
EnvironmentList pick_inherited_variables(const EnvironmentList& environment) {
  EnvironmentList picked;
  for (const wchar_t* name : kNpmVariables) {
    for (const auto& [n, v] : environment) {
      if (n == name && is_absolute_path_value(v)) {
        picked.emplace_back(n, v);
        break;
      }
    }
  }
  return picked;
}

EnvironmentList desktop_managed_environment(const EnvironmentList& block) {
  // The whole block is searched for the marker before anything is collected, so its position does
  // not matter.
  for (const auto& [n, v] : block) {
    if (same_variable_name(n, L"BRINKMOOR_REMOTE_SSH_MANAGED") && v == L"1") return {};
  }
  EnvironmentList managed;
  for (const auto& [n, v] : block) {
    for (const wchar_t* name : kManagedVariables) {
      if (n == name && is_absolute_path_value(v)) managed.emplace_back(n, v);
    }
  }
  return managed;
}

std::vector<std::wstring> electron_user_data_argument(std::span<const std::wstring> base,
                                                      const EnvironmentList& environment,
                                                      std::span<const std::wstring> extra) {
  std::vector<std::wstring> args(base.begin(), base.end());
  for (const auto& [n, v] : environment) {
    if (n == L"VEXAL_ELECTRON_USER_DATA_PATH" && is_absolute_path_value(v)) {
      args.push_back(L"--user-data-dir=" + v);
      break;
    }
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::expected<std::vector<std::wstring>, std::string> desktop_proxy_arguments() {
  auto server = read_proxy_setting(kServerVariable);
  if (!server) return std::unexpected(server.error());
  // With no server the bypass list is not even read, so a faulty list causes no error on its own.
  if (!*server) return std::vector<std::wstring>();
  auto address = validate_proxy_server(**server);
  if (!address) return std::unexpected(address.error());
  std::vector<std::wstring> args{L"--proxy-server=" + *address};

  auto bypass = read_proxy_setting(kBypassVariable);
  if (!bypass) return std::unexpected(bypass.error());
  if (!*bypass) return args;
  const std::wstring& text = **bypass;
  size_t start = 0;
  // Running i up to and including the length closes the last rule, which has no separator after
  // it. In "localhost;<-LOOPBACK>" the first rule spans 0 to 9, start becomes 10, and the second
  // ends at the length, 21.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == L',' || text[i] == L';') {
      std::wstring_view rule = std::wstring_view(text).substr(start, i - start);
      while (!rule.empty() && is_unicode_space(static_cast<char32_t>(rule.front()))) rule.remove_prefix(1);
      while (!rule.empty() && is_unicode_space(static_cast<char32_t>(rule.back()))) rule.remove_suffix(1);
      // Chromium keeps loopback addresses off the proxy unless this rule subtracts that default,
      // so it would send local traffic to the proxy. The comparison ignores ASCII case.
      if (ascii_iequals(narrow(rule), "<-loopback>")) {
        return std::unexpected(std::string(kBypassVariable) + ": remove <-loopback> to preserve local Desktop communication");
      }
      start = i + 1;
    }
  }
  if (text.find_first_of(L"'\"@") != std::wstring::npos) {
    return std::unexpected(std::string(kBypassVariable) +
                           ": use unquoted Chromium bypass rules without user information");
  }
  // The loop above only inspects the rules; the text goes out as it was read, with inner spaces
  // and separators kept.
  args.push_back(L"--proxy-bypass-list=" + text);
  return args;
}

Result<DesktopEnvironment> build_desktop_environment(const LaunchResources& resources, const Path& descriptor_path,
                                                     uint16_t control_port, const std::string& nonce) {
  auto running = current_executable_path();
  if (!running) return std::unexpected(Error(running.error()));
  auto launcher = canonicalize(*running);
  if (!launcher) return std::unexpected(Error(launcher.error()));
  const bool development = development_checkout_root(*launcher).has_value();
  const bool remote_managed = env_equals(L"BRINKMOOR_REMOTE_SSH_MANAGED", L"1");
  const EnvironmentList block = current_environment();

  DesktopEnvironment result;
  EnvironmentList& list = result.environment;
  // Seven pairs are unconditional; the optional ones after them let the list grow. Pairs are
  // appended without a check for duplicates.
  list.reserve(7);
  list.emplace_back(L"BRINKMOOR_HOST_NODE_PATH", resources.node.native());
  list.emplace_back(L"BRINKMOOR_HOST_RUNTIME_PATH", resources.host_runtime.native());
  list.emplace_back(L"BRINKMOOR_LAUNCHER_PID", std::to_wstring(::GetCurrentProcessId()));
  list.emplace_back(L"BRINKMOOR_LAUNCHER_EXECUTABLE", launcher->native());
  list.emplace_back(L"BRINKMOOR_RUNTIME_DESCRIPTOR_PATH", descriptor_path.native());
  list.emplace_back(L"BRINKMOOR_CONTROL_PORT", std::to_wstring(control_port));
  list.emplace_back(L"BRINKMOOR_CONTROL_NONCE", widen(nonce));
  if (resources.pi) list.emplace_back(L"BRINKMOOR_PI_COMMAND", simplify_verbatim_path(resources.pi->native()));
  // A remotely managed launch leaves the data directory out; the same marker makes
  // desktop_managed_environment return nothing below.
  if (!remote_managed) {
    if (auto data_dir = get_env(L"BRINKMOOR_DATA_DIR")) list.emplace_back(L"BRINKMOOR_DATA_DIR", *data_dir);
  }
  if (env_equals(L"BRINKMOOR_STARTUP_TRACE", L"1")) list.emplace_back(L"BRINKMOOR_STARTUP_TRACE", L"1");
  if (auto dev_version = get_env(L"BRINKMOOR_DEV_VERSION")) list.emplace_back(L"BRINKMOOR_DEV_VERSION", *dev_version);
  if (!development) {
    for (auto& pair : pick_inherited_variables(block)) list.push_back(std::move(pair));
  } else {
    // A development checkout passes no npm variable and names them all for removal, since leaving
    // them out of the list would not keep a direct start from inheriting them.
    for (const wchar_t* name : kNpmVariables) result.removed_variables.push_back(narrow(name));
  }
  if (auto web = get_env(L"BRINKMOOR_WEB_SERVICE"); web && (*web == L"0" || *web == L"1")) {
    list.emplace_back(L"BRINKMOOR_WEB_SERVICE", *web);
  }
  for (auto& pair : desktop_managed_environment(block)) list.push_back(std::move(pair));
  if (auto entry = get_env(L"BRINKMOOR_TESSEL_CODE_ENTRYPOINT")) {
    list.emplace_back(L"BRINKMOOR_TESSEL_CODE_ENTRYPOINT", *entry);
  }
  for (const wchar_t* name : {L"PATH", L"PATHEXT"}) {
    if (auto value = get_env(name)) list.emplace_back(name, *value);
  }
  for (auto& pair : system_proxy_environment()) list.push_back(std::move(pair));
  return result;
}

Result<void> run_proxy_environment_command() {
  // The map orders names by their narrow bytes and keeps the last value of a repeated name.
  std::map<std::string, std::string> sorted;
  for (const auto& [name, value] : system_proxy_environment()) sorted[narrow(name)] = narrow(value);
  json::Value object = json::Value::object();
  for (const auto& [name, value] : sorted) object[name] = value;
  write_stdout(json::dump_compact(object) + "\n");
  return {};
}

}  // namespace brinkmoor::launcher
