/*
 * Builds a PNG in memory without compressing: pixel rows become a zlib stream of stored blocks,
 * which is then wrapped in checksummed chunks. Two checksums are involved, Adler-32 over the raw
 * rows inside the stream and CRC-32 over each chunk. The base64 functions are independent of the
 * encoder and turn any bytes into text for a data URL.
 */
#include "platform/png.h"

#include <array>

namespace brinkmoor {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// The block length is a 16-bit field, so this is the most one stored block can hold.
constexpr size_t kStoredBlockMax = 65535;

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    // Runs the eight single-bit steps for one byte value ahead of time, so png_crc32 needs one
    // lookup per byte.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put_le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

uint32_t png_crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  // Undoes the final inversion of an earlier result, so passing the CRC of one part as crc
  // continues it over the next part.
  uint32_t c = ~crc;
  for (const uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t adler32(std::span<const uint8_t> bytes) {
  constexpr uint32_t kMod = 65521;
  // Starting at 1 makes the empty input give 1. The single byte 0x61 gives a = b = 98, so
  // 0x00620062.
  uint32_t a = 1, b = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    // 5552 bytes is the most that can be summed before the 32-bit sums could overflow.
    const size_t end = std::min(bytes.size(), i + 5552);
    for (; i < end; ++i) {
      a += bytes[i];
      b += a;
    }
    a %= kMod;
    b %= kMod;
  }
  return (b << 16) | a;
}

void write_png_chunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  // Taken after the length is written, because the CRC covers type and data but not the length.
  const size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, png_crc32(std::span<const uint8_t>(out.data() + start, out.size() - start)));
}

std::vector<uint8_t> encode_png_rgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  // A width of 0 would divide by zero, so it is handled apart. With width 2 and 20 bytes, a row
  // takes 8 bytes and at most 2 rows are used.
  const size_t rows = row_bytes == 0 ? height : std::min<size_t>(height, rgba.size() / row_bytes);

  std::vector<uint8_t> image;
  image.reserve(rows * (row_bytes + 1));
  for (size_t r = 0; r < rows; ++r) {
    // Each row starts with its filter type, 0 for none; this is the extra byte per row in the
    // reserve above.
    image.push_back(0);
    const auto row = rgba.subspan(r * row_bytes, row_bytes);
    image.insert(image.end(), row.begin(), row.end());
  }

  // Rounds up: 65536 bytes need 2 blocks. An empty image still needs one, since a deflate stream
  // must end with a final block.
  const size_t blocks = image.empty() ? 1 : (image.size() + kStoredBlockMax - 1) / kStoredBlockMax;
  std::vector<uint8_t> zlib;
  zlib.reserve(2 + blocks * 5 + image.size() + 4);
  // The zlib header: deflate with a 32 KiB window. The second byte makes the pair a multiple of 31
  // (0x7801 = 31 * 991), which readers check.
  zlib.push_back(0x78);
  zlib.push_back(0x01);
  if (image.empty()) {
    zlib.insert(zlib.end(), {0x01, 0x00, 0x00, 0xFF, 0xFF});
  } else {
    for (size_t offset = 0; offset < image.size(); offset += kStoredBlockMax) {
      const size_t n = std::min(kStoredBlockMax, image.size() - offset);
      // The low bit marks the last block; the other bits being 0 select the stored type.
      zlib.push_back(offset + n == image.size() ? 0x01 : 0x00);
      put_le16(zlib, static_cast<uint16_t>(n));
      // The length is followed by its complement as a check: n = 5 is written 05 00 FA FF.
      put_le16(zlib, static_cast<uint16_t>(~n));
      zlib.insert(zlib.end(), image.begin() + static_cast<ptrdiff_t>(offset),
                  image.begin() + static_cast<ptrdiff_t>(offset + n));
    }
  }
  // Computed over the uncompressed rows and stored big-endian, unlike the block lengths.
  put_be32(zlib, adler32(image));

  std::vector<uint8_t> ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // 8 bits per channel and colour type 6 (RGBA), then the standard compression and filter methods
  // and no interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});

  std::vector<uint8_t> png;
  // Each of the three chunks adds 12 bytes: length, type and CRC, 4 each.
  png.reserve(sizeof kSignature + 3 * 12 + ihdr.size() + zlib.size());
  png.insert(png.end(), std::begin(kSignature), std::end(kSignature));
  write_png_chunk(png, "IHDR", ihdr);
  write_png_chunk(png, "IDAT", zlib);
  write_png_chunk(png, "IEND", {});
  return png;
}

std::string encode_base64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits and "=" fills the group: the single byte 0x4D gives indexes
    // 19 and 16, so "TQ==".
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string png_data_url(std::span<const uint8_t> png) { return "data:image/png;base64," + encode_base64(png); }

}  // namespace brinkmoor
