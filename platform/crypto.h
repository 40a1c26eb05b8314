#pragma once

// SHA-256 and the system's random generator, both through BCrypt.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/path_utils.h"

namespace brinkmoor {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  static PlatformResult<Sha256> create();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  PlatformResult<void> update(std::span<const uint8_t> bytes);
  PlatformResult<void> update(std::string_view bytes) {
    return update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  PlatformResult<Sha256Digest> finish();

 private:
  Sha256() = default;
  void* hash_ = nullptr;  // BCRYPT_HASH_HANDLE
};

PlatformResult<Sha256Digest> sha256(std::string_view bytes);
// SHA-256 of a file's contents, read in chunks.
PlatformResult<Sha256Digest> sha256_file(const Path& path);

std::string hex_lower(std::span<const uint8_t> bytes);

PlatformResult<void> random_bytes(std::span<uint8_t> out);
// `bytes` random bytes as lower-case hexadecimal (2 * bytes characters).
PlatformResult<std::string> random_hex(size_t bytes);

}  // namespace brinkmoor
