/*
 * Checks how the JSON record of an installation's version, distribution and target is read, and
 * how it is matched against what a caller expects. One test writes a series of texts to a single
 * record file and reads it after each write. The other keeps one valid record and looks it up by
 * the installation's root and by the record's own path. The refusal texts are compared as well as
 * the failure, so a changed wording breaks these tests.
 */
#include "updater/distribution.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace brinkmoor::updater {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(DistributionMetadata, ChecksTheRecordInOrder) {
  TempDir dir;
  const Path record = distribution_record_path(dir.path());
  testing::make_file(record);
  // Schema 2 and schema 256 fail at different points: 256 does not fit the field and gets the
  // reader's own text, while 2 is read and then refused by the check of the contents.
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: valid; "~": the start of the reader's text
  } cases[] = {
      {"valid", R"({"schemaVersion":1,"version":"0.49.1","distribution":"installer","target":"windows-x64"})", ""},
      {"keys in another order", R"({"target":"t","distribution":"npm","version":"1.0.0","schemaVersion":1})", ""},
      {"extra key", R"({"schemaVersion":1,"version":"0.49.1","distribution":"installer","target":"t","x":1})",
       "~unknown field `x`"},
      {"no target", R"({"schemaVersion":1,"version":"0.49.1","distribution":"installer"})", "~missing field `target`"},
      {"empty target", R"({"schemaVersion":1,"version":"0.49.1","distribution":"installer","target":""})",
       "installed distribution metadata is invalid"},
      {"schema 2", R"({"schemaVersion":2,"version":"0.49.1","distribution":"installer","target":"t"})",
       "installed distribution metadata is invalid"},
      {"schema 256", R"({"schemaVersion":256,"version":"0.49.1","distribution":"installer","target":"t"})",
       "~schemaVersion: 256 is out of range"},
      {"two-part version", R"({"schemaVersion":1,"version":"0.49","distribution":"installer","target":"t"})",
       "update version must be semantic version major.minor.patch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(record, c.text);
    auto read = read_distribution_metadata(record);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error().message();
    } else {
      ASSERT_FALSE(read);
      // The mark is cut off before comparing, so the message may go on after the expected start.
      if (c.error.starts_with("~")) {
        EXPECT_TRUE(read.error().message().starts_with(c.error.substr(1))) << read.error().message();
      } else {
        EXPECT_EQ(read.error().message(), c.error);
      }
    }
  }
  EXPECT_FALSE(read_distribution_metadata(dir / L"missing.json"));
}

TEST(DistributionMetadata, ComparesTheDistributionAndTheVersion) {
  TempDir dir;
  testing::make_file(distribution_record_path(dir.path()),
                     R"({"schemaVersion":1,"version":"0.49.1","distribution":"installer","target":"windows-x64"})");
  auto installer = read_installed_version(dir.path(), "installer");
  ASSERT_TRUE(installer);
  EXPECT_EQ(*installer, "0.49.1");
  auto npm = read_installed_version(dir.path(), "npm");
  ASSERT_FALSE(npm);
  EXPECT_EQ(npm.error().message(), "installed distribution is not npm");

  EXPECT_TRUE(verify_installed_distribution_at_root(dir.path(), "0.49.1", "installer"));
  // The message names the version that was asked for, 0.49.2, and not the 0.49.1 found in the
  // record.
  auto newer = verify_installed_distribution_at_root(dir.path(), "0.49.2", "installer");
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message(), "installed distribution metadata does not match installer 0.49.2");
  // This function takes the path of the record, where the one above takes the root and finds the
  // record itself.
  auto other_kind = verify_installed_distribution(distribution_record_path(dir.path()), "0.49.1", "npm");
  ASSERT_FALSE(other_kind);
  EXPECT_EQ(other_kind.error().message(), "installed distribution metadata does not match npm 0.49.1");
}

}  // namespace
}  // namespace brinkmoor::updater
