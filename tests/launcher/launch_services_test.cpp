/*
 * Checks how the web service configuration picks its paths: a given path first, then the npm
 * variable, then the installation layout, with a bare program name looked up on PATH. Each row
 * runs resolve_web_service_config_in under its own environment and flattens the outcome into one
 * string. A last call shows that a missing data directory is an error even when the paths are
 * given.
 */
#include "launcher/launch_services.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/environment.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor::launcher {
namespace {

using brinkmoor::testing::make_file;
using brinkmoor::testing::TempDir;

TEST(WebServiceConfig, TakesTheGivenPathsElseTheInstallationsOwn) {
  TempDir dir;
  // The one file that exists in this test; its folder becomes the whole PATH below.
  const Path path_node = make_file(dir / L"path\\node.exe");
  const Path data = dir / L"data";
  InstallLayout layout;
  layout.node = dir / L"runtime\\node.exe";  // absolute, not there
  layout.host_runtime = dir / L"app\\host-runtime.mjs";
  layout.web_runtime = dir / L"app\\web-server.mjs";

  // An empty optional leaves that source out, so a row shows which of the remaining sources wins.
  struct Case {
    const char* name;
    std::optional<Path> node;
    std::optional<Path> layout_node;  // replaces the layout's
    std::optional<std::wstring> npm_node;  // BRINKMOOR_NPM_NODE_PATH
    std::optional<Path> host_node;  // given
    std::string result;  // "node | host node", or the error
  };
  const Path given = L"C:\\given\\node.exe";
  // The first row sets the npm variable as well, and --node still wins for both Nodes. The host
  // Node follows the chosen Node unless it is given itself. The absolute paths are taken without a
  // check that they exist; a bare name has to be found.
  const Case cases[] = {
      {"--node alone serves both", given, {}, L"C:\\npm\\node.exe", {}, "C:\\given\\node.exe | C:\\given\\node.exe"},
      {"a given host Node", given, {}, {}, Path(L"C:\\host\\node.exe"), "C:\\given\\node.exe | C:\\host\\node.exe"},
      {"npm installation", {}, {}, L"C:\\npm\\node.exe", {}, "C:\\npm\\node.exe | C:\\npm\\node.exe"},
      {"installer layout", {}, {}, {}, {}, narrow(layout.node.native()) + " | " + narrow(layout.node.native())},
      {"bare name on PATH", {}, Path(L"node.exe"), {}, {},
       narrow(path_node.native()) + " | " + narrow(path_node.native())},
      {"bare name nowhere", {}, Path(L"no-such-node.exe"), {}, {},
       "Source Web requires Node on PATH or an absolute --node path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // PATH is replaced, not extended, so a Node installed on the test machine can't satisfy the
    // bare-name rows.
    env.set(L"BRINKMOOR_DATA_DIR", data.native()).set(L"PATH", path_node.parent_path().native());
    if (c.npm_node) env.set(L"BRINKMOOR_NPM_NODE_PATH", *c.npm_node); else env.unset(L"BRINKMOOR_NPM_NODE_PATH");
    // A copy, so that one row's replacement does not reach the next.
    InstallLayout used = layout;
    if (c.layout_node) used.node = *c.layout_node;
    auto config = resolve_web_service_config_in(used, c.node, std::nullopt, std::nullopt, c.host_node);
    // Success and failure share one string, so a row that fails by surprise shows its error
    // message in the comparison.
    const std::string result =
        config ? narrow(config->node.native()) + " | " + narrow(config->host_node.native()) : config.error().message();
    EXPECT_EQ(result, c.result);
    // A failed result holds no configuration to look at.
    if (!config) continue;
    EXPECT_EQ(config->host_runtime, layout.host_runtime);
    EXPECT_EQ(config->web_runtime, layout.web_runtime);
    EXPECT_EQ(config->data, data);
    EXPECT_EQ(config->ready_file, std::nullopt);
  }

  ScopedEnv env;
  env.unset(L"BRINKMOOR_DATA_DIR").unset(L"USERPROFILE");
  // Node and both runtimes are given, which leaves the data directory as the missing piece.
  auto none = resolve_web_service_config_in(layout, given, Path(L"C:\\h.mjs"), Path(L"C:\\w.mjs"), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "User data directory is unavailable");
}

}  // namespace
}  // namespace brinkmoor::launcher
