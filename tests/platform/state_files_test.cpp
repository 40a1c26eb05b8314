#include "platform/state_files.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/handle.h"
#include "platform/process_supervision.h"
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

TEST(WriteFileAtomic, StaleTempOfThisProcessFailsOnceThenIsGone) {
  testing::TempDir dir;
  const Path target = dir / L"launch-preferences-v1.json";
  const Path stale = atomic_temp_path(target, ::GetCurrentProcessId());
  testing::write_file(stale, "left over");

  auto first = write_file_atomic(target, "{}");
  ASSERT_FALSE(first);
  ASSERT_NE(first.error().source(), nullptr);
  EXPECT_EQ(first.error().source()->kind(), IoErrorKind::AlreadyExists);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(target));

  ASSERT_TRUE(write_file_atomic(target, "{}"));
  EXPECT_EQ(testing::read_file(target), "{}");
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
}

}  // namespace
}  // namespace brinkmoor
