/*
 * Calls the AppX resume helper in process, first with an incomplete argument list to pin down its
 * error text and kind, then on a real process that was created suspended.
 */
#include "launcher/resume_appx_command.h"

#include <gtest/gtest.h>

#include "platform/prepared_command.h"
#include "support/test_support.h"

namespace brinkmoor::launcher {
namespace {

TEST(ResumeAppxThreadCommand, ReportsTheHelpersFailureAndResumesTheThread) {
  const std::vector<std::string> short_args = {"-p", "1"};
  auto refused = run_resume_appx_thread_command(short_args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "AppX resume helper requires '-p <pid> -tid <tid>'");
  ASSERT_TRUE(refused.error().platform());
  EXPECT_EQ(refused.error().platform()->kind(), PlatformError::Kind::Invalid);

  PreparedCommand command(testing::fixture_path(L"sleeper"));
  command.arg(L"--sleep-ms").arg(L"0").arg(L"--exit-code").arg(L"5");
  command.std_in = command.std_out = command.std_err = Stdio::null();
  // Created suspended, the sleeper runs none of its code until its thread is resumed, so exit code
  // 5 below can only be reached if the helper resumed the right thread.
  command.creation_flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
  auto started = start_process(command);
  ASSERT_TRUE(started) << started.error().to_string();
  const std::vector<std::string> args = {"-p", std::to_string(started->pid), "-tid", std::to_string(started->tid)};
  ASSERT_TRUE(run_resume_appx_thread_command(args));
  EXPECT_EQ(wait_exit_code(started->process.get()).value(), 5u);
}

}  // namespace
}  // namespace brinkmoor::launcher
