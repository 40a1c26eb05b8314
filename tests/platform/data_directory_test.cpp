/*
 * Checks how the data and state directories are derived from environment variables, including the
 * cases where no directory can be given.
 */
#include "platform/data_directory.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "support/scoped_env.h"

namespace brinkmoor {
namespace {

TEST(DataDirectory, AbsoluteOverrideElseProfileElseNone) {
  ScopedEnv env;
  env.set(L"BRINKMOOR_DATA_DIR", L"D:\\state").set(L"USERPROFILE", L"C:\\Users\\a");
  EXPECT_EQ(data_directory(), Path(L"D:\\state"));

  // A relative override is ignored, not resolved against the current directory, so the profile
  // decides.
  env.set(L"BRINKMOOR_DATA_DIR", L"relative\\dir");
  EXPECT_EQ(data_directory(), Path(L"C:\\Users\\a\\.brinkmoor"));

  env.unset(L"USERPROFILE");
  EXPECT_EQ(data_directory(), std::nullopt);

  // A relative profile counts as no profile at all.
  env.set(L"USERPROFILE", L"relative");
  EXPECT_EQ(data_directory(), std::nullopt);
}

TEST(UserStateDirectory, LivesUnderLocalAppData) {
  ScopedEnv env;
  env.set(L"LOCALAPPDATA", L"C:\\Users\\a\\AppData\\Local");
  EXPECT_EQ(user_state_directory(), Path(L"C:\\Users\\a\\AppData\\Local\\brinkmoor"));
  env.unset(L"LOCALAPPDATA");
  EXPECT_EQ(user_state_directory(), std::nullopt);
}

}  // namespace
}  // namespace brinkmoor
