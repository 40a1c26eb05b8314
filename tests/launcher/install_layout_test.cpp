#include "launcher/install_layout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/environment.h"
#include "platform/text.h"
#include "support/desktop_install.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

using brinkmoor::testing::TempDir;

struct DiscoveryEnv {
  ScopedEnv env;
  DiscoveryEnv() {
    for (const wchar_t* name :
         {L"BRINKMOOR_PROBE_PACKAGE_NAME", L"BRINKMOOR_PROBE_PACKAGE_FAMILY", L"BRINKMOOR_PROBE_PACKAGE_FULL_NAME",
          L"BRINKMOOR_PROBE_APP_USER_MODEL_ID", L"BRINKMOOR_PROBE_DESKTOP_VERSION", L"BRINKMOOR_PROBE_INSTALL_ROOT",
          L"BRINKMOOR_INSTALL_ROOT"}) {
      env.unset(name);
    }
  }
};

TEST(DiscoverDesktopInstallation, ACustomFolderIsCheckedThenInspected) {
  DiscoveryEnv clean;
  TempDir dir;
  brinkmoor::testing::make_desktop_folder(dir / L"Custom" / L"app");
  std::filesystem::create_directories(dir / L"Empty");
  // A custom folder bypasses discovery, so a broken override does not matter to it.
  clean.env.set(L"BRINKMOOR_PROBE_PACKAGE_NAME", L"Vaskel.Vexal");

  auto found = discover_desktop_installation(dir / L"Custom");
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->install_root, canonicalize(dir / L"Custom").value());
  EXPECT_EQ(found->desktop_version, "7.8.9");

  struct Case {
    Path folder;
    std::string message;
    bool platform;
  };
  const Case cases[] = {
      {L"relative\\folder", "--custom-install must be an absolute path", false},
      {dir / L"missing", "--custom-install '" + narrow((dir / L"missing").native()) + "' is not an existing directory",
       false},
      {dir / L"Empty", "Vexal Desktop directory '" + narrow(canonicalize(dir / L"Empty").value().native()) +
                           "' does not contain app/Parlune.exe or Parlune.exe",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.folder.native()));
    auto failed = discover_desktop_installation(c.folder);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), c.message);
    ASSERT_EQ(failed.error().platform() != nullptr, c.platform);
    if (c.platform) {
      EXPECT_TRUE(failed.error().platform()->is(PlatformError::Kind::NotFound));
    }
  }
}

TEST(DiscoverDesktopInstallation, WithoutAFolderDiscoveryDecides) {
  DiscoveryEnv clean;
  TempDir dir;
  brinkmoor::testing::make_desktop_folder(dir / L"Portable");
  clean.env.set(L"BRINKMOOR_INSTALL_ROOT", (dir / L"Portable").native());
  auto found = discover_desktop_installation(std::nullopt);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->install_root, canonicalize(dir / L"Portable").value());

  clean.env.set(L"BRINKMOOR_PROBE_DESKTOP_VERSION", L"1.0");
  auto partial = discover_desktop_installation(std::nullopt);
  ASSERT_FALSE(partial);
  ASSERT_NE(partial.error().platform(), nullptr);
  EXPECT_TRUE(partial.error().platform()->is(PlatformError::Kind::Invalid));
  EXPECT_EQ(partial.error().to_string(),
            "Gate A installation override must set all package identity, version, and root variables");

  // Nothing set, and Wine has no package registry: not installed.
  clean.env.unset(L"BRINKMOOR_PROBE_DESKTOP_VERSION").unset(L"BRINKMOOR_INSTALL_ROOT");
  auto none = discover_desktop_installation(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "official Vaskel.Vexal AppX package is not installed for the current user");
}

}  // namespace
}  // namespace brinkmoor::launcher
