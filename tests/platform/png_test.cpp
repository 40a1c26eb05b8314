/*
 * Checks the PNG writer byte by byte, then hands its output to pngcheck and PIL. Several tests
 * take the output apart at fixed offsets: be32 reads the big-endian numbers and idat_of cuts out
 * the zlib stream, which relies on IDAT following IHDR directly. pattern supplies repeatable pixel
 * bytes, so a row or block in the wrong place shows as a difference. The closing tests cover
 * Base64 and the data URL built on it.
 */
#include "platform/png.h"

#include <gtest/gtest.h>

#include "fixtures/independent_png.h"
#include "support/test_support.h"

namespace brinkmoor {
namespace {

using Bytes = std::vector<uint8_t>;

// The high byte comes first, so 00 00 01 00 reads as 256. Nothing is bounds-checked: the caller
// must know that four bytes exist at the offset.
uint32_t be32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The IDAT payload (the zlib stream) of a PNG written by encode_png_rgba.
Bytes idat_of(const Bytes& png) {
  // signature (8) + IHDR chunk (25), then the IDAT frame.
  const size_t at = 8 + 25;
  // The length counts the chunk's data alone, so the data starts 8 bytes on, after the length and
  // the type.
  const uint32_t length = be32(png, at);
  return Bytes(png.begin() + static_cast<ptrdiff_t>(at + 8), png.begin() + static_cast<ptrdiff_t>(at + 8 + length));
}

Bytes pattern(size_t n) {
  Bytes out(n);
  // The i / 251 term keeps the bytes from repeating with period 256: byte 0 is 0, but byte 256 is
  // (1792 + 1) & 0xFF = 1.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  return out;
}

TEST(EncodePngRgba, OnePixelIsByteExact) {
  const Bytes png = encode_png_rgba(1, 1, Bytes{0x10, 0x20, 0x30, 0x40});
  const Bytes image{0x00, 0x10, 0x20, 0x30, 0x40};
  // A two-byte zlib header, then one stored block: 01 marks it as the last, 05 00 is the length
  // with the low byte first, and FA FF is the complement of that length.
  Bytes zlib{0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF};
  zlib.insert(zlib.end(), image.begin(), image.end());
  const uint32_t adler = adler32(image);
  // The checksum goes in with the high byte first, unlike the block length.
  for (int shift = 24; shift >= 0; shift -= 8) zlib.push_back(static_cast<uint8_t>(adler >> shift));

  Bytes expected{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  write_png_chunk(expected, "IHDR", Bytes{0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0});
  write_png_chunk(expected, "IDAT", zlib);
  write_png_chunk(expected, "IEND", {});
  EXPECT_EQ(png, expected);
  // 4 pixel bytes, 1 filter byte and 5 for the block header. The fixed 63 are 8 for the signature,
  // 25 for IHDR, 12 around the IDAT data, 12 for IEND and 6 for the zlib header and checksum.
  EXPECT_EQ(png.size(), 4u + 1 + 5 + 63);
  // Known values: the IEND chunk is always the same 12 bytes.
  EXPECT_EQ(Bytes(png.end() - 12, png.end()),
            (Bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
}

TEST(EncodePngRgba, ChecksumsMatchTheirStandards) {
  const std::string text = "123456789";
  const Bytes bytes(text.begin(), text.end());
  EXPECT_EQ(png_crc32(bytes), 0xCBF43926u);
  EXPECT_EQ(adler32(bytes), 0x091E01DEu);
  // Adler-32 starts its first sum at 1, so empty input does not give 0.
  EXPECT_EQ(adler32({}), 1u);
  // Adler-32 over more bytes than its sums can hold unreduced.
  const Bytes ones(100000, 0xFF);
  // Reducing after each byte gives a slow but simple reference. Left unreduced, b would reach
  // about 1.3 * 10^12 here, far beyond 32 bits.
  uint64_t a = 1, b = 0;
  for (const uint8_t v : ones) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(adler32(ones), static_cast<uint32_t>((b << 16) | a));
}

TEST(EncodePngRgba, ChunkCrcCoversTypeAndDataOnly) {
  Bytes out;
  write_png_chunk(out, "abcd", Bytes{1, 2, 3});
  ASSERT_EQ(out.size(), 4u + 4 + 3 + 4);
  EXPECT_EQ(be32(out, 0), 3u);
  // The CRC sits at 11, after 4 bytes of length, 4 of type and 3 of data.
  EXPECT_EQ(be32(out, 11), png_crc32(Bytes{'a', 'b', 'c', 'd', 1, 2, 3}));
}

TEST(EncodePngRgba, StoredBlocksSplitAt65535Bytes) {
  struct Case {
    uint32_t width, height;
    std::vector<size_t> blocks;  // lengths in order
  };
  // Image data is height * (width * 4 + 1) bytes.
  const Case cases[] = {
      {16383, 1, {65533}},
      {1, 13107, {65535}},            // exactly one full block
      {0, 65536, {65535, 1}},         // 65,536 bytes: only rows of filter bytes can make that many
      {16384, 3, {65535, 65535, 65535, 6}},
      {5, 0, {0}},                    // no image data
  };
  // For 16384 by 3 the image is 3 * 65537 = 196611 bytes, which fills three blocks of 65535 and
  // leaves 6.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const Bytes pixels = pattern(size_t{c.width} * c.height * 4);
    const Bytes zlib = idat_of(encode_png_rgba(c.width, c.height, pixels));
    ASSERT_GE(zlib.size(), 6u);
    EXPECT_EQ(zlib[0], 0x78);
    EXPECT_EQ(zlib[1], 0x01);
    Bytes image;
    size_t at = 2;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      // Makes sure the five header bytes exist before they are indexed.
      ASSERT_LE(at + 5, zlib.size());
      const bool last = i + 1 == c.blocks.size();
      EXPECT_EQ(zlib[at], last ? 0x01 : 0x00);
      const size_t len = zlib[at + 1] | (size_t{zlib[at + 2]} << 8);
      const size_t nlen = zlib[at + 3] | (size_t{zlib[at + 4]} << 8);
      EXPECT_EQ(len, c.blocks[i]);
      EXPECT_EQ(nlen, (~len) & 0xFFFF);
      image.insert(image.end(), zlib.begin() + static_cast<ptrdiff_t>(at + 5),
                   zlib.begin() + static_cast<ptrdiff_t>(at + 5 + len));
      at += 5 + len;
    }
    // Only the four checksum bytes may follow the last block.
    ASSERT_EQ(at + 4, zlib.size());
    EXPECT_EQ(be32(zlib, at), adler32(image));
    // Every row is filter byte 0 and the pixels unchanged.
    const size_t row = size_t{c.width} * 4;
    ASSERT_EQ(image.size(), c.height * (row + 1));
    for (uint32_t r = 0; r < c.height; ++r) {
      ASSERT_EQ(image[r * (row + 1)], 0);
      ASSERT_TRUE(std::equal(pixels.begin() + static_cast<ptrdiff_t>(r * row),
                             pixels.begin() + static_cast<ptrdiff_t>((r + 1) * row),
                             image.begin() + static_cast<ptrdiff_t>(r * (row + 1) + 1)));
    }
  }
}

TEST(EncodePngRgba, EmptyImageHasOneEmptyFinalBlock) {
  const Bytes png = encode_png_rgba(7, 0, {});
  // Width follows the 8-byte signature and the chunk's 8 bytes of length and type, hence offset
  // 16.
  EXPECT_EQ(be32(png, 16), 7u);
  EXPECT_EQ(be32(png, 20), 0u);
  // A stream without data still needs a final block: length 0, its complement, then the checksum
  // of nothing, which is 1.
  EXPECT_EQ(idat_of(png), (Bytes{0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}));
}

TEST(EncodePngRgba, IgnoresBytesBeyondTheLastWholeRow) {
  Bytes pixels = pattern(2 * 2 * 4);
  const Bytes exact = encode_png_rgba(2, 2, pixels);
  pixels.insert(pixels.end(), {1, 2, 3, 4, 5});
  EXPECT_EQ(encode_png_rgba(2, 2, pixels), exact);
  // Fewer rows than the height: only the whole rows given are written.
  const Bytes short_input = encode_png_rgba(2, 2, Bytes(pixels.begin(), pixels.begin() + 12));
  // 12 bytes hold one whole row of 8 and half of another. One row is written: 2 header bytes, 5
  // for the block, 9 for filter byte and pixels, 4 for the checksum.
  EXPECT_EQ(idat_of(short_input).size(), 2u + 5 + 9 + 4);
}

TEST(EncodePngRgba, IndependentDecodersAgree) {
  testing::TempDir dir;
  struct Case {
    uint32_t width, height;
  };
  const Case cases[] = {{1, 1}, {256, 1}, {181, 91}};  // the last crosses the 65,535-byte block boundary
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const Bytes pixels = pattern(size_t{c.width} * c.height * 4);
    const Bytes png = encode_png_rgba(c.width, c.height, pixels);
    const Path file = dir / L"image.png";
    testing::write_file(file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));

    const auto [ok, report] = testing::pngcheck(file, dir);
    EXPECT_TRUE(ok) << report;
    const auto decoded = testing::decode_png_with_pil(file, dir);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    EXPECT_EQ(decoded->mode, "RGBA");
    EXPECT_TRUE(decoded->pixels == pixels);
  }
}

TEST(EncodeBase64, PadsToFourCharacters) {
  struct Case {
    std::string in, out;
  };
  // The last two inputs yield a slash and a plus, which tells the standard alphabet from the URL
  // form.
  const Case cases[] = {{"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},         {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                        {"\xff\xfe\xfd", "//79"}, {"\xfb\xef", "++8="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encode_base64(std::span(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size())), c.out);
  }
  const Bytes big = pattern(1000);
  // Adding 2 rounds the division up: 334 groups, so 1336 characters.
  EXPECT_EQ(encode_base64(big).size(), 4u * ((1000 + 2) / 3));
}

TEST(PngDataUrl, PrefixesTheBase64) {
  EXPECT_EQ(png_data_url({}), "data:image/png;base64,");
  EXPECT_EQ(png_data_url(Bytes{0x89, 0x50, 0x4E}), "data:image/png;base64,iVBO");
}

}  // namespace
}  // namespace brinkmoor
