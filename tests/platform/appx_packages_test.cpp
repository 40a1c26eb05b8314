/*
 * Checks the AppX package interfaces from two sides: the system implementation under Wine, where
 * no package is registered, and the fixture that plays back packages from a registry value. Both
 * are walked the same way: create a manager, ask for the current user's packages, then call next
 * until it yields a null pointer. The steps return results that carry either a value or an
 * HRESULT, so an empty list stays distinct from a failed call.
 */
#include "platform/appx_packages.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/installation.h"
#include "support/scoped_env.h"

namespace brinkmoor {
namespace {

// This machine (Wine) registers no packages: the system's registry must say so, not fail, so
// that discovery reports the package as not installed.
TEST(SystemPackageManager, ListsNoPackagesWhereNoneAreRegistered) {
  auto manager = appx::create_system_package_manager();
  ASSERT_TRUE(manager);
  auto list = (*manager)->find_packages_for_current_user();
  ASSERT_TRUE(list) << std::hex << list.error();
  auto first = (*list)->next();
  ASSERT_TRUE(first) << std::hex << first.error();
  // A null pointer inside a successful result marks the end of the list, whereas an error would
  // mean that the lookup itself failed.
  EXPECT_EQ(*first, nullptr);

  // Values inherited from the shell that runs the tests must not influence discovery, so they are
  // cleared for the length of the test.
  ScopedEnv env;
  for (const wchar_t* name : {L"BRINKMOOR_PROBE_PACKAGE_NAME", L"BRINKMOOR_PROBE_PACKAGE_FAMILY",
                              L"BRINKMOOR_PROBE_PACKAGE_FULL_NAME", L"BRINKMOOR_PROBE_APP_USER_MODEL_ID",
                              L"BRINKMOOR_PROBE_DESKTOP_VERSION", L"BRINKMOOR_PROBE_INSTALL_ROOT",
                              L"BRINKMOOR_INSTALL_ROOT"}) {
    env.unset(name);
  }
  // Both entry points must give the same NotFound error, so the general discovery may not reword
  // the AppX one.
  for (auto found : {discover_appx_installation(), discover_installation()}) {
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().is(PlatformError::Kind::NotFound));
    EXPECT_EQ(found.error().to_string(), "official Vaskel.Vexal AppX package is not installed for the current user");
  }
}

// The package functions that Wine has read a full name as Windows does.
TEST(SystemPackage, ReadsTheIdentityOfAFullName) {
  auto package = appx::open_system_package(L"Vaskel.Vexal_1.10.0.7_x64__8wekyb3d8bbwe");
  auto identity = package->identity();
  // Where the system lacks the function, identity reports ERROR_PROC_NOT_FOUND as an HRESULT, and
  // the test is skipped instead of failing.
  if (!identity && identity.error() == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)) {
    GTEST_SKIP() << "PackageIdFromFullName is missing here";
  }
  ASSERT_TRUE(identity) << std::hex << identity.error();
  EXPECT_EQ((*identity)->name().value(), L"Vaskel.Vexal");
  EXPECT_EQ((*identity)->version().value(), (appx::PackageVersion{1, 10, 0, 7}));
  EXPECT_EQ((*identity)->full_name().value(), L"Vaskel.Vexal_1.10.0.7_x64__8wekyb3d8bbwe");

  // Opening does not check the name. A malformed one still gives a package object, and the failure
  // shows only when its identity is read.
  EXPECT_FALSE(appx::open_system_package(L"not a full name")->identity());
}

TEST(FixturePackageManager, PlaysBackPackagesAndFailsAtTheChosenStep) {
  appx::FixtureRegistry registry;
  // The first package names no failing step, so its E_FAIL never surfaces below. The second fails
  // with E_ACCESSDENIED, but only when its installed location is asked for.
  registry.packages = {appx::FixturePackage{L"A.B", {1, 2, 3, 4}, L"A.B_p", L"A.B_1.2.3.4__p", {L"A.B_p!App"},
                                            L"C:\\Apps\\A", std::nullopt, E_FAIL},
                       appx::FixturePackage{L"C.D", {5, 0, 0, 0}, L"C.D_p", L"C.D_5__p", {}, L"C:\\Apps\\C",
                                            appx::PackageStep::InstalledLocation, E_ACCESSDENIED}};
  auto manager = appx::fixture_package_manager(registry)();
  ASSERT_TRUE(manager);
  auto list = (*manager)->find_packages_for_current_user().value();

  auto a = list->next().value();
  ASSERT_NE(a, nullptr);
  auto id = a->identity().value();
  EXPECT_EQ(id->name().value(), L"A.B");
  EXPECT_EQ(id->version().value(), (appx::PackageVersion{1, 2, 3, 4}));
  EXPECT_EQ(id->family_name().value(), L"A.B_p");
  EXPECT_EQ(id->full_name().value(), L"A.B_1.2.3.4__p");
  auto apps = a->app_list_entries().value();
  EXPECT_EQ(apps->size().value(), 1u);
  EXPECT_EQ(apps->app_user_model_id(0).value(), L"A.B_p!App");
  // There is one entry, so index 1 is past the end and must give an error.
  EXPECT_FALSE(apps->app_user_model_id(1));
  EXPECT_EQ(a->installed_location().value(), L"C:\\Apps\\A");

  auto c = list->next().value();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->installed_location().error(), E_ACCESSDENIED);
  EXPECT_EQ(list->next().value(), nullptr);

  // A failure set on the registry strikes before any package is reached. A new factory is built
  // because the setting changed after the first one was made.
  registry.fail_at = appx::PackageStep::CreateManager;
  EXPECT_EQ(appx::fixture_package_manager(registry)().error(), E_FAIL);
}

}  // namespace
}  // namespace brinkmoor
