#pragma once

// An icon's image as straight RGBA pixels, top row first.

#include <cstdint>
#include <optional>
#include <vector>

#include <windows.h>

#include "platform/handle.h"

namespace brinkmoor {

struct IconPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// The colour image of an icon; an icon without an alpha channel takes its transparency from
// the mask. None when the icon's bitmaps cannot be read or a side exceeds `max_side`.
std::optional<IconPixels> icon_rgba_pixels(HICON icon, int max_side = 1024);

// An icon made from top-down 32-bit BGRA rows with their alpha; null when it cannot be made
// (the thread's last error says why).
UniqueIcon icon_from_bgra(uint32_t width, uint32_t height, const uint8_t* bgra);
// The same from straight RGBA pixels.
UniqueIcon icon_from_pixels(const IconPixels& pixels);

}  // namespace brinkmoor
