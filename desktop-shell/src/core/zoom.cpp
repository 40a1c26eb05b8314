/*
 * Keeps zoom percents on a fixed ladder and stores the chosen one in a small JSON file. Loading
 * snaps a stored value to a rung, stepping moves one rung and stops at the ends, and a percent
 * asked for directly must already be a rung.
 */
#include "desktop-shell/src/core/zoom.h"

#include <algorithm>

#include "desktop-shell/src/core/record_file.h"
#include "platform/json_record.h"
#include "platform/state_files.h"

namespace brinkmoor::shell {

namespace {

struct ZoomRecord {
  uint16_t percent = 0;
  static constexpr auto json_fields() { return std::tuple{json::field("percent", &ZoomRecord::percent)}; }
};

}  // namespace

uint16_t snap_zoom_percent(uint16_t percent) {
  // Out of range means the default, not the nearest end: 49 and 201 both give 100.
  if (percent < 50 || percent > 200) return kDefaultZoomPercent;
  const auto distance = [&](uint16_t rung) { return rung > percent ? rung - percent : percent - rung; };
  uint16_t choice = kDefaultZoomPercent;
  for (uint16_t rung : ZOOM_LADDER) {
    // The strict comparison settles ties: 85 lies 5 from both 80 and 90 and gives 80, while 95
    // stays at the starting 100.
    if (distance(rung) < distance(choice)) choice = rung;
  }
  return choice;
}

uint16_t load_zoom(const Path& data_directory) {
  auto text = read_bounded_file(data_directory / kZoomFileName, {.max_bytes = 1 << 20});
  if (!text) return kDefaultZoomPercent;
  auto record = json::read<ZoomRecord>(*text);
  if (!record) return kDefaultZoomPercent;
  return snap_zoom_percent(record->percent);
}

std::expected<uint16_t, std::string> step_zoom(uint16_t percent, int8_t direction) {
  if (direction != 1 && direction != -1) {
    return std::unexpected("Invalid zoom step direction: " + std::to_string(direction));
  }
  auto it = std::find(ZOOM_LADDER.begin(), ZOOM_LADDER.end(), percent);
  // A snapped percent is a rung, so this second search finds one: 60 becomes 67, and a step up
  // gives 75.
  if (it == ZOOM_LADDER.end()) it = std::find(ZOOM_LADDER.begin(), ZOOM_LADDER.end(), snap_zoom_percent(percent));
  if (direction == 1) return it + 1 == ZOOM_LADDER.end() ? *it : *(it + 1);
  return it == ZOOM_LADDER.begin() ? *it : *(it - 1);
}

std::expected<uint16_t, std::string> require_ladder_percent(uint32_t percent) {
  for (uint16_t rung : ZOOM_LADDER) {
    // Compared before any narrowing: 65636 is refused, though cut to 16 bits it would be 100.
    if (rung == percent) return rung;
  }
  return std::unexpected("Unsupported zoom percent: " + std::to_string(percent));
}

PlatformResult<void> save_zoom(const Path& data_directory, uint16_t percent) {
  // The percent is written as given; load_zoom does the snapping.
  auto r = write_record_file(data_directory, kZoomFileName, "{\"percent\":" + std::to_string(percent) + "}\n");
  if (!r) return std::unexpected(r.error().error);
  return {};
}

std::string serialize_zoom_state(const ZoomState& state) {
  std::string out = "{\"percent\":" + std::to_string(state.percent) + ",\"ladder\":[";
  for (size_t i = 0; i < ZOOM_LADDER.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(ZOOM_LADDER[i]);
  }
  return out + "],\"revision\":" + std::to_string(state.revision) + "}";
}

}  // namespace brinkmoor::shell
