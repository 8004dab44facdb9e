/*
 * Checks the MD5 and id functions three ways: against published digests, against OpenSSL's MD5 at
 * every input length up to 300 bytes, and with input that holds zero bytes.
 */
#include "core/ident/ident.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <utility>

#include <string>
#include <vector>

namespace qx::ident {
namespace {

// Each case checks only the first eight digest bytes, through both IDFromString and IDFromBytes.
TEST(IdentTest, KnownDigests) {
  struct Case {
    std::string text;
    uint64_t id;
  };
  // First 8 bytes of well-known MD5 digests (RFC 1321 test suite).
  const std::vector<Case> cases = {
      {"", 0xd41d8cd98f00b204ULL},
      {"a", 0x0cc175b9c0f1b6a8ULL},
      {"abc", 0x900150983cd24fb0ULL},
      {"message digest", 0xf96b697d7cb7938dULL},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", 0x57edf4a22be3c955ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDFromString(c.text), c.id) << "text \"" << c.text << "\"";
    // The same texts go again through the byte entry point, which must agree with the string one.
    std::vector<uint8_t> bytes(c.text.begin(), c.text.end());
    EXPECT_EQ(IDFromBytes(bytes), c.id) << "bytes of \"" << c.text << "\"";
  }
}

// The whole digests of RFC 1321's test suite (appendix A.5).
TEST(IdentTest, Md5OfTheRfc1321TestSuite) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, hex] : cases) {
    const Md5Digest d = Md5(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    std::string got;
    for (uint8_t b : d) {
      // Each byte is written high nibble first in lower case, as the expected strings are.
      got.push_back("0123456789abcdef"[b >> 4]);
      got.push_back("0123456789abcdef"[b & 15]);
    }
    EXPECT_EQ(got, hex) << "\"" << text << "\"";
  }
}

// Every length around the block and padding boundaries, against OpenSSL's MD5.
TEST(IdentTest, Md5MatchesOpenSslAtEveryLengthUpTo300) {
  std::vector<uint8_t> data(300);
  // Lengths 0..300 cross the 55/56 split between one and two padding blocks and several 64-byte
  // block boundaries.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t n = 0; n <= data.size(); ++n) {
    uint8_t want[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EVP_Digest returns 1 on success; ASSERT stops the test rather than compare against an
    // unfilled buffer.
    ASSERT_EQ(EVP_Digest(data.data(), n, want, &len, EVP_md5(), nullptr), 1);
    ASSERT_EQ(len, 16u);
    const Md5Digest got = Md5(std::span<const uint8_t>(data.data(), n));
    EXPECT_EQ(std::memcmp(got.data(), want, 16), 0) << n;
  }
}

TEST(IdentTest, BytesWithZerosAreNotCutShort) {
  const std::vector<uint8_t> four_zeros(4, 0);
  // MD5 of four zero bytes begins f1d3ff8443297732.
  EXPECT_EQ(IDFromBytes(four_zeros), 0xf1d3ff8443297732ULL);
  // Four zero bytes must not hash like the empty input, because the length comes from the span and
  // not from a terminator.
  EXPECT_NE(IDFromBytes(four_zeros), IDFromString(""));
}

}  // namespace
}  // namespace qx::ident
