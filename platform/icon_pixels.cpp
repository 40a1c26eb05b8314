/*
 * Converts between Windows icons and plain 32-bit pixel buffers. Reading splits the icon into its
 * colour and mask bitmaps, fetches BGRA rows, fills in alpha from the mask where the colour image
 * has none, and only then swaps to RGBA. Writing goes the other way: icon_from_pixels checks the
 * size and swaps to BGRA, and icon_from_bgra builds the bitmaps and the icon.
 */
#include "platform/icon_pixels.h"

#include <cstring>
#include <utility>

#include "platform/handle.h"

namespace brinkmoor {

namespace {

// A bitmap's pixels as top-down 32-bit BGRA rows, read through the screen's device context.
std::optional<std::vector<uint8_t>> read_bitmap_pixels(HBITMAP bitmap, int width, int height) {
  HDC dc = ::GetDC(nullptr);
  if (!dc) return std::nullopt;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // A negative height asks for the top row first; a positive one would deliver the image upside
  // down.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  const int rows = ::GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, dc);
  if (rows != height) return std::nullopt;
  return pixels;
}

}  // namespace

std::optional<IconPixels> icon_rgba_pixels(HICON icon, int max_side) {
  ICONINFO info{};
  if (!icon || !::GetIconInfo(icon, &info)) return std::nullopt;
  // GetIconInfo creates both bitmaps for the caller, so they get owners before the first return
  // that could leak them.
  const UniqueGdiObject color(info.hbmColor);
  const UniqueGdiObject mask(info.hbmMask);
  if (!color) return std::nullopt;

  BITMAP bm{};
  if (::GetObjectW(color.get(), sizeof bm, &bm) == 0) return std::nullopt;
  // Bounds the buffer before it is allocated: at the default limit of 1024 a side it is at most
  // 1024 * 1024 * 4 bytes, or 4 MiB.
  if (bm.bmWidth < 1 || bm.bmWidth > max_side || bm.bmHeight < 1 || bm.bmHeight > max_side) return std::nullopt;
  auto pixels = read_bitmap_pixels(static_cast<HBITMAP>(color.get()), bm.bmWidth, bm.bmHeight);
  if (!pixels) return std::nullopt;

  bool any_alpha = false;
  for (size_t i = 3; i < pixels->size(); i += 4) any_alpha = any_alpha || (*pixels)[i] != 0;
  if (!any_alpha) {
    // No alpha channel: transparency comes from the mask, where 0 marks an opaque pixel.
    const auto mask_pixels = mask ? read_bitmap_pixels(static_cast<HBITMAP>(mask.get()), bm.bmWidth, bm.bmHeight)
                                  : std::nullopt;
    // Both images were read as 32-bit rows of the same size, so offset i is the same pixel in
    // each. A set mask bit expands to white, so one colour byte is enough to test. Without a
    // readable mask the whole icon becomes opaque.
    for (size_t i = 0; i < pixels->size(); i += 4) {
      (*pixels)[i + 3] = !mask_pixels || (*mask_pixels)[i] == 0 ? 255 : 0;
    }
  }
  for (size_t i = 0; i < pixels->size(); i += 4) std::swap((*pixels)[i], (*pixels)[i + 2]);
  return IconPixels{static_cast<uint32_t>(bm.bmWidth), static_cast<uint32_t>(bm.bmHeight), std::move(*pixels)};
}

UniqueIcon icon_from_bgra(uint32_t width, uint32_t height, const uint8_t* bgra) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(width);
  header.bV5Height = -static_cast<LONG>(height);
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  UniqueGdiObject color(::CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!color || bits == nullptr) return UniqueIcon();
  std::memcpy(bits, bgra, static_cast<size_t>(width) * height * 4);
  UniqueGdiObject mask(::CreateBitmap(static_cast<int>(width), static_cast<int>(height), 1, 1, nullptr));
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = static_cast<HBITMAP>(color.get());
  info.hbmMask = static_cast<HBITMAP>(mask.get());
  return UniqueIcon(::CreateIconIndirect(&info));
}

UniqueIcon icon_from_pixels(const IconPixels& pixels) {
  // icon_from_bgra copies width * height * 4 bytes from a bare pointer, so a shorter buffer must
  // stop here. A 16 by 16 icon needs exactly 1024 bytes.
  if (pixels.rgba.size() != static_cast<size_t>(pixels.width) * pixels.height * 4) return UniqueIcon();
  std::vector<uint8_t> bgra(pixels.rgba);
  for (size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  return icon_from_bgra(pixels.width, pixels.height, bgra.data());
}

}  // namespace brinkmoor
