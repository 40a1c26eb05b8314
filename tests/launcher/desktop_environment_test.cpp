/*
 * These tests pin down how launcher settings become Electron command-line arguments and the
 * environment block for the desktop process. The pure functions are called with literal lists,
 * while the rest read process variables or the current user's proxy settings, so those tests first
 * put that shared state into a known condition. Proxy handling is checked three ways: against a
 * fixed table, against URLs parsed by a real Node.js process, and through the JSON the proxy
 * command prints. List results are compared as whole vectors, so a change in order fails just as a
 * change in content does.
 */
#include "launcher/desktop_environment.h"

#include "platform/json_record.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "platform/environment.h"
#include "platform/handle.h"
#include "platform/prepared_command.h"
#include "platform/text.h"
#include "support/registry_sandbox.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor::launcher {
namespace {

// Each row sets both variables, runs the parser and compares either the argument list or the exact
// error text. An empty error field selects the success branch, so a row that should fail must
// spell out its message.
TEST(DesktopProxyArguments, ServerAndBypassTable) {
  struct Case {
    // nullopt means the variable is absent, which is a different input from the whitespace-only
    // value in the second row; both give no arguments.
    std::optional<std::wstring> server;
    std::optional<std::wstring> bypass;
    std::vector<std::wstring> args;
    std::string error;
  };
  const std::string port = "BRINKMOOR_DESKTOP_PROXY_SERVER: use a port from 1 to 65535, or omit it";
  const std::string address =
      "BRINKMOOR_DESKTOP_PROXY_SERVER: use a single http://host[:port] or https://host[:port] address";
  // With no server the bypass value isn't even validated: "anything'@" passes in the first row,
  // while a quoted list next to a server is an error. Accepted addresses are trimmed, lower-cased
  // and normalised, so https with port 443 loses the port and 127.1 becomes 127.0.0.1. Ports 0 and
  // 65536 sit just outside the accepted range, and a colon with nothing after it counts as a port
  // error too. The <-loopback> rule is caught regardless of case and surrounding spaces.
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
      {L"http://", std::nullopt, {}, address},
      {L"https:///", std::nullopt, {}, address},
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
    // Both variables are set or unset explicitly for every row, so values from the machine or an
    // earlier row can't reach the parser.
    c.server ? env.set(L"BRINKMOOR_DESKTOP_PROXY_SERVER", *c.server) : env.unset(L"BRINKMOOR_DESKTOP_PROXY_SERVER");
    c.bypass ? env.set(L"BRINKMOOR_DESKTOP_PROXY_BYPASS_LIST", *c.bypass)
             : env.unset(L"BRINKMOOR_DESKTOP_PROXY_BYPASS_LIST");
    auto r = desktop_proxy_arguments();
    if (c.error.empty()) {
      // The fatal form is needed because the next line dereferences the result; it also ends the
      // test at the first such row.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.args);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A drive path and a UNC path survive. A plain relative path, a rooted path without a drive and
// the drive-relative "C:nobackslash" are dropped, as is the lower-case "home" entry despite its
// absolute value.
TEST(DesktopManagedEnvironment, AbsolutePathsUnlessManagedOverSsh) {
  const EnvironmentList block = {{L"HOME", L"C:\\Users\\a"},  {L"VEXAL_HOME", L"relative"},
                                 {L"USERPROFILE", L"\\nodrive"}, {L"ZDOTDIR", L"C:nobackslash"},
                                 {L"VEXAL_ELECTRON_USER_DATA_PATH", L"\\\\server\\share\\d"}, {L"home", L"C:\\x"}};
  const EnvironmentList expected = {{L"HOME", L"C:\\Users\\a"}, {L"VEXAL_ELECTRON_USER_DATA_PATH", L"\\\\server\\share\\d"}};
  EXPECT_EQ(desktop_managed_environment(block), expected);

  // Only the exact text "1" switches management on; "true" and a 1 with a leading space leave the
  // result unchanged.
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
  // The relative first entry is skipped and the later absolute one is used. The value keeps its
  // space without quotes because each vector element is one whole argument.
  EXPECT_EQ(electron_user_data_argument(base, {{L"VEXAL_ELECTRON_USER_DATA_PATH", L"rel"},
                                               {L"VEXAL_ELECTRON_USER_DATA_PATH", L"D:\\data dir"}},
                                        extra),
            (std::vector<std::wstring>{L"a", L"--user-data-dir=D:\\data dir", L"--proxy-server=http://p:1"}));
}

// A relative value doesn't use up its name: the CLI path is rejected at index 0 and taken at index
// 2. It therefore follows the node path, which was accepted at index 1. The lower-case package
// root name isn't matched.
TEST(PickInheritedVariables, FirstAbsoluteValueOfEachNpmName) {
  const EnvironmentList env = {{L"BRINKMOOR_NPM_CLI_PATH", L"rel"},
                               {L"BRINKMOOR_NPM_NODE_PATH", L"C:\\node\\node.exe"},
                               {L"BRINKMOOR_NPM_CLI_PATH", L"C:\\cli.js"},
                               {L"brinkmoor_npm_package_root", L"C:\\pkg"}};
  const EnvironmentList expected = {{L"BRINKMOOR_NPM_NODE_PATH", L"C:\\node\\node.exe"},
                                    {L"BRINKMOOR_NPM_CLI_PATH", L"C:\\cli.js"}};
  EXPECT_EQ(pick_inherited_variables(env), expected);
}

// The nine proxy names the child environment may carry.
constexpr const wchar_t* kProxyNames[] = {L"HTTP_PROXY", L"http_proxy", L"HTTPS_PROXY", L"https_proxy", L"ALL_PROXY",
                                          L"all_proxy", L"NO_PROXY", L"no_proxy", L"NODE_USE_ENV_PROXY"};

// What a call writes on standard output, through a pipe that stands in for it.
template <typename F>
std::string captured_stdout(F call) {
  UniqueHandle read_end, write_end;
  // The call finishes before anything is read, so its whole output has to fit in the pipe buffer,
  // requested here as 65536 bytes; a larger write would block forever. The fallback text matches
  // no expected output, so a failed pipe fails the comparison.
  if (!::CreatePipe(read_end.put(), write_end.put(), nullptr, 1 << 16)) return "<no pipe>";
  // The standard handle belongs to the whole process, so it is put back as soon as the call
  // returns.
  const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, write_end.get());
  call();
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  // Reading ends only when no write handle is left open. Keeping this one would make ReadFile wait
  // forever once the data is drained.
  write_end.reset();
  std::string out;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(read_end.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  return out;
}

// A fatal failure in SetUp skips the test body, so nothing runs unless the registry sandbox is
// active. Clearing the proxy names keeps the machine's own settings out of the expected JSON.
class ProxyEnvironmentCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.active());
    for (const wchar_t* name : kProxyNames) env_.unset(name);
  }
  testing::CurrentUserSandbox sandbox_;
  ScopedEnv env_;
};

TEST_F(ProxyEnvironmentCommand, PrintsTheStaticSystemProxySortedByName) {
  // No system proxy and no variables still print a valid, empty JSON object.
  EXPECT_EQ(captured_stdout([] { EXPECT_TRUE(run_proxy_environment_command()); }), "{}\n");

  // These are connection flag bits; combined they give 3, meaning a static proxy with direct
  // access also allowed.
  constexpr uint32_t kDirect = 1, kProxy = 2;
  ASSERT_TRUE(testing::set_proxy_connection_settings(kDirect | kProxy, "http=a:1;https=b:2;socks=c:3",
                                                     "*.corp;<local>;intranet"));
  // The star of "*.corp" is stripped, <local> disappears, and the three loopback names are
  // appended after the user's entries.
  const std::string no_proxy = ".corp,intranet,localhost,127.0.0.1,::1";
  EXPECT_EQ(captured_stdout([] { EXPECT_TRUE(run_proxy_environment_command()); }),
            R"({"ALL_PROXY":"socks5://c:3","HTTPS_PROXY":"http://b:2","HTTP_PROXY":"http://a:1",)"
            R"("NODE_USE_ENV_PROXY":"1","NO_PROXY":")" + no_proxy + R"(","all_proxy":"socks5://c:3",)"
            R"("http_proxy":"http://a:1","https_proxy":"http://b:2","no_proxy":")" + no_proxy + "\"}\n");

  // A value the launcher already has wins, whichever of the two names carries it.
  env_.set(L"https_proxy", L"http://mine:9").set(L"ALL_PROXY", L"socks5://own:5");
  // Merging is per variable: HTTP still comes from the system settings while HTTPS and ALL take
  // the launcher's values, each under both spellings.
  EXPECT_EQ(captured_stdout([] { EXPECT_TRUE(run_proxy_environment_command()); }),
            R"({"ALL_PROXY":"socks5://own:5","HTTPS_PROXY":"http://mine:9","HTTP_PROXY":"http://a:1",)"
            R"("NODE_USE_ENV_PROXY":"1","NO_PROXY":")" + no_proxy + R"(","all_proxy":"socks5://own:5",)"
            R"("http_proxy":"http://a:1","https_proxy":"http://mine:9","no_proxy":")" + no_proxy + "\"}\n");
}

// --proxy-server= carries the scheme and host as Node's `new URL()` serialises them, asked of
// the Node.js runtime the suite ships.
TEST(DesktopProxyArguments, ServerAddressIsWhatNodeSerialises) {
  const std::vector<std::string> servers = {
      "HTTP://Proxy:8080/",       "https://proxy:443",        "http://proxy:80",
      "https://proxy:8443",       "http://[::1]:3128",        "http://[0:0:0:0:0:0:0:1]",
      "http://[::FFFF:192.168.0.1]:1", "http://127.1:8",      "http://0x7f.0.0.1",
      "http://2130706433:9",      "http://0300.0250.1.1",     "https://EXAMPLE.com.:8443",
      "http://a_b.example:1",     "http://B\u00fccher.example:8080", "http://xn--bcher-kva.example",
  };
  json::Value inputs = json::Value::array();
  for (const std::string& server : servers) inputs.push_back(server);

  PreparedCommand node(testing::staged_program(L"runtime\\node.exe"));
  // With -e there is no script path, so the JSON text is process.argv[1]. An address Node rejects
  // becomes null instead of being left out, which keeps results aligned with the inputs by index.
  node.arg(L"-e")
      .arg(L"const a=JSON.parse(process.argv[1]);"
           L"console.log(JSON.stringify(a.map(s=>{try{const u=new URL(s);return u.protocol+'//'+u.host}"
           L"catch{return null}})))")
      .arg(widen(json::dump_compact(inputs)));
  node.std_in = Stdio::null();
  node.std_out = Stdio::pipe();
  node.std_err = Stdio::null();
  auto started = start_process(node);
  ASSERT_TRUE(started) << started.error().to_string();
  std::string out;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(started->std_out.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  // Output is drained to its end before waiting; a child blocked on a full pipe would never exit.
  ASSERT_EQ(wait_exit_code(started->process.get()).value(), 0u) << out;
  auto expected = json::parse_strict(out);
  ASSERT_TRUE(expected) << out;
  ASSERT_EQ(expected->size(), servers.size());

  for (size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(servers[i]);
    ScopedEnv env;
    // Without a bypass list the result must be exactly one argument.
    env.set(L"BRINKMOOR_DESKTOP_PROXY_SERVER", widen(servers[i])).unset(L"BRINKMOOR_DESKTOP_PROXY_BYPASS_LIST");
    auto args = desktop_proxy_arguments();
    ASSERT_FALSE((*expected)[i].is_null());
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(*args, std::vector<std::wstring>{L"--proxy-server=" + widen((*expected)[i].get<std::string>())});
  }
}

// The launch's inputs other than the environment.
LaunchResources sample_resources() {
  return {Path(L"\\\\?\\C:\\b\\libexec\\brinkmoor-shim.exe"), Path(L"\\\\?\\C:\\b\\runtime\\node.exe"),
          Path(L"\\\\?\\C:\\b\\app\\host-runtime.mjs"), Path(L"\\\\?\\C:\\b\\app\\desktop-controller.mjs"),
          Path(L"\\\\?\\C:\\b\\app\\renderer.js"), std::nullopt};
}

// Variables that could influence the result are cleared first. PATH and PATHEXT stay as the
// machine has them.
class DesktopEnvironmentList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.active());
    for (const wchar_t* name : kProxyNames) env_.unset(name);
    for (const wchar_t* name :
         {L"BRINKMOOR_DATA_DIR", L"BRINKMOOR_STARTUP_TRACE", L"BRINKMOOR_DEV_VERSION", L"BRINKMOOR_NPM_NODE_PATH",
          L"BRINKMOOR_NPM_CLI_PATH", L"BRINKMOOR_NPM_LAUNCHER_PATH", L"BRINKMOOR_NPM_PACKAGE_ROOT",
          L"BRINKMOOR_WEB_SERVICE", L"BRINKMOOR_REMOTE_SSH_MANAGED", L"BRINKMOOR_TESSEL_CODE_ENTRYPOINT", L"HOME",
          L"ZDOTDIR", L"VEXAL_HOME", L"USERPROFILE", L"VEXAL_ELECTRON_USER_DATA_PATH"}) {
      env_.unset(name);
    }
  }
  // A fatal assertion can't be used in a function that returns a value, so failure is recorded and
  // an empty environment returned. The port and nonce given here reappear in the expected lists.
  [[nodiscard]] static DesktopEnvironment build(const LaunchResources& resources = sample_resources()) {
    auto built = build_desktop_environment(resources, Path(L"C:\\Users\\u\\AppData\\Local\\desktop-runtime-v1.json"),
                                           43127, "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(*built) : DesktopEnvironment{};
  }
  testing::CurrentUserSandbox sandbox_;
  ScopedEnv env_;
};

TEST_F(DesktopEnvironmentList, EntriesInTheirOrder) {
  // The inputs mix kept and dropped values: a relative data directory and an empty version pass
  // through, while the relative npm node path and VEXAL_HOME don't.
  env_.set(L"BRINKMOOR_DATA_DIR", L"relative data")
      .set(L"BRINKMOOR_STARTUP_TRACE", L"1")
      .set(L"BRINKMOOR_DEV_VERSION", L"")
      .set(L"BRINKMOOR_NPM_CLI_PATH", L"C:\\npm\\cli.js")
      .set(L"BRINKMOOR_NPM_NODE_PATH", L"node.exe")
      .set(L"BRINKMOOR_WEB_SERVICE", L"1")
      .set(L"HOME", L"C:\\Users\\u")
      .set(L"VEXAL_HOME", L"relative")
      .set(L"BRINKMOOR_TESSEL_CODE_ENTRYPOINT", L"entry")
      .set(L"HTTP_PROXY", L"http://p:1");
  LaunchResources resources = sample_resources();
  // The extended UNC form is turned into plain \\server\share for the pi command, whereas the node
  // and host runtime paths keep their prefix.
  resources.pi = Path(L"\\\\?\\UNC\\server\\share\\pi.cmd");
  const DesktopEnvironment built = build(resources);

  const Path launcher = canonicalize(current_executable_path().value()).value();
  EnvironmentList expected = {
      {L"BRINKMOOR_HOST_NODE_PATH", L"\\\\?\\C:\\b\\runtime\\node.exe"},
      {L"BRINKMOOR_HOST_RUNTIME_PATH", L"\\\\?\\C:\\b\\app\\host-runtime.mjs"},
      {L"BRINKMOOR_LAUNCHER_PID", std::to_wstring(::GetCurrentProcessId())},
      {L"BRINKMOOR_LAUNCHER_EXECUTABLE", launcher.native()},
      {L"BRINKMOOR_RUNTIME_DESCRIPTOR_PATH", L"C:\\Users\\u\\AppData\\Local\\desktop-runtime-v1.json"},
      {L"BRINKMOOR_CONTROL_PORT", L"43127"},
      {L"BRINKMOOR_CONTROL_NONCE", L"0123456789abcdef0123456789abcdef"},
      {L"BRINKMOOR_PI_COMMAND", L"\\\\server\\share\\pi.cmd"},
      {L"BRINKMOOR_DATA_DIR", L"relative data"},
      {L"BRINKMOOR_STARTUP_TRACE", L"1"},
      {L"BRINKMOOR_DEV_VERSION", L""},
      {L"BRINKMOOR_NPM_CLI_PATH", L"C:\\npm\\cli.js"},
      {L"BRINKMOOR_WEB_SERVICE", L"1"},
      {L"HOME", L"C:\\Users\\u"},
      {L"BRINKMOOR_TESSEL_CODE_ENTRYPOINT", L"entry"},
  };
  // These values differ per machine, so they are read at run time and expected only if present.
  for (const wchar_t* name : {L"PATH", L"PATHEXT"}) {
    if (auto value = get_env(name)) expected.emplace_back(name, *value);
  }
  // One HTTP_PROXY yields both spellings, a loopback-only bypass list and the Node switch. The
  // order here is by pair, unlike the sorted JSON of the command.
  for (auto& pair : EnvironmentList{{L"HTTP_PROXY", L"http://p:1"},
                                    {L"http_proxy", L"http://p:1"},
                                    {L"NO_PROXY", L"localhost,127.0.0.1,::1"},
                                    {L"no_proxy", L"localhost,127.0.0.1,::1"},
                                    {L"NODE_USE_ENV_PROXY", L"1"}}) {
    expected.push_back(std::move(pair));
  }
  EXPECT_EQ(built.environment, expected);
  EXPECT_TRUE(built.removed_variables.empty());
}

TEST_F(DesktopEnvironmentList, ConditionsOnTheLaunchersValues) {
  // Filtering leaves out PATH and proxy entries but keeps the relative order of the rest.
  const auto names = [](const DesktopEnvironment& built) {
    std::vector<std::wstring> out;
    for (const auto& [n, v] : built.environment) {
      if (n.starts_with(L"BRINKMOOR_") || n == L"HOME") out.push_back(n + L"=" + v);
    }
    return out;
  };
  const std::vector<std::wstring> fixed = {
      L"BRINKMOOR_HOST_NODE_PATH=\\\\?\\C:\\b\\runtime\\node.exe",
      L"BRINKMOOR_HOST_RUNTIME_PATH=\\\\?\\C:\\b\\app\\host-runtime.mjs",
      L"BRINKMOOR_LAUNCHER_PID=" + std::to_wstring(::GetCurrentProcessId()),
      L"BRINKMOOR_LAUNCHER_EXECUTABLE=" + canonicalize(current_executable_path().value()).value().native(),
      L"BRINKMOOR_RUNTIME_DESCRIPTOR_PATH=C:\\Users\\u\\AppData\\Local\\desktop-runtime-v1.json",
      L"BRINKMOOR_CONTROL_PORT=43127",
      L"BRINKMOOR_CONTROL_NONCE=0123456789abcdef0123456789abcdef"};
  EXPECT_EQ(names(build()), fixed);

  struct Case {
    const char* name;
    std::vector<std::pair<std::wstring, std::wstring>> set;
    std::vector<std::wstring> extra;  // after the fixed seven
  };
  // Trace accepts "1" but not "true" or "11", and the web service accepts "0" but not "00". SSH
  // management set to exactly "1" suppresses even absolute data and home directories, and the flag
  // itself is never passed on.
  const Case cases[] = {
      {"trace spelled true", {{L"BRINKMOOR_STARTUP_TRACE", L"true"}}, {}},
      {"trace 11", {{L"BRINKMOOR_STARTUP_TRACE", L"11"}}, {}},
      {"web service 00", {{L"BRINKMOOR_WEB_SERVICE", L"00"}}, {}},
      {"web service 0", {{L"BRINKMOOR_WEB_SERVICE", L"0"}}, {L"BRINKMOOR_WEB_SERVICE=0"}},
      {"relative npm path", {{L"BRINKMOOR_NPM_PACKAGE_ROOT", L"pkg"}}, {}},
      {"remote managed over SSH",
       {{L"BRINKMOOR_REMOTE_SSH_MANAGED", L"1"}, {L"BRINKMOOR_DATA_DIR", L"C:\\d"}, {L"HOME", L"C:\\h"}},
       {}},
      {"remote managed spelled true",
       {{L"BRINKMOOR_REMOTE_SSH_MANAGED", L"true"}, {L"BRINKMOOR_DATA_DIR", L"C:\\d"}, {L"HOME", L"C:\\h"}},
       {L"BRINKMOOR_DATA_DIR=C:\\d", L"HOME=C:\\h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row relies on the previous scope having undone its changes: the row after "web service
    // 0" expects no web service entry, yet doesn't clear it.
    ScopedEnv env;
    for (const auto& [n, v] : c.set) env.set(n, v);
    std::vector<std::wstring> expected = fixed;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(names(build()), expected);
  }
}

}  // namespace
}  // namespace brinkmoor::launcher
