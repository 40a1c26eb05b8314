/*
 * Checks how a static Windows proxy configuration is parsed into one URL per scheme and a bypass
 * list, and how that result merges with an existing environment into a list of proxy variables.
 * Most tests pass literal values to the parsing and merging functions; the last one reads real
 * settings through a sandboxed current-user key. Expected lists are compared whole, so the order
 * of the variables is part of what is pinned.
 */
#include "platform/windows_proxy.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/handle.h"
#include "platform/text.h"
#include "support/registry_sandbox.h"

namespace brinkmoor {
namespace {

using Env = std::vector<std::pair<std::wstring, std::wstring>>;

// Unwraps only the outer result, so a parse error ends the test, while an empty optional, meaning
// no static proxy applies, still reaches the caller.
std::optional<SystemProxySettings> parsed(const wchar_t* proxy, const wchar_t* bypass = nullptr) {
  RawProxyConfig raw;
  raw.proxy = proxy;
  if (bypass) raw.bypass = bypass;
  return parse_system_proxy(raw).value();
}

TEST(ParseSystemProxy, Table) {
  struct Case {
    const wchar_t* proxy;
    std::optional<std::string> http, https, socks;
  };
  // A bare host serves http and https but not socks. Scheme names match in any case and blanks
  // around them are ignored; when a scheme is repeated the last entry wins, so a:2 replaces a:1.
  const Case cases[] = {
      {L"host:8080", "http://host:8080", "http://host:8080", std::nullopt},
      {L"http=a:1;https=b:2;socks=c:3", "http://a:1", "http://b:2", "socks5://c:3"},
      {L" HTTPS = https://secure:443 ", std::nullopt, "https://secure:443", std::nullopt},
      {L"a:1 b:2", std::nullopt, std::nullopt, std::nullopt},
      {L"ftp=f:21;socks5=s:1;http=", std::nullopt, std::nullopt, std::nullopt},
      {L"http=a:1;http=a:2", "http://a:2", std::nullopt, std::nullopt},
      {L";;\u3000;", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.proxy));
    const auto s = parsed(c.proxy);
    // Even text with no usable entry, such as the one made only of separators, yields a settings
    // object with three empty fields, not an empty optional.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->http, c.http);
    EXPECT_EQ(s->https, c.https);
    EXPECT_EQ(s->socks, c.socks);
  }
}

TEST(ParseSystemProxy, OnlyPurelyStaticSettingsCount) {
  RawProxyConfig raw;
  raw.proxy = L"host:8080";
  raw.auto_detect = true;
  EXPECT_EQ(parse_system_proxy(raw).value(), std::nullopt);
  raw.auto_detect = false;
  raw.auto_config_url = L"http://wpad/wpad.dat";
  EXPECT_EQ(parse_system_proxy(raw).value(), std::nullopt);
  EXPECT_EQ(parse_system_proxy(RawProxyConfig{}).value(), std::nullopt);
  // Starting over drops the auto-config URL, so the failure below can come only from the proxy
  // text.
  raw = {};
  // A lone high surrogate is invalid UTF-16. It must be reported as an error, not as "no proxy".
  raw.proxy = std::wstring(L"host:") + static_cast<wchar_t>(0xD800);
  EXPECT_FALSE(parse_system_proxy(raw));
}

TEST(ParseProxyBypass, DropsLocalAndRewritesWildcards) {
  // The star of *.corp goes and its dot stays, <LOCAL> is dropped in any case, intranet is
  // trimmed, and empty items vanish.
  EXPECT_EQ(parse_proxy_bypass("*.corp;<LOCAL>; intranet ;;"), (std::vector<std::string>{".corp", "intranet"}));
}

TEST(ProxyEnvironmentFor, SingleSystemProxy) {
  const ProxyEnvironment expected = {
      {L"HTTP_PROXY", L"http://host:8080"},  {L"http_proxy", L"http://host:8080"},
      {L"HTTPS_PROXY", L"http://host:8080"}, {L"https_proxy", L"http://host:8080"},
      {L"NO_PROXY", L"localhost,127.0.0.1,::1"}, {L"no_proxy", L"localhost,127.0.0.1,::1"},
      {L"NODE_USE_ENV_PROXY", L"1"},
  };
  EXPECT_EQ(proxy_environment_for(parsed(L"host:8080"), {}), expected);
}

TEST(ProxyEnvironmentFor, TheLaunchersOwnValuesWin) {
  // HTTPS_PROXY fills both spellings. Http_Proxy matches neither exact spelling, so the system
  // value is used for http.
  const Env env = {{L"HTTPS_PROXY", L"http://mine:1"}, {L"Http_Proxy", L"ignored"}, {L"NODE_USE_ENV_PROXY", L"0"}};
  const auto list = proxy_environment_for(parsed(L"sys:2", L"*.corp"), env);
  const ProxyEnvironment expected = {
      {L"HTTP_PROXY", L"http://sys:2"},      {L"http_proxy", L"http://sys:2"},
      {L"HTTPS_PROXY", L"http://mine:1"},    {L"https_proxy", L"http://mine:1"},
      {L"NO_PROXY", L".corp,localhost,127.0.0.1,::1"}, {L"no_proxy", L".corp,localhost,127.0.0.1,::1"},
      {L"NODE_USE_ENV_PROXY", L"0"},
  };
  EXPECT_EQ(list, expected);
}

TEST(ProxyEnvironmentFor, BothNamesKeepTheirOwnValues) {
  // Given in reverse order on purpose: the result still lists the upper-case name first.
  const Env env = {{L"http_proxy", L"lower"}, {L"HTTP_PROXY", L"upper"}};
  const auto list = proxy_environment_for(std::nullopt, env);
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0], (std::pair<std::wstring, std::wstring>{L"HTTP_PROXY", L"upper"}));
  EXPECT_EQ(list[1], (std::pair<std::wstring, std::wstring>{L"http_proxy", L"lower"}));
}

TEST(ProxyEnvironmentFor, NoProxyMergesWithoutAProxy) {
  // LOCALHOST already covers localhost regardless of case, so only the two loopback addresses are
  // appended.
  const auto list = proxy_environment_for(std::nullopt, {{L"NO_PROXY", L"a, b,,LOCALHOST"}});
  const ProxyEnvironment expected = {{L"NO_PROXY", L"a,b,LOCALHOST,127.0.0.1,::1"},
                                     {L"no_proxy", L"a,b,LOCALHOST,127.0.0.1,::1"}};
  EXPECT_EQ(list, expected);
  // The loopback entries are not added on their own: with neither a proxy nor a proxy variable the
  // list stays empty.
  EXPECT_TRUE(proxy_environment_for(std::nullopt, {{L"PATH", L"x"}}).empty());
}

TEST(ReadSystemProxy, ReadsTheUsersStaticSettings) {
  // The settings of a private current-user key, so that no other test sees them.
  testing::CurrentUserSandbox sandbox;
  // Must hold before the next step, which writes proxy settings.
  ASSERT_TRUE(sandbox.active());
  constexpr uint32_t kDirect = 1, kProxy = 2, kAutoDetect = 8;
  ASSERT_TRUE(testing::set_proxy_connection_settings(kDirect | kProxy, "http=a:1;https=b:2", "*.corp;<local>"));
  auto r = read_system_proxy();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->http, "http://a:1");
  EXPECT_EQ((*r)->https, "http://b:2");
  EXPECT_EQ((*r)->bypass, std::vector<std::string>{".corp"});

  // The flags are now 1 | 2 | 8 = 11. The auto-detect bit alone turns a successful read into one
  // without settings.
  ASSERT_TRUE(testing::set_proxy_connection_settings(kDirect | kProxy | kAutoDetect, "a:1", ""));
  r = read_system_proxy();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace brinkmoor
