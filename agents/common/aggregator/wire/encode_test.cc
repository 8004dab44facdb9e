/*
 * Tests both wire encoders. The binary one is checked byte for byte, and through the listener's
 * packet decoder for which prefix of points fits a limit. The text one is checked for exact lines
 * and for refusing an unknown type.
 */
#include "agents/common/aggregator/wire/encode.h"

#include <gtest/gtest.h>

#include "tests/support/aggregator_listener.h"

namespace qx::aggregator_wire {
namespace {

using telemetry::Observation;

// Builds a byte vector from ints, so expected packets can be written with chars and hex side by
// side.
std::vector<uint8_t> Bytes(std::initializer_list<int> l) {
  std::vector<uint8_t> v;
  for (int b : l) v.push_back(static_cast<uint8_t>(b));
  return v;
}

TEST(Binary, OnePointPacketByteForByte) {
  const Observation o{1, "a.b", 1.0, 'c', 2, 0};
  std::vector<uint8_t> buf;
  ASSERT_EQ(encodeObservationsBinbuf(std::span(&o, 1), buf, kDatagramPacketLimit), 1u);
  EXPECT_EQ(buf, Bytes({0x00, 0x1d,                                       // length 29
                        0x00, 0x01,                                       // one point
                        0, 0, 0, 0, 0, 0, 0, 1,                           // host 1
                        0, 0, 0, 2,                                       // timestamp 2
                        0x3f, 0xf0, 0, 0, 0, 0, 0, 0,                     // 1.0
                        'c', 3, 'a', '.', 'b'}));
}

// Every point gets host 7, timestamp 9, value i and type 'g', with a name of the given length in a
// letter that cycles through the alphabet, so cases depend only on name lengths.
std::vector<Observation> Points(const std::vector<size_t>& nameLengths) {
  std::vector<Observation> v;
  for (size_t i = 0; i < nameLengths.size(); ++i) {
    v.push_back(Observation{7, std::string(nameLengths[i], static_cast<char>('a' + i % 26)), double(i), 'g', 9, 0});
  }
  return v;
}

TEST(Binary, TakesTheLongestPrefixThatFits) {
  struct Case {
    const char* what;
    std::vector<size_t> names;
    size_t limit;
    size_t want;
  };
  // The limits sit at the edges. 16 + 210 + 210 + 72 = 508 just fits, and one more name byte does
  // not. A 256-byte name ends the prefix wherever it stands.
  const Case cases[] = {
      {"nothing", {}, 508, 0},
      {"exactly the limit", {200, 200, 62}, 508, 3},  // 16 + 210 + 210 + 72 = 508
      {"one byte over", {200, 200, 63}, 508, 2},
      {"first point alone too big", {255}, 280, 0},             // 16 + 265 = 281
      {"longest name fits", {255}, 281, 1},
      {"name of 256 bytes never fits", {256, 3}, 7735, 0},
      {"stops before a long name", {3, 256, 3}, 7735, 1},
      {"limit below the header", {1}, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto obs = Points(c.names);
    // Starts non-empty to show that the encoder replaces buf and leaves it empty when nothing
    // fits.
    std::vector<uint8_t> buf{1, 2, 3};
    const size_t n = encodeObservationsBinbuf(obs, buf, c.limit);
    ASSERT_EQ(n, c.want);
    if (n == 0) {
      EXPECT_TRUE(buf.empty());
      continue;
    }
    // Every packet built stays within its limit.
    EXPECT_LE(buf.size(), c.limit);
    testsupport::AggregatorPacket p;
    ASSERT_EQ(testsupport::DecodeAggregatorPacket(buf, &p), "");
    ASSERT_EQ(p.points.size(), n);
    EXPECT_EQ(p.host, 7u);
    EXPECT_EQ(p.timestamp, 9u);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(p.points[i].Name, obs[i].Name);
      EXPECT_EQ(p.points[i].Value, obs[i].Value);
      EXPECT_EQ(p.points[i].Type, 'g');
    }
  }
}

TEST(Binary, HostAndTimeComeFromTheFirstPoint) {
  // The two points have different hosts and times, and only the first point's values reach the
  // header. 'z', which the text form refuses, still encodes.
  std::vector<Observation> obs{{5, "x", -0.5, 'd', 100, 0}, {6, "y", 1e300, 'z', 200, 0}};
  std::vector<uint8_t> buf;
  ASSERT_EQ(encodeObservationsBinbuf(obs, buf, kStreamPacketLimit), 2u);
  testsupport::AggregatorPacket p;
  ASSERT_EQ(testsupport::DecodeAggregatorPacket(buf, &p), "");
  EXPECT_EQ(p.host, 5u);
  EXPECT_EQ(p.timestamp, 100u);
  EXPECT_EQ(p.points[1].Value, 1e300);
  EXPECT_EQ(p.points[1].Type, 'z');  // any type letter travels unchanged
}

TEST(Text, Lines) {
  struct Case {
    Observation o;
    std::string want;
  };
  // Covers a host of 0 being left out, the largest u64 host, and plain decimal with no exponent at
  // both ends of the range.
  const Case cases[] = {
      {{7, "a.b", 2.5, 'g', 0, 0}, "7 a.b 2.5 g"},
      {{0, "x", 1500, 't', 0, 0}, "x 1.5us t"},
      {{0, "c", 3, 'c', 0, 0}, "c 3 c"},
      {{18446744073709551615ull, "d", 0.1, 'd', 0, 0}, "18446744073709551615 d 0.1 d"},
      {{0, "big", 1e21, 'g', 0, 0}, "big 1000000000000000000000 g"},
      {{0, "small", 1e-7, 'g', 0, 0}, "small 0.0000001 g"},
      {{0, "neg", -12.25, 'g', 0, 0}, "neg -12.25 g"},
  };
  for (const auto& c : cases) {
    // Starts with text already in buf, so each case checks that the line is appended after it,
    // with no line end.
    std::string buf = "prev\n";
    ASSERT_FALSE(encodeObservation(buf, c.o));
    EXPECT_EQ(buf, "prev\n" + c.want);
  }
}

TEST(Text, UnknownTypeIsRefusedAndAppendsNothing) {
  std::string buf = "keep";
  rt::Error err = encodeObservation(buf, Observation{1, "a", 1, 'x', 0, 0});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "unimplemented type x");
  EXPECT_EQ(buf, "keep");
}

}  // namespace
}  // namespace qx::aggregator_wire
