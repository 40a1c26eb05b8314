#pragma once

// The zoom ladder of the main window, its rules and the file that keeps the zoom between runs.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor::shell {

inline constexpr std::array<uint16_t, 11> ZOOM_LADDER = {50, 67, 75, 80, 90, 100, 110, 125, 150, 175, 200};
inline constexpr uint16_t kDefaultZoomPercent = 100;
inline constexpr wchar_t kZoomFileName[] = L"desktop-shell-zoom-v1.json";

struct ZoomState {
  uint16_t percent = kDefaultZoomPercent;
  uint64_t revision = 0;
};

// Never fails: a missing, unreadable or odd file gives 100.
uint16_t load_zoom(const Path& data_directory);
// The nearest rung of a stored percent in 50..200 (ties keep the earlier choice, starting at 100).
uint16_t snap_zoom_percent(uint16_t percent);
std::expected<uint16_t, std::string> step_zoom(uint16_t percent, int8_t direction);
std::expected<uint16_t, std::string> require_ladder_percent(uint32_t percent);
PlatformResult<void> save_zoom(const Path& data_directory, uint16_t percent);
std::string serialize_zoom_state(const ZoomState& state);

}  // namespace brinkmoor::shell
