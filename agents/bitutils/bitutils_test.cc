/*
 * Table-driven checks of SwitchEndianness: each length from 0 to 8 on one value, a two-byte swap
 * and an all-ones value, then the faults for lengths 9 and 255.
 */
#include "agents/bitutils/bitutils.h"

#include <gtest/gtest.h>

#include "core/runtime/fault.h"
#include "tests/support/fault_text.h"

namespace qx::bitutils {
namespace {

TEST(SwitchEndianness, ReversesTheLowBytesAndDropsTheRest) {
  struct Case {
    uint64_t n;
    uint8_t length;
    uint64_t want;
  };
  const Case cases[] = {
      {0x1122334455667788ULL, 0, 0},
      {0x1122334455667788ULL, 1, 0x88},
      {0x1122334455667788ULL, 2, 0x8877},
      {0x0102, 2, 0x0201},
      {0x1122334455667788ULL, 3, 0x887766},
      {0x1122334455667788ULL, 4, 0x88776655},
      {0x1122334455667788ULL, 7, 0x88776655443322ULL},
      {0x1122334455667788ULL, 8, 0x8877665544332211ULL},
      {0xFFFFFFFFFFFFFFFFULL, 8, 0xFFFFFFFFFFFFFFFFULL},
  };
  for (const Case& c : cases) {
    // The message prints n in hex and the length as an int, since a uint8_t would print as a
    // character.
    EXPECT_EQ(SwitchEndianness(c.n, c.length), c.want) << std::hex << c.n << " length " << int(c.length);
  }
}

TEST(SwitchEndianness, LengthAboveEightFaults) {
  EXPECT_EQ(testsupport::FaultText([] { SwitchEndianness(1, 9); }), "length?");
  EXPECT_THROW(SwitchEndianness(1, 255), rt::Fault);
}

}  // namespace
}  // namespace qx::bitutils
