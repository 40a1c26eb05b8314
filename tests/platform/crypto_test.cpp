/*
 * Checks the SHA-256 helpers against known digests and on a file, and random hex strings for
 * length, alphabet and variation.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace brinkmoor {
namespace {

TEST(Sha256, KnownVectorsForBytesAndFiles) {
  EXPECT_EQ(hex_lower(sha256("abc").value()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(sha256("").value()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  testing::TempDir dir;
  const std::string big(200000, 'q');  // spans several read chunks
  testing::write_file(dir / L"f", big);
  // Hashing a file in pieces must give the same digest as hashing its content at once.
  EXPECT_EQ(sha256_file(dir / L"f").value(), sha256(big).value());
  EXPECT_FALSE(sha256_file(dir / L"absent"));
}

TEST(RandomHex, HasTheRequestedLengthAndVaries) {
  const std::string a = random_hex(16).value();
  const std::string b = random_hex(16).value();
  // The argument counts bytes, and each takes two digits, so 16 gives 32.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace brinkmoor
