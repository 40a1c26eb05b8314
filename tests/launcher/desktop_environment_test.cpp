#include "launcher/desktop_environment.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/text.h"

namespace brinkmoor::launcher {
namespace {

TEST(DesktopProxyArguments, ServerAndBypassTable) {
  struct Case {
    std::optional<std::wstring> server;
    std::optional<std::wstring> bypass;
    std::vector<std::wstring> args;
    std::string error;
  };
  const std::string port = "BRINKMOOR_DESKTOP_PROXY_SERVER: use a port from 1 to 65535, or omit it";
  const std::string address =
      "BRINKMOOR_DESKTOP_PROXY_SERVER: use a single http://host[:port] or https://host[:port] address";
  const Case cases[] = {
      {std::nullopt, L"anything'@", {}, ""},
      {L"   ", std::nullopt, {}, ""},
      {L"  HTTP://Proxy:8080/  ", std::nullopt, {L"--proxy-server=http://proxy:8080"}, ""},
      {L"https://proxy:443", std::nullopt, {L"--proxy-server=https://proxy"}, ""},
      {L"http://[::1]:3128", std::nullopt, {L"--proxy-server=http://[::1]:3128"}, ""},
      {L"http://127.1:8", std::nullopt, {L"--proxy-server=http://127.0.0.1:8"}, ""},
      {L"http://proxy:0", std::nullopt, {}, port},
      {L"http://proxy:65536", std::nullopt, {}, port},
      {L"http://proxy:", std::nullopt, {}, port},
      {L"http://user@proxy", std::nullopt, {}, "BRINKMOOR_DESKTOP_PROXY_SERVER: remove user information from the proxy address"},
      {L"socks5://proxy:1080", std::nullopt, {}, address},
      {L"proxy:8080", std::nullopt, {}, address},
      {L"http://a,b", std::nullopt, {}, address},
      {L"http://a/path", std::nullopt, {}, address},
      {L"http://[::1", std::nullopt, {}, address},
      {L"http://a\tb", std::nullopt, {}, "BRINKMOOR_DESKTOP_PROXY_SERVER: remove control characters"},
      {std::wstring(L"http://a") + static_cast<wchar_t>(0xD800), std::nullopt, {},
       "BRINKMOOR_DESKTOP_PROXY_SERVER: use valid Unicode text"},
      {L"http://p:1", L" localhost;*.corp ", {L"--proxy-server=http://p:1", L"--proxy-bypass-list=localhost;*.corp"}, ""},
      {L"http://p:1", L"foo, <-LOOPBACK> ,bar", {},
       "BRINKMOOR_DESKTOP_PROXY_BYPASS_LIST: remove <-loopback> to preserve local Desktop communication"},
      {L"http://p:1", L"'*.corp'", {},
       "BRINKMOOR_DESKTOP_PROXY_BYPASS_LIST: use unquoted Chromium bypass rules without user information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.server.value_or(L"(unset)")) + " / " + narrow(c.bypass.value_or(L"(unset)")));
    ScopedEnv env;
    c.server ? env.set(L"BRINKMOOR_DESKTOP_PROXY_SERVER", *c.server) : env.unset(L"BRINKMOOR_DESKTOP_PROXY_SERVER");
    c.bypass ? env.set(L"BRINKMOOR_DESKTOP_PROXY_BYPASS_LIST", *c.bypass)
             : env.unset(L"BRINKMOOR_DESKTOP_PROXY_BYPASS_LIST");
    auto r = desktop_proxy_arguments();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.args);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(DesktopManagedEnvironment, AbsolutePathsUnlessManagedOverSsh) {
  const EnvironmentList block = {{L"HOME", L"C:\\Users\\a"},  {L"VEXAL_HOME", L"relative"},
                                 {L"USERPROFILE", L"\\nodrive"}, {L"ZDOTDIR", L"C:nobackslash"},
                                 {L"VEXAL_ELECTRON_USER_DATA_PATH", L"\\\\server\\share\\d"}, {L"home", L"C:\\x"}};
  const EnvironmentList expected = {{L"HOME", L"C:\\Users\\a"}, {L"VEXAL_ELECTRON_USER_DATA_PATH", L"\\\\server\\share\\d"}};
  EXPECT_EQ(desktop_managed_environment(block), expected);

  for (const wchar_t* value : {L"true", L" 1"}) {
    EnvironmentList with = block;
    with.emplace_back(L"BRINKMOOR_REMOTE_SSH_MANAGED", value);
    EXPECT_EQ(desktop_managed_environment(with), expected);
  }
  EnvironmentList managed = block;
  managed.emplace_back(L"BRINKMOOR_REMOTE_SSH_MANAGED", L"1");
  EXPECT_TRUE(desktop_managed_environment(managed).empty());
  // No managed variables, so no --user-data-dir either.
  const std::vector<std::wstring> base = {L"--remote-debugging-port=1"};
  EXPECT_EQ(electron_user_data_argument(base, desktop_managed_environment(managed), {}), base);
}

TEST(ElectronUserDataArgument, InsertsBetweenBaseAndExtra) {
  const std::vector<std::wstring> base = {L"a"}, extra = {L"--proxy-server=http://p:1"};
  EXPECT_EQ(electron_user_data_argument(base, {{L"VEXAL_ELECTRON_USER_DATA_PATH", L"rel"},
                                               {L"VEXAL_ELECTRON_USER_DATA_PATH", L"D:\\data dir"}},
                                        extra),
            (std::vector<std::wstring>{L"a", L"--user-data-dir=D:\\data dir", L"--proxy-server=http://p:1"}));
}

TEST(PickInheritedVariables, FirstAbsoluteValueOfEachNpmName) {
  const EnvironmentList env = {{L"BRINKMOOR_NPM_CLI_PATH", L"rel"},
                               {L"BRINKMOOR_NPM_NODE_PATH", L"C:\\node\\node.exe"},
                               {L"BRINKMOOR_NPM_CLI_PATH", L"C:\\cli.js"},
                               {L"brinkmoor_npm_package_root", L"C:\\pkg"}};
  const EnvironmentList expected = {{L"BRINKMOOR_NPM_NODE_PATH", L"C:\\node\\node.exe"},
                                    {L"BRINKMOOR_NPM_CLI_PATH", L"C:\\cli.js"}};
  EXPECT_EQ(pick_inherited_variables(env), expected);
}

}  // namespace
}  // namespace brinkmoor::launcher
