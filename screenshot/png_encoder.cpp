/*
 * Turns a block of RGBA pixels into a complete PNG inside a size-limited buffer. The signature and
 * IHDR go out first, then each row is tried under five filters, and the cheapest result is fed to
 * one zlib stream that runs across the whole image. Compressed bytes gather in the deflater and
 * leave as IDAT chunks; a finishing call drains the rest before IEND closes the file. On an error
 * the output buffer keeps whatever was written before it, so a caller must discard that partial
 * image.
 */
#include "screenshot/png_encoder.h"

#include <zlib.h>

#include <array>
#include <cstdlib>

#include "platform/png.h"

namespace brinkmoor::screenshot {
namespace {

// The deflater's output is collected up to this size, so the 12 bytes of framing per chunk are
// spread over 262144 bytes of data.
constexpr size_t kIdatChunkBytes = 256 * 1024;

// PNG stores integers with the high byte first: 1920 is 0x00000780 and becomes 00 00 07 80.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Picks whichever of left, above and upper-left lies closest to a + b - c. For a=50, b=60, c=50
// the estimate is 60, the distances are 10, 0 and 10, and b wins. Ties must resolve in the order
// a, b, c, because a decoder repeats the same choice.
uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

// Filters one row with the given filter type into `out` (filter byte first).
void filter_row(int type, std::span<const uint8_t> row, std::span<const uint8_t> prior, std::vector<uint8_t>& out) {
  // Distance back to the same channel of the pixel on the left; the first four bytes of a row have
  // no such neighbour and use 0.
  constexpr size_t bpp = 4;
  out.resize(row.size() + 1);
  out[0] = static_cast<uint8_t>(type);
  for (size_t i = 0; i < row.size(); ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    // An empty prior marks the first row, for which PNG treats the row above as all zeros.
    const int b = prior.empty() ? 0 : prior[i];
    const int c = i >= bpp && !prior.empty() ? prior[i - bpp] : 0;
    int predicted = 0;
    switch (type) {
      case 1: predicted = a; break;
      case 2: predicted = b; break;
      case 3: predicted = (a + b) / 2; break;
      case 4: predicted = paeth(a, b, c); break;
      default: break;
    }
    // The difference wraps modulo 256, and the decoder's addition wraps it back: 5 - 10 is stored
    // as 251.
    out[i + 1] = static_cast<uint8_t>(row[i] - predicted);
  }
}

// The usual heuristic: the filter whose output has the smallest sum of signed magnitudes.
uint64_t filter_cost(const std::vector<uint8_t>& filtered) {
  uint64_t cost = 0;
  // Starts at 1 to leave out the filter type byte. Reading bytes as signed makes 251 count as 5,
  // so small negative differences are as cheap as small positive ones.
  for (size_t i = 1; i < filtered.size(); ++i) cost += static_cast<uint64_t>(std::abs(static_cast<int8_t>(filtered[i])));
  return cost;
}

class Deflater {
 public:
  // A failed start leaves ok_ false; callers check ok() before feed(), and the destructor then
  // skips deflateEnd.
  Deflater() { ok_ = deflateInit(&stream_, Z_BEST_SPEED) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&stream_);
  }
  // zlib's internal state points back at its z_stream, so a copied stream would not work.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }

  // Compresses `input`; completed IDAT chunks go to `out`.
  std::expected<void, std::string> feed(std::span<const uint8_t> input, bool finish, BoundedPngBuffer& out) {
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      // A full buffer is emitted before the next deflate call, which could make no progress
      // without output space.
      if (pending_.size() == kIdatChunkBytes) {
        if (auto r = flush_chunk(out); !r) return r;
      }
      const size_t used = pending_.size();
      // Opens the buffer to its full size so deflate can write behind the bytes already held; the
      // resize after the call cuts it back to what was really produced.
      pending_.resize(kIdatChunkBytes);
      stream_.next_out = pending_.data() + used;
      stream_.avail_out = static_cast<uInt>(kIdatChunkBytes - used);
      const int rc = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
      pending_.resize(kIdatChunkBytes - stream_.avail_out);
      if (rc == Z_STREAM_END) return flush_chunk(out);
      // Z_BUF_ERROR is tolerated only when output space ran out, in which case the next turn
      // flushes and continues.
      if (rc != Z_OK && !(rc == Z_BUF_ERROR && stream_.avail_out == 0)) {
        return std::unexpected(std::string("PNG compression failed"));
      }
      // Spare output space together with no input left means the row is consumed. Its compressed
      // bytes may stay in pending_ or inside zlib until a later call.
      if (!finish && stream_.avail_in == 0 && stream_.avail_out != 0) return {};
    }
  }

 private:
  std::expected<void, std::string> flush_chunk(BoundedPngBuffer& out) {
    if (pending_.empty()) return {};
    std::vector<uint8_t> chunk;
    chunk.reserve(pending_.size() + 12);
    write_png_chunk(chunk, "IDAT", pending_);
    pending_.clear();
    return out.write(chunk);
  }

  z_stream stream_{};
  bool ok_ = false;
  std::vector<uint8_t> pending_;
};

}  // namespace

std::expected<void, std::string> BoundedPngBuffer::write(std::span<const uint8_t> bytes) {
  // bytes_ grows only here and stays within limit_, so the subtraction cannot wrap. With a limit
  // of 100 and 90 bytes held, 10 more fit and 11 are refused.
  if (bytes.size() > limit_ - bytes_.size()) return std::unexpected(std::string("desktop image exceeds its byte limit"));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, std::string> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                            BoundedPngBuffer& out) {
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  // Testing width first keeps the division from dividing by zero. A 2 x 3 image has 8-byte rows:
  // 24 bytes give 3 rows and pass, 23 give 2 and fail.
  if (width == 0 || height == 0 || rgba.size() / row_bytes < height) {
    return std::unexpected(std::string("desktop image has no pixels to encode"));
  }
  static constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> head(std::begin(kSignature), std::end(kSignature));
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // Bit depth 8, colour type 6 (RGBA), then the standard compression and filter methods and no
  // interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  write_png_chunk(head, "IHDR", ihdr);
  if (auto r = out.write(head); !r) return r;

  Deflater deflater;
  if (!deflater.ok()) return std::unexpected(std::string("PNG compression could not start"));
  // Kept outside the row loop so the five buffers are reused from row to row.
  std::array<std::vector<uint8_t>, 5> candidates;
  std::span<const uint8_t> prior;
  for (uint32_t y = 0; y < height; ++y) {
    const auto row = rgba.subspan(static_cast<size_t>(y) * row_bytes, row_bytes);
    size_t best = 0;
    uint64_t best_cost = UINT64_MAX;
    for (int type = 0; type < 5; ++type) {
      filter_row(type, row, prior, candidates[static_cast<size_t>(type)]);
      const uint64_t cost = filter_cost(candidates[static_cast<size_t>(type)]);
      // The strict comparison keeps the lowest filter number on a tie, so an all-zero first row,
      // where each filter costs 0, is stored with type 0.
      if (cost < best_cost) {
        best_cost = cost;
        best = static_cast<size_t>(type);
      }
    }
    if (auto r = deflater.feed(candidates[best], false, out); !r) return r;
    // Prediction works on the unfiltered pixels of the row above, so this refers to the source row
    // and not to the chosen candidate.
    prior = row;
  }
  // Without this call the data still held by zlib and in pending_ would be missing from the image.
  if (auto r = deflater.feed({}, true, out); !r) return r;

  std::vector<uint8_t> tail;
  write_png_chunk(tail, "IEND", {});
  return out.write(tail);
}

}  // namespace brinkmoor::screenshot
