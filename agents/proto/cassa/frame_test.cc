/*
 * Unit tests for the frame reader and the helpers it relies on: the primitive Cursor readers,
 * header checks, reassembly across segments, Snappy and LZ4 decoding with one algorithm per
 * connection, the shared budget for decoded buffers, and the tracing id, warnings and custom
 * payload found in front of a body. Most cases build wire bytes with the test frame builder, offer
 * them as one or more Segments, and read them through getFrame by way of Read or ReadOne, which
 * copy the result out before the buffers can be reused. Failures are checked by status, by error
 * text and, for header rejections, by the debug line they log. One budget test uses a second
 * thread, and its checks depend on the order in which the two threads reserve and give back
 * memory.
 */
#include "agents/proto/cassa/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "agents/proto/cassa/compression.h"
#include "agents/proto/cassa/cql_counters.h"
#include "agents/proto/cassa/handlers.h"
#include "agents/proto/cassa/primitives.h"
#include "agents/proto/cassa/testing/cql_test_util.h"
#include "tests/support/cql_frames.h"

namespace qx::cassa {
namespace {

namespace cql = testsupport::cql;
using cql::Bytes;
using testutil::Segments;

// Everything one getFrame call leaves behind. pos is the reader's position after the call, so a
// test can tell a consumed frame (pos after it) from a reader put back (the default Offset, which
// is the frame's start).
struct Got {
  FrameResult res;
  cassaFrame frame;
  Bytes body;  // copied out: the frame's body views the buffers
  sniffer::Offset pos;
};

// Reads with a fresh reader over all of s. algo and bufs are references, so tests can chain reads
// that share one connection's compression and buffers. The body is copied because the frame's span
// points into bufs or the segments, which the next read may overwrite.
Got Read(Segments& s, compressionType& algo, bool isRequest, FrameBuffers& bufs) {
  auto r = s.Reader();
  Got g;
  g.res = getFrame(r, algo, isRequest, bufs, g.frame);
  g.body.assign(g.frame.body.begin(), g.frame.body.end());
  g.pos = r.Position();
  return g;
}

// Offers wire as one segment with new buffers. algo is taken by value, so an algorithm detected
// here is not seen by the caller; tests that check detection call Read directly.
Got ReadOne(const Bytes& wire, bool isRequest, compressionType algo = compressionType::unknown) {
  Segments s;
  s.Add(wire);
  FrameBuffers bufs;
  return Read(s, algo, isRequest, bufs);
}

// ---- primitives ---------------------------------------------------------------------

TEST(Primitives, ReadersOnExactEmptyShortAndLongInput) {
  // consumed is the cursor position expected afterwards. Every failing case expects 0, because a
  // failed read must leave the cursor where it started.
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    size_t consumed;
  };
  // [string]
  std::vector<Case> strings = {
      {"exact", {0, 2, 'a', 'b'}, true, 4},
      {"empty input", {}, false, 0},
      {"length only", {0, 2}, false, 0},
      {"one byte short", {0, 2, 'a'}, false, 0},
      {"longer input", {0, 1, 'a', 'b', 'c'}, true, 3},
      {"empty string", {0, 0}, true, 2},
  };
  for (const auto& c : strings) {
    Cursor cur(c.in);
    auto v = cur.String();
    EXPECT_EQ(v.ok(), c.ok) << c.name;
    EXPECT_EQ(v.err(), c.ok ? rt::Error() : rt::ErrEOF()) << c.name;
    EXPECT_EQ(cur.pos(), c.consumed) << c.name;
    // StringTo reads the same, without an error value.
    Cursor fast(c.in);
    // The sentinel "unset" survives a failed StringTo, which shows that the output is written only
    // on success.
    std::string_view got = "unset";
    EXPECT_EQ(fast.StringTo(got), c.ok) << c.name;
    EXPECT_EQ(fast.pos(), c.consumed) << c.name;
    EXPECT_EQ(got, c.ok ? *v : "unset") << c.name;
  }
  // [long string]: a negative length fails.
  std::vector<Case> longs = {
      {"exact", {0, 0, 0, 1, 'x'}, true, 5},
      {"empty input", {}, false, 0},
      {"short", {0, 0, 0, 2, 'x'}, false, 0},
      {"negative", {0xFF, 0xFF, 0xFF, 0xFF}, false, 0},
      {"longer input", {0, 0, 0, 0, 'x'}, true, 4},
  };
  // [long string] has a 4-byte length: {0,0,0,1,'x'} reads 4 + 1 = 5 bytes, and a length of 0
  // reads only the 4 length bytes and leaves 'x'.
  for (const auto& c : longs) {
    Cursor cur(c.in);
    auto v = cur.LongString();
    EXPECT_EQ(v.ok(), c.ok) << c.name;
    EXPECT_EQ(v.err(), c.ok ? rt::Error() : rt::ErrEOF()) << c.name;
    EXPECT_EQ(cur.pos(), c.consumed) << c.name;
  }
  // [bytes]: a negative length is null and takes 4 bytes.
  {
    // 0xFFFFFFFE is negative as a signed int, so the value is null: the optional is empty and only
    // the 4 length bytes are consumed, leaving 'z' unread.
    Bytes null = {0xFF, 0xFF, 0xFF, 0xFE, 'z'};
    Cursor cur(null);
    auto v = cur.BytesValue();
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(v->has_value());
    EXPECT_EQ(cur.pos(), 4u);
    // A length of 3 with only one byte present gives EOF, and the cursor does not move.
    Bytes shortb = {0, 0, 0, 3, 'a'};
    Cursor c2(shortb);
    EXPECT_EQ(c2.BytesValue().err(), rt::ErrEOF());
    EXPECT_EQ(c2.pos(), 0u);
  }
  // [short] and [int] on too few bytes.
  {
    // One byte is too few for a 2-byte [short] or a 4-byte [int]. IntTo zeroes its output on
    // failure (7 becomes 0), unlike StringTo, and Skip(2) fails without moving.
    Bytes one = {1};
    Cursor cur(one);
    EXPECT_EQ(cur.Short().err(), rt::ErrEOF());
    EXPECT_EQ(cur.Int().err(), rt::ErrEOF());
    int32_t fast = 7;
    EXPECT_FALSE(cur.IntTo(fast));
    EXPECT_EQ(fast, 0);
    EXPECT_EQ(cur.Skip(2), rt::ErrEOF());
    EXPECT_EQ(cur.pos(), 0u);
    // 0x80 0 0 0 sets only the top bit, which read big-endian as a signed int is INT32_MIN. Both
    // Int and IntTo must keep the sign and consume all 4 bytes.
    Bytes neg = {0x80, 0, 0, 0};
    Cursor c2(neg);
    auto [i, err] = c2.Int();
    ASSERT_FALSE(err);
    EXPECT_EQ(i, INT32_MIN);
    Cursor c3(neg);
    ASSERT_TRUE(c3.IntTo(fast));
    EXPECT_EQ(fast, INT32_MIN);
    EXPECT_EQ(c3.pos(), 4u);
  }
}

// The 2-byte length of a [string] is unsigned: 65535 bytes plus the 2-byte length make 65537, all
// of which are read.
TEST(Primitives, LongestStringIsReadWhole) {
  Bytes in = cql::Writer().String(std::string(65535, 'q')).take();
  ASSERT_EQ(in.size(), 65537u);
  Cursor c(in);
  auto [v, err] = c.String();
  ASSERT_FALSE(err);
  EXPECT_EQ(v.size(), 65535u);
  EXPECT_EQ(c.pos(), 65537u);
}

// 0x0A is accepted and consumes its 2 bytes. 0x0B is refused as invalid payload with the cursor
// left at 0, and a single byte is EOF.
TEST(Primitives, ConsistencyAboveLocalOneIsInvalidPayload) {
  Bytes ten = {0, 0x0A}, eleven = {0, 0x0B}, one = {0};
  Cursor c10(ten), c11(eleven), c1(one);
  auto v = readConsistency(c10);
  EXPECT_EQ(c10.pos(), 2u);
  EXPECT_EQ(*v, 0x0A);
  EXPECT_EQ(readConsistency(c11).err().String(), "invalid payload");
  EXPECT_EQ(c11.pos(), 0u);
  EXPECT_EQ(readConsistency(c1).err(), rt::ErrEOF());
  EXPECT_EQ(c1.pos(), 0u);
}

// The Byte(9) after the list must stay unread. The list ends at 9 = 2 (count) + 3 (length and "a")
// + 4 (length and "bc").
TEST(Primitives, StringListAndMap) {
  Bytes l = cql::Writer().StringList({"a", "bc"}).Byte(9).take();
  Cursor cl(l);
  auto list = readStringList(cl);
  EXPECT_EQ(cl.pos(), 9u);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "bc"}));
  // A count of 2 but only one whole string, then a length of 5 with no bytes. The whole list fails
  // and the cursor returns to 0, not to just after "a".
  Bytes broken = cql::Writer().Short(2).String("a").Short(5).take();
  Cursor cb(broken);
  EXPECT_EQ(readStringList(cb).err(), rt::ErrEOF());
  EXPECT_EQ(cb.pos(), 0u);

  // Key "k" appears twice, and the later value "3" is the one kept.
  Bytes mb = cql::Writer().StringMap({{"k", "1"}, {"j", "2"}, {"k", "3"}}).take();
  Cursor cm(mb);
  auto m = readStringMap(cm);
  EXPECT_EQ(cm.pos(), mb.size());
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"j", "2"}, {"k", "3"}}));
  // A count of 1 with a key but no value gives EOF, and the cursor returns to 0.
  Bytes half = cql::Writer().Short(1).String("k").take();
  Cursor ch(half);
  EXPECT_EQ(readStringMap(ch).err(), rt::ErrEOF());
  EXPECT_EQ(ch.pos(), 0u);
}

// ---- header checks ------------------------------------------------------------------

TEST(FrameHeader, Matrix) {
  // debug is text that the rejection's log line must contain. The returned error is always the
  // generic "corrupt frame", so the log is the only place the cause shows.
  struct Case {
    const char* name;
    cql::Header h;
    bool isRequest;
    FrameStatus want;
    const char* debug;  // expected debug text of a rejection
  };
  const uint8_t Q = static_cast<uint8_t>(cql::Opcode::QUERY);
  const uint8_t R = static_cast<uint8_t>(cql::Opcode::RESULT);
  // Version 132 in the first rejection is version 4 with the direction bit 0x80 set, as the byte
  // is logged. Request streams may go up to kMaxRequestStream (0x7FFF), while an EVENT response on
  // 0xFFFF is accepted.
  std::vector<Case> cases = {
      {"request v4", cql::Hdr(4, false, 0, 1, Q), true, FrameStatus::kFrame, nullptr},
      {"response v4", cql::Hdr(4, true, 0, 1, R), false, FrameStatus::kFrame, nullptr},
      {"request v3", cql::Hdr(3, false, 0, 1, Q), true, FrameStatus::kFrame, nullptr},
      {"request with response bit", cql::Hdr(4, true, 0, 1, Q), true, FrameStatus::kFailure,
       "frm.version=132 and expected isRequest=true"},
      {"response without response bit", cql::Hdr(4, false, 0, 1, R), false, FrameStatus::kFailure,
       "frm.version=4 and expected isRequest=false"},
      {"request v5", cql::Hdr(5, false, 0, 1, Q), true, FrameStatus::kFailure, "expected version <= 4, and it's 5"},
      {"response v5", cql::Hdr(5, true, 0, 1, R), false, FrameStatus::kFailure, "expected version <= 4, and it's 5"},
      {"request stream 0x8000", cql::Hdr(4, false, 0, 0x8000, Q), true, FrameStatus::kFailure,
       "invalid stream id 32768 for a request"},
      {"request stream 0x7fff", cql::Hdr(4, false, 0, 0x7FFF, Q), true, FrameStatus::kFrame, nullptr},
      {"event on stream 0xffff", cql::Hdr(4, true, 0, 0xFFFF, static_cast<uint8_t>(cql::Opcode::EVENT)), false,
       FrameStatus::kFrame, nullptr},
      {"opcode 4", cql::Hdr(4, false, 0, 1, 0x04), true, FrameStatus::kFailure, "unknown opcode 4"},
      {"opcode 0x11", cql::Hdr(4, true, 0, 1, 0x11), false, FrameStatus::kFailure, "unknown opcode 17"},
      {"QUERY as a response", cql::Hdr(4, true, 0, 1, Q), false, FrameStatus::kFailure,
       "invalid direction for opcode 7"},
      {"RESULT as a request", cql::Hdr(4, false, 0, 1, R), true, FrameStatus::kFailure,
       "invalid direction for opcode 8"},
  };
  // A fresh LogRecorder for each case, so one case's debug line cannot satisfy the next.
  for (const auto& c : cases) {
    testutil::LogRecorder logs;
    Bytes wire = cql::Frame(c.h, cql::VoidBody());
    Got g = ReadOne(wire, c.isRequest);
    EXPECT_EQ(g.res.status, c.want) << c.name;
    if (c.want == FrameStatus::kFrame) {
      EXPECT_EQ(g.frame.stream, c.h.stream) << c.name;
      EXPECT_EQ(g.frame.version, c.h.version) << c.name;
      EXPECT_EQ(g.body, cql::VoidBody()) << c.name;
      // After a frame, the reader stands right after it: the 9-byte header plus the void body make
      // up all of wire.
      EXPECT_EQ(g.pos.packetOffset, wire.size()) << c.name;
    } else {
      EXPECT_EQ(g.res.err.String(), "corrupt frame") << c.name;
      // On any rejection the reader is back at the frame's start.
      EXPECT_EQ(g.pos, sniffer::Offset{}) << c.name;
      EXPECT_TRUE(logs.Has(c.debug)) << c.name;
    }
  }
}

// kMaxBodyLen itself (4194304) is accepted. One byte more is refused from the header's length
// alone, because the oversized frame below carries no body bytes at all and still fails rather
// than waiting as incomplete.
TEST(FrameHeader, BodyLengthLimit) {
  Bytes body(kMaxBodyLen, 'x');
  Got ok = ReadOne(cql::Request(cql::Opcode::QUERY, 1, body), true);
  EXPECT_EQ(ok.res.status, FrameStatus::kFrame);
  EXPECT_EQ(ok.body.size(), kMaxBodyLen);

  testutil::LogRecorder logs;
  cql::Header h = cql::Hdr(4, false, 0, 1, static_cast<uint8_t>(cql::Opcode::QUERY), kMaxBodyLen + 1);
  Got big = ReadOne(cql::Frame(h, {}), true);
  EXPECT_EQ(big.res.status, FrameStatus::kFailure);
  EXPECT_EQ(big.res.err.String(), "corrupt frame");
  EXPECT_TRUE(logs.Has("invalid body length 4194305 > 4194304"));
}

// Both a header one byte short (8 of 9 bytes) and a whole header whose 1-byte body has not arrived
// are incomplete with EOF, and in both the reader stays at the start.
TEST(FrameHeader, IncompleteLeavesThePositionAtTheFrameStart) {
  Bytes wire = cql::Request(cql::Opcode::QUERY, 1, Bytes{7});
  // 8 bytes: not even a header.
  Got g8 = ReadOne(Bytes(wire.begin(), wire.begin() + 8), true);
  EXPECT_EQ(g8.res.status, FrameStatus::kIncomplete);
  EXPECT_EQ(g8.res.err.String(), "EOF");
  EXPECT_EQ(g8.pos, sniffer::Offset{});
  // 9 bytes of a frame whose body is 1 byte.
  Got g9 = ReadOne(Bytes(wire.begin(), wire.begin() + 9), true);
  EXPECT_EQ(g9.res.status, FrameStatus::kIncomplete);
  EXPECT_EQ(g9.pos, sniffer::Offset{});
}

// Each pass splits the frame into up to three segments: [0, cut), then [cut, cut2) when cut2 >
// cut, then [cut2, end). cut2 steps by 7 to limit the number of runs. With cut 5 and cut2 12, for
// example, the 9-byte header is split across the first two segments.
TEST(FrameHeader, EverySplitPointAcrossSegments) {
  Bytes wire = cql::Request(cql::Opcode::QUERY, 3, cql::QueryBody("select * from ks.t where k = 1"));
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    for (size_t cut2 = cut; cut2 < wire.size(); cut2 += 7) {
      Segments s;
      s.Add(std::span(wire).subspan(0, cut));
      if (cut2 > cut) s.Add(std::span(wire).subspan(cut, cut2 - cut));
      // The first part alone is incomplete...
      compressionType algo = compressionType::unknown;
      FrameBuffers bufs;
      // Checked only when the frame is in two parts, so each cut is tested for incompleteness
      // once. The same algo and bufs are then reused by the full read.
      if (cut2 == cut) {
        Segments first;
        first.Add(std::span(wire).subspan(0, cut));
        EXPECT_EQ(Read(first, algo, true, bufs).res.status, FrameStatus::kIncomplete) << cut;
      }
      // ...and all parts together make the frame.
      s.Add(std::span(wire).subspan(cut2));
      Got g = Read(s, algo, true, bufs);
      ASSERT_EQ(g.res.status, FrameStatus::kFrame) << cut << " " << cut2;
      EXPECT_EQ(g.body, cql::QueryBody("select * from ks.t where k = 1"));
      EXPECT_EQ(g.frame.stream, 3);
    }
  }
}

// A gap stops the readable run; a segment that acknowledges more of the
// other direction still continues the frame.
TEST(FrameHeader, GapStopsTheReadableRunAndAckChangeDoesNot) {
  // The second segment starts at byte 12, after the 9-byte header and 3 body bytes. Its last two
  // arguments mark either a gap before it or a new acknowledgement. Only the gap leaves the frame
  // incomplete.
  Bytes wire = cql::Request(cql::Opcode::QUERY, 3, cql::QueryBody("select 1"));
  for (bool gap : {true, false}) {
    SCOPED_TRACE(gap ? "gap" : "new acknowledgement");
    Segments s;
    s.Add(std::span(wire).subspan(0, 12));
    s.Add(std::span(wire).subspan(12), testutil::kT0, gap ? 1 : 0, !gap);
    compressionType algo = compressionType::unknown;
    FrameBuffers bufs;
    EXPECT_EQ(Read(s, algo, true, bufs).res.status, gap ? FrameStatus::kIncomplete : FrameStatus::kFrame);
  }
}

// The first 4 bytes arrive at t1 and the rest at t2. ts must be t1, the time of the segment with
// byte 0, and not the later time at which the frame became whole.
TEST(FrameHeader, FrameTimeIsTheCaptureTimeOfItsFirstByte) {
  Bytes a = cql::Request(cql::Opcode::QUERY, 1, cql::QueryBody("select 1"));
  Segments s;
  auto t1 = testutil::kT0 + std::chrono::milliseconds(5);
  auto t2 = testutil::kT0 + std::chrono::milliseconds(9);
  s.Add(std::span(a).subspan(0, 4), t1);
  s.Add(std::span(a).subspan(4), t2);
  compressionType algo = compressionType::unknown;
  FrameBuffers bufs;
  Got g = Read(s, algo, true, bufs);
  ASSERT_EQ(g.res.status, FrameStatus::kFrame);
  EXPECT_EQ(g.frame.ts, t1);
}

// ---- compression --------------------------------------------------------------------

Bytes Compressed(cql::Opcode op, uint16_t stream, const Bytes& raw, compressionType how, bool response) {
  // Only kFlagCompressed is set. Request or Response is chosen so that the direction bit matches
  // what getFrame expects for isRequest.
  Bytes body = how == compressionType::Snappy ? cql::SnappyBody(raw) : cql::Lz4Body(raw);
  return response ? cql::Response(op, stream, body, kFlagCompressed) : cql::Request(op, stream, body, kFlagCompressed);
}

// algo lives across the three reads as it would on one connection. The first compressed request
// fixes it, a response in the same algorithm then decodes, and a response in the other algorithm
// fails while algo keeps its value.
TEST(Compression, DetectedOnceFromTheFirstCompressedFrameForBothDirections) {
  const Bytes q = cql::QueryBody("select * from t where a = 'aaaaaaaaaaaaaaaaaaaaaaaa'");
  const Bytes r = cql::RowsBody(2);
  for (compressionType first : {compressionType::Snappy, compressionType::LZ4}) {
    compressionType other = first == compressionType::Snappy ? compressionType::LZ4 : compressionType::Snappy;
    compressionType algo = compressionType::unknown;
    FrameBuffers bufs;
    Segments s1;
    s1.Add(Compressed(cql::Opcode::QUERY, 1, q, first, false));
    Got g1 = Read(s1, algo, true, bufs);
    ASSERT_EQ(g1.res.status, FrameStatus::kFrame);
    EXPECT_EQ(g1.body, q);
    EXPECT_EQ(algo, first);
    // The other direction decodes with the same algorithm...
    Segments s2;
    s2.Add(Compressed(cql::Opcode::RESULT, 1, r, first, true));
    Got g2 = Read(s2, algo, false, bufs);
    ASSERT_EQ(g2.res.status, FrameStatus::kFrame);
    EXPECT_EQ(g2.body, r);
    // ...and a frame of the other algorithm is corrupt, without restarting detection.
    Segments s3;
    s3.Add(Compressed(cql::Opcode::RESULT, 1, r, other, true));
    Got g3 = Read(s3, algo, false, bufs);
    EXPECT_EQ(g3.res.status, FrameStatus::kFailure);
    EXPECT_EQ(g3.res.err.String(), "corrupt frame");
    EXPECT_EQ(algo, first);
  }
}

TEST(Compression, EdgeCasesThatLeaveDetectionOpen) {
  // A compressed response with length 0 is a frame with an empty body.
  Got empty = ReadOne(cql::Response(cql::Opcode::RESULT, 1, Bytes{}, kFlagCompressed), false);
  EXPECT_EQ(empty.res.status, FrameStatus::kFrame);
  EXPECT_TRUE(empty.body.empty());
  // An LZ4 body 00 00 00 00 decodes to nothing and leaves the algorithm unknown.
  compressionType algo = compressionType::unknown;
  Segments s;
  s.Add(cql::Request(cql::Opcode::QUERY, 1, Bytes{0, 0, 0, 0}, kFlagCompressed));
  FrameBuffers bufs;
  // The four zero bytes decode to an empty body, so nothing is learned. A later compressed frame
  // can still set either algorithm.
  Got g = Read(s, algo, true, bufs);
  EXPECT_EQ(g.res.status, FrameStatus::kFrame);
  EXPECT_TRUE(g.body.empty());
  EXPECT_EQ(algo, compressionType::unknown);
}

// When neither algorithm decodes the first compressed frame, the LZ4 error (unexpected EOF) is the
// one answered. The debug line names method 0, which is compressionType::unknown.
TEST(Compression, UndecodableFirstFrameFailsWithTheLz4Error) {
  testutil::LogRecorder logs;
  // Three bytes: Snappy fails, LZ4 has no length prefix.
  Got g = ReadOne(cql::Request(cql::Opcode::QUERY, 1, Bytes{0xFF, 0xFF, 0xFF}, kFlagCompressed), true);
  EXPECT_EQ(g.res.status, FrameStatus::kFailure);
  EXPECT_EQ(g.res.err.String(), "unexpected EOF");
  EXPECT_TRUE(logs.Has("Unsupported compression method 0 EOF"));
}

// The Snappy decoder's empty result counts as no result, so once the
// connection is on Snappy a frame that decodes to nothing is corrupt.
TEST(Compression, EmptySnappyBodyInTheSnappyStateIsCorrupt) {
  // The connection is already on Snappy, so no other algorithm is tried. An empty Snappy result
  // counts as failure, and the frame is corrupt, while the empty LZ4 body above is a frame.
  compressionType algo = compressionType::Snappy;
  Got g = ReadOne(cql::Request(cql::Opcode::QUERY, 1, cql::SnappyBody(Bytes{}), kFlagCompressed), true, algo);
  EXPECT_EQ(g.res.status, FrameStatus::kFailure);
  EXPECT_EQ(g.res.err.String(), "corrupt frame");
}

// decodeLz4 reads a 4-byte big-endian length, then the block. A bad length (fewer than 4 bytes,
// negative, or above 256 MiB) gives EOF. A block that cannot fill the declared length gives
// unexpected EOF. A block the LZ4 library rejects gives the library's own message.
TEST(Compression, Lz4LengthChecks) {
  struct Case {
    const char* name;
    Bytes body;
    std::string err;
  };
  Bytes good = cql::Lz4Body(cql::QueryBody("select 1"));
  Bytes longer = good;
  longer[3] += 1;  // declares one byte more than the block gives
  std::vector<Case> cases = {
      {"3 bytes", {0, 0, 1}, "EOF"},
      {"negative", {0x80, 0, 0, 0, 1}, "EOF"},
      {"above 256 MiB", {0x10, 0, 0, 1, 1}, "EOF"},
      {"block short of the length", longer, "unexpected EOF"},
      {"more than the block can hold", {0x00, 0x10, 0x00, 0x00, 0x1F, 'a'}, "unexpected EOF"},
      {"garbage block", {0, 0, 0, 8, 0xF0, 0xFF, 0xFF}, "lz4: invalid source or destination buffer too short"},
      {"good", good, ""},
  };
  for (const auto& c : cases) {
    ReusableBuffer buf(0);
    EXPECT_EQ(decodeLz4(c.body, buf).err().String(), c.err) << c.name;
  }
}

TEST(Compression, DeclaredLengthIsCheckedBeforeAnyMemoryIsReserved) {
  // A 6-byte LZ4 body that declares 200 MiB, and a Snappy block that declares
  // 200 MiB: both are refused with nothing allocated.
  ReusableBuffer buf(0);
  Bytes lz4 = {0x0C, 0x80, 0x00, 0x00, 0x1F, 'a'};
  const rt::Error err = decodeLz4(lz4, buf).err();
  EXPECT_EQ(err.String(), "unexpected EOF");
  EXPECT_TRUE(err.Is(rt::ErrUnexpectedEOF())) << "the shared sentinel, not a private one with the same text";
  // capacity() stays 0 after each refusal. This shows the declared length is judged against the
  // input before any Reserve, so 6 bytes of input cannot make the decoder allocate 200 MiB.
  EXPECT_EQ(buf.capacity(), 0u);
  Bytes snappy = {0x80, 0x80, 0x80, 0x64, 0x00, 'a'};  // varint 200 MiB, then one literal byte
  EXPECT_FALSE(decodeSnappy(snappy, buf));
  EXPECT_EQ(buf.capacity(), 0u);
}


// Decoding only as far as the caller can use: the prefix is the whole
// body's first bytes, the declared length is answered, and no more memory is
// taken than the prefix needs.
TEST(Compression, PrefixDecodingGivesTheFirstBytesOfTheBody) {
  // A fixed seed makes the 200 rounds the same on every run, so a failure reported by round number
  // can be replayed.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Compressible text of varying length with repeats near and far.
    Bytes raw;
    const size_t n = 1 + rng() % 200000;
    while (raw.size() < n) {
      // After the first 100 bytes, one step in three copies up to 300 bytes from a random earlier
      // point, which gives back-references at every distance. The other steps add one letter from
      // 'a' to 'f'.
      if (raw.size() > 100 && rng() % 3 == 0) {
        const size_t from = rng() % raw.size();
        const size_t len = std::min<size_t>(1 + rng() % 300, raw.size() - from);
        raw.insert(raw.end(), raw.begin() + static_cast<std::ptrdiff_t>(from),
                   raw.begin() + static_cast<std::ptrdiff_t>(from + len));
      } else {
        raw.push_back(static_cast<uint8_t>('a' + rng() % 6));
      }
    }
    // The last copy can overshoot n, so the text is cut back to exactly n bytes.
    raw.resize(n);
    for (compressionType how : {compressionType::Snappy, compressionType::LZ4}) {
      const Bytes body = how == compressionType::Snappy ? cql::SnappyBody(raw) : cql::Lz4Body(raw);
      // want covers nothing, one byte, two sizes in between, one short of the whole, the whole,
      // and more than the whole. total must come back as n, the full decoded length, whatever
      // prefix was asked for.
      for (size_t want : {size_t{0}, size_t{1}, size_t{100}, size_t{2113}, n - 1, n, n + 5}) {
        ReusableBuffer buf(0);
        size_t total = 0;
        auto got = how == compressionType::Snappy ? decodeSnappy(body, buf, want, &total)
                                                  : decodeLz4(body, buf, want, &total);
        ASSERT_TRUE(got.ok()) << round << " " << want;
        EXPECT_EQ(total, n);
        // The decoder may give more than was asked, up to n, but never less than min(want, n).
        // What it gives must equal the start of raw byte for byte.
        ASSERT_GE(got->size(), std::min(want, n));
        ASSERT_LE(got->size(), n);
        EXPECT_TRUE(std::equal(got->begin(), got->end(), raw.begin())) << round << " " << want;
        if (want < n) {
          // A prefix decode keeps its buffer within 64 bytes of the request. For example, want 100
          // out of 150000 bytes allows a capacity of at most 164.
          EXPECT_LE(buf.capacity(), want + 64);
        }
      }
    }
  }
}

// Asking for only 10 bytes must not skip the checks on what is read. Each of the three Snappy
// bodies fails within its first bytes.
TEST(Compression, PrefixDecodingStillChecksWhatItReads) {
  // A Snappy copy that reaches before the start, and one with offset 0.
  ReusableBuffer buf(0);
  Bytes before = {0x80, 0x01, 0x00, 'a', 0x0D, 0x05};  // 128 bytes: literal "a", copy of 4 at offset 5
  EXPECT_FALSE(decodeSnappy(before, buf, 10));
  Bytes zero = {0x80, 0x01, 0x00, 'a', 0x0D, 0x00};
  EXPECT_FALSE(decodeSnappy(zero, buf, 10));
  // A literal that runs past the block.
  Bytes past = {0x80, 0x01, 0x3C, 0x40, 'a'};
  EXPECT_FALSE(decodeSnappy(past, buf, 10));
  // An LZ4 block that ends before the bytes asked for.
  Bytes raw(5000, 'z');
  Bytes lz4 = cql::Lz4Body(raw);
  lz4.resize(8);
  EXPECT_FALSE(decodeLz4(lz4, buf, 4000).ok());
}

// 64 is the largest capacity Shrink keeps: 32 bytes survive Shrink, and 1000 are given back. A
// Reserve that fits the current allocation returns the same pointer.
TEST(Compression, BuffersAreKeptUpToTheirLimit) {
  ReusableBuffer buf(64);
  uint8_t* a = buf.Reserve(32);
  EXPECT_EQ(buf.Reserve(16), a);  // reused
  buf.Shrink();
  EXPECT_EQ(buf.capacity(), 32u);
  buf.Reserve(1000);
  buf.Shrink();  // above the limit: given back
  EXPECT_EQ(buf.capacity(), 0u);
}

// Large decoded buffers of all tasks share one budget: the small ones are
// not counted, a large one counts until it is given back, one that would go
// beyond the budget waits for the others, and one larger than the budget
// counts as the whole budget.
TEST(Compression, LargeDecodedBuffersOfAllTasksShareOneBudget) {
  // Held bytes must start at zero. A charged buffer left alive by another test in this process
  // would offset every sum below.
  ASSERT_EQ(DecodedBytesHeld(), 0u);
  const size_t base = 0;
  {
    // small is charged but stays under kChargedBufferBytes. plain is not charged (no second
    // argument), so even three times the threshold adds nothing.
    ReusableBuffer small(0, true), plain(0);
    small.Reserve(kChargedBufferBytes - 1);
    plain.Reserve(3 * kChargedBufferBytes);  // not a buffer of decoded bodies
    EXPECT_EQ(DecodedBytesHeld(), base);
  }
  ReusableBuffer a(0, true);
  // a takes the budget minus kChargedBufferBytes, which leaves room for only kChargedBufferBytes.
  // The other thread's 2 * kChargedBufferBytes therefore cannot fit beside it.
  a.Reserve(kDecodedBudgetBytes - kChargedBufferBytes);
  EXPECT_EQ(DecodedBytesHeld(), base + kDecodedBudgetBytes - kChargedBufferBytes);
  // A Reserve within the capacity already held costs nothing new, because the charge follows the
  // allocation and not each request.
  a.Reserve(kDecodedBudgetBytes - 2 * kChargedBufferBytes);  // fits in what it has: no new charge
  EXPECT_EQ(DecodedBytesHeld(), base + kDecodedBudgetBytes - kChargedBufferBytes);

  // Another task's buffer of 2 MiB does not fit beside it: it waits until
  // this one is given back.
  const uint64_t waitsBefore = Counters().decode_budget_waits.Load();
  // givenBack is set just before a.Shrink, and the other thread reads it only after its Reserve
  // returns. sawGivenBack being true therefore shows that the Reserve waited for a's release.
  std::atomic<bool> givenBack{false};
  std::atomic<bool> sawGivenBack{false};
  std::thread other([&] {
    ReusableBuffer b(0, true);
    b.Reserve(2 * kChargedBufferBytes);
    sawGivenBack = givenBack.load();
    b.Shrink();
  });
  // Until the other task waits (a generous bound: a hung test fails, it does
  // not hang).
  for (int i = 0; i < 60000 && Counters().decode_budget_waits.Load() == waitsBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Exactly one wait is counted: the other thread blocked once, on its 2 * kChargedBufferBytes.
  EXPECT_EQ(Counters().decode_budget_waits.Load(), waitsBefore + 1);
  givenBack = true;
  a.Shrink();
  // After join, b has been shrunk too, so both charges are given back and the total returns to
  // base.
  other.join();
  EXPECT_TRUE(sawGivenBack);
  EXPECT_EQ(DecodedBytesHeld(), base);

  // Larger than the budget: it counts as the whole budget.
  {
    // A buffer above the budget is charged exactly kDecodedBudgetBytes. Here nothing else is held,
    // so it is granted at once, and its charge is released when it leaves scope.
    ReusableBuffer huge(0, true);
    huge.Reserve(kDecodedBudgetBytes + 5);
    EXPECT_EQ(DecodedBytesHeld(), base + kDecodedBudgetBytes);
  }
  EXPECT_EQ(DecodedBytesHeld(), base);
}

// ---- tracing and warnings -----------------------------------------------------------

TEST(ResponseExtras, TracingIdAndWarningsAreStripped) {
  // The tracing id is kTracingIdLen (16) bytes of 0xAB, and the warnings are a [string list] of
  // two entries.
  const Bytes tracing(16, 0xAB);
  const Bytes rows = cql::RowsBody(1);
  struct Case {
    const char* name;
    uint8_t flags;
    Bytes body;
    bool isRequest;
    FrameStatus want;
    Bytes wantBody;
    uint32_t warnings;
  };
  Bytes warn2 = cql::Writer().StringList({"w1", "w2"}).take();
  // With both flags, the tracing id comes before the warnings. A body that holds only the 16-byte
  // tracing id yields an empty body with a warning count of 0 rather than failing. 15 bytes is one
  // short of the tracing id. On a request both flags are ignored and the body is kept whole.
  std::vector<Case> cases = {
      {"tracing", kFlagTracing, cql::Concat({tracing, rows}), false, FrameStatus::kFrame, rows, 0},
      {"tracing only, exactly 16 bytes, warnings not read", kFlagTracing | kFlagWarnings, tracing, false,
       FrameStatus::kFrame, {}, 0},
      {"tracing, 15 bytes", kFlagTracing, Bytes(15, 1), false, FrameStatus::kFailure, {}, 0},
      {"warnings", kFlagWarnings, cql::Concat({warn2, rows}), false, FrameStatus::kFrame, rows, 2},
      {"tracing and warnings", kFlagTracing | kFlagWarnings, cql::Concat({tracing, warn2, rows}), false,
       FrameStatus::kFrame, rows, 2},
      {"warnings list only", kFlagWarnings, warn2, false, FrameStatus::kFrame, {}, 2},
      {"broken warnings list", kFlagWarnings, Bytes{0, 3, 0, 1, 'a'}, false, FrameStatus::kFailure, {}, 0},
      {"flags on a request are ignored", kFlagTracing | kFlagWarnings, rows, true, FrameStatus::kFrame, rows, 0},
  };
  for (const auto& c : cases) {
    Bytes wire = c.isRequest ? cql::Request(cql::Opcode::QUERY, 1, c.body, c.flags)
                             : cql::Response(cql::Opcode::RESULT, 1, c.body, c.flags);
    Got g = ReadOne(wire, c.isRequest);
    ASSERT_EQ(g.res.status, c.want) << c.name;
    if (c.want == FrameStatus::kFrame) {
      EXPECT_EQ(g.body, c.wantBody) << c.name;
      EXPECT_EQ(g.frame.warnings, c.warnings) << c.name;
    } else {
      // Both failures here come from running out of body and are answered as unexpected EOF, not
      // as corrupt frame.
      EXPECT_EQ(g.res.err.String(), "unexpected EOF") << c.name;
    }
  }
}

// ---- custom payload ----------------------------------------------------------------

// [bytes map] of two entries, as drivers attach for execution profiles.
Bytes TwoEntryPayload() {
  // Count 2, then key "profile" with the value "olap" and key "trace" with a null value. Skipping
  // the map must handle both a present and a null [bytes].
  return cql::Writer().Short(2).String("profile").BytesValue("olap").String("trace").BytesValue(std::nullopt).take();
}

TEST(CustomPayload, IsSkippedInFrontOfTheMessage) {
  const Bytes query = cql::QueryBody("select * from t");
  const Bytes payload = TwoEntryPayload();
  const Bytes rows = cql::RowsBody(1);
  const Bytes warn1 = cql::Writer().StringList({"w"}).take();
  struct Case {
    const char* name;
    Bytes wire;
    bool isRequest;
    FrameStatus want;
    Bytes wantBody;
  };
  // One entry whose value declares 1000 bytes, followed by only the 5 bytes "short", so skipping
  // the value runs past the body.
  Bytes overrun = cql::Writer().Short(1).String("k").Int(1000).Raw("short").take();
  // The payload-then-query body in a version 3 frame. Version 3 has no custom payload, so the flag
  // is not acted on and the payload stays in the body.
  Bytes v3 = cql::Request(cql::Opcode::QUERY, 1, cql::Concat({payload, query}), kFlagCustomPayload, 3);
  // The payload is removed after decompression in the LZ4 case, and after the warnings list in the
  // response case. {0, 0} is an empty map taking 2 bytes.
  std::vector<Case> cases = {
      {"query", cql::Request(cql::Opcode::QUERY, 1, cql::Concat({payload, query}), kFlagCustomPayload), true,
       FrameStatus::kFrame, query},
      {"query, LZ4", cql::Request(cql::Opcode::QUERY, 1, cql::Lz4Body(cql::Concat({payload, query})),
                                  kFlagCustomPayload | kFlagCompressed),
       true, FrameStatus::kFrame, query},
      {"empty map", cql::Request(cql::Opcode::QUERY, 1, cql::Concat({Bytes{0, 0}, query}), kFlagCustomPayload), true,
       FrameStatus::kFrame, query},
      {"response after the warnings",
       cql::Response(cql::Opcode::RESULT, 1, cql::Concat({warn1, payload, rows}), kFlagWarnings | kFlagCustomPayload),
       false, FrameStatus::kFrame, rows},
      {"value overruns the body", cql::Request(cql::Opcode::QUERY, 1, overrun, kFlagCustomPayload), true,
       FrameStatus::kFailure, {}},
      {"count without entries", cql::Request(cql::Opcode::QUERY, 1, Bytes{0, 5}, kFlagCustomPayload), true,
       FrameStatus::kFailure, {}},
      {"protocol v3 has no custom payload", v3, true, FrameStatus::kFrame, cql::Concat({payload, query})},
  };
  for (const auto& c : cases) {
    Got g = ReadOne(c.wire, c.isRequest);
    ASSERT_EQ(g.res.status, c.want) << c.name;
    if (c.want == FrameStatus::kFrame) {
      EXPECT_EQ(g.body, c.wantBody) << c.name;
    } else {
      // A broken custom payload is answered as corrupt frame, unlike the broken tracing id and
      // warnings above.
      EXPECT_EQ(g.res.err.String(), "corrupt frame") << c.name;
    }
  }
}

// 16 of the 256 byte values have a descriptor, 8 for requests and 8 for responses. String answers
// "unknown" both for 0x04, the gap in the numbering, and for 0xFF, past the table.
TEST(Opcodes, NamesAndDirections) {
  EXPECT_EQ(String(opcodeType::QUERY), "QUERY");
  EXPECT_EQ(String(opcodeType::AUTH_SUCCESS), "AUTH_SUCCESS");
  EXPECT_EQ(String(static_cast<opcodeType>(0x04)), "unknown");
  EXPECT_EQ(String(static_cast<opcodeType>(0xFF)), "unknown");
  int requests = 0, responses = 0;
  for (int op = 0; op < 256; ++op) {
    if (const opcodeDesc* d = lookupOpcode(static_cast<uint8_t>(op))) (d->isRequest ? requests : responses)++;
  }
  EXPECT_EQ(requests, 8);
  EXPECT_EQ(responses, 8);
}

}  // namespace
}  // namespace qx::cassa
