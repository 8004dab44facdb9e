#include "agents/proto/pcap/pkt/pkt.h"

#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>

namespace qx::pkt {

namespace {

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint16_t kEtherNone = 0x0000;
constexpr uint8_t kProtoTcp = 6;
constexpr size_t kIPv6HeaderLen = 40;

// The captured bytes of one frame. Every read names an offset and a length
// that are checked against the captured length before anything is touched.
class Bytes {
 public:
  Bytes(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  size_t size() const { return n_; }
  // True when [off, off+len) lies inside the captured bytes.
  bool Has(size_t off, size_t len) const { return off <= n_ && len <= n_ - off; }
  Bytes From(size_t off) const { return Bytes(p_ + off, n_ - off); }  // caller checked Has(off, 0)
  const uint8_t* At(size_t off) const { return p_ + off; }             // caller checked Has

  uint8_t U8(size_t off) const { return p_[off]; }
  uint16_t Be16(size_t off) const { return static_cast<uint16_t>((p_[off] << 8) | p_[off + 1]); }
  uint32_t Be32(size_t off) const {
    return (uint32_t{p_[off]} << 24) | (uint32_t{p_[off + 1]} << 16) | (uint32_t{p_[off + 2]} << 8) |
           uint32_t{p_[off + 3]};
  }
  // Four wire bytes as one address word: wire byte 0 in bits 0-7.
  uint32_t Le32(size_t off) const {
    return uint32_t{p_[off]} | (uint32_t{p_[off + 1]} << 8) | (uint32_t{p_[off + 2]} << 16) |
           (uint32_t{p_[off + 3]} << 24);
  }
  uint32_t Host32(size_t off) const {
    uint32_t v;
    std::memcpy(&v, p_ + off, sizeof v);
    return v;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

bool IsVlanTag(uint16_t type) { return type == 0x8100 || type == 0x9100 || type == 0x88A8; }

// Where the IP packet starts and which version it claims to be.
struct Network {
  PktDecodeStatus status = PktDecodeStatus::Ok;
  size_t offset = 0;
  bool v6 = false;
};

// Linux cooked capture: protocol at 14, network layer at 16. VLAN tags, and
// any unknown four-byte tag followed by IPv4 or IPv6, are skipped.
Network LinuxSll(const Bytes& f) {
  for (size_t pos = 0;; pos += 4) {
    if (!f.Has(pos + 14, 2)) return {PktDecodeStatus::Sll};
    uint16_t type = f.Be16(pos + 14);
    if (type == kEtherIPv4) return {PktDecodeStatus::Ok, pos + 16, false};
    if (type == kEtherIPv6) return {PktDecodeStatus::Ok, pos + 16, true};
    if (IsVlanTag(type)) continue;
    if (!f.Has(pos + 18, 2)) return {PktDecodeStatus::Sll};
    uint16_t next = f.Be16(pos + 18);
    if (next != kEtherIPv4 && next != kEtherIPv6) return {PktDecodeStatus::Sll};
  }
}

// Ethernet: type at 12, network layer at 14, any number of VLAN tags.
Network Ethernet(const Bytes& f) {
  for (size_t pos = 0;; pos += 4) {
    if (!f.Has(pos + 12, 2)) return {PktDecodeStatus::Eth};
    uint16_t type = f.Be16(pos + 12);
    if (type == kEtherIPv4) return {PktDecodeStatus::Ok, pos + 14, false};
    if (type == kEtherIPv6) return {PktDecodeStatus::Ok, pos + 14, true};
    if (type == kEtherNone) return {PktDecodeStatus::Ok, pos + 16, false};
    if (!IsVlanTag(type)) return {PktDecodeStatus::Eth};
  }
}

// BSD loopback: a four-byte address family in the capturing host's byte order.
Network BsdNull(const Bytes& f) {
  if (!f.Has(0, 4)) return {PktDecodeStatus::Bsd};
  switch (f.Host32(0)) {
    case 2:
      return {PktDecodeStatus::Ok, 4, false};
    case 24:
    case 28:
    case 30:
      return {PktDecodeStatus::Ok, 4, true};
    default:
      return {PktDecodeStatus::Bsd};
  }
}

// TCP ports, numbers and flags; the caller checked that the header is captured.
void TcpFields(const Bytes& tcp, TcpPacket& p) {
  p.Source = tcp.Be16(0);
  p.Dest = tcp.Be16(2);
  p.Seq = tcp.Be32(4);
  p.AckSeq = tcp.Be32(8);
  p.Flags = static_cast<uint16_t>(((tcp.U8(12) << 8) | tcp.U8(13)) & 0x1FF);
}

size_t TcpHeaderLen(const Bytes& tcp) { return static_cast<size_t>(tcp.U8(12) >> 4) * 4; }

PktDecodeStatus IPv4(const Bytes& ip, TcpPacket& p) {
  if (!ip.Has(0, 10)) return PktDecodeStatus::Inv4;
  if ((ip.U8(0) >> 4) != 4 || ip.U8(9) != kProtoTcp) return PktDecodeStatus::InvIp4;
  size_t ipLen = static_cast<size_t>(ip.U8(0) & 0x0F) * 4;
  if (ipLen < 20) return PktDecodeStatus::InvIp4;
  if (!ip.Has(ipLen, 13)) return PktDecodeStatus::Inv4;
  Bytes tcp = ip.From(ipLen);
  size_t tcpLen = TcpHeaderLen(tcp);
  if (tcpLen < 20) return PktDecodeStatus::InvTcp4;
  size_t headers = ipLen + tcpLen;
  if (!ip.Has(0, headers)) return PktDecodeStatus::Inv4;
  size_t total = ip.Be16(2);
  // The total length excludes link-layer padding; it must cover the headers
  // and may not promise more bytes than were captured.
  if (total < headers || total > ip.size()) return PktDecodeStatus::Inv4;

  p.DstAddr0 = ip.Le32(16);
  p.DstAddr1 = p.DstAddr2 = p.DstAddr3 = 0;
  p.SrcAddr0 = ip.Le32(12);
  p.SrcAddr1 = p.SrcAddr2 = p.SrcAddr3 = 0;
  TcpFields(tcp, p);
  p.HeaderLen = static_cast<uint16_t>(headers);
  p.Payload = std::span<const uint8_t>(ip.At(headers), total - headers);
  return PktDecodeStatus::Ok;
}

PktDecodeStatus IPv6(const Bytes& ip, TcpPacket& p) {
  if (!ip.Has(0, 7)) return PktDecodeStatus::Inv6;
  // Extension headers are not followed: TCP must be the first next header.
  if ((ip.U8(0) >> 4) != 6 || ip.U8(6) != kProtoTcp) return PktDecodeStatus::InvIp6;
  if (!ip.Has(kIPv6HeaderLen, 13)) return PktDecodeStatus::Inv6;
  Bytes tcp = ip.From(kIPv6HeaderLen);
  size_t tcpLen = TcpHeaderLen(tcp);
  if (tcpLen < 20) return PktDecodeStatus::InvTcp6;
  if (!tcp.Has(0, tcpLen)) return PktDecodeStatus::Inv6;
  size_t payloadLen = ip.Be16(4);
  if (payloadLen < tcpLen || payloadLen > tcp.size()) return PktDecodeStatus::Inv6;

  p.IsIPv4 = false;
  p.SrcAddr0 = ip.Le32(8);
  p.SrcAddr1 = ip.Le32(12);
  p.SrcAddr2 = ip.Le32(16);
  p.SrcAddr3 = ip.Le32(20);
  p.DstAddr0 = ip.Le32(24);
  p.DstAddr1 = ip.Le32(28);
  p.DstAddr2 = ip.Le32(32);
  p.DstAddr3 = ip.Le32(36);
  TcpFields(tcp, p);
  p.HeaderLen = static_cast<uint16_t>(kIPv6HeaderLen + tcpLen);
  p.Payload = std::span<const uint8_t>(tcp.At(tcpLen), payloadLen - tcpLen);
  return PktDecodeStatus::Ok;
}

// Capture time; a timestamp beyond what nanoseconds can hold saturates
// rather than overflowing.
rt::WallTime Timestamp(const timeval& tv) {
  int64_t ns = 0, usecNs = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(tv.tv_sec), int64_t{1000000000}, &ns) ||
      __builtin_mul_overflow(static_cast<int64_t>(tv.tv_usec), int64_t{1000}, &usecNs) ||
      __builtin_add_overflow(ns, usecNs, &ns)) {
    ns = tv.tv_sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return rt::WallTime(std::chrono::duration_cast<rt::WallTime::duration>(std::chrono::nanoseconds(ns)));
}

void PutWord(uint8_t* out, uint32_t w) {
  out[0] = static_cast<uint8_t>(w);
  out[1] = static_cast<uint8_t>(w >> 8);
  out[2] = static_cast<uint8_t>(w >> 16);
  out[3] = static_cast<uint8_t>(w >> 24);
}

std::string Endpoint(bool v4, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint16_t port) {
  std::array<uint8_t, 16> b{};
  PutWord(&b[0], a0);
  if (v4) return gofmt::IPString(std::span<const uint8_t>(b.data(), 4)) + ":" + std::to_string(port);
  PutWord(&b[4], a1);
  PutWord(&b[8], a2);
  PutWord(&b[12], a3);
  // Brackets whatever the address (an IPv4-mapped one too): the client
  // origin that every event reports is written this way.
  return "[" + gofmt::IPString(b) + "]:" + std::to_string(port);
}

}  // namespace

std::string_view String(PktDecodeStatus s) {
  static constexpr std::string_view kNames[kNumDecodeStatus] = {
      "ok",     "long",   "short",   "sll",  "eth",    "bsd",     "unkdlt",
      "invip4", "invtcp4", "inv4",   "invip6", "invtcp6", "inv6", "unknown",
  };
  auto i = static_cast<size_t>(s);
  return i < kNumDecodeStatus ? kNames[i] : "unknown";
}

namespace {

uint16_t LoadBe16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap16(v);
}
uint32_t LoadBe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}
// Four wire bytes as one address word (wire byte 0 in bits 0-7).
uint32_t LoadWord(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// The common frame, straight through: Ethernet without VLAN tags carrying
// IPv4 (header without options or with them) and TCP, every header captured.
// Answers false, touching nothing, for any other frame: the general decoder
// below then takes it, and reaches the same record or status.
bool FastEthernetIPv4(const uint8_t* f, size_t n, TcpPacket& p) {
  constexpr size_t kEth = 14;
  if (n < kEth + 20 + 20 || LoadBe16(f + 12) != kEtherIPv4) return false;
  const uint8_t* ip = f + kEth;
  const size_t ipSize = n - kEth;
  if ((ip[0] >> 4) != 4 || ip[9] != kProtoTcp) return false;
  const size_t ipLen = static_cast<size_t>(ip[0] & 0x0F) * 4;
  if (ipLen < 20 || ipLen + 20 > ipSize) return false;
  const uint8_t* tcp = ip + ipLen;
  const size_t tcpLen = static_cast<size_t>(tcp[12] >> 4) * 4;
  const size_t headers = ipLen + tcpLen;
  const size_t total = LoadBe16(ip + 2);
  if (tcpLen < 20 || headers > ipSize || total < headers || total > ipSize) return false;
  p.DstAddr0 = LoadWord(ip + 16);
  p.DstAddr1 = p.DstAddr2 = p.DstAddr3 = 0;
  p.SrcAddr0 = LoadWord(ip + 12);
  p.SrcAddr1 = p.SrcAddr2 = p.SrcAddr3 = 0;
  p.Source = LoadBe16(tcp);
  p.Dest = LoadBe16(tcp + 2);
  p.Seq = LoadBe32(tcp + 4);
  p.AckSeq = LoadBe32(tcp + 8);
  p.Flags = static_cast<uint16_t>(LoadBe16(tcp + 12) & 0x1FF);
  p.HeaderLen = static_cast<uint16_t>(headers);
  p.IsIPv4 = true;
  p.Payload = std::span<const uint8_t>(ip + headers, total - headers);
  return true;
}

}  // namespace

PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& hdr, const uint8_t* frame, int32_t linkType,
                                   TcpPacket& packet) {
  if (hdr.caplen != hdr.len) return hdr.caplen > hdr.len ? PktDecodeStatus::Long : PktDecodeStatus::Short;
  // A time stamp well within what nanoseconds hold needs no overflow checks.
  constexpr uint64_t kPlainSeconds = uint64_t{1} << 32;
  if (static_cast<uint64_t>(hdr.ts.tv_sec) < kPlainSeconds && static_cast<uint64_t>(hdr.ts.tv_usec) < 1000000) {
    packet.Timestamp = rt::WallTime(std::chrono::duration_cast<rt::WallTime::duration>(
        std::chrono::nanoseconds(static_cast<int64_t>(hdr.ts.tv_sec) * 1000000000 +
                                 static_cast<int64_t>(hdr.ts.tv_usec) * 1000)));
  } else {
    packet.Timestamp = Timestamp(hdr.ts);
  }
  if (linkType == kDltEthernet && frame != nullptr && FastEthernetIPv4(frame, hdr.caplen, packet)) {
    return PktDecodeStatus::Ok;
  }
  packet.IsIPv4 = true;

  Bytes f(frame, frame == nullptr ? 0 : hdr.caplen);
  Network net;
  switch (linkType) {
    case kDltLinuxSll:
      net = LinuxSll(f);
      break;
    case kDltEthernet:
      net = Ethernet(f);
      break;
    case kDltNull:
      net = BsdNull(f);
      break;
    default:
      return PktDecodeStatus::UnkDlt;
  }
  if (net.status != PktDecodeStatus::Ok) return net.status;
  // A link header that claims more bytes than were captured leaves no IP header.
  if (!f.Has(net.offset, 0)) return net.v6 ? PktDecodeStatus::Inv6 : PktDecodeStatus::Inv4;
  Bytes ip = f.From(net.offset);
  return net.v6 ? IPv6(ip, packet) : IPv4(ip, packet);
}

std::optional<TcpPacket> NewPacket2(const pcap_pkthdr& hdr, const uint8_t* frame, int32_t linkType) {
  TcpPacket p;
  if (NewPacketAllocless(hdr, frame, linkType, p) != PktDecodeStatus::Ok) return std::nullopt;
  return p;
}

std::string TcpPacket::GetSrc() const { return Endpoint(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source); }
std::string TcpPacket::GetDst() const { return Endpoint(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest); }

}  // namespace qx::pkt
