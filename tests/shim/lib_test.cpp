#include "shim/lib.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "platform/appx_packages.h"
#include "platform/environment.h"
#include "platform/path_utils.h"
#include "platform/text.h"
#include "platform/wait.h"
#include "support/desktop_install.h"
#include "support/registry_sandbox.h"
#include "tests/shim/shim_harness.h"
#include "support/scoped_env.h"

namespace brinkmoor::shim {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Options with values stand on both sides of the subcommand here, so recognizing this form takes
// both the skipping of global options and the check of what follows app-server. The ancestry tests
// use it as the start that may have its launcher three levels up; a bare app-server does not
// qualify there.
const Arguments kDesktopForm = {L"-c",
                                L"features.code_mode_host=true",
                                L"app-server",
                                L"--analytics-default-enabled",
                                L"-c",
                                L"user@example.com_servers.vexal_app.enabled=true"};

// An argument that is not valid Unicode.
const std::wstring kNotText(1, static_cast<wchar_t>(0xD800));

// The running test binary counts as the Shim, so handing its path to the resolver or the command
// builder triggers their check against starting themselves.
Path this_program() { return current_executable_path().value(); }

// --- Classification ---

TEST(FindSubcommand, SkipsTheGlobalOptions) {
  // The expected value holds whether a subcommand was found and its index in the arguments. With
  // -c, a=b, app-server the option takes a=b as its value, so the subcommand is at index 2;
  // --model=gpt carries its value in the same argument, so there it is at index 1.
  struct Case {
    const char* name;
    Arguments args;
    SubcommandPosition expected;
  };
  // A default-constructed position means that nothing was found. The scan gives up at an argument
  // it cannot classify instead of searching on: --verbose before app-server yields no position,
  // and so does --oss=1, because --oss takes no joined value. An option that needs a value takes
  // the next argument whatever it says, so -c followed by app-server leaves no subcommand.
  const Case cases[] = {
      {"config value first", {L"-c", L"a=b", L"app-server"}, {true, 2}},
      {"joined model", {L"--model=gpt", L"app-server"}, {true, 1}},
      {"joined empty value", {L"--profile=", L"app-server"}, {true, 1}},
      {"flags", {L"--oss", L"--strict-config", L"app-server", L"--stdio"}, {true, 2}},
      {"bare", {L"app-server"}, {true, 0}},
      {"other subcommand first", {L"exec", L"app-server"}, {}},
      {"lone -c", {L"-c"}, {}},
      {"-c swallows app-server", {L"-c", L"app-server"}, {}},
      {"option outside the table", {L"--verbose", L"app-server"}, {}},
      {"flag in joined form", {L"--oss=1", L"app-server"}, {}},
      {"not text", {kNotText, L"app-server"}, {}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_subcommand(c.args), c.expected);
  }
}

// Everything after app-server must fit the option table, including the number of values:
// --mcp-launch-cwd with a, b and c passes, while --plugin-mcp-launch-cwd with only a and b fails.
// The memgen provider turns the answer to false on either side of the subcommand and in each
// spelling tried: -c or --config with a separate value, -c= joined, and the name in double quotes,
// single quotes or none.
TEST(IsDesktopAppServer, AcceptsOnlyTheAppServerTable) {
  CleanShimEnv clean;
  struct Case {
    const char* name;
    Arguments args;
    bool expected;
  };
  const Case cases[] = {
      {"listen with a value", {L"app-server", L"--listen", L"stdio://"}, true},
      {"listen without a value", {L"app-server", L"--listen"}, false},
      {"joined value", {L"app-server", L"--ws-issuer=me"}, true},
      {"flags", {L"app-server", L"--stdio", L"--analytics-default-enabled"}, true},
      {"unknown option", {L"app-server", L"--verbose"}, false},
      {"not text", {L"app-server", kNotText}, false},
      {"three values", {L"app-server", L"--mcp-launch-cwd", L"a", L"b", L"c"}, true},
      {"three values, second empty", {L"app-server", L"--mcp-launch-cwd", L"a", L"", L"c"}, false},
      {"two values", {L"app-server", L"--plugin-mcp-launch-cwd", L"a", L"b"}, false},
      {"the desktop form", kDesktopForm, true},
      {"memgen provider", {L"-c", L"model_provider = \"vaskel-memgen\"", L"app-server"}, false},
      {"memgen provider after", {L"app-server", L"--config", L" model_provider='vaskel-memgen' "}, false},
      {"memgen joined", {L"-c=model_provider=vaskel-memgen", L"app-server"}, false},
      {"another provider", {L"-c", L"model_provider = \"vaskel\"", L"app-server"}, true},
      {"memgen after a non-text argument", {L"app-server", kNotText, L"-c", L"model_provider=vaskel-memgen"}, false},
      {"not app-server", {L"exec"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_desktop_app_server(c.args), c.expected);
  }
  const Arguments plain = {L"app-server"};
  // The first element is spelled as std::pair because the braces after it have no type of their
  // own; the list's element type is deduced from it alone. The comparison of the originator is
  // exact: Vexal Desktop passes and vexal desktop does not.
  for (const auto& [value, expected] : {std::pair{L"", true}, {L"Vexal Desktop", true}, {L"vexal desktop", false},
                                        {L"Other", false}}) {
    SCOPED_TRACE(narrow(value));
    ScopedEnv env;
    env.set(L"VEXAL_INTERNAL_ORIGINATOR_OVERRIDE", value);
    EXPECT_EQ(is_desktop_app_server(plain), expected);
  }
}

// Both variables must be present before the pair counts, so the answer stays false after the first
// is set and changes only with the second.
TEST(HostRuntimePairPresent, EmptyValuesCount) {
  CleanShimEnv clean;
  EXPECT_FALSE(host_runtime_pair_present());
  clean.env.set(L"BRINKMOOR_HOST_NODE_PATH", L"");
  EXPECT_FALSE(host_runtime_pair_present());
  clean.env.set(L"BRINKMOOR_HOST_RUNTIME_PATH", L"");
  EXPECT_TRUE(host_runtime_pair_present());
}

// The flag and the count must agree: an option marked as three-value also reports 3 in values.
// --listen takes a value too, but a single one, so its flag is false.
TEST(DesktopTailOptionArity, NamesTheThreeValueOptions) {
  EXPECT_TRUE(desktop_tail_option_arity(L"--mcp-launch-cwd").is_three_value);
  EXPECT_TRUE(desktop_tail_option_arity(L"--plugin-mcp-launch-cwd").is_three_value);
  EXPECT_FALSE(desktop_tail_option_arity(L"--listen").is_three_value);
  EXPECT_EQ(desktop_tail_option_arity(L"--mcp-launch-cwd").values, 3u);
}

// A made-up process table: the Shim is pid 10 and its ancestors follow.
struct Ancestry {
  // Keyed by pid and therefore sorted, which the ancestry test relies on when it takes the last
  // entry as the topmost ancestor. Adding a pid again replaces its entry.
  std::map<uint32_t, ProcessIdentity> processes;
  void add(uint32_t pid, uint32_t parent, const wchar_t* exe, uint64_t started) {
    processes[pid] = ProcessIdentity{Path(exe), started, pid, parent};
  }
  // The returned function holds a pointer to this object, not a copy of the map. The Ancestry must
  // outlive it, and later changes to processes show up in its answers. A pid that is not in the
  // map gives nullopt, like a process that has ended.
  [[nodiscard]] ProcessLookup lookup() const {
    return [this](uint32_t pid) -> std::optional<ProcessIdentity> {
      auto it = processes.find(pid);
      if (it == processes.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(NotNestedUnderLauncher, WalksTheAncestry) {
  CleanShimEnv clean;
  clean.env.set(L"VEXAL_INTERNAL_ORIGINATOR_OVERRIDE", L"Vexal Desktop");
  const wchar_t* parlune = L"C:\\Program Files\\Vexal\\Parlune.exe";
  struct Case {
    const char* name;
    std::function<void(Ancestry&)> build;
    Arguments args;
    bool expected;
  };
  // Builds a chain upwards from pid 10, nearest ancestor first. For example {{parlune, 2},
  // {launcher, 1}} gives 10 with parent 11, 11 (parlune) with parent 12, and 12 (launcher) with
  // parent 13. The inner lambda copies the vector because it runs long after the argument of chain
  // is gone.
  const auto chain = [](std::vector<std::pair<const wchar_t*, uint64_t>> above) {
    return [above](Ancestry& a) {
      a.add(10, 11, L"C:\\b\\brinkmoor-shim.exe", 1000);
      uint32_t pid = 11;
      for (const auto& [exe, started] : above) {
        a.add(pid, pid + 1, exe, started);
        ++pid;
      }
    };
  };
  const wchar_t* launcher = L"C:\\b\\brinkmoor.exe";
  const wchar_t* other = L"C:\\x\\tool.exe";
  // The launcher is pid 99 in every case: the chain's last entry is renumbered below.
  const Case cases[] = {
      {"launcher is the parent", chain({{launcher, 1}}), {L"exec"}, true},
      {"launcher is the grandparent", chain({{parlune, 2}, {launcher, 1}}), {L"exec"}, true},
      {"level 3, desktop match", chain({{parlune, 3}, {parlune, 2}, {launcher, 1}}), kDesktopForm, true},
      {"level 3, desktop match in another letter case and verbatim",
       chain({{L"\\\\?\\c:\\program files\\vexal\\PARLUNE.EXE", 3}, {parlune, 2}, {launcher, 1}}), kDesktopForm, true},
      {"level 3 without the desktop form", chain({{parlune, 3}, {parlune, 2}, {launcher, 1}}), {L"app-server"}, false},
      {"level 3, level 1 differs", chain({{other, 3}, {parlune, 2}, {launcher, 1}}), kDesktopForm, false},
      {"level 3, level 2 is not Parlune.exe", chain({{other, 3}, {other, 2}, {launcher, 1}}), kDesktopForm, false},
      {"level 4", chain({{other, 4}, {parlune, 3}, {parlune, 2}, {launcher, 1}}), kDesktopForm, false},
      {"reused parent id", chain({{other, 4}, {parlune, 3000}, {parlune, 2}, {launcher, 1}}), kDesktopForm, true},
      {"launcher not among the ancestors", chain({{other, 2}, {other, 1}}), {L"exec"}, true},
  };
  // An exec start passes with the launcher one or two levels up. At level 3 it takes the desktop
  // form and the same Parlune.exe at levels 1 and 2, compared without regard to letter case or the
  // verbatim prefix; level 4 fails even then. In the reused id case the ancestor at level 2
  // started at 3000 but its child at 4, so it cannot be the real parent. The walk stops there,
  // before pid 99, and the start counts as not nested.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ancestry a;
    c.build(a);
    // Renumber the topmost entry as the launcher, pid 99, with no parent.
    auto top = std::prev(a.processes.end());
    // Copied before the erase, which destroys the entry that top points to.
    ProcessIdentity launcher_entry = top->second;
    const uint32_t top_pid = top->first;
    a.processes.erase(top);
    launcher_entry.pid = 99;
    launcher_entry.parent_pid = 0;
    a.processes[99] = launcher_entry;
    // Relinks the child of the renumbered entry. In a chain of 10, 11 and 12 the old top is 12, so
    // the parent of 11 changes from 12 to 99; without this the walk would look for a pid that no
    // longer exists.
    for (auto& [pid, p] : a.processes) {
      if (p.parent_pid == top_pid) p.parent_pid = 99;
    }
    clean.env.set(L"BRINKMOOR_LAUNCHER_PID", L"99");
    EXPECT_EQ(not_nested_under_launcher(c.args, 10, a.lookup()), c.expected);
  }
}

// Each way in which the walk cannot reach the launcher must give true, so that a damaged or
// ambiguous ancestry does not count as nesting. Start times fall from 100 to 60 going up, so no
// link is rejected for its age and each result comes from the one thing that the step changes.
TEST(NotNestedUnderLauncher, EndsOnLoopsGapsAndBadLauncherIds) {
  CleanShimEnv clean;
  Ancestry a;
  a.add(10, 11, L"C:\\b\\brinkmoor-shim.exe", 100);
  a.add(11, 12, L"C:\\x\\a.exe", 90);
  a.add(12, 13, L"C:\\x\\b.exe", 80);
  a.add(13, 14, L"C:\\x\\c.exe", 70);
  a.add(14, 0, L"C:\\b\\brinkmoor.exe", 60);
  // pid 14 is four levels up: nested.
  for (const auto& [value, expected] :
       {std::pair{L"14", false}, {L"+14", false}, {L"0", true}, {L"-14", true}, {L" 14", true}, {L"14a", true},
        {L"4294967310", true}, {L"", true}}) {
    // The value 4294967310 is 2^32 + 14. It must be rejected as out of range, because cut down to
    // 32 bits it would become 14 and match a real ancestor. A leading plus sign is accepted, while
    // a leading space, a minus sign or trailing text makes the value unusable.
    SCOPED_TRACE(narrow(value));
    ScopedEnv env;
    env.set(L"BRINKMOOR_LAUNCHER_PID", value);
    EXPECT_EQ(not_nested_under_launcher({L"exec"}, 10, a.lookup()), expected);
  }
  // From here on the id is a valid one that would report nesting, so the true results below come
  // from the broken ancestry and not from the variable.
  clean.env.set(L"BRINKMOOR_LAUNCHER_PID", L"14");
  Ancestry loop = a;
  // Without a stop for this, the walk would stay at pid 12 forever and the test would hang instead
  // of failing.
  loop.processes[12].parent_pid = 12;  // its own parent
  EXPECT_TRUE(not_nested_under_launcher({L"exec"}, 10, loop.lookup()));
  Ancestry gap = a;
  gap.processes.erase(13);  // gone
  EXPECT_TRUE(not_nested_under_launcher({L"exec"}, 10, gap.lookup()));
  EXPECT_TRUE(not_nested_under_launcher({L"exec"}, 77, a.lookup()));  // this process unknown
  clean.env.unset(L"BRINKMOOR_LAUNCHER_PID");
  EXPECT_TRUE(not_nested_under_launcher({L"exec"}, 10, a.lookup()));
}

// Uses the real process table in place of the made-up one. The path is compared by key because the
// system's spelling of it may differ from the one that this_program returns.
TEST(LookupProcessEntry, CapturesALiveProcessAndNothingForAGoneOne) {
  const auto self = lookup_process_entry(::GetCurrentProcessId());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid, ::GetCurrentProcessId());
  EXPECT_TRUE(same_path_key(self->executable, this_program()));
  EXPECT_FALSE(lookup_process_entry(0xFFFFFFF0u).has_value());
}

// --- Official CLI resolution ---

TEST(NormalizePathForCompare, GivesOneKeyForEverySpellingOfAFile) {
  TempDir dir;
  const Path file = dir / L"Vexal.EXE";
  brinkmoor::testing::write_file(file, "x");
  // Lower case and forward slashes give a second spelling of the same file. Both must lead to the
  // same key, which is the canonical path in lower case, converted to a narrow string.
  std::wstring spelled = to_lower(file.native());
  std::replace(spelled.begin(), spelled.end(), L'\\', L'/');
  const auto a = normalize_path_for_compare(file);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(*a, normalize_path_for_compare(Path(spelled)).value_or(""));
  EXPECT_EQ(*a, narrow(to_lower(canonicalize(file).value().native())));
  // A directory exists but is no executable file, so it gets the same error as a missing path. The
  // message quotes the path as it was passed in, not a canonical form.
  for (const Path& bad : {dir.path(), dir / L"missing.exe"}) {
    const auto r = normalize_path_for_compare(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "executable path '" + narrow(bad.native()) + "' does not exist or is not a file");
  }
}

// The stock path is looked at first, then VEXAL_CLI_PATH, then discovery. Discovery is reached in
// two ways: VEXAL_CLI_PATH names the Shim itself, or no path is set and the first argument is
// sandbox. With exec first and sandbox second it is not reached, and the error asks for the stock
// path.
TEST(ResolveOfficialCli, TakesTheVariablesInOrder) {
  CleanShimEnv clean;
  TempDir dir;
  const Path shim = this_program();
  const Path cli = vexal_standin();
  brinkmoor::testing::make_desktop_folder(dir / L"Desktop");
  const Path installed_cli = canonicalize(dir / L"Desktop" / L"resources" / L"vexal.exe").value();
  std::filesystem::create_directories(dir / L"LocalAppData");
  // A package manager without packages keeps the result independent of what is installed on the
  // machine that runs the test.
  const auto no_packages = appx::fixture_package_manager({});
  struct Case {
    const char* name;
    std::vector<std::pair<std::wstring, std::wstring>> env;
    Arguments args;
    // Holds the resolved path for success or the full message for failure; the loop chooses its
    // checks by which of the two is present.
    std::variant<Path, std::string> expected;
    std::vector<std::wstring> unset = {};
  };
  // A spelling of the Shim's path that differs from the real one in letter case and slashes. A
  // plain string comparison would miss it, and the Shim could then start itself as the official
  // CLI.
  std::wstring shim_spelling = to_lower(shim.native());
  std::replace(shim_spelling.begin(), shim_spelling.end(), L'\\', L'/');
  const std::string discovery_failed =
      "BRINKMOOR_STOCK_VEXAL_PATH is unavailable and the Desktop-managed official Vexal CLI could not be discovered: ";
  const Case cases[] = {
      {"stock path", {{L"BRINKMOOR_STOCK_VEXAL_PATH", cli.native()}}, {}, canonicalize(cli).value()},
      {"stock path is the shim",
       {{L"BRINKMOOR_STOCK_VEXAL_PATH", shim_spelling}},
       {},
       "official Vexal CLI resolves to the Shim itself: " + narrow(shim_spelling)},
      {"stock path wins over VEXAL_CLI_PATH",
       {{L"BRINKMOOR_STOCK_VEXAL_PATH", cli.native()}, {L"VEXAL_CLI_PATH", L"C:\\nowhere.exe"}},
       {},
       canonicalize(cli).value()},
      {"VEXAL_CLI_PATH names another program",
       {{L"VEXAL_CLI_PATH", cli.native()}},
       {},
       std::string("BRINKMOOR_STOCK_VEXAL_PATH is required when VEXAL_CLI_PATH does not identify the running Shim")},
      {"VEXAL_CLI_PATH is missing",
       {{L"VEXAL_CLI_PATH", (dir / L"gone.exe").native()}},
       {},
       "executable path '" + narrow((dir / L"gone.exe").native()) + "' does not exist or is not a file"},
      {"VEXAL_CLI_PATH names the shim: discovery",
       {{L"VEXAL_CLI_PATH", shim_spelling}, {L"BRINKMOOR_INSTALL_ROOT", (dir / L"Desktop").native()}},
       {L"app-server"},
       installed_cli},
      {"nothing set", {}, {}, std::string("BRINKMOOR_STOCK_VEXAL_PATH is required")},
      {"nothing set, another first argument", {}, {L"exec", L"sandbox"},
       std::string("BRINKMOOR_STOCK_VEXAL_PATH is required")},
      {"sandbox: discovery", {{L"BRINKMOOR_INSTALL_ROOT", (dir / L"Desktop").native()}}, {L"sandbox"}, installed_cli},
      {"empty install root counts as unset: the cache is empty",
       {{L"BRINKMOOR_INSTALL_ROOT", L""}, {L"LOCALAPPDATA", (dir / L"LocalAppData").native()}},
       {L"sandbox"},
       discovery_failed + "no runnable Vexal CLI was found in the Desktop-managed cache; "
                          "launch the official Desktop once to create it"},
      {"no LOCALAPPDATA",
       {},
       {L"sandbox"},
       discovery_failed + "LOCALAPPDATA is unavailable; cannot locate the Desktop CLI cache",
       {L"LOCALAPPDATA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so that variables set or removed for one row do not decide the
    // result of the next.
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    for (const auto& name : c.unset) env.unset(name);
    const auto r = resolve_official_cli(shim, c.args, no_packages);
    if (const Path* path = std::get_if<Path>(&c.expected)) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *path);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::get<std::string>(c.expected));
    }
  }
}

// The cache folder exists but holds no CLI, so the result can only come from the package. The path
// found lies below the package's app folder and is returned in verbatim form, which is why it is
// compared by key first and its prefix is checked separately.
TEST(DiscoverDesktopManagedCli, TakesAStorePackageBeforeTheCache) {
  CleanShimEnv clean;
  TempDir dir;
  brinkmoor::testing::make_desktop_folder(dir / L"Package" / L"app");
  std::filesystem::create_directories(dir / L"LocalAppData");
  appx::FixtureRegistry registry;
  registry.packages.push_back(appx::FixturePackage{L"Vaskel.Vexal", {1, 2, 3, 0}, L"Vaskel.Vexal_pub",
                                                   L"Vaskel.Vexal_1.2.3.0_x64__pub", {L"Vaskel.Vexal_pub!App"},
                                                   (dir / L"Package").native(), std::nullopt, E_FAIL});
  ScopedEnv env;
  env.set(L"LOCALAPPDATA", (dir / L"LocalAppData").native());
  const auto found = discover_desktop_managed_cli(appx::fixture_package_manager(registry));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_TRUE(same_path_key(*found, dir / L"Package" / L"app" / L"resources" / L"vexal.exe"));
  EXPECT_TRUE(found->native().starts_with(L"\\\\?\\"));
}

// --- Child command and environment ---

struct ChildEnvCase {
  const char* name;
  bool nested;
  Arguments args;
  std::vector<std::pair<std::wstring, std::wstring>> env;
};

class BuildChildCommand : public ::testing::Test {
 protected:
  // Members are initialized in this order: the environment is cleaned before any path is worked
  // out, and script_ is built from dir_, so dir_ has to stay above it.
  CleanShimEnv clean_;
  TempDir dir_;
  Path shim_ = this_program();
  Path cli_ = canonicalize(vexal_standin()).value();
  Path node_ = fixture_path(L"print_args");
  Path script_ = dir_ / L"host-runtime.mjs";

  // Host Runtime mode canonicalizes the script path and refuses one that does not exist, so a real
  // file must be there even though no test of this fixture runs it.
  void SetUp() override { brinkmoor::testing::write_file(script_, "// script\n"); }

  // Builds with a fixed proxy source and counts how often it was asked.
  Result<PreparedCommand> build(const Arguments& args, bool nested, int* proxy_calls = nullptr) {
    // A fixed source in place of the system's settings makes the proxy values predictable. The
    // lambda copies the pointer, so the counter must live until the call returns; a null pointer
    // means that nobody counts.
    return build_child_command(args, shim_, cli_, nested, [proxy_calls]() -> ProxyEnvironment {
      if (proxy_calls) ++*proxy_calls;
      return {{L"HTTP_PROXY", L"http://proxy:8080"}, {L"http_proxy", L"http://proxy:8080"}};
    });
  }
};

// All three builds share one environment with the Host Runtime pair, the stock path and a launcher
// id set. Only the nested flag and the arguments choose the mode: nested gives the plain mode,
// exec gives the official CLI, and a desktop app-server start gives the Host Runtime.
TEST_F(BuildChildCommand, TheThreeModes) {
  clean_.env.set(L"BRINKMOOR_DATA_DIR", L"C:\\data");
  clean_.env.set(L"BRINKMOOR_CONTROL_PORT", L"4567");
  clean_.env.set(L"BRINKMOOR_LAUNCHER_PID", L"99");
  clean_.env.set(L"BRINKMOOR_STOCK_VEXAL_PATH", cli_.native());
  clean_.env.set(L"VEXAL_CLI_PATH", shim_.native());
  clean_.env.set(L"BRINKMOOR_REMOTE_LISTENER_CHILD", L"1");
  // The prefix is matched with its letter case, so this lower-case name is not taken for one of
  // the launch's variables and must reach the child.
  clean_.env.set(L"brinkmoor_low", L"kept");
  std::wstring node_spelling = to_lower(node_.native());
  std::replace(node_spelling.begin(), node_spelling.end(), L'\\', L'/');
  clean_.env.set(L"BRINKMOOR_HOST_NODE_PATH", node_spelling);
  clean_.env.set(L"BRINKMOOR_HOST_RUNTIME_PATH", script_.native());

  // Plain official CLI mode: nothing of the launch reaches the child.
  auto plain = build({L"app-server"}, true);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->program, cli_);
  EXPECT_EQ(plain->args, (std::vector<std::wstring>{L"app-server"}));
  EXPECT_EQ(plain->creation_flags, static_cast<DWORD>(CREATE_NO_WINDOW));
  // Goes through the whole block instead of asking for known names, so a BRINKMOOR_ variable added
  // later is covered as well.
  for (const auto& [name, value] : plain->env.vars()) {
    EXPECT_FALSE(name.starts_with(L"BRINKMOOR_")) << narrow(name);
  }
  EXPECT_FALSE(plain->env.contains(L"VEXAL_CLI_PATH"));
  EXPECT_EQ(plain->env.get(L"brinkmoor_low"), L"kept");
  EXPECT_EQ(plain->env.get(L"HTTP_PROXY"), L"http://proxy:8080");

  // Official CLI mode: the Shim's own variables go, the launch's settings stay.
  auto official = build({L"exec", L"ls"}, false);
  ASSERT_TRUE(official) << official.error().message();
  EXPECT_EQ(official->program, cli_);
  EXPECT_EQ(official->args, (std::vector<std::wstring>{L"exec", L"ls"}));
  for (const wchar_t* gone : {L"VEXAL_CLI_PATH", L"BRINKMOOR_HOST_NODE_PATH", L"BRINKMOOR_HOST_RUNTIME_PATH",
                              L"BRINKMOOR_REMOTE_LISTENER_CHILD"}) {
    EXPECT_FALSE(official->env.contains(gone)) << narrow(gone);
  }
  EXPECT_EQ(official->env.get(L"BRINKMOOR_STOCK_VEXAL_PATH"), cli_.native());
  EXPECT_EQ(official->env.get(L"BRINKMOOR_DATA_DIR"), L"C:\\data");
  EXPECT_FALSE(official->env.contains(L"HTTP_PROXY"));  // prepared by the launcher: inherited only

  // Host Runtime mode: Node.js with the plain script path first; canonical paths in the variables.
  auto host = build({L"app-server", L"--stdio"}, false);
  ASSERT_TRUE(host) << host.error().message();
  const Path canonical_node = canonicalize(node_).value();
  const Path canonical_script = canonicalize(script_).value();
  EXPECT_EQ(host->program, canonical_node);
  // The script path plus the two original arguments, app-server and --stdio. The argument loses
  // the verbatim prefix while the variables below keep the canonical form, so the two must not be
  // compared with each other.
  ASSERT_EQ(host->args.size(), 3u);
  EXPECT_EQ(host->args[0], simplify_verbatim_path(canonical_script.native()));
  EXPECT_FALSE(host->args[0].starts_with(L"\\\\?\\"));
  EXPECT_EQ(host->args[1], L"app-server");
  EXPECT_EQ(host->env.get(L"BRINKMOOR_HOST_NODE_PATH"), canonical_node.native());
  EXPECT_EQ(host->env.get(L"BRINKMOOR_HOST_RUNTIME_PATH"), canonical_script.native());
  EXPECT_EQ(host->env.get(L"BRINKMOOR_STOCK_VEXAL_PATH"), cli_.native());
  EXPECT_EQ(host->env.get(L"BRINKMOOR_DATA_DIR"), L"C:\\data");
  EXPECT_FALSE(host->env.contains(L"VEXAL_CLI_PATH"));
  EXPECT_FALSE(host->env.contains(L"BRINKMOOR_REMOTE_LISTENER_CHILD"));
}

// The variables of each case are bad for a desktop app-server start that is not nested. The nested
// build at the end of the loop runs with the same variables and must succeed, because that mode
// drops the launch's settings without reading the pair.
TEST_F(BuildChildCommand, RefusesBrokenHostRuntimeSettings) {
  const std::wstring missing = (dir_ / L"missing.mjs").native();
  struct Case {
    const char* name;
    std::vector<std::pair<std::wstring, std::wstring>> env;
    std::string message;
  };
  const Case cases[] = {
      {"remote bootstrap leaked",
       {{L"BRINKMOOR_LAUNCHER_PID", L"5"}, {L"BRINKMOOR_REMOTE_SSH_MANAGED", L"1"}},
       "local Desktop inherited remote Host bootstrap; restart through brinkmoor with a clean local environment"},
      {"only the node path",
       {{L"BRINKMOOR_HOST_NODE_PATH", node_.native()}},
       "BRINKMOOR_HOST_NODE_PATH and BRINKMOOR_HOST_RUNTIME_PATH must be configured together"},
      {"only the script path",
       {{L"BRINKMOOR_HOST_RUNTIME_PATH", L""}},
       "BRINKMOOR_HOST_NODE_PATH and BRINKMOOR_HOST_RUNTIME_PATH must be configured together"},
      {"node is the shim",
       {{L"BRINKMOOR_HOST_NODE_PATH", shim_.native()}, {L"BRINKMOOR_HOST_RUNTIME_PATH", script_.native()}},
       "official Vexal CLI resolves to the Shim itself: " + narrow(shim_.native())},
      {"script missing",
       {{L"BRINKMOOR_HOST_NODE_PATH", node_.native()}, {L"BRINKMOOR_HOST_RUNTIME_PATH", missing}},
       "executable path '" + narrow(missing) + "' does not exist or is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    const auto r = build({L"app-server"}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // The same start, nested, is not checked at all.
    EXPECT_TRUE(build({L"app-server"}, true));
  }
  // A remote value other than exactly "1" is no remote bootstrap, nor is "1" without a launcher.
  {
    ScopedEnv env;
    env.set(L"BRINKMOOR_LAUNCHER_PID", L"5").set(L"BRINKMOOR_REMOTE_SSH_MANAGED", L"11");
    EXPECT_TRUE(build({L"app-server"}, false));
  }
  ScopedEnv env;
  // Without a launcher id the value 1 marks a genuine remote start. The proxy is then computed
  // once even though the stock path is set, and the marker itself is kept from the child.
  env.set(L"BRINKMOOR_REMOTE_SSH_MANAGED", L"1").set(L"BRINKMOOR_STOCK_VEXAL_PATH", cli_.native());
  int calls = 0;
  const auto remote = build({L"app-server"}, false, &calls);
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_TRUE(remote->env.contains(L"HTTP_PROXY"));
  EXPECT_FALSE(remote->env.contains(L"BRINKMOOR_REMOTE_SSH_MANAGED"));
  EXPECT_EQ(calls, 1);
}

// The counts add up from two rules: one computation when the mode is plain or the stock path is
// missing, and one more when the remote marker is exactly 1. So plain and remote gives 2, official
// and prepared gives 0, and official, prepared and remote gives 1. The child has a proxy whenever
// the count is above zero.
TEST_F(BuildChildCommand, ProxyRule) {
  struct Case {
    const char* name;
    bool nested;
    Arguments args;
    std::vector<std::pair<std::wstring, std::wstring>> env;
    bool proxied;
    int computations;
  };
  const std::pair<std::wstring, std::wstring> stock{L"BRINKMOOR_STOCK_VEXAL_PATH", cli_.native()};
  const std::pair<std::wstring, std::wstring> remote{L"BRINKMOOR_REMOTE_SSH_MANAGED", L"1"};
  const Case cases[] = {
      {"plain, prepared by the launcher", true, {L"exec"}, {stock}, true, 1},
      {"plain, remote", true, {L"exec"}, {stock, remote}, true, 2},
      {"official, not prepared", false, {L"exec"}, {}, true, 1},
      {"official, prepared", false, {L"exec"}, {stock}, false, 0},
      {"official, prepared and remote", false, {L"exec"}, {stock, remote}, true, 1},
      {"official, remote, not prepared", false, {L"exec"}, {remote}, true, 2},
      {"official, remote word", false, {L"exec"}, {stock, {L"BRINKMOOR_REMOTE_SSH_MANAGED", L"yes"}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    int calls = 0;
    const auto r = build(c.args, c.nested, &calls);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->env.contains(L"HTTP_PROXY"), c.proxied);
    EXPECT_EQ(calls, c.computations);
  }
}

// The user's static WinHTTP proxy, in a private HKEY_CURRENT_USER, reaches the child.
TEST_F(BuildChildCommand, TheStaticSystemProxyReachesTheChild) {
  // Must be active before the settings are written, or the write would land in the real user's
  // registry; the assertion stops the test in that case.
  brinkmoor::testing::CurrentUserSandbox sandbox;
  ASSERT_TRUE(sandbox.active());
  // Direct, with a static proxy.
  ASSERT_TRUE(brinkmoor::testing::set_proxy_connection_settings(1 | 2, "proxy.corp:3128", "*.corp;<local>"));
  ScopedEnv env;
  env.set(L"no_proxy", L"intranet");

  auto official = build_child_command({L"exec"}, shim_, cli_, false);
  ASSERT_TRUE(official) << official.error().message();
  EXPECT_EQ(official->env.get(L"HTTP_PROXY"), L"http://proxy.corp:3128");
  EXPECT_EQ(official->env.get(L"https_proxy"), L"http://proxy.corp:3128");
  EXPECT_EQ(official->env.get(L"NODE_USE_ENV_PROXY"), L"1");
  // The inherited no_proxy entry is merged with the added ones and not replaced, so both localhost
  // and intranet must be found. It was set in lower case and is read here in upper case, since the
  // lookup ignores case.
  const auto no_proxy = official->env.get(L"NO_PROXY").value_or(L"");
  EXPECT_NE(no_proxy.find(L"localhost"), std::wstring::npos) << narrow(no_proxy);
  EXPECT_NE(no_proxy.find(L"intranet"), std::wstring::npos) << narrow(no_proxy);

  // Prepared by the launcher: the child keeps what it inherits and gets nothing added.
  env.set(L"BRINKMOOR_STOCK_VEXAL_PATH", cli_.native());
  auto prepared = build_child_command({L"exec"}, shim_, cli_, false);
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->env.contains(L"HTTP_PROXY"));
  EXPECT_EQ(prepared->env.get(L"NO_PROXY"), L"intranet");
}

// --- Run flow under the lease, relay and supervision ---

// What a lease saw; shared with the test after the lease is gone.
struct LeaseLog {
  // Pids in the order of publication, added even when the publication then fails. A test that runs
  // the Shim twice finds both children here.
  std::vector<uint32_t> published;
  bool released = false;
  bool child_ran_at_release = false;
};

class FakeLease : public HeldRuntimeLease {
 public:
  FakeLease(std::shared_ptr<LeaseLog> log, std::optional<std::string> publish_error, bool wait_for_child)
      : log_(std::move(log)), publish_error_(std::move(publish_error)), wait_for_child_(wait_for_child) {}
  // The moment of destruction is the moment of release. Checking the child right here shows
  // whether it had ended before the lease was given up, which the test could no longer tell
  // afterwards.
  ~FakeLease() override {
    log_->released = true;
    if (!log_->published.empty()) log_->child_ran_at_release = is_process_running(log_->published.front());
  }
  // With wait_for_child_ set, the error is returned only after the child has ended, for which it
  // waits up to 20 seconds. That fixes the order that would otherwise be a race: the caller sees
  // the failed publication when the child is already gone. If the process cannot be opened, the
  // wait is skipped.
  Result<void> publish_child_identity(uint32_t child_pid) override {
    log_->published.push_back(child_pid);
    if (!publish_error_) return {};
    if (wait_for_child_) {
      UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, child_pid));
      if (process) ::WaitForSingleObject(process.get(), 20'000);
    }
    return std::unexpected(Error(*publish_error_));
  }

 private:
  std::shared_ptr<LeaseLog> log_;
  std::optional<std::string> publish_error_;
  bool wait_for_child_;
};

class RunShim : public ::testing::Test {
 protected:
  CleanShimEnv clean_;
  TempDir dir_;
  ShimPipes pipes_;
  // Shared with each lease that the context hands out, because run_shim destroys the lease before
  // the test reads the log.
  std::shared_ptr<LeaseLog> log_ = std::make_shared<LeaseLog>();
  int acquisitions_ = 0;

  // A Desktop app-server start with the Host Runtime pair set; the "Node.js" of the pair is the
  // official CLI stand-in, which runs with the script path as its first argument.
  void SetUp() override {
    brinkmoor::testing::write_file(dir_ / L"host-runtime.mjs", "// script\n");
    clean_.env.set(L"BRINKMOOR_STOCK_VEXAL_PATH", vexal_standin().native());
    clean_.env.set(L"BRINKMOOR_HOST_NODE_PATH", vexal_standin().native());
    clean_.env.set(L"BRINKMOOR_HOST_RUNTIME_PATH", (dir_ / L"host-runtime.mjs").native());
    clean_.env.set(L"BRINKMOOR_DATA_DIR", dir_.path().native());
    clean_.env.set(L"VEXAL_STANDIN_REPORT", (dir_ / L"report.txt").native());
  }

  // The defaults give a lease that is acquired and published without error. The callback copies
  // the three settings but reaches the counter, the log and the folder through the fixture, so a
  // context must not be used after its test has ended.
  ShimContext context(std::optional<std::string> publish_error = std::nullopt, bool wait_for_child = false,
                      std::optional<std::string> acquire_error = std::nullopt) {
    ShimContext c;
    c.streams = pipes_.streams();
    c.acquire_local_runtime_lease = [=, this](const Path& data, const Path& shim)
        -> Result<std::unique_ptr<HeldRuntimeLease>> {
      ++acquisitions_;
      EXPECT_EQ(data, dir_.path());
      EXPECT_EQ(shim, this_program());
      if (acquire_error) return std::unexpected(Error(*acquire_error));
      return std::make_unique<FakeLease>(log_, publish_error, wait_for_child);
    };
    return c;
  }
};

TEST_F(RunShim, UnderTheLeaseTheEndOfInputClosesTheHostRuntime) {
  // Far longer than the test should take, so a prompt end can only come from the Shim closing the
  // child and not from the child finishing by itself.
  clean_.env.set(L"VEXAL_STANDIN_SLEEP_MS", L"60000");
  const ShimContext c = context();
  std::optional<Result<uint32_t>> result;
  // run_shim blocks until the child has ended, so it needs a thread of its own while the test
  // feeds and closes the input. The result may be read only after the join. No ASSERT may stand
  // before the join either, since returning early would destroy a running thread object and
  // terminate the whole test program.
  std::thread run([&] { result = run_shim({L"app-server"}, c); });
  pipes_.write_input("hello");
  // Once the child has started for certain, the desktop app closes the Shim's input.
  poll_until(20ms, Clock::now() + 20s, [&] { return !read_file(dir_ / L"report.txt").empty(); });
  pipes_.close_input();
  run.join();
  pipes_.finish();
  ASSERT_TRUE(result && *result) << result->error().message();
  // The child was ended from outside, yet the run reports 0, because the closing of the desktop's
  // input is a normal end.
  EXPECT_EQ(**result, 0u);
  EXPECT_EQ(pipes_.err(), "brinkmoor shim: closed the local Host Runtime after Desktop stdin EOF\n");
  EXPECT_EQ(acquisitions_, 1);
  ASSERT_EQ(log_->published.size(), 1u);
  EXPECT_TRUE(log_->released);
  EXPECT_FALSE(log_->child_ran_at_release);
  // Host Runtime mode: the script path came first.
  const std::string report = read_file(dir_ / L"report.txt");
  EXPECT_NE(report.find("arg " + narrow((dir_ / L"host-runtime.mjs").native())), std::string::npos) << report;
}

// Compare with the test above: here too the input ends, but without a lease this does not close
// the child. It reads to the end, echoes what it got and its own exit code 9 becomes the result,
// with nothing written to the error stream.
TEST_F(RunShim, WithoutADataDirectoryNoLeaseIsTakenAndTheChildDecides) {
  clean_.env.unset(L"BRINKMOOR_DATA_DIR");
  clean_.env.set(L"VEXAL_STANDIN_ECHO", L"1");
  clean_.env.set(L"VEXAL_STANDIN_EXIT", L"9");
  const ShimContext c = context();
  std::optional<Result<uint32_t>> result;
  std::thread run([&] { result = run_shim({L"app-server"}, c); });
  // The length is given because the text contains a zero byte, where a plain literal would end
  // after the a. The zero and the 0xff byte show that the relay passes bytes on without treating
  // them as text.
  pipes_.write_input(std::string("a\0b\xff", 4));
  pipes_.close_input();
  run.join();
  pipes_.finish();
  ASSERT_TRUE(result && *result) << result->error().message();
  EXPECT_EQ(**result, 9u);
  EXPECT_EQ(pipes_.out(), std::string("a\0b\xff", 4));
  EXPECT_EQ(pipes_.err(), "");
  EXPECT_EQ(acquisitions_, 0);
  // The Host Runtime still started.
  EXPECT_NE(read_file(dir_ / L"report.txt").find("host-runtime.mjs"), std::string::npos);
}

TEST_F(RunShim, ALeaseFailureEndsTheRunBeforeAnyChild) {
  const ShimContext c = context(std::nullopt, false, "local Host Runtime is owned by another Desktop");
  const uint32_t code = shim_main({L"app-server"}, c);
  pipes_.finish();
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(pipes_.err(), "brinkmoor shim: local Host Runtime is owned by another Desktop\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / L"report.txt"));
}

// In the first block the lease holds back its error until the child has exited, so the child's own
// code 4 is the result. In the second the child still sleeps when the error arrives: the run fails
// with that error and the child must be gone afterwards.
TEST_F(RunShim, AFailedPublicationIsForgivenOnlyForAChildThatIsAlreadyGone) {
  {
    clean_.env.set(L"VEXAL_STANDIN_STDERR", L"bye");
    clean_.env.set(L"VEXAL_STANDIN_EXIT", L"4");
    const ShimContext c = context("ownership changed", true);
    const auto result = run_shim({L"app-server"}, c);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, 4u);
  }
  {
    clean_.env.set(L"VEXAL_STANDIN_SLEEP_MS", L"60000");
    const ShimContext c = context("ownership changed", false);
    const auto result = run_shim({L"app-server"}, c);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "ownership changed");
    // The log is shared by both blocks, so the second child is the second entry, and back() is the
    // one to check.
    ASSERT_EQ(log_->published.size(), 2u);
    EXPECT_FALSE(is_process_running(log_->published.back()));
    EXPECT_FALSE(log_->child_ran_at_release);
  }
  pipes_.finish();
  // The error text is still set for the second child, but only the first run's output may appear,
  // so the word is expected once.
  EXPECT_EQ(pipes_.err(), "bye");
}

// Terminations that report success but leave the child running, as a child that ignores them.
class IgnoredTermination : public ProcessSystemCalls {
 public:
  BOOL terminate(HANDLE, UINT) override {
    ++calls;
    return TRUE;
  }
  // Atomic, so that the count stays correct when terminations are requested from a thread other
  // than the test's.
  std::atomic<int> calls{0};
};

TEST(RelayAndSupervise, ForcesASecondTerminationTwoSecondsAfterTheFirst) {
  CleanShimEnv clean;
  // Must be longer than the two seconds between the terminations, or the child would exit before
  // the second one is due. At 3.5 seconds it ends by itself, which lets the test finish although
  // both terminations do nothing.
  clean.env.set(L"VEXAL_STANDIN_SLEEP_MS", L"3500");
  clean.env.set(L"VEXAL_STANDIN_EXIT", L"6");
  PreparedCommand command(vexal_standin());
  command.std_in = command.std_out = command.std_err = Stdio::pipe();
  auto started = start_process(command);
  ASSERT_TRUE(started) << started.error().to_string();
  SupervisedChild child;  // no job: terminations go to the process alone
  child.child = std::move(*started);
  IgnoredTermination calls;
  // Declared after calls and so destroyed before it; the replacement is no longer in use when the
  // object it refers to goes away.
  ProcessSystemCalls::Override scope(calls);
  ShimPipes pipes;
  // The input has ended before supervision begins, so the first termination comes at once and the
  // second about two seconds later.
  pipes.close_input();
  const auto code = relay_and_supervise(child, pipes.streams(), true);
  pipes.finish();
  ASSERT_TRUE(code) << code.error().message();
  // The child exits with 6, but once the end of input has closed the run the result is 0 and the
  // child's code is not passed on.
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(calls.calls.load(), 2);
  EXPECT_EQ(pipes.err(),
            "brinkmoor shim: closed the local Host Runtime after Desktop stdin EOF\n"
            "brinkmoor shim: forced official CLI process-group termination after timeout\n");
}

// The child exits normally with code 2, but its error text could not be delivered. The run then
// reports the write error in place of the exit code.
TEST(RelayAndSupervise, AFailedOutputPumpEndsTheRunOnceTheChildHasExited) {
  CleanShimEnv clean;
  clean.env.set(L"VEXAL_STANDIN_STDERR", L"some text");
  clean.env.set(L"VEXAL_STANDIN_EXIT", L"2");
  auto child = spawn_supervised([] {
    PreparedCommand command(vexal_standin());
    command.std_in = command.std_out = command.std_err = Stdio::pipe();
    return command;
  }());
  ASSERT_TRUE(child) << child.error().to_string();
  // The Shim's standard error has no reader.
  UniqueHandle err_read, err_write;
  ASSERT_TRUE(::CreatePipe(err_read.put(), err_write.put(), nullptr, 0));
  // Closing the only read end makes each later write to err_write fail. Windows reports this to
  // the writer as ERROR_NO_DATA, which is the error expected at the end.
  err_read.reset();
  ShimPipes pipes;
  pipes.close_input();
  ShimStreams streams = pipes.streams();
  // Only the error stream is replaced; input and output still belong to the working pipes. The
  // handle is borrowed, so err_write has to stay open until the relay has returned.
  streams.error = err_write.get();
  const auto code = relay_and_supervise(*child, streams, false);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), IoError::from_os(ERROR_NO_DATA).to_string());
}

}  // namespace
}  // namespace brinkmoor::shim
