/*
 * Checks the zoom setting: loading a stored percent, stepping along the fixed ladder of allowed
 * percents, the JSON sent out for a state, and saving. Loading is lenient and falls back to 100,
 * while stepping and direct checks return an error text for bad arguments.
 */
#include "desktop-shell/src/core/zoom.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace brinkmoor::shell {
namespace {

using testing::TempDir;

// Values outside 50 to 200, or not whole numbers, give 100. Others go to the nearest rung: 58 is 8
// from 50 and 9 from 67, so 50. On a tie 71, 85 and 105 take the lower rung, but 95 goes up to
// 100.
TEST(Zoom, LoadSnapsStoredPercentsToTheLadder) {
  const struct {
    const char* file;  // nullptr: no file
    uint16_t expected;
  } cases[] = {
      {nullptr, 100},
      {"", 100},
      {"zoom", 100},
      {"{\"percent\":49}", 100},
      {"{\"percent\":201}", 100},
      {"{\"percent\":-5}", 100},
      {"{\"percent\":100.5}", 100},
      {"{\"percent\":70000}", 100},
      {"{\"percent\":71}", 67},
      {"{\"percent\":95}", 100},
      {"{\"percent\":105}", 100},
      {"{\"percent\":85}", 80},
      {"{\"percent\":150,\"other\":true}", 150},
      {"{\"percent\":188}", 200},
      {"{\"percent\":58}", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    TempDir dir;
    if (c.file) testing::write_file(dir / kZoomFileName, c.file);
    EXPECT_EQ(load_zoom(dir.path()), c.expected);
  }
}

// Stepping past either end returns the same percent, not an error. A percent between rungs is
// refused here, not snapped as in loading.
TEST(Zoom, StepsAndRungs) {
  EXPECT_EQ(step_zoom(200, 1), 200);
  EXPECT_EQ(step_zoom(50, -1), 50);
  EXPECT_EQ(step_zoom(100, 1), 110);
  EXPECT_EQ(step_zoom(67, -1), 50);
  EXPECT_EQ(step_zoom(100, 0).error(), "Invalid zoom step direction: 0");
  EXPECT_EQ(step_zoom(100, 2).error(), "Invalid zoom step direction: 2");
  EXPECT_EQ(require_ladder_percent(55).error(), "Unsupported zoom percent: 55");
  EXPECT_EQ(require_ladder_percent(67), 67);
  EXPECT_EQ(serialize_zoom_state({.percent = 110, .revision = 3}),
            "{\"percent\":110,\"ladder\":[50,67,75,80,90,100,110,125,150,175,200],\"revision\":3}");
}

TEST(Zoom, SaveWritesTheRecordAndLeavesNoTemporaryFile) {
  TempDir dir;
  // Not created by the test, so the save has to make the folder itself.
  const Path data = dir / L"data";
  ASSERT_TRUE(save_zoom(data, 110));
  EXPECT_EQ(testing::read_file(data / kZoomFileName), "{\"percent\":110}\n");
  EXPECT_EQ(load_zoom(data), 110);

  // A target that cannot be replaced (a folder of that name) fails the move.
  const Path blocked = dir / L"blocked";
  std::filesystem::create_directories(blocked / kZoomFileName);
  EXPECT_FALSE(save_zoom(blocked, 125));
  for (const auto& entry : std::filesystem::directory_iterator(blocked)) {
    EXPECT_EQ(entry.path().filename(), kZoomFileName) << "left behind";
  }
}

}  // namespace
}  // namespace brinkmoor::shell
