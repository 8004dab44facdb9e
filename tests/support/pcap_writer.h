// Capture files made by tests: TCP segments over IPv4 or IPv6, framed as
// Ethernet (optionally VLAN-tagged and padded), Linux cooked or BSD loopback,
// written with libpcap (pcap_open_dead + pcap_dump) into a temporary file
// that lives as long as the writer.
//
//   PcapWriter w(DLT_EN10MB);
//   TcpConversation c("10.0.0.1", 40000, "10.0.0.2", 9042);
//   w.Add(c.Handshake());
//   w.Add(c.Request("hello"));
//   w.Add(c.Response("world"));
//   std::string path = w.Finish();   // then pcap::OpenOffline(path) ...
//
// Raw frames (snapped, hostile, other link types) go in with AddFrame.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qx::testsupport {

namespace tcpflags {
inline constexpr uint16_t FIN = 0x01;
inline constexpr uint16_t SYN = 0x02;
inline constexpr uint16_t RST = 0x04;
inline constexpr uint16_t PSH = 0x08;
inline constexpr uint16_t ACK = 0x10;
}  // namespace tcpflags

// One TCP segment. Addresses are IPv4 or IPv6 texts (both of one family);
// the time is microseconds since the epoch. Setters chain:
//   TcpSegment().From("::1", 40000).To("::1", 9042).Seq(7).Ack(9).Data("x")
struct TcpSegment {
  std::string src = "10.0.0.1";
  uint16_t sport = 40000;
  std::string dst = "10.0.0.2";
  uint16_t dport = 9042;
  uint32_t seq = 1;
  uint32_t ack = 0;
  uint16_t flags = tcpflags::ACK;  // low 9 bits of the TCP flags
  uint16_t window = 65535;
  std::vector<uint8_t> payload;
  int64_t timeUsec = 1700000000LL * 1000000;

  TcpSegment& From(std::string ip, uint16_t port);
  TcpSegment& To(std::string ip, uint16_t port);
  TcpSegment& Seq(uint32_t v);
  TcpSegment& Ack(uint32_t v);
  TcpSegment& Flags(uint16_t v);
  TcpSegment& Data(std::string_view bytes);
  TcpSegment& Data(std::span<const uint8_t> bytes);
  TcpSegment& At(int64_t usecSinceEpoch);
  bool IsIPv6() const;
};

// A VLAN tag: its tag protocol (0x8100, 0x88A8, 0x9100) and VLAN id.
struct VlanTag {
  uint16_t tpid = 0x8100;
  uint16_t id = 0;
};

struct FrameOptions {
  std::vector<VlanTag> vlans;  // Ethernet and Linux cooked only, outermost first
  size_t padTo = 0;            // pad the frame with zeros to this length (Ethernet: 60)
  uint32_t nullFamilyV6 = 30;  // BSD loopback family for IPv6 (24, 28 or 30)
};

// The IP packet (IPv4 with checksum, or IPv6) carrying the segment, checksums set.
std::vector<uint8_t> IpPacket(const TcpSegment& s);
// The segment framed for a link type: DLT_EN10MB, DLT_LINUX_SLL or DLT_NULL.
std::vector<uint8_t> Frame(const TcpSegment& s, int linkType, const FrameOptions& o = {});
// Parses hexadecimal text, ignoring blanks and newlines: "45 00 00 28".
std::vector<uint8_t> HexBytes(std::string_view text);

class PcapWriter {
 public:
  // A new capture file of `linkType` in a fresh temporary directory; both are
  // removed when the writer goes.
  explicit PcapWriter(int linkType = DLT_EN10MB, int snaplen = 262144);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // Appends the segment framed for the file's link type.
  PcapWriter& Add(const TcpSegment& s, const FrameOptions& o = {});
  PcapWriter& Add(const std::vector<TcpSegment>& segments, const FrameOptions& o = {});
  // Appends raw frame bytes. `origLen` is the frame length in the record
  // header (default: the byte count); a larger one makes a snapped frame.
  PcapWriter& AddFrame(std::span<const uint8_t> frame, int64_t timeUsec = 1700000000LL * 1000000,
                       std::optional<uint32_t> origLen = std::nullopt);

  // Flushes and closes the file and answers its path; nothing can be added after.
  std::string Finish();
  const std::string& path() const { return path_; }
  int linkType() const { return linkType_; }
  size_t frames() const { return frames_; }

 private:
  int linkType_;
  TempDir dir_;
  std::string path_;
  pcap_t* dead_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
  size_t frames_ = 0;
};

// One client connection with sequence and acknowledgement bookkeeping: each
// call makes the next segment in that direction and moves the clock on by
// `step` microseconds.
class TcpConversation {
 public:
  TcpConversation(std::string client, uint16_t clientPort, std::string server, uint16_t serverPort,
                  uint32_t clientIsn = 1000, uint32_t serverIsn = 50000);

  TcpSegment Syn();
  TcpSegment SynAck();
  TcpSegment HandshakeAck();
  std::vector<TcpSegment> Handshake();  // Syn, SynAck, HandshakeAck
  TcpSegment Request(std::string_view data);   // client to server, PSH|ACK
  TcpSegment Response(std::string_view data);  // server to client, PSH|ACK
  TcpSegment Request(std::span<const uint8_t> data);
  TcpSegment Response(std::span<const uint8_t> data);
  TcpSegment ClientFin();
  TcpSegment ServerFin();
  TcpSegment ClientRst();

  int64_t now = 1700000000LL * 1000000;  // time of the next segment, µs
  int64_t step = 100;                    // µs between segments
  uint32_t clientSeq;                    // next client sequence number
  uint32_t serverSeq;                    // next server sequence number

 private:
  TcpSegment Make(bool fromClient, uint16_t flags, std::span<const uint8_t> data);
  std::string client_, server_;
  uint16_t clientPort_, serverPort_;
};

}  // namespace qx::testsupport
