/*
 * Checks path spelling and executable lookup, with fixed strings and with real files. The
 * comparison key is the common measure: where a path comes back from the code under test, keys are
 * compared rather than text, because one file can be spelled with a verbatim prefix, other
 * separators or other letter case. The lookup tests build their files in a temporary folder and
 * change PATH through ScopedEnv.
 */
#include "platform/path_utils.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/handle.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/scoped_env.h"

namespace brinkmoor {
namespace {

TEST(SimplifyVerbatimPath, Table) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  };
  // The prefix is dropped before a drive letter with its colon, and upper-case UNC turns into two
  // leading backslashes. Lower-case unc, a volume name and a bare C without its colon are left as
  // they are.
  const Case cases[] = {
      {L"\\\\?\\C:", L"C:"},
      {L"\\\\?\\C:\\dir\\file.exe", L"C:\\dir\\file.exe"},
      {L"\\\\?\\UNC\\host\\share\\x", L"\\\\host\\share\\x"},
      {L"\\\\?\\UNC\\host\\share", L"\\\\host\\share"},
      {L"\\\\?\\unc\\host\\share", L"\\\\?\\unc\\host\\share"},
      {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x",
       L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x"},
      {L"\\\\?\\C", L"\\\\?\\C"},
      {L"C:\\plain", L"C:\\plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.in));
    EXPECT_EQ(simplify_verbatim_path(c.in), c.out);
  }
}

TEST(PathComparisonKey, ForwardSlashesAndCaseMatchTheFinalPath) {
  EXPECT_EQ(path_comparison_key(L"c:/Foo/Bar"), path_comparison_key(L"\\\\?\\C:\\foo\\bar"));
  EXPECT_EQ(path_comparison_key(L"C:/Foo/Bar"), "c:\\foo\\bar");

  // The key of a forward-slash, mixed-case spelling equals the key of what the file system
  // reports for the opened file.
  testing::TempDir dir;
  const Path file = dir / L"Mixed Case.TXT";
  testing::write_file(file, "x");
  // Asking for no access rights is enough to query the name, and the three share flags keep this
  // handle from blocking other users of the file.
  UniqueHandle handle(::CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(handle);
  auto final_path = final_path_of_handle(handle.get());
  ASSERT_TRUE(final_path) << final_path.error().to_string();
  EXPECT_TRUE(final_path->native().starts_with(L"\\\\?\\"));
  std::wstring spelled = to_lower(file.native());
  for (wchar_t& c : spelled) {
    if (c == L'\\') c = L'/';
  }
  spelled[0] = static_cast<wchar_t>(::towupper(spelled[0]));
  EXPECT_EQ(path_comparison_key(spelled), path_comparison_key(*final_path));
}

TEST(ResolveExistingExecutable, CanonicalForFilesNotFoundOtherwise) {
  testing::TempDir dir;
  const Path file = dir / L"tool.exe";
  testing::write_file(file, "MZ");
  auto resolved = resolve_existing_executable(file);
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  EXPECT_EQ(path_comparison_key(*resolved), path_comparison_key(file));

  // A folder exists but is not a file, so it gets the same kind and message as a missing path.
  for (const Path& bad : {dir.path(), dir / L"missing.exe"}) {
    auto r = resolve_existing_executable(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(PlatformError::Kind::NotFound));
    EXPECT_EQ(r.error().to_string(),
              "executable path '" + narrow(bad.native()) + "' does not exist or is not a file");
  }
}

TEST(FindInPath, SkipsFoldersAndHonoursQuotedEntries) {
  testing::TempDir dir;
  const Path decoy = dir / L"decoy";
  const Path real = dir / L"with;semicolon";
  // A folder named like the program comes first on PATH, so a lookup that tested only for
  // existence would stop here.
  std::filesystem::create_directories(decoy / L"node.exe");
  std::filesystem::create_directories(real);
  testing::write_file(real / L"node.exe", "MZ");

  ScopedEnv env;
  // Without the quotes the semicolon in the folder's name would split this entry in two.
  env.set(L"PATH", decoy.native() + L";\"" + real.native() + L"\"");
  auto found = find_in_path(L"node.exe");
  ASSERT_TRUE(found);
  EXPECT_EQ(path_comparison_key(*found), path_comparison_key(real / L"node.exe"));

  env.set(L"PATH", decoy.native());
  EXPECT_FALSE(find_in_path(L"node.exe"));
  env.unset(L"PATH");
  EXPECT_FALSE(find_in_path(L"node.exe"));
}

TEST(SplitPathList, QuotesProtectSemicolons) {
  // The quotes are removed, and the empty entry between two semicolons is kept.
  EXPECT_EQ(split_path_list(L"a;\"b;c\";;d"), (std::vector<std::wstring>{L"a", L"b;c", L"", L"d"}));
}

}  // namespace
}  // namespace brinkmoor
