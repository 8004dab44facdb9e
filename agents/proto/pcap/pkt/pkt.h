// One captured frame decoded down to its TCP segment.
//
// The capture handle owns one TcpPacket and the decoder overwrites it for each
// frame; its Payload is a view into libpcap's packet buffer. Both are valid
// only until the per-packet callback returns: whoever keeps a packet copies
// the record and its payload first and marks the copy Saved.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/gofmt/gofmt.h"
#include "core/runtime/clock.h"

namespace qx::pkt {

// TCP flag bits as they stand in TcpPacket::Flags.
inline constexpr uint16_t kTcpFin = 0x001;
inline constexpr uint16_t kTcpSyn = 0x002;
inline constexpr uint16_t kTcpRst = 0x004;
inline constexpr uint16_t kTcpPsh = 0x008;
inline constexpr uint16_t kTcpAck = 0x010;
inline constexpr uint16_t kTcpUrg = 0x020;
inline constexpr uint16_t kTcpEce = 0x040;
inline constexpr uint16_t kTcpCwr = 0x080;
inline constexpr uint16_t kTcpNs = 0x100;

// Link-layer types the decoder understands (libpcap's DLT numbers).
inline constexpr int32_t kDltNull = 0;
inline constexpr int32_t kDltEthernet = 1;
inline constexpr int32_t kDltLinuxSll = 113;

struct TcpPacket {
  // Addresses: the 16 wire bytes, four per word, each word the little-endian
  // value of its four bytes (wire byte 0 in bits 0-7). IPv4 uses word 0 only.
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;  // host order
  uint32_t Seq = 0;     // host order
  uint16_t Source = 0;  // TCP source port
  uint16_t Dest = 0;    // TCP destination port
  uint16_t Flags = 0;   // kTcpFin .. kTcpNs
  uint16_t HeaderLen = 0;  // IP header + TCP header, in bytes
  bool IsRequest = false;  // set by the sniffer; the decoder leaves it alone
  bool Saved = false;      // record and payload are owned copies; the decoder leaves it alone
  bool IsIPv4 = false;
  rt::WallTime Timestamp{};
  std::span<const uint8_t> Payload;

  // "a.b.c.d:port" or "[ipv6]:port", addresses printed as Go prints them.
  std::string GetSrc() const;
  std::string GetDst() const;
};

// Outcome of decoding one frame; the names are the keys of the capture
// statistics and become metric name suffixes.
enum class PktDecodeStatus : uint8_t {
  Ok = 0,
  Long = 1,      // captured length greater than the frame length
  Short = 2,     // captured length smaller than the frame length
  Sll = 3,       // Linux cooked header with an unsupported protocol
  Eth = 4,       // Ethernet frame with an unsupported type
  Bsd = 5,       // loopback (null) header with an unsupported address family
  UnkDlt = 6,    // unsupported link type
  InvIp4 = 7,    // not IPv4 TCP, or IPv4 header length below 20
  InvTcp4 = 8,   // TCP header length below 20 in an IPv4 packet
  Inv4 = 9,      // IPv4 length too small for the headers, or past the captured bytes
  InvIp6 = 10,   // not IPv6, or the next header is not TCP
  InvTcp6 = 11,  // TCP header length below 20 in an IPv6 packet
  Inv6 = 12,     // IPv6 payload length too small for the TCP header, or past the captured bytes
  Unknown = 13,
};
// Number of status values, and so of per-status counters (index 0 is never counted).
inline constexpr int kNumDecodeStatus = 14;

// The status name: "ok", "long", ... "inv6"; "unknown" for 13 and above.
std::string_view String(PktDecodeStatus s);
// %v and %s print the name, as Go's Stringer does.
inline gofmt::Arg ToArg(PktDecodeStatus s) { return gofmt::Arg::Stringer(std::string(String(s)), "pkt.PktDecodeStatus"); }

// Decodes one frame in place into `packet` without allocating. `frame` holds
// hdr.caplen bytes; `linkType` is the handle's link type. Answers Ok with the
// record filled, or a failure status after which the record is partly
// overwritten and must not be used. Nothing outside the captured bytes is read.
PktDecodeStatus NewPacketAllocless(const pcap_pkthdr& hdr, const uint8_t* frame, int32_t linkType,
                                   TcpPacket& packet);

// The allocating variant: a fresh record, present only when the frame decodes.
std::optional<TcpPacket> NewPacket2(const pcap_pkthdr& hdr, const uint8_t* frame, int32_t linkType);

}  // namespace qx::pkt
