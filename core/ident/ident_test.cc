#include "core/ident/ident.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::ident {
namespace {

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
    std::vector<uint8_t> bytes(c.text.begin(), c.text.end());
    EXPECT_EQ(IDFromBytes(bytes), c.id) << "bytes of \"" << c.text << "\"";
  }
}

TEST(IdentTest, BytesWithZerosAreNotCutShort) {
  const std::vector<uint8_t> four_zeros(4, 0);
  // MD5 of four zero bytes begins f1d3ff8443297732.
  EXPECT_EQ(IDFromBytes(four_zeros), 0xf1d3ff8443297732ULL);
  EXPECT_NE(IDFromBytes(four_zeros), IDFromString(""));
}

}  // namespace
}  // namespace qx::ident
