#include "platform/state_files.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/handle.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace brinkmoor {
namespace {

using namespace std::chrono_literals;

UniqueHandle open_exclusive(const Path& path) {
  // No sharing: a rename over this file is a sharing violation until it closes.
  return UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

TEST(AtomicTempPath, ReplacesTheExtensionWithPidAndTmp) {
  EXPECT_EQ(atomic_temp_path(L"C:\\d\\launch-preferences-v1.json", 1234).native(), L"C:\\d\\launch-preferences-v1.1234.tmp");
  EXPECT_EQ(atomic_temp_path(L"C:\\d\\owner", 7).native(), L"C:\\d\\owner.7.tmp");
}

TEST(WriteFileAtomic, ConcurrentReaderNeverSeesAPartialFile) {
  testing::TempDir dir;
  const Path target = dir / L"state.json";
  const std::string a(64 * 1024, 'a');
  const std::string b(96 * 1024, 'b');
  ASSERT_TRUE(write_file_atomic(target, a));

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!stop) {
      UniqueHandle f(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
      if (!f) continue;
      std::string content(b.size() + 1, '\0');
      DWORD n = 0, total = 0;
      while (::ReadFile(f.get(), content.data() + total, static_cast<DWORD>(content.size() - total), &n, nullptr) &&
             n > 0) {
        total += n;
      }
      content.resize(total);
      ++reads;
      if (content != a && content != b) ++torn;
      f.reset();
      // Wine refuses the replace while any handle is open: leave the writer gaps between reads.
      ::Sleep(1);
    }
  });
  std::optional<std::string> failure;
  for (int i = 0; i < 150 && !failure; ++i) {
    if (auto r = write_file_atomic(target, i % 2 ? a : b); !r) failure = r.error().to_string();
  }
  stop = true;
  reader.join();
  ASSERT_FALSE(failure) << *failure;
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(atomic_temp_path(target, ::GetCurrentProcessId())));
}

// The tests' own reads of records the product rewrites.
TEST(TestReadFile, AReadWhileTheFileIsReplacedComesBackWhole) {
  testing::TempDir dir;
  const Path target = dir / L"web-service-failure.txt";
  const std::string a = "Web exited: exit code: 1";
  const std::string b = "Web exited: exit code: 42";
  ASSERT_TRUE(write_file_atomic(target, a));

  std::atomic<bool> stop{false};
  std::optional<std::string> failure;
  std::thread writer([&] {
    for (int i = 0; i < 100 && !failure; ++i) {
      if (auto r = write_file_atomic(target, i % 2 ? a : b); !r) failure = r.error().to_string();
    }
    stop = true;
  });
  int reads = 0, wrong = 0;
  std::string seen;
  while (!stop) {
    const std::string text = testing::read_file(target);
    ++reads;
    if (text != a && text != b) {
      ++wrong;
      seen = text;
    }
    // Wine refuses a replace while any handle is open, as a test's polling leaves gaps.
    ::Sleep(1);
  }
  writer.join();
  ASSERT_FALSE(failure) << *failure;
  EXPECT_GT(reads, 0);
  EXPECT_EQ(wrong, 0) << "of " << reads << " reads, e.g. \"" << seen << "\"";

  // Only a missing file reads as empty; any other failure fails the test and says why.
  EXPECT_EQ(testing::read_file(dir / L"gone.txt"), "");
  EXPECT_EQ(testing::read_file(dir / L"gone" / L"file.txt"), "");
  EXPECT_NONFATAL_FAILURE(testing::read_file(dir.path()), "it is a folder");
}

TEST(WriteFileAtomic, AStaleTempOfThisProcessIsRemovedAndTheWriteGoesOn) {
  testing::TempDir dir;
  const Path target = dir / L"launch-preferences-v1.json";
  const Path stale = atomic_temp_path(target, ::GetCurrentProcessId());
  testing::write_file(stale, "left over by an ended writer with this pid");

  auto written = write_file_atomic(target, "{}");
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(testing::read_file(target), "{}");
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST(WriteFileAtomic, AFolderInTheTargetsPlaceIsNamedAndNothingIsLeft) {
  testing::TempDir dir;
  const Path target = dir / L"launch-preferences-v1.json";
  std::filesystem::create_directories(target / L"inside");
  const auto start = std::chrono::steady_clock::now();
  auto written = write_file_atomic(target, "{}");
  ASSERT_FALSE(written);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // no wait on what never gives way
  EXPECT_EQ(written.error().source()->os_code(), std::optional<uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(written.error().to_string(), "cannot replace " + narrow(target.native()) + ", a folder: " +
                                             IoError::from_os(ERROR_ACCESS_DENIED).to_string());
  EXPECT_FALSE(std::filesystem::exists(atomic_temp_path(target, ::GetCurrentProcessId())));
  EXPECT_TRUE(std::filesystem::is_directory(target / L"inside"));
}

TEST(WriteFileAtomic, TakesTheTemporaryNameItIsGiven) {
  testing::TempDir dir;
  const Path target = dir / L"owner";
  const Path temp = dir / L"owner.tmp-7";
  testing::write_file(temp, "an older, longer attempt");
  ASSERT_TRUE(write_file_atomic(target, "new", {.temp_path = temp, .truncate_existing_temp = true}));
  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(CreateFolders, GivesTheWindowsErrorAndNamesWhatIsInTheWay) {
  testing::TempDir dir;
  const Path file = testing::make_file(dir / L"file");
  for (const Path& folder : {file, file / L"sub" / L"deeper"}) {
    SCOPED_TRACE(narrow(folder.native()));
    auto made = create_folders(folder);
    ASSERT_FALSE(made);
    ASSERT_NE(made.error().source(), nullptr);
    EXPECT_EQ(made.error().source()->os_code(), std::optional<uint32_t>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(made.error().source()->kind(), IoErrorKind::AlreadyExists);
    EXPECT_EQ(made.error().to_string(),
              "cannot create folder " + narrow(file.native()) + ": " + IoError::from_os(ERROR_ALREADY_EXISTS).to_string());
  }
  const Path fresh = dir / L"a" / L"b" / L"c";
  ASSERT_TRUE(create_folders(fresh));
  EXPECT_TRUE(std::filesystem::is_directory(fresh));
  EXPECT_TRUE(create_folders(fresh));
}

// A fresh source and a target that another handle holds without sharing.
struct HeldTarget : ::testing::Test {
  void SetUp() override {
    testing::write_file(source, "new");
    testing::write_file(target, "old");
    holder = open_exclusive(target);
    ASSERT_TRUE(holder);
  }
  testing::TempDir dir;
  const Path source = dir / L"new";
  const Path target = dir / L"target";
  UniqueHandle holder;
};

TEST_F(HeldTarget, ReplaceWaitsOutAHolderThatLetsGo) {
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    holder.reset();
  });
  auto r = replace_file(source, target);
  releaser.join();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(testing::read_file(target), "new");
}

TEST_F(HeldTarget, ReplaceFailsWithTheSharingViolationWhenTheHolderStays) {
  const auto start = std::chrono::steady_clock::now();
  auto r = replace_file(source, target);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().source(), nullptr);
  // Windows reports the held target as a sharing violation; Wine reports access denied. Both
  // are retried, and the code the system gave is what comes back.
  const auto code = r.error().source()->os_code().value_or(0);
  EXPECT_TRUE(code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) << code;
  EXPECT_GE(elapsed, 2s);
  holder.reset();
  EXPECT_EQ(testing::read_file(target), "old");
}

TEST(ReplaceFileTest, MissingSourceFailsAtOnce) {
  testing::TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  auto r = replace_file(dir / L"absent", dir / L"target");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source()->os_code(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ReadBoundedFile, EnforcesTheLimitAndRegularFiles) {
  testing::TempDir dir;
  const Path file = dir / L"record.json";
  testing::write_file(file, std::string(100, 'x'));
  EXPECT_EQ(read_bounded_file(file, {.max_bytes = 100}).value().size(), 100u);

  auto too_large = read_bounded_file(file, {.max_bytes = 99});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().reason, BoundedReadError::Reason::TooLarge);

  auto folder = read_bounded_file(dir.path(), {.max_bytes = 100});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().reason, BoundedReadError::Reason::NotRegularFile);

  auto missing = read_bounded_file(dir / L"absent", {.max_bytes = 100});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());

  // A small file under a huge limit allocates by the file; a limit past memory is refused.
  EXPECT_EQ(read_bounded_file(file, {.max_bytes = uint64_t{1} << 60}).value().size(), 100u);
  auto unbounded = read_bounded_file(file, {.max_bytes = UINT64_MAX});
  ASSERT_FALSE(unbounded);
  EXPECT_EQ(unbounded.error().error.source()->kind(), IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace brinkmoor
