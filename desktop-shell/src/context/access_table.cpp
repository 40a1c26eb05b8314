/*
 * Decides whether a page in a given window may run a command. AccessTable::resolve turns the
 * generated grants into entries with parsed URL patterns, and allows checks the page's origin and
 * the window or web view label against them. shell_access_table builds the shared table once, and
 * command_allowed and check_command_access query it. What matches no grant is refused.
 */
#include "desktop-shell/src/context/access_table.h"

#include <algorithm>

#include "desktop-shell/src/context/generated_data.h"
#include "desktop-shell/src/context/identity.h"

namespace brinkmoor::shell::context {

namespace {

// Glob with "*" only (any run, also empty), used for the URL pattern's components.
bool wildcard_matches(std::string_view pattern, std::string_view text, bool single_char_wildcard) {
  // Greedy matching that remembers the last star. On a mismatch it returns to just after that star
  // and lets the star take one more character. With "a*c" and "abcc", the star first takes
  // nothing, then "b", then "bc", after which the final "c" matches and both strings are used up.
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == text[t] || (single_char_wildcard && pattern[p] == '?'))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so the pattern must be too, apart from trailing stars, which may
  // match nothing.
  return p == pattern.size();
}

std::vector<std::string> to_strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

}  // namespace

// Cuts the pattern at the first "://", then at the first slash, then at the last colon of the
// authority: "host:80" gives the host name "host" and the port "80". The first rule broken ends
// the parse with a message that quotes the whole pattern.
std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view pattern) {
  const auto invalid = [&](std::string_view why) {
    return std::unexpected("invalid URL pattern " + std::string(pattern) + ": " + std::string(why));
  };
  UrlPattern out;
  out.text_ = std::string(pattern);
  const size_t scheme_end = pattern.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return invalid("no scheme");
  out.scheme_ = std::string(pattern.substr(0, scheme_end));
  for (const char c : out.scheme_) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return invalid("bad scheme");
    }
  }
  std::string_view rest = pattern.substr(scheme_end + 3);
  const size_t path_start = rest.find('/');
  if (path_start == std::string_view::npos) return invalid("no path name");
  std::string_view authority = rest.substr(0, path_start);
  out.pathname_ = std::string(rest.substr(path_start));
  // Matching looks only at scheme, host, port and path, so a query or fragment after the path
  // could not be honoured and is rejected.
  if (out.pathname_.find_first_of("?#") != std::string::npos) return invalid("query or fragment");
  if (authority.find('@') != std::string_view::npos) return invalid("user information");
  // Rejected before the search for a colon, since an IPv6 address contains colons of its own.
  if (authority.starts_with('[')) return invalid("IPv6 host");
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    out.port_ = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
    if (out.port_.empty()) return invalid("empty port");
    if (out.port_ != "*" && !std::ranges::all_of(out.port_, [](char c) { return c >= '0' && c <= '9'; })) {
      return invalid("bad port");
    }
  }
  if (authority.empty()) return invalid("no host name");
  // Host names are compared byte by byte, so a capital letter is refused instead of being folded.
  for (const char c : authority) {
    if (c >= 'A' && c <= 'Z') return invalid("host name not in lower case");
  }
  out.hostname_ = std::string(authority);
  return out;
}

// The scheme must be equal, while host, port and path are matched as globs. A URL without a host
// is matched as an empty host name.
bool UrlPattern::matches(const Url& url) const {
  if (url.scheme != scheme_) return false;
  const std::string host = url.host ? url.host->serialize() : std::string();
  if (!wildcard_matches(hostname_, host, false)) return false;
  const std::string port = url.port ? std::to_string(*url.port) : std::string();
  // A pattern without a port accepts only a URL whose port is unset. The port "*" accepts a set
  // port and also an unset one, because the star matches the empty text.
  if (port_.empty() ? !port.empty() : !wildcard_matches(port_, port, false)) return false;
  return wildcard_matches(pathname_, url.path_string(), false);
}

bool UrlPattern::matches(std::string_view url) const {
  const auto parsed = parse_url(url);
  return parsed && matches(*parsed);
}

// Labels also accept "?" for exactly one character, which the URL components do not.
bool label_glob_matches(std::string_view pattern, std::string_view label) {
  return wildcard_matches(pattern, label, true);
}

std::expected<AccessTable, std::string> AccessTable::resolve() { return resolve(generated::command_grants); }

// One bad URL pattern fails the whole table instead of dropping a single grant. Local grants carry
// no pattern, so theirs is not parsed.
std::expected<AccessTable, std::string> AccessTable::resolve(std::span<const generated::CommandGrantsData> grants) {
  AccessTable table;
  for (const auto& entry : grants) {
    CommandAccess access{std::string(entry.command), {}};
    for (const auto& grant : entry.grants) {
      AccessGrant resolved;
      resolved.local = grant.local;
      if (!grant.local) {
        auto pattern = UrlPattern::parse(grant.url_pattern);
        if (!pattern) return std::unexpected(pattern.error());
        resolved.remote = std::move(*pattern);
      }
      resolved.window_patterns = to_strings(grant.windows);
      access.grants.push_back(std::move(resolved));
    }
    table.commands_.push_back(std::move(access));
  }
  return table;
}

// The pointer refers into the table and is valid only as long as the table is. Null means that the
// command has no entry.
const CommandAccess* AccessTable::find(std::string_view command) const {
  const auto it = std::ranges::find(commands_, command, &CommandAccess::command);
  return it == commands_.end() ? nullptr : &*it;
}

bool AccessTable::allows(std::string_view command, std::string_view window_label, std::string_view page_url,
                         std::string_view webview_label) const {
  // A URL that does not parse is neither local nor able to match a remote pattern, so the call is
  // refused whatever the labels are.
  const auto url = parse_url(page_url);
  const bool local = url && is_builtin_page_origin(*url);
  const auto matching = [&](const CommandAccess& access) {
    return std::ranges::any_of(access.grants, [&](const AccessGrant& grant) {
      // The two kinds of origin exclude each other: a built-in page can use only local grants,
      // even if a remote pattern would fit its URL.
      const bool origin = grant.local ? local : (!local && url && grant.remote && grant.remote->matches(*url));
      if (!origin) return false;
      const bool window = std::ranges::any_of(grant.window_patterns, [&](const std::string& p) {
        return label_glob_matches(p, window_label);
      });
      const bool webview = !webview_label.empty() && std::ranges::any_of(grant.webview_patterns, [&](const std::string& p) {
        return label_glob_matches(p, webview_label);
      });
      // Within a grant the origin must match, and then either the window label or the web view
      // label is enough.
      return window || webview;
    });
  };
  // Denials are checked first, so a matching one wins over a grant for the same command.
  const auto denied = std::ranges::find(denied_, command, &CommandAccess::command);
  if (denied != denied_.end() && matching(*denied)) return false;
  const CommandAccess* access = find(command);
  return access != nullptr && matching(*access);
}

// Built on the first call and kept for the life of the process, so the returned span stays valid.
// Initialization of a local static is thread-safe.
std::span<const Permission> app_permissions() {
  static const std::vector<Permission> permissions = [] {
    std::vector<Permission> out;
    for (const auto& p : generated::permissions) {
      Permission permission{std::string(p.identifier), {}, {}};
      // An empty name stands for no command and is left out, so the lists hold real names only.
      if (!p.allows.empty()) permission.allowed_commands.emplace_back(p.allows);
      if (!p.denies.empty()) permission.denied_commands.emplace_back(p.denies);
      out.push_back(std::move(permission));
    }
    return out;
  }();
  return permissions;
}

std::span<const Capability> shell_capabilities() {
  static const std::vector<Capability> capabilities = [] {
    std::vector<Capability> out;
    for (const auto& c : generated::capabilities) {
      out.push_back({std::string(c.identifier), to_strings(c.windows), c.local, to_strings(c.remote_urls),
                     to_strings(c.permissions)});
    }
    return out;
  }();
  return capabilities;
}

const AccessTable& shell_access_table() {
  // The generated patterns all parse; a table that did not would refuse every call.
  static const AccessTable table = AccessTable::resolve().value_or(AccessTable{});
  return table;
}

bool command_allowed(std::string_view command, std::string_view window_label, std::string_view page_url) {
  return shell_access_table().allows(command, window_label, page_url);
}

// Gives command_allowed's answer as a result whose error is the refusal text for the caller.
std::expected<void, std::string> check_command_access(std::string_view command, std::string_view window_label,
                                                      std::string_view page_url) {
  if (command_allowed(command, window_label, page_url)) return {};
  return std::unexpected(acl_refusal_message(command));
}

std::string acl_refusal_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace brinkmoor::shell::context
