/*
 * Rebuilds, without the agent's code, what a capture file holds. ReadCaptureTruth hands each
 * libpcap record to Reader::Packet, which strips the link, IP and TCP headers and appends the
 * payload to a Direction of its Connection, where bytes are reassembled in sequence order. After
 * each append, Walk cuts complete native-protocol frames off that buffer and passes them to
 * Request or Response. These pair frames by stream id through Connection::pending and record
 * kinds, texts, error codes and times in a CaptureTruth. EXECUTE texts are filled from the
 * prepared map only after the whole file has been read.
 */
#include "tests/e2e/capture_truth.h"

#include <arpa/inet.h>
#include <lz4.h>
#include <pcap/pcap.h>
#include <snappy-c.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace qx::e2e {

namespace {

// Every integer of the frame header and body is big-endian; callers make sure 2 or 4 bytes are
// readable at p.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reads the primitive values of a frame body; every read checks the bounds
// and a failed one leaves the reader failed.
class Body {
 public:
  explicit Body(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  // A read advances pos_ only when it succeeds. Once need fails, ok_ stays false and every later
  // read fails too, so a caller can check ok() once after a run of reads.
  std::optional<int32_t> Int() {
    if (!need(4)) return std::nullopt;
    const int32_t v = static_cast<int32_t>(Be32(p()));
    pos_ += 4;
    return v;
  }
  std::optional<uint16_t> Short() {
    if (!need(2)) return std::nullopt;
    const uint16_t v = Be16(p());
    pos_ += 2;
    return v;
  }
  // [string] and [short bytes]
  std::optional<std::string> ShortBytes() {
    // A 2-byte length, then that many bytes: 00 03 'a' 'b' 'c' yields "abc" and moves pos_ by 5.
    auto n = Short();
    if (!n || !need(*n)) return std::nullopt;
    std::string s(b_.substr(pos_, *n));
    pos_ += *n;
    return s;
  }
  // [long string] and [bytes] (a negative length is null: empty here)
  std::optional<std::string> LongString() {
    auto n = Int();
    if (!n) return std::nullopt;
    // Returning an empty string rather than failing lets a null value inside a bytes map be
    // skipped without stopping the walk.
    if (*n < 0) return std::string();
    if (!need(static_cast<size_t>(*n))) return std::nullopt;
    std::string s(b_.substr(pos_, static_cast<size_t>(*n)));
    pos_ += static_cast<size_t>(*n);
    return s;
  }
  bool Skip(size_t n) {
    if (!need(n)) return false;
    pos_ += n;
    return true;
  }
  bool SkipStringList() {
    auto n = Short();
    // If the count cannot be read, ok_ is already false, so the loop does not run and the return
    // reports the failure.
    for (int i = 0; n && i < *n; ++i) {
      if (!ShortBytes()) return false;
    }
    return ok_;
  }
  bool SkipBytesMap() {
    auto n = Short();
    for (int i = 0; n && i < *n; ++i) {
      if (!ShortBytes() || !LongString()) return false;
    }
    return ok_;
  }

 private:
  bool need(size_t n) {
    // b_.size() - pos_ cannot underflow, because pos_ only moves by amounts this check has
    // allowed.
    if (ok_ && b_.size() - pos_ >= n) return true;
    ok_ = false;
    return false;
  }
  const uint8_t* p() const { return reinterpret_cast<const uint8_t*>(b_.data()) + pos_; }
  std::string_view b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Only lz4 and snappy are read. Any other name fails, including the empty one a connection has
// when its STARTUP was not captured. Both refuse outputs over 256 MiB.
std::optional<std::string> Decompress(const std::string& algo, std::string_view in) {
  if (algo == "lz4") {
    // The body is the uncompressed length as a 4-byte big-endian integer, then the LZ4 block; the
    // result must fill exactly that length.
    if (in.size() < 4) return std::nullopt;
    const uint32_t n = Be32(reinterpret_cast<const uint8_t*>(in.data()));
    if (n > (256u << 20)) return std::nullopt;
    std::string out(n, '\0');
    const int got = LZ4_decompress_safe(in.data() + 4, out.data(), static_cast<int>(in.size() - 4), static_cast<int>(n));
    if (got < 0 || static_cast<uint32_t>(got) != n) return std::nullopt;
    return out;
  }
  if (algo == "snappy") {
    size_t n = 0;
    // The length is read from the Snappy header first so that the output can be sized; resize
    // trims it to what snappy_uncompress reports.
    if (snappy_uncompressed_length(in.data(), in.size(), &n) != SNAPPY_OK || n > (256u << 20)) return std::nullopt;
    std::string out(n, '\0');
    if (snappy_uncompress(in.data(), in.size(), out.data(), &n) != SNAPPY_OK) return std::nullopt;
    out.resize(n);
    return out;
  }
  return std::nullopt;
}

// One direction of a TCP connection: its bytes in sequence order, and the
// frames walked so far.
struct Direction {
  bool started = false;
  bool dead = false;  // not a v3/v4 frame stream (or broken): no more frames
  // The sequence number of the next byte buf expects.
  uint32_t next = 0;
  std::map<uint32_t, std::pair<std::string, int64_t>> early;  // segments beyond a gap, with their times
  std::string buf;
  // Offset in buf of the first byte not yet walked into a frame.
  size_t pos = 0;
  // The time of the record that brought the bytes up to each end offset of
  // buf, in order.
  std::deque<std::pair<size_t, int64_t>> times;

  // The time of the record that brought the byte at offset `at` of buf.
  int64_t TimeOf(size_t at) const {
    // Entries are in ascending end order, so the first end past `at` belongs to the record that
    // brought that byte. With {(100,t1),(250,t2)}, offset 99 gives t1 and offset 100 gives t2.
    for (const auto& [end, us] : times) {
      if (end > at) return us;
    }
    return times.empty() ? 0 : times.back().second;
  }

  void Add(uint32_t seq, bool syn, std::string_view data, int64_t us) {
    if (syn) {
      started = true;
      // A SYN takes one sequence number, so the data starts at seq + 1.
      next = seq + 1;
      return;
    }
    if (data.empty()) return;
    // Without a captured SYN, the first data segment sets the start, so a connection opened before
    // the capture is still read.
    if (!started) {
      started = true;
      next = seq;
    }
    early[seq] = {std::string(data), us};
    for (bool progress = true; progress;) {
      progress = false;
      for (auto it = early.begin(); it != early.end();) {
        // The signed 32-bit difference survives sequence wraparound. With seq 0xFFFFFFF0 and next
        // 0x00000010, off is -32: the segment overlaps 32 bytes already held. A positive off means
        // a gap remains, so the segment waits.
        const int32_t off = static_cast<int32_t>(it->first - next);
        if (off > 0) {
          ++it;
          continue;
        }
        const size_t skip = static_cast<size_t>(-static_cast<int64_t>(off));
        const std::string& seg = it->second.first;
        // A segment wholly held already is dropped, and an overlapping one adds only its new tail.
        // The outer loop repeats because the map orders segments by raw sequence number, so one
        // passed over earlier can become contiguous later in the pass.
        if (skip < seg.size()) {
          buf.append(seg, skip, std::string::npos);
          next += static_cast<uint32_t>(seg.size() - skip);
          times.emplace_back(buf.size(), it->second.second);
          progress = true;
        }
        it = early.erase(it);
      }
    }
  }
};

struct Pending {
  int64_t request = -1;  // index into the requests; -1 for a request of another kind
};

struct Connection {
  Direction toServer, toClient;
  std::string compression;
  // Requests waiting for their response, by stream id; a reused stream id replaces the older
  // entry.
  std::map<int16_t, Pending> pending;
};

struct Reader {
  CaptureTruth truth;
  std::map<std::string, Connection> conns;
  std::map<std::string, std::string> prepared;     // statement id -> text
  std::vector<std::pair<size_t, std::string>> executes;  // request index, statement id

  // Every request frame gets a pending entry, so that its response is consumed. Only QUERY,
  // PREPARE and EXECUTE add a CaptureRequest. endUs is the time of the record holding the frame's
  // last byte.
  void Request(Connection& c, uint8_t flags, int16_t stream, uint8_t opcode, std::string_view raw, int64_t endUs) {
    std::optional<std::string> plain = DecodeBody(c, flags, raw, false);
    if (opcode == 0x01 && plain) {  // STARTUP: the compression of the frames after it
      Body b(*plain);
      auto n = b.Short();
      for (int i = 0; n && i < *n; ++i) {
        auto k = b.ShortBytes();
        auto v = b.ShortBytes();
        if (!k || !v) break;
        // The STARTUP body is a string map; only its COMPRESSION entry matters, for the frames
        // after it.
        if (*k == "COMPRESSION") c.compression = *v;
      }
    }
    char kind = 0;
    if (opcode == 0x07) kind = 'q';
    if (opcode == 0x09) kind = 'p';
    if (opcode == 0x0A) kind = 'e';
    if (kind == 0) {
      c.pending[stream] = Pending{};
      return;
    }
    CaptureRequest r;
    r.kind = kind;
    r.requestEndUs = endUs;
    if (plain) {
      Body b(*plain);
      if (kind == 'e') {
        // An EXECUTE body starts with the statement id. Its text is filled in by ReadCaptureTruth
        // once every PREPARE result is known.
        if (auto id = b.ShortBytes()) executes.emplace_back(truth.requests.size(), *id);
      } else if (auto t = b.LongString()) {
        r.text = *t;
      }
    }
    // This is the index the request takes at the push_back below.
    c.pending[stream] = Pending{static_cast<int64_t>(truth.requests.size())};
    truth.requests.push_back(std::move(r));
  }

  void Response(Connection& c, uint8_t flags, int16_t stream, uint8_t opcode, std::string_view raw, int64_t startUs) {
    auto it = c.pending.find(stream);
    if (it == c.pending.end()) return;  // events (stream -1) and answers to requests before the capture
    const int64_t idx = it->second.request;
    c.pending.erase(it);
    // Requests of other kinds only needed their pending entry removed.
    if (idx < 0) return;
    CaptureRequest& r = truth.requests[static_cast<size_t>(idx)];
    r.answered = true;
    // This is the time of the record holding the response's first byte, so the latency is
    // responseUs - requestEndUs.
    r.responseUs = startUs;
    // The request stays answered even when its body cannot be decoded; it then simply gets no
    // error code.
    std::optional<std::string> plain = DecodeBody(c, flags, raw, true);
    if (!plain) return;
    Body b(*plain);
    // An ERROR body starts with its int code. A RESULT of kind 4 (Prepared) starts with the
    // statement id, which is mapped to the PREPARE's text.
    if (opcode == 0x00) {
      if (auto code = b.Int()) r.errorCode = *code;
    } else if (opcode == 0x08 && r.kind == 'p') {
      auto kind = b.Int();
      if (kind && *kind == 4) {
        if (auto id = b.ShortBytes()) prepared[*id] = r.text;
      }
    }
  }

  // The frame body after its prefixes (tracing id, warnings, custom
  // payload), decompressed.
  static std::optional<std::string> DecodeBody(const Connection& c, uint8_t flags, std::string_view raw, bool response) {
    // Decompression comes first because the flag prefixes sit inside the compressed body. The
    // 16-byte tracing id and the warnings are read only on responses, the custom payload on either
    // direction. Any failure gives nullopt.
    std::string plain(raw);
    if (flags & 0x01) {
      auto d = Decompress(c.compression, raw);
      if (!d) return std::nullopt;
      plain = std::move(*d);
    }
    Body b(plain);
    if (response && (flags & 0x02)) b.Skip(16);
    if (response && (flags & 0x08)) b.SkipStringList();
    if (flags & 0x04) b.SkipBytesMap();
    if (!b.ok()) return std::nullopt;
    return plain.substr(b.pos());
  }

  void Walk(Connection& c, Direction& d, bool toServer) {
    // A header is 9 bytes: the version/direction byte, flags, a 2-byte stream, the opcode and a
    // 4-byte length. A frame with length 20 at pos 0 waits until buf holds 29 bytes.
    while (!d.dead && d.buf.size() - d.pos >= 9) {
      while (!d.times.empty() && d.times.front().first <= d.pos) d.times.pop_front();  // bytes already walked
      const auto* h = reinterpret_cast<const uint8_t*>(d.buf.data()) + d.pos;
      const uint8_t version = h[0] & 0x7f;
      const bool response = (h[0] & 0x80) != 0;
      const uint32_t len = Be32(h + 5);
      // A wrong version, a frame in the wrong direction or an implausible length means frame
      // boundaries are lost. The direction is then dropped for good.
      if ((version != 3 && version != 4) || response == toServer || len > (256u << 20)) {
        d.dead = true;
        break;
      }
      if (d.buf.size() - d.pos < 9 + static_cast<size_t>(len)) break;
      const std::string_view body(d.buf.data() + d.pos + 9, len);
      const auto stream = static_cast<int16_t>(Be16(h + 2));
      if (toServer) {
        // A request is timed by the record holding its last byte, a response by the record holding
        // its first.
        Request(c, h[1], stream, h[4], body, d.TimeOf(d.pos + 9 + len - 1));
      } else {
        Response(c, h[1], stream, h[4], body, d.TimeOf(d.pos));
      }
      d.pos += 9 + len;
    }
    // Once more than 1 MiB has been walked, the consumed prefix is erased and the times offsets
    // are shifted down with it, so that buf stays bounded on long connections.
    if (d.pos > (1u << 20)) {
      d.buf.erase(0, d.pos);
      for (auto& t : d.times) t.first -= std::min(t.first, d.pos);
      d.pos = 0;
    }
  }

  // Records that are not TCP to or from serverPort, fragments and truncated headers are skipped
  // quietly. Only an unknown link type sets truth.error, which ends the read.
  void Packet(const uint8_t* p, size_t n, int64_t us, int linktype, uint16_t serverPort) {
    // The link layer: where the IP header starts and which version it is.
    uint16_t ethertype = 0;
    size_t at = 0;
    switch (linktype) {
      case DLT_NULL:
      case DLT_LOOP: {
        if (n < 4) return;
        // The address family in the capturing host's byte order (DLT_NULL)
        // or in network order (DLT_LOOP); either way one byte holds it.
        const uint32_t f = p[0] != 0 ? p[0] : p[3];
        // Family 2 is read as IPv4 and the four listed values as IPv6. Any other family leaves
        // ethertype 0, so the record is dropped below.
        ethertype = f == 2 ? 0x0800 : (f == 10 || f == 24 || f == 28 || f == 30) ? 0x86DD : 0;
        at = 4;
        break;
      }
      case DLT_EN10MB:
        if (n < 14) return;
        ethertype = Be16(p + 12);
        at = 14;
        // VLAN tags, 4 bytes each, may be stacked.
        while ((ethertype == 0x8100 || ethertype == 0x88A8) && n >= at + 4) {
          ethertype = Be16(p + at + 2);
          at += 4;
        }
        break;
      case DLT_LINUX_SLL:
        if (n < 16) return;
        ethertype = Be16(p + 14);
        at = 16;
        break;
      case DLT_LINUX_SLL2:
        if (n < 20) return;
        ethertype = Be16(p);
        at = 20;
        break;
      case DLT_RAW:
        if (n < 1) return;
        // DLT_RAW has no link header; the IP version nibble decides between IPv4 and IPv6.
        ethertype = (p[0] >> 4) == 6 ? 0x86DD : 0x0800;
        break;
      default:
        truth.error = "link type " + std::to_string(linktype) + " is not read here";
        return;
    }
    std::string src, dst;
    size_t tcp = 0, end = n;
    if (ethertype == 0x0800) {
      if (n < at + 20) return;
      const uint8_t* ip = p + at;
      const size_t ihl = (ip[0] & 0x0f) * 4u;
      // Protocol 6 is TCP. The 0x3fff mask covers the more-fragments flag and the fragment offset.
      if (ip[9] != 6 || (Be16(ip + 6) & 0x3fff) != 0) return;  // TCP, unfragmented
      // Taking the end from the IP total length drops any link padding; min guards against records
      // cut short by the snap length.
      end = std::min(n, at + Be16(ip + 2));
      char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
      src = inet_ntop(AF_INET, ip + 12, a, sizeof a);
      dst = inet_ntop(AF_INET, ip + 16, b, sizeof b);
      tcp = at + ihl;
    } else if (ethertype == 0x86DD) {
      if (n < at + 40) return;
      const uint8_t* ip = p + at;
      // Only a TCP header straight after the fixed 40-byte header is read; extension headers are
      // not followed.
      if (ip[6] != 6) return;
      end = std::min(n, at + 40 + Be16(ip + 4));
      char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, ip + 8, a, sizeof a);
      inet_ntop(AF_INET6, ip + 24, b, sizeof b);
      // The brackets keep "ip:port" readable for IPv6 addresses.
      src = "[" + std::string(a) + "]";
      dst = "[" + std::string(b) + "]";
      tcp = at + 40;
    } else {
      return;
    }
    if (end < tcp + 20) return;
    const uint8_t* t = p + tcp;
    const uint16_t sport = Be16(t), dport = Be16(t + 2);
    const uint32_t seq = Be32(t + 4);
    // The data offset counts 32-bit words.
    const size_t off = (t[12] >> 4) * 4u;
    const bool syn = (t[13] & 0x02) != 0;
    if (end < tcp + off) return;
    const std::string_view data(reinterpret_cast<const char*>(t + off), end - tcp - off);
    const bool toServer = dport == serverPort;
    if (!toServer && sport != serverPort) return;
    // Both directions build the same client>server key, so they share one Connection.
    const std::string client = toServer ? src + ":" + std::to_string(sport) : dst + ":" + std::to_string(dport);
    const std::string server = toServer ? dst + ":" + std::to_string(dport) : src + ":" + std::to_string(sport);
    // Only server endpoints that received data are recorded.
    if (toServer && !data.empty()) truth.servers.insert(server);
    Connection& c = conns[client + ">" + server];
    Direction& d = toServer ? c.toServer : c.toClient;
    d.Add(seq, syn, data, us);
    Walk(c, d, toServer);
  }
};

}  // namespace

CaptureTruth ReadCaptureTruth(const std::string& path, uint16_t serverPort) {
  Reader r;
  char err[PCAP_ERRBUF_SIZE] = "";
  // The unique_ptr closes the handle on every return.
  std::unique_ptr<pcap_t, decltype(&pcap_close)> pc(pcap_open_offline(path.c_str(), err), &pcap_close);
  if (!pc) {
    r.truth.error = err;
    return std::move(r.truth);
  }
  const int linktype = pcap_datalink(pc.get());
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  bool first = true;
  int rc;
  while ((rc = pcap_next_ex(pc.get(), &h, &data)) == 1) {
    const int64_t us = static_cast<int64_t>(h->ts.tv_sec) * 1000000 + h->ts.tv_usec;
    // The first and last times are the minimum and maximum over every record, because records need
    // not be in time order.
    if (first || us < r.truth.firstUs) r.truth.firstUs = us;
    if (first || us > r.truth.lastUs) r.truth.lastUs = us;
    first = false;
    r.Packet(data, h->caplen, us, linktype, serverPort);
    // On error, what was read so far is returned, without resolving EXECUTE texts.
    if (!r.truth.error.empty()) return std::move(r.truth);
  }
  // pcap_next_ex gives -2 at the end of the file and -1 on a read error.
  if (rc == -1) r.truth.error = pcap_geterr(pc.get());
  for (const auto& [idx, id] : r.executes) {
    auto it = r.prepared.find(id);
    if (it == r.prepared.end()) {
      ++r.truth.unknownStatements;
    } else {
      r.truth.requests[idx].text = it->second;
    }
  }
  return std::move(r.truth);
}

// The file is opened only to see whether libpcap accepts it, then closed at once.
bool IsCapture(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* pc = pcap_open_offline(path.c_str(), err);
  if (pc == nullptr) return false;
  pcap_close(pc);
  return true;
}

}  // namespace qx::e2e
