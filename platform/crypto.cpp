/*
 * Computes SHA-256 digests and random bytes through Windows CNG. A Sha256 goes through create, any
 * number of updates and one finish; sha256 and sha256_file run that sequence over a buffer or a
 * file read in 64 KiB blocks. Failures of the system calls come back as PlatformError values.
 */
#include "platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <utility>
#include <vector>

#include "platform/handle.h"

namespace brinkmoor {
namespace {

PlatformError bcrypt_error(std::string_view context, NTSTATUS status) {
  return PlatformError::io_other(std::string(context) + " failed with status " +
                                 std::to_string(static_cast<uint32_t>(status)));
}

}  // namespace

PlatformResult<Sha256> Sha256::create() {
  // One provider for the process; hash objects are cheap to make from it.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) alg = nullptr;
    return alg;
  }();
  if (provider == nullptr) return std::unexpected(PlatformError::io_other("BCryptOpenAlgorithmProvider failed"));
  Sha256 h;
  BCRYPT_HASH_HANDLE handle = nullptr;
  const NTSTATUS status = ::BCryptCreateHash(provider, &handle, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return std::unexpected(bcrypt_error("BCryptCreateHash", status));
  h.hash_ = handle;
  return h;
}

Sha256::~Sha256() {
  if (hash_ != nullptr) ::BCryptDestroyHash(hash_);
}

// Clearing the source keeps its destructor from destroying the same hash twice, which matters when
// create() moves its local object into the result.
Sha256::Sha256(Sha256&& other) noexcept : hash_(std::exchange(other.hash_, nullptr)) {}

PlatformResult<void> Sha256::update(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // The length parameter is 32 bits wide, so larger input is fed in pieces of at most 1 GiB; the
    // digest does not depend on the split. Empty input makes no call.
    const ULONG n = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
    const NTSTATUS s = ::BCryptHashData(hash_, const_cast<PUCHAR>(bytes.data()), n, 0);
    if (!BCRYPT_SUCCESS(s)) return std::unexpected(bcrypt_error("BCryptHashData", s));
    bytes = bytes.subspan(n);
  }
  return {};
}

// Ends the hash: it was created without the reusable flag, so a further update or finish on it
// fails.
PlatformResult<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  const NTSTATUS s = ::BCryptFinishHash(hash_, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(s)) return std::unexpected(bcrypt_error("BCryptFinishHash", s));
  return digest;
}

PlatformResult<Sha256Digest> sha256(std::string_view bytes) {
  auto h = Sha256::create();
  if (!h) return std::unexpected(h.error());
  if (auto r = h->update(bytes); !r) return std::unexpected(r.error());
  return h->finish();
}

PlatformResult<Sha256Digest> sha256_file(const Path& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return std::unexpected(PlatformError::last_error());
  auto h = Sha256::create();
  if (!h) return std::unexpected(h.error());
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      return std::unexpected(PlatformError::last_error());
    }
    // A successful read of zero bytes marks the end of the file. An empty file thus yields the
    // digest of empty input.
    if (read == 0) break;
    if (auto r = h->update(std::span(buffer.data(), read)); !r) return std::unexpected(r.error());
  }
  return h->finish();
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    // High half first, so 0x0A becomes "0a" and leading zeros stay.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

PlatformResult<void> random_bytes(std::span<uint8_t> out) {
  // The system-preferred generator requires a null algorithm handle, so the provider opened for
  // hashing plays no part.
  const NTSTATUS s = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(s)) return std::unexpected(bcrypt_error("BCryptGenRandom", s));
  return {};
}

// The argument counts bytes, not characters: 16 gives a string of 32 digits.
PlatformResult<std::string> random_hex(size_t bytes) {
  std::vector<uint8_t> buffer(bytes);
  if (auto r = random_bytes(buffer); !r) return std::unexpected(r.error());
  return hex_lower(buffer);
}

}  // namespace brinkmoor
