/*
 * Checks the two steps that turn launch arguments into usable paths. parse_launch_options sorts
 * the argument list into fields without touching the disk, and resolve_launch_resource then
 * demands an absolute path to an existing file. Both report errors as plain strings that name the
 * option.
 */
#include "launcher/launch_options.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

TEST(ParseLaunchOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The conflict between the two install options gives the same text in either order. Option names
  // match exactly: a different case or a value joined with "=" makes the whole argument unknown.
  const Case cases[] = {
      {{"--shim"}, "--shim requires a path"},
      {{"--node", "C:\\n.exe", "--renderer"}, "--renderer requires a path"},
      {{"--windows-direct", "--custom-install", "C:\\d"}, "--windows-direct cannot be combined with --custom-install"},
      {{"--custom-install", "C:\\d", "--windows-direct"}, "--windows-direct cannot be combined with --custom-install"},
      {{"launch"}, "unknown launch option: launch"},
      {{"--shim=C:\\s.exe"}, "unknown launch option: --shim=C:\\s.exe"},
      {{"--Shim", "x"}, "unknown launch option: --Shim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = parse_launch_options(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }

  // A path option takes the next argument whatever it looks like, so "--node" becomes the value of
  // --shim and node stays empty. A flag may be repeated, and the last --pi wins.
  auto r = parse_launch_options(std::vector<std::string>{"--shim", "--node", "--update-recovery", "--update-recovery",
                                                         "--pi", "C:\\a", "--pi", "C:\\b", "--web-runtime", "w.mjs"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->shim, Path(L"--node"));
  EXPECT_FALSE(r->node);
  EXPECT_TRUE(r->update_recovery);
  EXPECT_EQ(r->pi, Path(L"C:\\b"));
  EXPECT_EQ(r->web_runtime, Path(L"w.mjs"));
  EXPECT_FALSE(r->windows_direct);
}

TEST(ResolveLaunchResource, CanonicalExistingFilesOnly) {
  brinkmoor::testing::TempDir dir;
  std::filesystem::create_directories(dir / L"sub");
  brinkmoor::testing::write_file(dir / L"shim.exe", "MZ");

  auto ok = resolve_launch_resource(dir / L"sub" / L".." / L"shim.exe", "--shim");
  ASSERT_TRUE(ok) << ok.error();
  // The resolved path carries the extended-length prefix, so it is compared with the plain one
  // through path_comparison_key and not as text.
  EXPECT_TRUE(ok->native().starts_with(L"\\\\?\\"));
  EXPECT_EQ(path_comparison_key(*ok), path_comparison_key(dir / L"shim.exe"));

  // This is the value the parser accepted for --shim above; it is refused here because it is
  // relative.
  EXPECT_EQ(resolve_launch_resource(L"--node", "--shim").error(), "--shim must be an absolute path");
  const Path folder = dir / L"sub";
  // A folder exists but is not a file, and gets the same message as a missing path.
  EXPECT_EQ(resolve_launch_resource(folder, "--renderer").error(),
            "--renderer '" + narrow(folder.native()) + "': executable path '" + narrow(folder.native()) +
                "' does not exist or is not a file");
}

}  // namespace
}  // namespace brinkmoor::launcher
