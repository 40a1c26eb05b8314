#pragma once

// A minimal PNG writer (8-bit RGBA, no filtering, stored deflate blocks) and base64 data URLs.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brinkmoor {

// The PNG of a width x height image whose pixels are 4 bytes each (red, green, blue, alpha),
// rows top-down without padding. Only whole rows of `rgba`, and at most `height` of them, are used.
std::vector<uint8_t> encode_png_rgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

// Appends one chunk: length, type, data and the CRC-32 of type and data.
void write_png_chunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data);

// CRC-32 (reflected polynomial 0xEDB88320) and Adler-32 as PNG and zlib use them.
uint32_t png_crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);
uint32_t adler32(std::span<const uint8_t> bytes);

// Standard base64 with padding and no line breaks.
std::string encode_base64(std::span<const uint8_t> bytes);

// "data:image/png;base64," followed by the base64 of the bytes.
std::string png_data_url(std::span<const uint8_t> png);

}  // namespace brinkmoor
