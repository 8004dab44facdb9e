#include "agents/proto/pcap/pkt/pkt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/pcap_writer.h"

namespace qx::pkt {
namespace {

using testsupport::HexBytes;

// Building blocks of the frames below, as they stand on the wire.
const std::string kEthAddrs = "020000000002 020000000001";
// IPv4 10.0.0.1 -> 10.0.0.2, total length 43, TCP.
const std::string kIp4 = "4500002b 00004000 40060000 0a000001 0a000002";
// TCP 40000 -> 9042, seq 100, ack 200, data offset 5, PSH|ACK.
const std::string kTcp = "9c402352 00000064 000000c8 5018ffff 00000000";
const std::string kAbc = "616263";
// IPv6 2001:db8::1 -> 2001:db8::2, payload length 23, next header TCP.
const std::string kIp6 = "60000000 00170640 20010db8000000000000000000000001 20010db8000000000000000000000002";
// Linux cooked header up to (not including) the protocol field.
const std::string kSll = "0000 0001 0006 0200000000010000";

// The four family bytes of a BSD loopback header, in this host's byte order.
std::string NullFamily(uint32_t family) {
  uint8_t b[4];
  std::memcpy(b, &family, 4);
  char out[9];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return out;
}

struct Result {
  PktDecodeStatus status;
  TcpPacket packet;
};

// Decodes from an exactly sized heap copy, so that AddressSanitizer catches
// a read past the captured bytes.
Result Decode(int32_t dlt, const std::vector<uint8_t>& bytes, int64_t lenDelta = 0) {
  auto frame = std::make_unique<uint8_t[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(frame.get(), bytes.data(), bytes.size());
  pcap_pkthdr h{};
  h.ts.tv_sec = 1700000000;
  h.ts.tv_usec = 250;
  h.caplen = static_cast<uint32_t>(bytes.size());
  h.len = static_cast<uint32_t>(static_cast<int64_t>(bytes.size()) + lenDelta);
  Result r{PktDecodeStatus::Unknown, {}};
  r.status = NewPacketAllocless(h, frame.get(), dlt, r.packet);
  // The payload must lie inside the captured bytes.
  if (r.status == PktDecodeStatus::Ok && !r.packet.Payload.empty()) {
    EXPECT_GE(r.packet.Payload.data(), frame.get());
    EXPECT_LE(r.packet.Payload.data() + r.packet.Payload.size(), frame.get() + bytes.size());
  }
  r.packet.Payload = {};  // the frame goes away; payload checked by the callers through PayloadOf
  return r;
}

// Payload text of a frame that decodes.
std::string PayloadOf(int32_t dlt, const std::vector<uint8_t>& bytes) {
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<uint32_t>(bytes.size());
  TcpPacket p;
  if (NewPacketAllocless(h, bytes.data(), dlt, p) != PktDecodeStatus::Ok) return "<failed>";
  return std::string(p.Payload.begin(), p.Payload.end());
}

struct FrameCase {
  const char* name;
  int32_t dlt;
  std::string hex;
  PktDecodeStatus status;
  // For decoded frames:
  const char* src = "";
  const char* dst = "";
  const char* payload = "";
  uint16_t headerLen = 0;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameTable : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTable, Decodes) {
  const FrameCase& c = GetParam();
  std::vector<uint8_t> bytes = HexBytes(c.hex);
  Result r = Decode(c.dlt, bytes);
  ASSERT_EQ(r.status, c.status) << String(r.status);
  if (c.status != PktDecodeStatus::Ok) return;
  EXPECT_EQ(r.packet.GetSrc(), c.src);
  EXPECT_EQ(r.packet.GetDst(), c.dst);
  EXPECT_EQ(r.packet.HeaderLen, c.headerLen);
  EXPECT_EQ(PayloadOf(c.dlt, bytes), c.payload);
}

using S = PktDecodeStatus;

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTable,
    ::testing::Values(
        FrameCase{"EthIPv4", kDltEthernet, kEthAddrs + "0800" + kIp4 + kTcp + kAbc, S::Ok, "10.0.0.1:40000",
                  "10.0.0.2:9042", "abc", 40},
        FrameCase{"EthTwoVlanTags", kDltEthernet, kEthAddrs + "8100 0064 8100 00c8 0800" + kIp4 + kTcp + kAbc, S::Ok,
                  "10.0.0.1:40000", "10.0.0.2:9042", "abc", 40},
        FrameCase{"EthQinQ", kDltEthernet, kEthAddrs + "88a8 0064 8100 00c8 86dd" + kIp6 + kTcp + kAbc, S::Ok,
                  "[2001:db8::1]:40000", "[2001:db8::2]:9042", "abc", 60},
        FrameCase{"Eth9100Tag", kDltEthernet, kEthAddrs + "9100 0001 0800" + kIp4 + kTcp + kAbc, S::Ok,
                  "10.0.0.1:40000", "10.0.0.2:9042", "abc", 40},
        FrameCase{"EthTypeZeroMeansIPv4AtSixteen", kDltEthernet, kEthAddrs + "0000 ffff" + kIp4 + kTcp + kAbc, S::Ok,
                  "10.0.0.1:40000", "10.0.0.2:9042", "abc", 40},
        // 14 + 40 bytes padded to 60: the IP total length (40) leaves no payload.
        FrameCase{"EthPaddedTo60", kDltEthernet,
                  kEthAddrs + "0800" + "45000028 00004000 40060000 0a000001 0a000002" + kTcp + "000000000000", S::Ok,
                  "10.0.0.1:40000", "10.0.0.2:9042", "", 40},
        FrameCase{"EthArp", kDltEthernet, kEthAddrs + "0806" + kIp4 + kTcp, S::Eth},
        FrameCase{"EthVlanThenArp", kDltEthernet, kEthAddrs + "8100 0001 0806" + kIp4 + kTcp, S::Eth},
        // IHL 6: four bytes of options (NOPs) before the TCP header.
        FrameCase{"IPv4Options", kDltEthernet,
                  kEthAddrs + "0800" + "4600002f 00004000 40060000 0a000001 0a000002 01010101" + kTcp + kAbc, S::Ok,
                  "10.0.0.1:40000", "10.0.0.2:9042", "abc", 44},
        // TCP data offset 8: twelve bytes of options.
        FrameCase{"TcpOptions", kDltEthernet,
                  kEthAddrs + "0800" + "45000037 00004000 40060000 0a000001 0a000002" +
                      "9c402352 00000064 000000c8 8018ffff 00000000 0101080a 00000001 00000002" + kAbc,
                  S::Ok, "10.0.0.1:40000", "10.0.0.2:9042", "abc", 52},
        FrameCase{"IPv4HeaderLengthBelow20", kDltEthernet,
                  kEthAddrs + "0800" + "4400002b 00004000 40060000 0a000001 0a000002" + kTcp + kAbc, S::InvIp4},
        FrameCase{"IPv4Udp", kDltEthernet,
                  kEthAddrs + "0800" + "4500002b 00004000 40110000 0a000001 0a000002" + kTcp + kAbc, S::InvIp4},
        FrameCase{"IPv4TypeWithIPv6Packet", kDltEthernet, kEthAddrs + "0800" + kIp6 + kTcp + kAbc, S::InvIp4},
        FrameCase{"TcpDataOffset4", kDltEthernet,
                  kEthAddrs + "0800" + kIp4 + "9c402352 00000064 000000c8 4018ffff 00000000" + kAbc, S::InvTcp4},
        FrameCase{"IPv4TotalBelowHeaders", kDltEthernet,
                  kEthAddrs + "0800" + "45000027 00004000 40060000 0a000001 0a000002" + kTcp + kAbc, S::Inv4},
        // Total length 44 promises one byte more than was captured.
        FrameCase{"IPv4TotalPastCapture", kDltEthernet,
                  kEthAddrs + "0800" + "4500002c 00004000 40060000 0a000001 0a000002" + kTcp + kAbc, S::Inv4},
        // IHL 15 puts the TCP header past the end of the frame.
        FrameCase{"IPv4HeaderPastCapture", kDltEthernet, kEthAddrs + "0800" + "4f00002b 00004000 40060000 0a000001 0a000002" + kTcp,
                  S::Inv4},
        FrameCase{"EthIPv6", kDltEthernet, kEthAddrs + "86dd" + kIp6 + kTcp + kAbc, S::Ok, "[2001:db8::1]:40000",
                  "[2001:db8::2]:9042", "abc", 60},
        FrameCase{"IPv6MappedIPv4PrintsDotted", kDltEthernet,
                  kEthAddrs + "86dd" + "60000000 00170640 00000000000000000000ffff0a000001 00000000000000000000000000000001" +
                      kTcp + kAbc,
                  S::Ok, "[10.0.0.1]:40000", "[::1]:9042", "abc", 60},
        // Next header 0: a hop-by-hop options header, which is not followed.
        FrameCase{"IPv6HopByHop", kDltEthernet,
                  kEthAddrs + "86dd" + "60000000 001f0040 20010db8000000000000000000000001 20010db8000000000000000000000002" +
                      "06000000 00000000" + kTcp + kAbc,
                  S::InvIp6},
        FrameCase{"IPv6TcpDataOffset4", kDltEthernet,
                  kEthAddrs + "86dd" + kIp6 + "9c402352 00000064 000000c8 4018ffff 00000000" + kAbc, S::InvTcp6},
        FrameCase{"IPv6PayloadBelowTcpHeader", kDltEthernet,
                  kEthAddrs + "86dd" + "60000000 00130640 20010db8000000000000000000000001 20010db8000000000000000000000002" +
                      kTcp + kAbc,
                  S::Inv6},
        FrameCase{"IPv6PayloadPastCapture", kDltEthernet,
                  kEthAddrs + "86dd" + "60000000 00180640 20010db8000000000000000000000001 20010db8000000000000000000000002" +
                      kTcp + kAbc,
                  S::Inv6},
        FrameCase{"CookedIPv4", kDltLinuxSll, kSll + "0800" + kIp4 + kTcp + kAbc, S::Ok, "10.0.0.1:40000",
                  "10.0.0.2:9042", "abc", 40},
        FrameCase{"CookedVlan", kDltLinuxSll, kSll + "8100 0064 0800" + kIp4 + kTcp + kAbc, S::Ok, "10.0.0.1:40000",
                  "10.0.0.2:9042", "abc", 40},
        // An unknown protocol whose next four bytes end in 0x86DD: a tag that is skipped.
        FrameCase{"CookedUnknownThenIPv6", kDltLinuxSll, kSll + "1234 abcd 86dd" + kIp6 + kTcp + kAbc, S::Ok,
                  "[2001:db8::1]:40000", "[2001:db8::2]:9042", "abc", 60},
        FrameCase{"CookedUnknown", kDltLinuxSll, kSll + "1234 abcd 0806" + kIp4 + kTcp, S::Sll},
        FrameCase{"NullIPv4", kDltNull, NullFamily(2) + kIp4 + kTcp + kAbc, S::Ok, "10.0.0.1:40000", "10.0.0.2:9042",
                  "abc", 40},
        FrameCase{"NullIPv6Family24", kDltNull, NullFamily(24) + kIp6 + kTcp + kAbc, S::Ok, "[2001:db8::1]:40000",
                  "[2001:db8::2]:9042", "abc", 60},
        FrameCase{"NullIPv6Family28", kDltNull, NullFamily(28) + kIp6 + kTcp + kAbc, S::Ok, "[2001:db8::1]:40000",
                  "[2001:db8::2]:9042", "abc", 60},
        FrameCase{"NullIPv6Family30", kDltNull, NullFamily(30) + kIp6 + kTcp + kAbc, S::Ok, "[2001:db8::1]:40000",
                  "[2001:db8::2]:9042", "abc", 60},
        FrameCase{"NullLinuxIPv6Family", kDltNull, NullFamily(10) + kIp6 + kTcp + kAbc, S::Bsd},
        FrameCase{"NullShortHeader", kDltNull, "0200", S::Bsd},
        FrameCase{"RawIPLinkType", 101, kIp4 + kTcp + kAbc, S::UnkDlt},
        FrameCase{"EmptyEthernet", kDltEthernet, "", S::Eth},
        FrameCase{"EmptyCooked", kDltLinuxSll, "", S::Sll}),
    [](const ::testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });

TEST(Decode, FieldsOfATcpHeader) {
  // NS (low bit of byte 12) and every flag of byte 13 set; the reserved bits
  // of byte 12 are dropped.
  auto bytes = HexBytes(kEthAddrs + "0800" + kIp4 + "9c402352 fedcba98 01234567 5fffffff 00000000" + kAbc);
  Result r = Decode(kDltEthernet, bytes);
  ASSERT_EQ(r.status, S::Ok);
  EXPECT_EQ(r.packet.Source, 40000);
  EXPECT_EQ(r.packet.Dest, 9042);
  EXPECT_EQ(r.packet.Seq, 0xfedcba98u);
  EXPECT_EQ(r.packet.AckSeq, 0x01234567u);
  EXPECT_EQ(r.packet.Flags, 0x1FF);
  EXPECT_TRUE(r.packet.IsIPv4);
  // Address words hold the wire bytes, wire byte 0 in the low bits.
  EXPECT_EQ(r.packet.SrcAddr0, 0x0100000au);
  EXPECT_EQ(r.packet.DstAddr0, 0x0200000au);
  EXPECT_EQ(r.packet.Timestamp, rt::WallTime(std::chrono::seconds(1700000000) + std::chrono::microseconds(250)));
}

TEST(Decode, SnappedAndOverlongFramesAreNotDecoded) {
  auto bytes = HexBytes(kEthAddrs + "0800" + kIp4 + kTcp + kAbc);
  EXPECT_EQ(Decode(kDltEthernet, bytes, +10).status, S::Short);
  EXPECT_EQ(Decode(kDltEthernet, bytes, -1).status, S::Long);
  // Checked before the link type.
  EXPECT_EQ(Decode(4242, bytes, +1).status, S::Short);
}

TEST(Decode, RecordIsReusedAcrossFamiliesAndKeepsSnifferFields) {
  TcpPacket p;
  p.IsRequest = true;
  p.Saved = true;
  auto v6 = HexBytes(kEthAddrs + "86dd" + kIp6 + kTcp + kAbc);
  auto v4 = HexBytes(kEthAddrs + "0800" + kIp4 + "9c412352 00000001 00000002 5011ffff 00000000" + kAbc);
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<uint32_t>(v6.size());
  ASSERT_EQ(NewPacketAllocless(h, v6.data(), kDltEthernet, p), S::Ok);
  EXPECT_FALSE(p.IsIPv4);
  EXPECT_NE(p.SrcAddr3, 0u);
  h.caplen = h.len = static_cast<uint32_t>(v4.size());
  ASSERT_EQ(NewPacketAllocless(h, v4.data(), kDltEthernet, p), S::Ok);
  EXPECT_TRUE(p.IsIPv4);
  EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3 | p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
  EXPECT_EQ(p.GetSrc(), "10.0.0.1:40001");
  EXPECT_EQ(p.Flags, kTcpFin | kTcpAck);
  EXPECT_TRUE(p.IsRequest);
  EXPECT_TRUE(p.Saved);
}

// Every truncation of a good frame fails, under the link-layer status while
// the link header is cut and under inv4/inv6 once the IP packet is, and never
// reads past the captured bytes.
TEST(Decode, EveryTruncationFailsInsideTheCapturedBytes) {
  struct Trunc {
    const char* name;
    int32_t dlt;
    std::string hex;
    size_t linkLen;
    S linkStatus, ipStatus;
  };
  const Trunc cases[] = {
      {"eth4", kDltEthernet, kEthAddrs + "0800" + kIp4 + kTcp + kAbc, 14, S::Eth, S::Inv4},
      {"eth6-vlan", kDltEthernet, kEthAddrs + "8100 0001 86dd" + kIp6 + kTcp + kAbc, 18, S::Eth, S::Inv6},
      {"sll4", kDltLinuxSll, kSll + "0800" + kIp4 + kTcp + kAbc, 16, S::Sll, S::Inv4},
      {"sll6-tag", kDltLinuxSll, kSll + "1234 abcd 86dd" + kIp6 + kTcp + kAbc, 20, S::Sll, S::Inv6},
      {"null4", kDltNull, NullFamily(2) + kIp4 + kTcp + kAbc, 4, S::Bsd, S::Inv4},
      {"null6", kDltNull, NullFamily(30) + kIp6 + kTcp + kAbc, 4, S::Bsd, S::Inv6},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> full = HexBytes(c.hex);
    ASSERT_EQ(Decode(c.dlt, full).status, S::Ok) << c.name;
    for (size_t n = 0; n < full.size(); n++) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      S st = Decode(c.dlt, cut).status;
      EXPECT_EQ(st, n < c.linkLen ? c.linkStatus : c.ipStatus) << c.name << " cut at " << n;
    }
  }
}

// A repeatable stream of pseudo-random numbers for the mutation loops.
struct XorShift {
  uint64_t x;
  uint64_t operator()() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

TEST(Decode, RandomBytesNeverReadPastTheCapture) {
  XorShift next{0x9E3779B97F4A7C15ull};
  const int32_t dlts[] = {kDltEthernet, kDltLinuxSll, kDltNull};
  int ok = 0;
  for (int i = 0; i < 20000; i++) {
    std::vector<uint8_t> b = HexBytes(i % 2 ? kEthAddrs + "0800" + kIp4 + kTcp + kAbc : kSll + "86dd" + kIp6 + kTcp + kAbc);
    b.resize(next() % (b.size() + 8));
    for (int k = next() % 6; k > 0 && !b.empty(); k--) b[next() % b.size()] = static_cast<uint8_t>(next());
    if (Decode(dlts[next() % 3], b).status == S::Ok) ok++;
  }
  EXPECT_GT(ok, 0);  // some mutations still decode, so the loop reached the TCP layer
}

// Ethernet frames carrying IPv4 take a straight path of their own: the same
// IP packet behind a Linux cooked header goes through the general decoder,
// and both answer the same status and record, however the IP and TCP
// headers are mangled or cut.
TEST(Decode, EthernetIPv4DecodesAsTheGeneralDecoderDoes) {
  XorShift next{0x2545F4914F6CDD1Dull};
  const std::vector<std::string> packets = {
      kIp4 + kTcp + kAbc,
      "4600002f 00004000 40060000 0a000001 0a000002 01010101" + kTcp + kAbc,
      "45000037 00004000 40060000 0a000001 0a000002 9c402352 00000064 000000c8 8018ffff 00000000 0101080a "
      "00000001 00000002" + kAbc,
  };
  int ok = 0;
  for (int i = 0; i < 30000; i++) {
    std::vector<uint8_t> ip = HexBytes(packets[i % packets.size()]);
    for (int k = next() % 4; k > 0; k--) ip[next() % 40] = static_cast<uint8_t>(next());
    ip.resize(next() % (ip.size() + 4));
    std::vector<uint8_t> eth = HexBytes(kEthAddrs + "0800"), sll = HexBytes(kSll + "0800");
    eth.insert(eth.end(), ip.begin(), ip.end());
    sll.insert(sll.end(), ip.begin(), ip.end());
    const Result a = Decode(kDltEthernet, eth), b = Decode(kDltLinuxSll, sll);
    const std::string at = testing::PrintToString(ip);
    ASSERT_EQ(a.status, b.status) << at;
    if (a.status != S::Ok) continue;
    ok++;
    EXPECT_EQ(a.packet.GetSrc(), b.packet.GetSrc()) << at;
    EXPECT_EQ(a.packet.GetDst(), b.packet.GetDst()) << at;
    EXPECT_EQ(a.packet.Seq, b.packet.Seq) << at;
    EXPECT_EQ(a.packet.AckSeq, b.packet.AckSeq) << at;
    EXPECT_EQ(a.packet.Flags, b.packet.Flags) << at;
    EXPECT_EQ(a.packet.HeaderLen, b.packet.HeaderLen) << at;
    EXPECT_EQ(a.packet.IsIPv4, b.packet.IsIPv4) << at;
    EXPECT_EQ(a.packet.Timestamp, b.packet.Timestamp) << at;
    EXPECT_EQ(PayloadOf(kDltEthernet, eth), PayloadOf(kDltLinuxSll, sll)) << at;
  }
  EXPECT_GT(ok, 1000);  // many mutations still decode, so the records were compared
}

// Capture times: seconds and microseconds as nanoseconds since the epoch; a
// time stamp that nanoseconds cannot hold saturates.
TEST(Decode, TimestampsAcrossTheirRange) {
  const std::vector<uint8_t> frame = HexBytes(kEthAddrs + "0800" + kIp4 + kTcp + kAbc);
  struct Case {
    int64_t sec, usec, wantNs;
  };
  const int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {0, 0, 0},
      {1700000000, 250, 1700000000000250000},
      {(int64_t{1} << 32) - 1, 999999, ((int64_t{1} << 32) - 1) * 1000000000 + 999999000},
      {int64_t{1} << 32, 0, (int64_t{1} << 32) * 1000000000},
      {5, 1000000, 6000000000},  // microseconds past a second still add up
      {5, -1, 4999999000},
      {-1, 0, -1000000000},
      {9223372036, 854775, 9223372036854775000},
      {9223372037, 0, kMax},
      {kMax / 1000, 0, kMax},
      {-9223372037, 0, kMin},
  };
  for (const Case& c : cases) {
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(c.sec);
    h.ts.tv_usec = static_cast<suseconds_t>(c.usec);
    h.caplen = h.len = static_cast<uint32_t>(frame.size());
    TcpPacket p;
    ASSERT_EQ(NewPacketAllocless(h, frame.data(), kDltEthernet, p), S::Ok);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(p.Timestamp.time_since_epoch()).count(), c.wantNs)
        << c.sec << "." << c.usec;
  }
}

TEST(Status, Names) {
  const char* want[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                        "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  for (int i = 0; i < kNumDecodeStatus; i++) EXPECT_EQ(String(static_cast<S>(i)), want[i]);
  EXPECT_EQ(String(static_cast<S>(14)), "unknown");
  EXPECT_EQ(String(static_cast<S>(200)), "unknown");
  EXPECT_EQ(gofmt::Sprintf("%v/%s", static_cast<S>(200), S::Inv4), "unknown/inv4");
}

TEST(NewPacket2, AllocatesOnlyDecodedFrames) {
  auto good = HexBytes(kEthAddrs + "0800" + kIp4 + kTcp + kAbc);
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<uint32_t>(good.size());
  auto p = NewPacket2(h, good.data(), kDltEthernet);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->GetDst(), "10.0.0.2:9042");
  EXPECT_EQ(p->Payload.size(), 3u);
  EXPECT_FALSE(NewPacket2(h, good.data(), kDltNull).has_value());
}

}  // namespace
}  // namespace qx::pkt
