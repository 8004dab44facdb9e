#include "agents/proto/tcp/sniffer/reader/tcp_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/tcp/sniffer/tcp_stream.h"
#include "core/runtime/chan.h"
#include "core/runtime/fault.h"
#include "tests/support/fault_text.h"

namespace qx::sniffer {
namespace {

const rt::WallTime kBase{std::chrono::seconds(1700000000)};
rt::WallTime Ms(int k) { return kBase + std::chrono::milliseconds(k); }

struct SegSpec {
  uint32_t seq;
  uint32_t ack;
  uint32_t len;
  int tms;
};

// A stream of owned segments; byte j of segment k is 'A' + k followed by a
// position figure, so every byte says where it came from.
tcpStream MakeStream(const std::vector<SegSpec>& segs) {
  tcpStream s;
  for (size_t k = 0; k < segs.size(); ++k) {
    std::vector<uint8_t> bytes(segs[k].len);
    for (uint32_t j = 0; j < segs[k].len; ++j) bytes[j] = static_cast<uint8_t>(k * 100 + j % 100);
    pkt::TcpPacket p;
    p.IsIPv4 = true;
    p.SrcAddr0 = 0x0100000A;  // 10.0.0.1
    p.Source = 40000 + static_cast<uint16_t>(k);
    p.Seq = segs[k].seq;
    p.AckSeq = segs[k].ack;
    p.Timestamp = Ms(segs[k].tms);
    p.Payload = bytes;
    PacketPtr c = CopyPacket(p);
    const pkt::TcpPacket* rec = &c->pkt;
    s.insert(s.size(), StoredPacket{rec, std::move(c)});
  }
  return s;
}

uint8_t ByteAt(size_t seg, uint32_t j) { return static_cast<uint8_t>(seg * 100 + j % 100); }

using testsupport::FaultText;

const std::vector<SegSpec> kContiguous = {{1000, 7, 100, 1}, {1100, 7, 50, 2}};
const std::vector<SegSpec> kGapped = {{1000, 7, 100, 1}, {1101, 7, 50, 2}};
// The second segment acknowledges more of the other direction: its bytes
// still continue the first one's.
const std::vector<SegSpec> kAckChange = {{1000, 7, 100, 1}, {1100, 8, 50, 2}};

TEST(TcpReader, ReadsStopAtGapsButNotAtAcknowledgementChanges) {
  struct Case {
    const char* name;
    std::vector<SegSpec> segs;
    uint32_t remaining;
  };
  const Case cases[] = {
      {"contiguous", kContiguous, 150},
      {"gap", kGapped, 100},
      {"ack change", kAckChange, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcpStream s = MakeStream(c.segs);
    TcpReader r(&s);
    EXPECT_EQ(r.RemainingBytes(), c.remaining);
    std::vector<uint8_t> buf(120, 0xEE);
    auto rc = r.Read(buf);
    if (c.remaining >= 120) {
      EXPECT_TRUE(rc.ok());
      EXPECT_EQ(*rc, 120u);
      EXPECT_EQ(r.Position(), (Offset{1, 20}));
      EXPECT_EQ(buf[99], ByteAt(0, 99));
      EXPECT_EQ(buf[100], ByteAt(1, 0));
      EXPECT_EQ(buf[119], ByteAt(1, 19));
      EXPECT_EQ(r.RemainingBytes(), 30u);
    } else {
      // Partial: what there is lands at the front, the position stays put.
      EXPECT_EQ(rc.err(), rt::ErrEOF());
      EXPECT_EQ(*rc, 100u);
      EXPECT_EQ(r.Position(), (Offset{0, 0}));
      EXPECT_EQ(buf[99], ByteAt(0, 99));
      EXPECT_EQ(buf[100], 0xEE);
      r.Load(Offset{0, 100});
      auto b = r.ReadByte();
      EXPECT_EQ(b.err(), rt::ErrEOF());
      EXPECT_EQ(r.Position(), (Offset{0, 100}));
      auto v = r.ReadUnsignedInt_le(1);
      EXPECT_EQ(v.err(), rt::ErrEOF());
      EXPECT_EQ(*v, 0u);
      EXPECT_EQ(r.GetTimestamp(), kZeroTime);
      // At the end of the first segment nothing is readable; one segment is
      // still stored behind the boundary.
      PayloadStatsResult st = r.PayloadStats();
      EXPECT_EQ(st.totalPackets, 1u);
      EXPECT_EQ(st.readablePackets, 0u);
      EXPECT_EQ(st.readableBytes, 0u);
    }
  }
}

TEST(TcpReader, ReadEndingAtASegmentEndContinuesOnlyIntoAContinuingSegment) {
  tcpStream s = MakeStream(kContiguous);
  TcpReader r(&s);
  std::vector<uint8_t> buf(100);
  ASSERT_TRUE(r.Read(buf).ok());
  EXPECT_EQ(r.Position(), (Offset{0, 100}));
  EXPECT_EQ(r.GetTimestamp(), Ms(2));  // the next readable byte is in the second segment
  PayloadStatsResult st = r.PayloadStats();
  EXPECT_EQ(st.totalPackets, 1u);
  EXPECT_EQ(st.readablePackets, 1u);
  EXPECT_EQ(st.readableBytes, 50u);
  auto b = r.ReadByte();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, ByteAt(1, 0));
  EXPECT_EQ(r.Position(), (Offset{1, 1}));
  EXPECT_EQ(r.GetTimestamp(), Ms(2));
  // Reading to the very end of the stored data, then nothing more.
  std::vector<uint8_t> rest(49);
  ASSERT_TRUE(r.Read(rest).ok());
  EXPECT_EQ(r.Position(), (Offset{1, 50}));
  EXPECT_EQ(r.RemainingBytes(), 0u);
  EXPECT_EQ(r.ReadByte().err(), rt::ErrEOF());
  EXPECT_EQ(r.GetTimestamp(), kZeroTime);
  std::vector<uint8_t> none;
  EXPECT_TRUE(r.Read(none).ok());
}

TEST(TcpReader, IntegerReadsAreAllOrNothingAcrossSegments) {
  // Bytes 0x01 0x02 in two continuing one-byte segments.
  tcpStream s;
  for (uint32_t k = 0; k < 2; ++k) {
    uint8_t b = static_cast<uint8_t>(k + 1);
    pkt::TcpPacket p;
    p.Seq = 0xFFFFFFFF + k;  // the sequence number wraps between them
    p.AckSeq = 9;
    p.Payload = std::span<const uint8_t>(&b, 1);
    PacketPtr c = CopyPacket(p);
    const pkt::TcpPacket* rec = &c->pkt;
    s.insert(s.size(), StoredPacket{rec, std::move(c)});
  }
  TcpReader r(&s);
  auto be = r.ReadUnsignedInt_be(2);
  ASSERT_TRUE(be.ok());
  EXPECT_EQ(*be, 0x0102u);
  r.Load(Offset{0, 0});
  auto le = r.ReadUnsignedInt_le(2);
  ASSERT_TRUE(le.ok());
  EXPECT_EQ(*le, 0x0201u);
  EXPECT_EQ(r.Position(), (Offset{1, 1}));

  r.Load(Offset{0, 0});
  auto zero = r.ReadUnsignedInt_le(0);
  EXPECT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(r.Position(), (Offset{0, 0}));
  for (uint8_t len : {3, 9}) {
    auto v = r.ReadUnsignedInt_be(len);
    EXPECT_EQ(v.err(), rt::ErrEOF());
    EXPECT_EQ(*v, 0u);
    EXPECT_EQ(r.Position(), (Offset{0, 0}));
  }
}

TEST(TcpReader, BytesPastTheEighthAreConsumedButAddNothing) {
  tcpStream s = MakeStream({{1, 1, 10, 1}});
  TcpReader r(&s);
  auto v = r.ReadUnsignedInt_le(10);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 0x0706050403020100u);
  EXPECT_EQ(r.Position(), (Offset{0, 10}));
  r.Load(Offset{0, 0});
  EXPECT_EQ(FaultText([&] { r.ReadUnsignedInt_be(9); }), "length?");
}

TEST(TcpReader, TrimAndSaveGivesBackConsumedSegments) {
  tcpStream s = MakeStream({{1000, 7, 10, 1}, {1010, 7, 10, 2}, {1020, 7, 10, 3}, {1030, 7, 10, 4}});
  TcpReader r(&s);
  std::vector<uint8_t> buf(27);
  ASSERT_TRUE(r.Read(buf).ok());
  ASSERT_EQ(r.Position(), (Offset{2, 7}));
  Offset saved = r.TrimAndSave();
  EXPECT_EQ(saved, (Offset{0, 7}));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.packets[0].pkt->Seq, 1020u);

  // The next call gets a fresh reader and goes back to where it stopped.
  TcpReader next(&s);
  next.Load(saved);
  auto b = next.ReadByte();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, ByteAt(2, 7));

  next.Clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(next.Position(), (Offset{0, 0}));
  EXPECT_EQ(next.PayloadStats().totalPackets, 0u);
}

// Entries given back from the front, a few at a time, with appends and
// inserts in between: what stays is what a plain list would hold, in order,
// through the reclaiming of the dead front, and the memory of the owned
// copies given back is no longer counted.
TEST(TcpStream, GivingBackFromTheFrontKeepsOrderAndAccounting) {
  std::vector<SegSpec> specs;
  for (uint32_t k = 0; k < 64; ++k) specs.push_back({1000 + 10 * k, 7, 10, static_cast<int>(k)});
  tcpStream s = MakeStream(specs);
  ASSERT_GT(s.heldBytes, 0u);
  std::vector<uint32_t> want;
  for (const SegSpec& sp : specs) want.push_back(sp.seq);
  auto seqs = [&s] {
    std::vector<uint32_t> got;
    for (const StoredPacket& sp : s.packets) got.push_back(sp.seq);
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s.packets[i].seq, got[i]);
    return got;
  };
  for (size_t round = 0; !want.empty(); ++round) {
    const size_t k = std::min<size_t>(round % 5 + 1, want.size());
    s.dropFront(k);
    want.erase(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(k));
    if (round % 3 == 0 && want.size() > 2) {
      // Tests build streams by inserting anywhere: a segment's record borrowed.
      static pkt::TcpPacket between;
      between.Seq = want[1] - 5;
      s.insert(1, StoredPacket{&between, nullptr});
      want.insert(want.begin() + 1, between.Seq);
    }
    ASSERT_EQ(seqs(), want) << "round " << round;
    EXPECT_EQ(s.size(), want.size());
  }
  EXPECT_TRUE(s.packets.empty());
  EXPECT_EQ(s.heldBytes, 0u);
}

TEST(TcpReader, LoadValidatesThePosition) {
  tcpStream s = MakeStream(kContiguous);
  TcpReader r(&s);
  r.Load(Offset{2, 0});  // the end position
  EXPECT_EQ(r.RemainingBytes(), 0u);
  EXPECT_EQ(r.ReadByte().err(), rt::ErrEOF());
  r.Load(Offset{0, 100});
  r.Load(Offset{1, 50});
  EXPECT_EQ(FaultText([&] { r.Load(Offset{2, 1}); }), "validateStream ix=2 > len(packets)=2 ; ofs=1");
  EXPECT_EQ(FaultText([&] { r.Load(Offset{5, 0}); }), "validateStream ix=5 > len(packets)=2 ; ofs=0");
  EXPECT_EQ(FaultText([&] { r.Load(Offset{1, 51}); }), "validateStream ix=1 len(packets)=2 ; ofs=51 > len(payload)=50");
}

TEST(TcpReader, PayloadStatsCountsTheRunAndWhatWaitsBehindIt) {
  struct Case {
    const char* name;
    std::vector<SegSpec> segs;
    Offset at;
    PayloadStatsResult want;
  };
  const Case cases[] = {
      {"contiguous from start", kContiguous, {0, 0}, {2, 2, 150}},
      {"contiguous mid first", kContiguous, {0, 30}, {2, 2, 120}},
      {"gapped from start", kGapped, {0, 0}, {2, 1, 100}},
      {"gapped at end of first", kGapped, {0, 100}, {1, 0, 0}},
      {"ack change from start", kAckChange, {0, 0}, {2, 2, 150}},
      {"end position", kContiguous, {2, 0}, {0, 0, 0}},
      {"three runs", {{1, 1, 5, 1}, {6, 1, 5, 2}, {20, 1, 5, 3}, {25, 1, 5, 4}}, {0, 0}, {4, 2, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcpStream s = MakeStream(c.segs);
    TcpReader r(&s);
    r.Load(c.at);
    PayloadStatsResult st = r.PayloadStats();
    EXPECT_EQ(st.totalPackets, c.want.totalPackets);
    EXPECT_EQ(st.readablePackets, c.want.readablePackets);
    EXPECT_EQ(st.readableBytes, c.want.readableBytes);
    EXPECT_EQ(r.RemainingBytes(), c.want.readableBytes);
  }
}

TEST(TcpReader, GetTimestampAndOrigin) {
  tcpStream s = MakeStream(kContiguous);
  TcpReader r(&s);
  EXPECT_EQ(r.GetTimestamp(), Ms(1));
  r.Load(Offset{0, 100});
  EXPECT_EQ(r.GetTimestamp(), Ms(2));
  EXPECT_EQ(r.GetOrigin(), "10.0.0.1:40000");

  tcpStream gapped = MakeStream(kGapped);
  TcpReader g(&gapped);
  g.Load(Offset{0, 100});
  EXPECT_EQ(g.GetTimestamp(), kZeroTime);
  EXPECT_TRUE(IsZeroTime(g.GetTimestamp()));
}

// When a message read from a position was complete: the latest time of the
// segments that hold its bytes, whatever order they arrived in.
TEST(TcpReader, LatestTimestampSinceIsWhenTheBytesReadWereComplete) {
  tcpStream s = MakeStream({{1000, 7, 100, 1}, {1100, 7, 50, 5}, {1150, 7, 50, 3}});
  TcpReader r(&s);
  EXPECT_EQ(r.LatestTimestampSince(Offset{0, 0}), kZeroTime);  // nothing read
  std::vector<uint8_t> buf(100);
  ASSERT_TRUE(r.Read(buf).ok());
  EXPECT_EQ(r.LatestTimestampSince(Offset{0, 0}), Ms(1));
  buf.resize(60);
  ASSERT_TRUE(r.Read(buf).ok());  // into the third segment
  EXPECT_EQ(r.LatestTimestampSince(Offset{0, 0}), Ms(5));   // the second came last
  EXPECT_EQ(r.LatestTimestampSince(Offset{0, 100}), Ms(5));  // from the end of the first: not its time
  EXPECT_EQ(r.LatestTimestampSince(Offset{2, 0}), Ms(3));
  r.Load(Offset{1, 0});
  EXPECT_EQ(r.LatestTimestampSince(Offset{0, 50}), Ms(1));
}

TEST(TcpReader, HasBytesAndViewsWithinOneSegment) {
  tcpStream s = MakeStream(kGapped);  // 100 bytes, then 50 behind a gap
  TcpReader r(&s);
  EXPECT_TRUE(r.HasBytes(0));
  EXPECT_TRUE(r.HasBytes(100));
  EXPECT_FALSE(r.HasBytes(101));  // the gap ends the readable run
  std::span<const uint8_t> v = r.View(60);
  ASSERT_EQ(v.size(), 60u);
  EXPECT_EQ(v[0], ByteAt(0, 0));
  EXPECT_EQ(v.data(), s.packets[0].pkt->Payload.data());  // in place, not copied
  EXPECT_EQ(r.Position(), (Offset{0, 60}));
  EXPECT_TRUE(r.View(41).empty());  // beyond the segment: nothing, not moved
  EXPECT_EQ(r.Position(), (Offset{0, 60}));
  tcpStream c = MakeStream(kContiguous);
  TcpReader rc(&c);
  rc.Load(Offset{0, 90});
  EXPECT_TRUE(rc.HasBytes(60));   // across the two segments
  EXPECT_FALSE(rc.HasBytes(61));
  EXPECT_TRUE(rc.View(20).empty());  // spans segments: read it with Read
  std::vector<uint8_t> buf(20);
  ASSERT_TRUE(rc.Read(buf).ok());
  EXPECT_EQ(buf[9], ByteAt(0, 99));
  EXPECT_EQ(buf[10], ByteAt(1, 0));
}

// A hole ends the readable run like the end of the data; the reader says
// how long it is and moves past it whole, never into it.
TEST(TcpReader, HolesEndRunsAndAreSkippedWhole) {
  // 100 bytes, a hole of 40, then 50 and 10 bytes that continue each other.
  tcpStream s = MakeStream({{1000, 7, 100, 1}});
  s.appendHole(1140);
  tcpStream rest = MakeStream({{1140, 7, 50, 2}, {1190, 7, 10, 3}});
  for (StoredPacket& sp : rest.packets) s.insert(s.size(), std::move(sp));
  TcpReader r(&s);
  EXPECT_EQ(r.RemainingBytes(), 100u);
  EXPECT_FALSE(r.HasBytes(101));
  EXPECT_EQ(r.HoleAfterRun(), 40u);
  PayloadStatsResult st = r.PayloadStats();
  EXPECT_EQ(st.totalPackets, 4u);
  EXPECT_EQ(st.readablePackets, 1u);
  std::vector<uint8_t> buf(101);
  EXPECT_EQ(r.Read(buf).err(), rt::ErrEOF());

  EXPECT_TRUE(r.Skip(30));
  EXPECT_EQ(r.Position(), (Offset{0, 30}));
  EXPECT_FALSE(r.Skip(71));  // all or nothing
  EXPECT_EQ(r.Position(), (Offset{0, 30}));
  EXPECT_TRUE(r.SkipPastHole());
  EXPECT_EQ(r.Position(), (Offset{2, 0}));
  EXPECT_EQ(r.GetTimestamp(), Ms(2));
  EXPECT_EQ(r.RemainingBytes(), 60u);
  EXPECT_EQ(r.HoleAfterRun(), 0u);
  EXPECT_FALSE(r.SkipPastHole());  // the run ends at the end of the data
  EXPECT_EQ(r.Position(), (Offset{2, 0}));
  auto b = r.ReadByte();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, ByteAt(0, 0));  // the first byte of the first segment after the hole
  std::vector<uint8_t> more(58);
  ASSERT_TRUE(r.Read(more).ok());
  EXPECT_EQ(r.LatestTimestampSince(Offset{0, 0}), Ms(3));  // the hole has no time

  // Standing before the hole itself.
  r.Load(Offset{1, 0});
  EXPECT_EQ(r.RemainingBytes(), 0u);
  EXPECT_EQ(r.HoleAfterRun(), 40u);
  EXPECT_EQ(r.GetTimestamp(), kZeroTime);
  EXPECT_EQ(r.PayloadStats().totalPackets, 3u);  // the hole counts
  EXPECT_EQ(FaultText([&] { r.Load(Offset{1, 1}); }),
            "validateStream ix=1 len(packets)=4 packets[ix] == nil ; ofs=1");

  // Giving back what was consumed takes the hole with the segment before it.
  r.Load(Offset{2, 5});
  EXPECT_EQ(r.TrimAndSave(), (Offset{0, 5}));
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.packets[0].seq, 1140u);
}

TEST(TcpReader, OriginIsThatOfTheFirstSegmentAfterLeadingHoles) {
  tcpStream s;
  s.delivered = 900;
  s.appendHole(1000);
  tcpStream rest = MakeStream({{1000, 7, 10, 1}});
  s.insert(s.size(), std::move(rest.packets[0]));
  TcpReader r(&s);
  EXPECT_EQ(r.GetOrigin(), "10.0.0.1:40000");
  EXPECT_EQ(r.RemainingBytes(), 0u);
  EXPECT_EQ(r.HoleAfterRun(), 100u);
  EXPECT_TRUE(r.SkipPastHole());
  EXPECT_EQ(r.RemainingBytes(), 10u);
  r.Clear();
  EXPECT_TRUE(s.empty());
}

TEST(SavedPacket, CopyOwnsItsPayload) {
  std::vector<uint8_t> bytes = {1, 2, 3};
  pkt::TcpPacket p;
  p.Seq = 5;
  p.Payload = bytes;
  PacketPtr c = CopyPacket(p);
  bytes.assign({9, 9, 9});
  EXPECT_TRUE(c->pkt.Saved);
  EXPECT_EQ(c->pkt.Seq, 5u);
  ASSERT_EQ(c->pkt.Payload.size(), 3u);
  EXPECT_EQ(c->pkt.Payload[0], 1);
  EXPECT_EQ(c->pkt.Payload[2], 3);
  EXPECT_NE(c->pkt.Payload.data(), bytes.data());
}

// Copies made on one task and freed on another, as the capture task and a
// connection worker do; small and large payloads. Each copy holds its own
// bytes whatever memory it reuses.
TEST(SavedPacket, CopiesTravelBetweenTasks) {
  rt::Chan<PacketPtr> ch(64);
  std::thread worker([&] {
    std::vector<PacketPtr> got;
    uint32_t want = 0;
    while (ch.recv_many(got, 16)) {
      for (auto& c : got) {
        ASSERT_EQ(c->pkt.Seq, want);
        ASSERT_EQ(c->pkt.Payload.size(), (want % 7 == 0 ? 5000u : want % 1900));
        for (uint8_t b : c->pkt.Payload) ASSERT_EQ(b, static_cast<uint8_t>(want));
        ++want;
      }
      got.clear();
    }
    EXPECT_EQ(want, 20000u);
  });
  std::vector<uint8_t> buf(5000);
  for (uint32_t i = 0; i < 20000; ++i) {
    pkt::TcpPacket p;
    p.Seq = i;
    const size_t n = i % 7 == 0 ? 5000 : i % 1900;
    std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), static_cast<uint8_t>(i));
    p.Payload = std::span<const uint8_t>(buf.data(), n);
    ch.send(CopyPacket(p));
  }
  ch.close();
  worker.join();
}

}  // namespace
}  // namespace qx::sniffer
