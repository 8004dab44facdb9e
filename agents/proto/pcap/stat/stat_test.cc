/*
 * Checks Stat::String, which sums the per-status decode failures into one figure, leaves
 * ConnTracked out, and prints zeros for an empty record.
 */
#include "agents/proto/pcap/stat/stat.h"

#include <gtest/gtest.h>

namespace qx::stat {
namespace {

TEST(Stat, StringSumsTheDecodeFailures) {
  Stat s;
  s.DecodeErr = {{"eth", 2}, {"inv4", 3}};
  s.Captured = 10;
  s.Received = 11;
  s.Dropped = 1;
  s.IfDropped = 4;
  // Set only to show that String never prints it.
  s.ConnTracked = 99;
  EXPECT_EQ(s.String(), "Captured: 10\nDecodeErr: 5\nReceived: 11\nDropped: 1\nIfDropped: 4");
}

TEST(Stat, StringOfAnEmptyRecord) {
  EXPECT_EQ(Stat{}.String(), "Captured: 0\nDecodeErr: 0\nReceived: 0\nDropped: 0\nIfDropped: 0");
}

TEST(Stat, DecodeFailureSumDoesNotWrap) {
  Stat s;
  // In uint32_t, 0xFFFFFFFF plus 1 would wrap to 0; String sums in uint64_t, so the output is
  // 4294967296.
  s.DecodeErr = {{"eth", 0xFFFFFFFFu}, {"bsd", 1}};
  EXPECT_EQ(s.String(), "Captured: 0\nDecodeErr: 4294967296\nReceived: 0\nDropped: 0\nIfDropped: 0");
}

}  // namespace
}  // namespace qx::stat
