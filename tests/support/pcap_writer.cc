/*
 * Builds TCP/IP frames byte by byte and writes them into a libpcap capture file. A TcpSegment's
 * address texts choose IPv4 or IPv6. IpPacket lays out the TCP header and payload, patches the TCP
 * checksum computed over a pseudo-header, then prepends the IP header. Frame adds the link-layer
 * header for a link type, with optional VLAN tags and zero padding. PcapWriter dumps frames into a
 * file in its temporary directory, and Finish must run before the file is read. TcpConversation
 * tracks both sides' next sequence numbers and a clock, so consecutive calls yield a consistent
 * stream.
 */
#include "tests/support/pcap_writer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace qx::testsupport {

namespace {

// b holds the address in network order: the first 4 bytes for IPv4, or all 16 for IPv6, as v6
// says.
struct Addr {
  bool v6 = false;
  uint8_t b[16] = {};
};

// Tries IPv4 first, then IPv6; any other text, such as a host name, throws.
Addr ParseAddr(const std::string& text) {
  Addr a;
  if (inet_pton(AF_INET, text.c_str(), a.b) == 1) return a;
  if (inet_pton(AF_INET6, text.c_str(), a.b) == 1) {
    a.v6 = true;
    return a;
  }
  throw std::invalid_argument("not an IP address: " + text);
}

// Appends big-endian (network order): 0x2352 goes in as 23 52.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
// Overwrites bytes already present, so at + 1 must be inside out; used to patch checksum fields
// after a header is laid out.
void Set16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v >> 8);
  out[at + 1] = static_cast<uint8_t>(v);
}

// Internet checksum (RFC 1071) over the concatenation of the parts.
uint16_t Checksum(std::initializer_list<std::span<const uint8_t>> parts) {
  // Sums big-endian 16-bit words across part boundaries: an odd byte left at the end of one part
  // pairs with the first byte of the next through carry and odd.
  uint32_t sum = 0;
  bool odd = false;
  uint8_t carry = 0;
  for (auto part : parts) {
    for (uint8_t byte : part) {
      if (odd) {
        sum += (uint32_t{carry} << 8) | byte;
      } else {
        carry = byte;
      }
      odd = !odd;
    }
  }
  // A trailing odd byte gets a zero low byte: bytes 01 02 03 sum to 0x0102 + 0x0300 = 0x0402.
  if (odd) sum += uint32_t{carry} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The loop above folds carries back in; 0x1FFFE becomes 0xFFFF, whose complement 0 is returned.
  return static_cast<uint16_t>(~sum);
}

// A 20-byte header without options; the checksum at offset 16 stays zero until IpPacket patches
// it.
std::vector<uint8_t> TcpHeader(const TcpSegment& s) {
  std::vector<uint8_t> t;
  Put16(t, s.sport);
  Put16(t, s.dport);
  Put32(t, s.seq);
  Put32(t, s.ack);
  // The ninth flag bit goes into the low bit of this byte, and the low eight flag bits go into the
  // next byte.
  t.push_back(static_cast<uint8_t>(0x50 | ((s.flags >> 8) & 0x01)));  // data offset 5
  t.push_back(static_cast<uint8_t>(s.flags));
  Put16(t, s.window);
  Put16(t, 0);  // checksum, set below
  Put16(t, 0);  // urgent pointer
  return t;
}

// The VLAN id is masked to 12 bits, so the priority and DEI bits are always zero; with no tags,
// only the type is written.
void PutVlans(std::vector<uint8_t>& f, const std::vector<VlanTag>& vlans, uint16_t type) {
  // Each tag: its protocol id where the type stood, then the VLAN id; the
  // real type follows the last tag.
  for (const auto& v : vlans) {
    Put16(f, v.tpid);
    Put16(f, v.id & 0x0FFF);
  }
  Put16(f, type);
}

}  // namespace

TcpSegment& TcpSegment::From(std::string ip, uint16_t port) {
  src = std::move(ip);
  sport = port;
  return *this;
}
TcpSegment& TcpSegment::To(std::string ip, uint16_t port) {
  dst = std::move(ip);
  dport = port;
  return *this;
}
TcpSegment& TcpSegment::Seq(uint32_t v) {
  seq = v;
  return *this;
}
TcpSegment& TcpSegment::Ack(uint32_t v) {
  ack = v;
  return *this;
}
TcpSegment& TcpSegment::Flags(uint16_t v) {
  flags = v;
  return *this;
}
// Both Data overloads copy the bytes, so the caller's buffer need not outlive the segment.
TcpSegment& TcpSegment::Data(std::string_view bytes) {
  payload.assign(bytes.begin(), bytes.end());
  return *this;
}
TcpSegment& TcpSegment::Data(std::span<const uint8_t> bytes) {
  payload.assign(bytes.begin(), bytes.end());
  return *this;
}
TcpSegment& TcpSegment::At(int64_t usecSinceEpoch) {
  timeUsec = usecSinceEpoch;
  return *this;
}
// Judged by the source address alone; it parses on each call and throws on bad text.
bool TcpSegment::IsIPv6() const { return ParseAddr(src).v6; }

std::vector<uint8_t> IpPacket(const TcpSegment& s) {
  Addr src = ParseAddr(s.src), dst = ParseAddr(s.dst);
  // The pseudo-header and the IP header each use a single address length, so both ends must share
  // a family.
  if (src.v6 != dst.v6) throw std::invalid_argument("mixed address families: " + s.src + " " + s.dst);
  std::vector<uint8_t> tcp = TcpHeader(s);
  tcp.insert(tcp.end(), s.payload.begin(), s.payload.end());
  const size_t addrLen = src.v6 ? 16 : 4;
  // IPv4 pseudo-header: src, dst, zero, protocol 6, TCP length (12 bytes). IPv6: src, dst, 32-bit
  // length, 32-bit next header (40 bytes). A 25-byte payload gives TCP length 45.
  std::vector<uint8_t> pseudo(src.b, src.b + addrLen);
  pseudo.insert(pseudo.end(), dst.b, dst.b + addrLen);
  if (src.v6) {
    Put32(pseudo, static_cast<uint32_t>(tcp.size()));
    Put32(pseudo, 6);
  } else {
    pseudo.push_back(0);
    pseudo.push_back(6);
    Put16(pseudo, static_cast<uint16_t>(tcp.size()));
  }
  // The sum is taken while the checksum field is still zero, then written at offset 16.
  Set16(tcp, 16, Checksum({pseudo, tcp}));

  std::vector<uint8_t> ip;
  if (src.v6) {
    // Version 6 with traffic class and flow label zero; the payload length below excludes the
    // 40-byte header.
    Put32(ip, 0x60000000);
    Put16(ip, static_cast<uint16_t>(tcp.size()));
    ip.push_back(6);   // next header: TCP
    ip.push_back(64);  // hop limit
    ip.insert(ip.end(), src.b, src.b + 16);
    ip.insert(ip.end(), dst.b, dst.b + 16);
  } else {
    // Version 4, IHL 5 (20 bytes, no options); the total length includes that header, e.g. 20 + 45
    // = 65.
    ip.push_back(0x45);
    ip.push_back(0);
    Put16(ip, static_cast<uint16_t>(20 + tcp.size()));
    Put16(ip, 0);       // identification
    Put16(ip, 0x4000);  // don't fragment
    ip.push_back(64);   // TTL
    ip.push_back(6);    // TCP
    // The header checksum stays zero while the 20 header bytes are summed, then is patched at
    // offset 10.
    Put16(ip, 0);
    ip.insert(ip.end(), src.b, src.b + 4);
    ip.insert(ip.end(), dst.b, dst.b + 4);
    Set16(ip, 10, Checksum({ip}));
  }
  ip.insert(ip.end(), tcp.begin(), tcp.end());
  return ip;
}

// IpPacket runs first, so bad or mixed addresses throw before any framing; the EtherType follows
// any VLAN tags.
std::vector<uint8_t> Frame(const TcpSegment& s, int linkType, const FrameOptions& o) {
  std::vector<uint8_t> ip = IpPacket(s);
  const uint16_t type = s.IsIPv6() ? 0x86DD : 0x0800;
  std::vector<uint8_t> f;
  switch (linkType) {
    case DLT_EN10MB: {
      // Fixed locally administered MAC addresses (first byte 0x02), the same for both directions.
      static const uint8_t kDst[6] = {0x02, 0, 0, 0, 0, 0x02};
      static const uint8_t kSrc[6] = {0x02, 0, 0, 0, 0, 0x01};
      f.insert(f.end(), kDst, kDst + 6);
      f.insert(f.end(), kSrc, kSrc + 6);
      PutVlans(f, o.vlans, type);
      break;
    }
    case DLT_LINUX_SLL: {
      // The cooked header is packet type, hardware type, address length and an 8-byte address
      // field with 6 bytes used, then the protocol type written by PutVlans.
      Put16(f, 0);  // packet type: to us
      Put16(f, 1);  // ARPHRD_ETHER
      Put16(f, 6);  // address length
      static const uint8_t kSrc[8] = {0x02, 0, 0, 0, 0, 0x01, 0, 0};
      f.insert(f.end(), kSrc, kSrc + 8);
      PutVlans(f, o.vlans, type);
      break;
    }
    case DLT_NULL: {
      // IPv4 is family 2; the IPv6 number differs between BSD systems, so it comes from the
      // options.
      uint32_t family = s.IsIPv6() ? o.nullFamilyV6 : 2;
      uint8_t b[4];
      std::memcpy(b, &family, 4);  // the capturing host's byte order
      f.insert(f.end(), b, b + 4);
      break;
    }
    default:
      throw std::invalid_argument("no framing for link type " + std::to_string(linkType));
  }
  f.insert(f.end(), ip.begin(), ip.end());
  // Padding only grows a frame: a 54-byte IPv4 Ethernet frame with padTo 60 gets six zeros, while
  // a longer one is left as is.
  if (f.size() < o.padTo) f.resize(o.padTo, 0);
  return f;
}

// Two digits per byte, high nibble first; whitespace may even fall between a byte's digits, so "4
// 5" gives 0x45.
std::vector<uint8_t> HexBytes(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      continue;
    } else {
      throw std::invalid_argument(std::string("not a hex digit: ") + c);
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>((hi << 4) | v));
      hi = -1;
    }
  }
  // A lone trailing digit throws rather than being dropped.
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// pcap_open_dead makes a handle carrying only the link type and snaplen, which pcap_dump_open
// needs to write the file header.
PcapWriter::PcapWriter(int linkType, int snaplen) : linkType_(linkType), dir_("qx-pcap") {
  path_ = dir_.Path("capture.pcap");
  dead_ = pcap_open_dead(linkType, snaplen);
  if (dead_ == nullptr) throw std::runtime_error("pcap_open_dead failed");
  dumper_ = pcap_dump_open(dead_, path_.c_str());
  if (dumper_ == nullptr) throw std::runtime_error("pcap_dump_open " + path_ + ": " + pcap_geterr(dead_));
}

// The dumper is closed before the handle it came from; Finish nulls dumper_, so it is not closed
// twice.
PcapWriter::~PcapWriter() {
  if (dumper_ != nullptr) pcap_dump_close(dumper_);
  if (dead_ != nullptr) pcap_close(dead_);
}

PcapWriter& PcapWriter::Add(const TcpSegment& s, const FrameOptions& o) {
  std::vector<uint8_t> f = Frame(s, linkType_, o);
  return AddFrame(f, s.timeUsec);
}

PcapWriter& PcapWriter::Add(const std::vector<TcpSegment>& segments, const FrameOptions& o) {
  for (const auto& s : segments) Add(s, o);
  return *this;
}

// Splits microseconds into seconds and microseconds: 1700000000123456 gives 1700000000 s and
// 123456 µs.
PcapWriter& PcapWriter::AddFrame(std::span<const uint8_t> frame, int64_t timeUsec, std::optional<uint32_t> origLen) {
  if (dumper_ == nullptr) throw std::logic_error("PcapWriter: frame added after Finish");
  pcap_pkthdr h{};
  h.ts.tv_sec = static_cast<time_t>(timeUsec / 1000000);
  h.ts.tv_usec = static_cast<suseconds_t>(timeUsec % 1000000);
  h.caplen = static_cast<uint32_t>(frame.size());
  h.len = origLen.value_or(h.caplen);
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, frame.data());
  frames_++;
  return *this;
}

// Closing flushes the records; a second call only returns the path again.
std::string PcapWriter::Finish() {
  if (dumper_ != nullptr) {
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
  }
  return path_;
}

TcpConversation::TcpConversation(std::string client, uint16_t clientPort, std::string server, uint16_t serverPort,
                                 uint32_t clientIsn, uint32_t serverIsn)
    : clientSeq(clientIsn),
      serverSeq(serverIsn),
      client_(std::move(client)),
      server_(std::move(server)),
      clientPort_(clientPort),
      serverPort_(serverPort) {}

// The sender's next sequence number becomes seq, the peer's becomes ack, then both advance. With
// client ISN 1000, Syn has seq 1000 and leaves 1001; SynAck acks 1001; a 5-byte Request then has
// seq 1001 and leaves 1006.
TcpSegment TcpConversation::Make(bool fromClient, uint16_t flags, std::span<const uint8_t> data) {
  TcpSegment s;
  if (fromClient) {
    s.From(client_, clientPort_).To(server_, serverPort_).Seq(clientSeq).Ack(serverSeq);
  } else {
    s.From(server_, serverPort_).To(client_, clientPort_).Seq(serverSeq).Ack(clientSeq);
  }
  s.Flags(flags).Data(data).At(now);
  // Segments without the ACK flag, like Syn, carry ack 0.
  if ((flags & tcpflags::ACK) == 0) s.ack = 0;
  // SYN and FIN take one sequence number each, as the data bytes do.
  uint32_t used = static_cast<uint32_t>(data.size()) + ((flags & (tcpflags::SYN | tcpflags::FIN)) ? 1 : 0);
  (fromClient ? clientSeq : serverSeq) += used;
  now += step;
  return s;
}

TcpSegment TcpConversation::Syn() { return Make(true, tcpflags::SYN, {}); }
TcpSegment TcpConversation::SynAck() { return Make(false, tcpflags::SYN | tcpflags::ACK, {}); }
TcpSegment TcpConversation::HandshakeAck() { return Make(true, tcpflags::ACK, {}); }
// A braced list is evaluated left to right, so the three segments take consecutive sequence
// numbers and times.
std::vector<TcpSegment> TcpConversation::Handshake() { return {Syn(), SynAck(), HandshakeAck()}; }

// Views the characters without copying; Make copies them into the segment through Data.
static std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
TcpSegment TcpConversation::Request(std::string_view data) { return Request(Bytes(data)); }
TcpSegment TcpConversation::Response(std::string_view data) { return Response(Bytes(data)); }
TcpSegment TcpConversation::Request(std::span<const uint8_t> data) {
  return Make(true, tcpflags::PSH | tcpflags::ACK, data);
}
TcpSegment TcpConversation::Response(std::span<const uint8_t> data) {
  return Make(false, tcpflags::PSH | tcpflags::ACK, data);
}
TcpSegment TcpConversation::ClientFin() { return Make(true, tcpflags::FIN | tcpflags::ACK, {}); }
TcpSegment TcpConversation::ServerFin() { return Make(false, tcpflags::FIN | tcpflags::ACK, {}); }
TcpSegment TcpConversation::ClientRst() { return Make(true, tcpflags::RST | tcpflags::ACK, {}); }

}  // namespace qx::testsupport
