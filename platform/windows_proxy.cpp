/*
 * Turns the user's static Windows proxy settings into proxy variables for child processes. Raw
 * WinHTTP strings are parsed into one URL per scheme plus a bypass list, then merged with an
 * environment whose own proxy variables win over the system's. system_proxy_environment runs the
 * whole chain and carries on without system settings when the read fails. Nothing is cached, so
 * each call reads the settings again.
 */
#include "platform/windows_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <cwctype>

#include "platform/environment.h"
#include "platform/output.h"
#include "platform/text.h"

namespace brinkmoor {
namespace {

bool is_unicode_space(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space; works on UTF-16, where every white-space character is one unit.
std::wstring_view trim(std::wstring_view s) {
  while (!s.empty() && is_unicode_space(static_cast<char32_t>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_unicode_space(static_cast<char32_t>(s.back()))) s.remove_suffix(1);
  return s;
}

// N separators give N + 1 pieces, empty ones included: "a;;b" gives "a", "" and "b", and empty
// input gives one empty piece, so callers skip empties themselves. The pieces are views into `s`,
// whose text must outlive them.
std::vector<std::wstring_view> split(std::wstring_view s, wchar_t sep) {
  std::vector<std::wstring_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::wstring_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::string ascii_lower_letters(std::wstring_view s) {
  std::string out = narrow(s);
  return ascii_lower(out);
}

// Owns a string that WinHTTP allocated and the caller must release with GlobalFree. Copying is
// deleted because two owners would free it twice; value() returns a copy that outlives this
// object.
class GlobalString {
 public:
  explicit GlobalString(wchar_t* p) : p_(p) {}
  ~GlobalString() {
    if (p_ != nullptr) ::GlobalFree(p_);
  }
  GlobalString(const GlobalString&) = delete;
  GlobalString& operator=(const GlobalString&) = delete;
  [[nodiscard]] std::optional<std::wstring> value() const { return p_ ? std::optional<std::wstring>(p_) : std::nullopt; }

 private:
  wchar_t* p_;
};

}  // namespace

std::vector<std::string> parse_proxy_bypass(std::string_view bypass) {
  std::vector<std::string> entries;
  for (std::string_view piece : split(bypass, ';')) {
    piece = trim_ascii_whitespace(piece);
    if (piece.empty() || ascii_iequals(piece, "<local>")) continue;
    if (piece.starts_with("*.")) {
      entries.push_back("." + std::string(piece.substr(2)));
    } else {
      entries.emplace_back(piece);
    }
  }
  return entries;
}

PlatformResult<std::optional<SystemProxySettings>> parse_system_proxy(const RawProxyConfig& raw) {
  // An empty optional is a success meaning "no static proxy", distinct from the error below.
  // Auto-detection or a configuration script rules out the static proxy even when one is also
  // present.
  if (raw.auto_detect || raw.auto_config_url || !raw.proxy) return std::optional<SystemProxySettings>();
  if (!is_valid_utf16(*raw.proxy) || (raw.bypass && !is_valid_utf16(*raw.bypass))) {
    return std::unexpected(PlatformError::invalid("the system proxy settings are not valid Unicode"));
  }
  SystemProxySettings settings;
  for (std::wstring_view piece : split(*raw.proxy, L';')) {
    piece = trim(piece);
    if (piece.empty()) continue;
    std::optional<std::string> scheme;
    std::wstring_view value = piece;
    if (const size_t eq = piece.find(L'='); eq != std::wstring_view::npos) {
      scheme = ascii_lower_letters(trim(piece.substr(0, eq)));
      value = trim(piece.substr(eq + 1));
    }
    // A value with white space inside is skipped rather than failing the parse, so the other
    // pieces still count.
    bool has_space = false;
    for (const wchar_t c : value) has_space = has_space || is_unicode_space(static_cast<char32_t>(c));
    if (value.empty() || has_space) continue;
    std::string url = narrow(value);
    if (url.find("://") == std::string::npos) url = (scheme == "socks" ? "socks5://" : "http://") + url;
    // A piece without a scheme covers http and https but not socks. Later pieces overwrite earlier
    // ones, so "p:1;https=q:2" leaves http on p:1 and https on q:2. Other schemes are ignored.
    if (!scheme) {
      settings.http = url;
      settings.https = url;
    } else if (*scheme == "http") {
      settings.http = url;
    } else if (*scheme == "https") {
      settings.https = url;
    } else if (*scheme == "socks") {
      settings.socks = url;
    }
  }
  settings.bypass = parse_proxy_bypass(raw.bypass ? narrow(*raw.bypass) : std::string());
  return std::optional<SystemProxySettings>(std::move(settings));
}

PlatformResult<std::optional<SystemProxySettings>> read_system_proxy() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::unexpected(PlatformError::last_error());
  // All three strings get an owner before parsing starts, so they are freed whether parsing
  // succeeds or fails.
  const GlobalString auto_url(config.lpszAutoConfigUrl), proxy(config.lpszProxy), bypass(config.lpszProxyBypass);
  return parse_system_proxy(RawProxyConfig{config.fAutoDetect != FALSE, auto_url.value(), proxy.value(), bypass.value()});
}

// Returns only the variables to set for the child, not a whole environment.
ProxyEnvironment proxy_environment_for(const std::optional<SystemProxySettings>& system,
                                       const std::vector<std::pair<std::wstring, std::wstring>>& environment) {
  const auto lookup = [&](std::wstring_view name) -> std::optional<std::wstring> {
    for (const auto& [n, v] : environment) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
  ProxyEnvironment list;
  // Two existing spellings are both kept, even if they differ; a single one is copied to the
  // other. The system value is used only when neither exists, so a variable that is set but empty
  // still keeps it out.
  const auto set_proxy_pair = [&](const wchar_t* upper, const wchar_t* lower, const std::optional<std::string>& sys) {
    const auto u = lookup(upper), l = lookup(lower);
    if (u && l) {
      list.emplace_back(upper, *u);
      list.emplace_back(lower, *l);
    } else if (u || l) {
      list.emplace_back(upper, u ? *u : *l);
      list.emplace_back(lower, u ? *u : *l);
    } else if (sys) {
      list.emplace_back(upper, widen(*sys));
      list.emplace_back(lower, widen(*sys));
    }
  };
  set_proxy_pair(L"HTTP_PROXY", L"http_proxy", system ? system->http : std::nullopt);
  set_proxy_pair(L"HTTPS_PROXY", L"https_proxy", system ? system->https : std::nullopt);
  set_proxy_pair(L"ALL_PROXY", L"all_proxy", system ? system->socks : std::nullopt);

  // An empty proxy value is passed on in the list but does not count as a proxy in use.
  bool in_use = false;
  for (const auto& [n, v] : list) {
    in_use = in_use || ((n == L"HTTP_PROXY" || n == L"HTTPS_PROXY" || n == L"ALL_PROXY") && !v.empty());
  }

  std::vector<std::string> entries;
  const auto add_split = [&](const std::optional<std::wstring>& value) {
    if (!value) return;
    // Needs a named string, because the pieces from split are views into it.
    const std::string text = narrow(*value);
    for (std::string_view piece : split(std::string_view(text), ',')) {
      piece = trim_ascii_whitespace(piece);
      if (!piece.empty()) entries.emplace_back(piece);
    }
  };
  const auto env_no_proxy = lookup(L"NO_PROXY"), env_no_proxy_lower = lookup(L"no_proxy");
  add_split(env_no_proxy);
  add_split(env_no_proxy_lower);
  if (system) {
    for (const std::string& entry : system->bypass) {
      const std::string_view trimmed = trim_ascii_whitespace(entry);
      if (!trimmed.empty()) entries.emplace_back(trimmed);
    }
  }
  // Loopback names go into the list whatever the settings say, so that a proxy is not used for the
  // child's local connections.
  for (const char* local : {"localhost", "127.0.0.1", "::1"}) entries.emplace_back(local);
  std::vector<std::string> unique;
  for (const std::string& entry : entries) {
    bool seen = false;
    for (const std::string& kept : unique) seen = seen || ascii_iequals(kept, entry);
    if (!seen) unique.push_back(entry);
  }
  // Both spellings get the same merged list, replacing what the environment had. With no proxy in
  // use and neither variable set, nothing is added.
  if (in_use || env_no_proxy || env_no_proxy_lower) {
    std::string joined;
    for (size_t i = 0; i < unique.size(); ++i) joined += (i ? "," : "") + unique[i];
    list.emplace_back(L"NO_PROXY", widen(joined));
    list.emplace_back(L"no_proxy", widen(joined));
  }
  // An existing value is passed on as it is, even if it turns the feature off; "1", which makes
  // Node honour the proxy variables, is added only when a proxy is in use.
  if (const auto node = lookup(L"NODE_USE_ENV_PROXY")) {
    list.emplace_back(L"NODE_USE_ENV_PROXY", *node);
  } else if (in_use) {
    list.emplace_back(L"NODE_USE_ENV_PROXY", L"1");
  }
  return list;
}

ProxyEnvironment system_proxy_environment() {
  const auto environment = current_environment();
  std::optional<SystemProxySettings> system;
  // A failed read costs only the system's share: the merge still runs, so proxy variables already
  // in the environment reach the child.
  if (auto read = read_system_proxy()) {
    system = std::move(*read);
  } else {
    write_stderr("brinkmoor: could not read Windows system proxy settings\n");
  }
  return proxy_environment_for(system, environment);
}

}  // namespace brinkmoor
