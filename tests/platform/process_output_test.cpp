#include "platform/process_output.h"

#include <gtest/gtest.h>

#include "platform/json_record.h"
#include "support/test_support.h"

namespace brinkmoor {
namespace {

TEST(RunCollectingOutput, ReadsBothPipesOfAChattyChildToTheirEnds) {
  testing::TempDir dir;
  // More than any pipe buffer holds, on both streams.
  const std::string out(300000, 'o');
  const std::string err(200000, 'e');
  json::Value step = json::Value::object();
  step["stdout"] = out;
  step["stderr"] = err;
  step["exit_code"] = 4;
  json::Value scenario = json::Value::object();
  scenario["default"] = step;
  testing::write_file(dir / L"scenario.json", json::dump_compact(scenario));

  PreparedCommand command(testing::fixture_path(L"launcher_standin"));
  command.env.set(L"LAUNCHER_STANDIN_SCENARIO", (dir / L"scenario.json").native());
  command.std_in = Stdio::null();
  command.std_out = Stdio::pipe();
  command.std_err = Stdio::pipe();
  // A child blocks when it writes to a full pipe, so reading stdout to its end before touching
  // stderr could hang: up to 200000 bytes wait there.
  const auto run = run_collecting_output(command);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->exit_code, 4u);
  EXPECT_EQ(run->out, out);
  EXPECT_EQ(run->err, err);

  // Streams that are not piped are not read.
  command.std_err = Stdio::null();
  // Running the same command object again shows that the first run did not use it up.
  const auto quiet = run_collecting_output(command);
  ASSERT_TRUE(quiet) << quiet.error().to_string();
  EXPECT_EQ(quiet->out, out);
  EXPECT_TRUE(quiet->err.empty());
}

}  // namespace
}  // namespace brinkmoor
