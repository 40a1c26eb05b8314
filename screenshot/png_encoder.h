#pragma once

// The screenshot's PNG encoder: 8-bit RGBA, adaptive filtering, fast deflate, bounded output.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace brinkmoor::screenshot {

constexpr size_t kMaxPngBytes = 52428800;  // 50 MiB

// A growable byte buffer that refuses to grow past its limit.
class BoundedPngBuffer {
 public:
  explicit BoundedPngBuffer(size_t limit = kMaxPngBytes) : limit_(limit) {}

  // Appends the bytes, or fails with "desktop image exceeds its byte limit" and appends nothing.
  std::expected<void, std::string> write(std::span<const uint8_t> bytes);

  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return bytes_; }
  [[nodiscard]] std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  size_t limit_;
  std::vector<uint8_t> bytes_;
};

// Encodes width x height RGBA pixels (rows top-down, no padding) into `out`.
std::expected<void, std::string> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                            BoundedPngBuffer& out);

}  // namespace brinkmoor::screenshot
