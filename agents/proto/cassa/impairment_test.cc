// Pipelined CQL traffic of three connections, impaired the way networks and
// capture points impair it (segments reordered, lost before the capture
// point, resent re-packetised), run through the connection sniffer and the
// decoder in every capture mode: every request must have the outcome that
// the captured bytes allow, and nothing may be reported twice.
//
// The traffic is written segment by segment with the capture writer; each
// segment knows which bytes of its direction it carries, so a row can move,
// drop or resend segments and the test derives from the result what becomes
// of each request: it is paired with its response when every byte of both
// was captured (with the latency from the capture times of the bytes'
// first copies), reported without its response (1 µs) when bytes of the
// response are missing, and not reported when bytes of the request are.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agents/proto/cassa/cql_counters.h"
#include "agents/proto/tcp/sniffer/sniffer_counters.h"
#include "core/runtime/clock.h"
#include "tests/road/decoder_run.h"
#include "tests/support/cql_frames.h"
#include "tests/support/pcap_writer.h"

namespace qx::cassa {
namespace {

namespace cql = testsupport::cql;
using testsupport::TcpSegment;

constexpr uint32_t kMss = 1400;
constexpr int kConnections = 3;
constexpr int kRequestsPerConnection = 25;
constexpr int kMaxOutstanding = 4;

// One data segment: its connection and direction, the bytes of that
// direction it carries (offsets from the direction's first data byte) and
// how much of the other direction it acknowledges.
struct Wire {
  enum Kind : uint8_t {
    kData,       // the bytes [start, end) (none for a bare FIN or RST)
    kSyn,        // the client's SYN or the server's SYN-ACK
    kKeepAlive,  // one byte of garbage at the number before `start`, as a keep-alive probe sends
  };
  int conn = 0;
  bool fromClient = false;
  uint32_t start = 0, end = 0;
  uint32_t ack = 0;
  Kind kind = kData;
  uint16_t flags = testsupport::tcpflags::ACK | testsupport::tcpflags::PSH;
  bool carries() const { return kind == kData && end > start; }
};

// A request, its response, and what its event says.
struct Exchange {
  int conn = 0;
  std::string action, text, error;
  uint64_t rows = 0;
  uint32_t reqStart = 0, reqEnd = 0;  // in the client's bytes
  uint32_t rspStart = 0, rspEnd = 0;  // in the server's bytes
  uint16_t stream = 0;
  bool large = false;                 // a result of about 15 KB
};

struct Connection {
  std::string client;
  uint16_t port = 0;
  uint32_t clientIsn = 0, serverIsn = 0;
  cql::Bytes up, down;  // what the client and the server send
};

struct Traffic {
  std::vector<Connection> conns;
  std::vector<Exchange> exchanges;
  std::vector<Wire> wires;  // in capture order
};

// The statement each connection prepares first and then executes.
std::string StatementText(int c) { return "SELECT a, b FROM app.items_" + std::to_string(c) + " WHERE id = ?"; }
std::string StatementId(int c) {
  std::string id = "statement-" + std::to_string(c);
  id.resize(16, '.');
  return id;
}

// The request frame of request i of connection c, and what its event and
// response are.
cql::Bytes MakeRequest(int c, int i, uint16_t stream, Exchange& x) {
  const int key = 100 * c + i;
  const std::string k = std::to_string(key);
  x.rows = 0;
  if (i == 0) {
    x.action = "prepare";
    x.text = StatementText(c);
    return cql::Request(cql::Opcode::PREPARE, stream, cql::PrepareBody(x.text));
  }
  switch (i % 6) {
    case 1:
      x.action = "query";
      x.text = "SELECT v FROM ks.t WHERE k = " + k;
      x.rows = 100 + key;
      break;
    case 2:
    case 0:
      x.action = "execute";  // its event carries no text
      x.rows = i % 6 == 2 ? 100 + key : 0;
      return cql::Request(cql::Opcode::EXECUTE, stream, cql::ExecuteBody(StatementId(c)));
    case 3:
      x.action = "query";
      x.text = "UPDATE ks.t SET v = v + 1 WHERE k = " + k;
      break;
    case 4:
      x.action = "query";
      x.text = "SELECT * FROM ks.wide WHERE k = " + k;
      x.rows = 1800 + key;
      x.large = true;
      break;
    default:
      x.action = "query";
      x.text = "SELECT v FROM ks.gone WHERE k = " + k;
      x.error = "8704";
      break;
  }
  return cql::Request(cql::Opcode::QUERY, stream, cql::QueryBody(x.text));
}

cql::Bytes MakeResponse(int c, const Exchange& x) {
  const uint16_t stream = x.stream;
  if (!x.error.empty()) return cql::Response(cql::Opcode::ERROR, stream, cql::ErrorBody(0x2200, "unconfigured table"));
  if (x.action == "prepare") {
    cql::Prepared p;
    p.id = StatementId(c);
    return cql::Response(cql::Opcode::RESULT, stream, cql::PreparedBody(p));
  }
  if (x.rows == 0) return cql::Response(cql::Opcode::RESULT, stream, cql::VoidBody());
  return cql::Response(cql::Opcode::RESULT, stream, cql::RowsBody(static_cast<int32_t>(x.rows)));
}

// How a connection's bodies go: as they are, or compressed after a STARTUP
// that asks for it (the STARTUP and its READY are not).
enum class Compression : uint8_t { kNone, kLz4, kSnappy };

// The frame with its body compressed as c says (flag 0x01 set).
cql::Bytes Compressed(const cql::Bytes& frame, Compression c) {
  if (c == Compression::kNone) return frame;
  constexpr size_t kHeader = 9;
  const std::span<const uint8_t> raw(frame.data() + kHeader, frame.size() - kHeader);
  const cql::Bytes body = c == Compression::kLz4 ? cql::Lz4Body(raw) : cql::SnappyBody(raw);
  cql::Bytes out(frame.begin(), frame.begin() + kHeader);
  out[1] |= 0x01;
  const auto n = static_cast<uint32_t>(body.size());
  for (int b = 0; b < 4; ++b) out[5 + b] = static_cast<uint8_t>(n >> (24 - 8 * b));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A Rows result whose `rows` values (one [bytes] of 4 each, at the end of
// the frame) differ from row to row, so that its body does not compress to
// a few bytes: a large result still spans several segments compressed.
cql::Bytes VariedValues(cql::Bytes frame, uint64_t rows, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t at = frame.size() - rows * 8; at < frame.size(); at += 8) {
    const uint32_t v = rng();
    for (int b = 0; b < 4; ++b) frame[at + 4 + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return frame;
}

// Three connections (or `conns`) of pipelined requests (a client keeps up to
// four outstanding, sending bursts of up to four segments of one or two
// requests) and their answers (up to three at once, packed into segments of
// up to kMss bytes across frame boundaries), each with its handshake first
// and its FINs last. Connection c's sequence numbers start a little after
// the ISNs given. Stream ids are 1, 2, ... or, with `streamIds`, repeat
// after that many (more than are ever outstanding). A connection that
// `compression` names compressed begins with a STARTUP (stream 0) asking
// for it and its READY, as a driver does, and compresses every later body.
Traffic MakeTraffic(uint32_t clientIsn = 1000, uint32_t serverIsn = 50000, uint32_t seed = 7, int conns = kConnections,
                    int requests = kRequestsPerConnection, int streamIds = 0,
                    const std::vector<Compression>& compression = {}) {
  Traffic t;
  std::mt19937 rng(seed);
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  struct State {
    int next = 0;
    std::vector<size_t> outstanding;  // exchanges sent and not answered, oldest first
    bool done = false;
  };
  std::vector<State> st(conns);
  auto how = [&compression](int c) {
    return c < static_cast<int>(compression.size()) ? compression[c] : Compression::kNone;
  };
  for (int c = 0; c < conns; ++c) {
    Connection k;
    k.client = "10.9.0." + std::to_string(1 + c);
    k.port = static_cast<uint16_t>(41000 + c);
    k.clientIsn = clientIsn + 211u * static_cast<uint32_t>(c);
    k.serverIsn = serverIsn + 307u * static_cast<uint32_t>(c);
    t.conns.push_back(k);
    Wire syn{c, true, 0, 0, 0, Wire::kSyn, testsupport::tcpflags::SYN};
    Wire synAck{c, false, 0, 0, 0, Wire::kSyn, testsupport::tcpflags::SYN | testsupport::tcpflags::ACK};
    t.wires.push_back(syn);
    t.wires.push_back(synAck);
    if (how(c) == Compression::kNone) continue;
    Exchange x;
    x.conn = c;
    x.action = "startup";
    x.stream = 0;
    const cql::Bytes startup = cql::Request(
        cql::Opcode::STARTUP, 0,
        cql::StartupBody({{"CQL_VERSION", "3.0.0"}, {"COMPRESSION", how(c) == Compression::kLz4 ? "lz4" : "snappy"}}));
    const cql::Bytes ready = cql::Response(cql::Opcode::READY, 0, {});
    t.conns.back().up = startup;
    t.conns.back().down = ready;
    x.reqEnd = static_cast<uint32_t>(startup.size());
    x.rspEnd = static_cast<uint32_t>(ready.size());
    t.exchanges.push_back(x);
    t.wires.push_back(Wire{c, true, 0, x.reqEnd, 0});
    t.wires.push_back(Wire{c, false, 0, x.rspEnd, x.reqEnd});
  }
  for (int open = conns; open > 0;) {
    const int c = static_cast<int>(pick(conns));
    Connection& k = t.conns[c];
    State& s = st[c];
    if (s.done) continue;
    auto canSend = [&] { return s.next < requests && s.outstanding.size() < kMaxOutstanding; };
    if (canSend() && (s.outstanding.empty() || pick(2) == 0)) {
      for (size_t g = 1 + pick(4); g > 0 && canSend(); --g) {
        const uint32_t start = static_cast<uint32_t>(k.up.size());
        for (int f = pick(3) == 0 ? 2 : 1; f > 0 && canSend(); --f) {
          Exchange x;
          x.conn = c;
          x.stream = static_cast<uint16_t>(1 + (streamIds > 0 ? s.next % streamIds : s.next));
          x.reqStart = static_cast<uint32_t>(k.up.size());
          const cql::Bytes frame = Compressed(MakeRequest(c, s.next, x.stream, x), how(c));
          k.up.insert(k.up.end(), frame.begin(), frame.end());
          x.reqEnd = static_cast<uint32_t>(k.up.size());
          s.outstanding.push_back(t.exchanges.size());
          t.exchanges.push_back(x);
          ++s.next;
        }
        t.wires.push_back(Wire{c, true, start, static_cast<uint32_t>(k.up.size()), static_cast<uint32_t>(k.down.size())});
      }
      continue;
    }
    if (s.outstanding.empty()) {
      s.done = true;
      --open;
      continue;
    }
    const uint32_t start = static_cast<uint32_t>(k.down.size());
    for (size_t a = 1 + pick(std::min<size_t>(3, s.outstanding.size())); a > 0; --a) {
      Exchange& x = t.exchanges[s.outstanding.front()];
      s.outstanding.erase(s.outstanding.begin());
      x.rspStart = static_cast<uint32_t>(k.down.size());
      cql::Bytes frame = MakeResponse(c, x);
      if (how(c) != Compression::kNone && x.error.empty() && x.action != "prepare") {
        frame = VariedValues(std::move(frame), x.rows, static_cast<uint32_t>(x.rspStart));
      }
      frame = Compressed(frame, how(c));
      k.down.insert(k.down.end(), frame.begin(), frame.end());
      x.rspEnd = static_cast<uint32_t>(k.down.size());
    }
    const uint32_t end = static_cast<uint32_t>(k.down.size());
    for (uint32_t from = start; from < end; from += kMss) {
      t.wires.push_back(Wire{c, false, from, std::min(from + kMss, end), static_cast<uint32_t>(k.up.size())});
    }
  }
  for (int c = 0; c < conns; ++c) {
    const Connection& k = t.conns[c];
    const uint32_t up = static_cast<uint32_t>(k.up.size()), down = static_cast<uint32_t>(k.down.size());
    const uint16_t fin = testsupport::tcpflags::FIN | testsupport::tcpflags::ACK;
    t.wires.push_back(Wire{c, true, up, up, down, Wire::kData, fin});
    t.wires.push_back(Wire{c, false, down, down, up + 1, Wire::kData, fin});
  }
  return t;
}

// ---- impairments -----------------------------------------------------------------------

// The positions in t.wires of the segments of one connection's direction,
// cut into groups sent together: no segment of the other direction of that
// connection lies between two segments of a group, so moving segments within
// a group keeps every answer after what it answers.
std::vector<std::vector<size_t>> Groups(const Traffic& t, int conn, bool fromClient) {
  std::vector<std::vector<size_t>> groups;
  bool open = false;
  for (size_t i = 0; i < t.wires.size(); ++i) {
    const Wire& w = t.wires[i];
    if (w.conn != conn || !w.carries()) continue;
    if (w.fromClient != fromClient) {
      open = false;
      continue;
    }
    if (!open) groups.emplace_back();
    open = true;
    groups.back().push_back(i);
  }
  return groups;
}

// Puts the segments at positions `at` in the order `order` (indices into at).
void Permute(Traffic& t, const std::vector<size_t>& at, const std::vector<size_t>& order) {
  std::vector<Wire> moved;
  for (size_t o : order) moved.push_back(t.wires[at[o]]);
  for (size_t j = 0; j < at.size(); ++j) t.wires[at[j]] = moved[j];
}

// Applies f to every group of that direction of every connection.
void EachGroup(Traffic& t, bool fromClient, const std::function<void(Traffic&, const std::vector<size_t>&)>& f) {
  for (int c = 0; c < static_cast<int>(t.conns.size()); ++c) {
    for (const auto& g : Groups(t, c, fromClient)) f(t, g);
  }
}

// The first two segments of every group swap places.
void SwapFirstTwo(Traffic& t, bool fromClient) {
  EachGroup(t, fromClient, [](Traffic& tr, const std::vector<size_t>& g) {
    if (g.size() >= 2) Permute(tr, {g[0], g[1]}, {1, 0});
  });
}

// In every group of request segments, the second is lost before the
// capture point (the server never gets it) and resent in its place together
// with the first, from `from` (0 the first segment's start, 0.5 its middle).
void ResendWithTheNext(Traffic& t, double from) {
  EachGroup(t, true, [from](Traffic& tr, const std::vector<size_t>& g) {
    if (g.size() < 2) return;
    const Wire first = tr.wires[g[0]];
    Wire& next = tr.wires[g[1]];
    next.start = first.start + static_cast<uint32_t>((first.end - first.start) * from);
  });
}

// The segment holding the middle byte of the first large result of each
// connection is lost.
void LoseInTheMiddleOfALargeResult(Traffic& t) {
  for (int c = 0; c < kConnections; ++c) {
    const auto x = std::find_if(t.exchanges.begin(), t.exchanges.end(),
                                [c](const Exchange& e) { return e.conn == c && e.large; });
    ASSERT_NE(x, t.exchanges.end());
    const uint32_t middle = (x->rspStart + x->rspEnd) / 2;
    const auto w = std::find_if(t.wires.begin(), t.wires.end(), [&](const Wire& v) {
      return v.conn == c && !v.fromClient && v.start <= middle && middle < v.end;
    });
    ASSERT_NE(w, t.wires.end());
    t.wires.erase(w);
  }
}

// The first group of at least n segments of each connection's direction
// arrives in reverse order.
void ReverseAWindow(Traffic& t, bool fromClient, size_t n) {
  for (int c = 0; c < kConnections; ++c) {
    for (const auto& g : Groups(t, c, fromClient)) {
      if (g.size() < n) continue;
      std::vector<size_t> at(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(n)), order;
      for (size_t j = n; j > 0; --j) order.push_back(j - 1);
      Permute(t, at, order);
      break;
    }
  }
}

// Lost before the capture point (the peer got it): for each connection, the
// first server segment after its statement was prepared that holds a
// response header in its middle, or (fromClient) the first client segment
// after the PREPARE: the requests it carries.
void LoseAHeader(Traffic& t, bool fromClient) {
  for (int c = 0; c < kConnections; ++c) {
    const Exchange* prepare = nullptr;
    for (const Exchange& x : t.exchanges) {
      if (x.conn == c && x.action == "prepare") prepare = &x;
    }
    ASSERT_NE(prepare, nullptr);
    const uint32_t after = fromClient ? prepare->reqEnd : prepare->rspEnd;
    const auto w = std::find_if(t.wires.begin(), t.wires.end(), [&](const Wire& v) {
      if (v.conn != c || v.fromClient != fromClient || v.start < after) return false;
      return std::any_of(t.exchanges.begin(), t.exchanges.end(), [&](const Exchange& x) {
        const uint32_t frame = fromClient ? x.reqStart : x.rspStart;
        return x.conn == c && (fromClient ? frame == v.start : v.start < frame && frame < v.end);
      });
    });
    ASSERT_NE(w, t.wires.end());
    t.wires.erase(w);
  }
}

// In the first group of at least five segments of each connection's server,
// the second arrives last, and a resend of the third to the fifth (which
// was lost before the capture point) follows the fourth: it spans two
// segments held ahead of the gap.
void ResendAcrossHeldSegments(Traffic& t) {
  for (int c = 0; c < kConnections; ++c) {
    for (const auto& g : Groups(t, c, false)) {
      if (g.size() < 5) continue;
      Wire resend = t.wires[g[4]];
      resend.start = t.wires[g[2]].start;
      t.wires[g[4]] = resend;
      Permute(t, {g[0], g[1], g[2], g[3], g[4]}, {0, 2, 3, 4, 1});
      break;
    }
  }
}

// Within each connection's direction, the segment whose bytes cross the
// sequence-number wrap (or start right at it) swaps places with a neighbour
// of its group; answers how many swapped.
int SwapAcrossTheWrap(Traffic& t, bool fromClient) {
  int swapped = 0;
  for (int c = 0; c < kConnections; ++c) {
    const Connection& k = t.conns[c];
    const uint32_t base = (fromClient ? k.clientIsn : k.serverIsn) + 1;
    for (const auto& g : Groups(t, c, fromClient)) {
      for (size_t j = 0; j < g.size(); ++j) {
        const Wire& w = t.wires[g[j]];
        const uint32_t first = base + w.start, last = base + w.end - 1;
        if ((last >= first && first != 0) || g.size() < 2) continue;
        const size_t other = j + 1 < g.size() ? j + 1 : j - 1;
        Permute(t, {g[std::min(j, other)], g[std::max(j, other)]}, {1, 0});
        ++swapped;
        break;
      }
    }
  }
  return swapped;
}

// ---- the capture and what it must give ----------------------------------------------------

constexpr int64_t kStartUsec = 1700000000LL * 1000000;
constexpr int64_t kStepUsec = 10;

struct Written {
  std::string path;
  std::vector<int64_t> times;  // of t.wires, µs
};

// Each connection's handshake, the segments in their order, the FINs.
Written Write(const Traffic& t, testsupport::PcapWriter& w) {
  Written out;
  int64_t now = kStartUsec;
  auto seg = [&](const Connection& k, bool fromClient) {
    TcpSegment s;
    if (fromClient) {
      s.From(k.client, k.port).To("127.0.0.1", 9042);
    } else {
      s.From("127.0.0.1", 9042).To(k.client, k.port);
    }
    return s.At(now += kStepUsec);
  };
  static const uint8_t kGarbage[1] = {0};
  for (const Wire& v : t.wires) {
    const Connection& k = t.conns[v.conn];
    const cql::Bytes& bytes = v.fromClient ? k.up : k.down;
    const uint32_t isn = v.fromClient ? k.clientIsn : k.serverIsn;
    uint32_t seq = isn + 1 + v.start;
    uint32_t ack = (v.fromClient ? k.serverIsn : k.clientIsn) + 1 + v.ack;
    if (v.kind == Wire::kSyn) {
      seq = isn;
      ack = v.fromClient ? 0 : k.clientIsn + 1;
    }
    TcpSegment s = seg(k, v.fromClient).Seq(seq).Ack(ack).Flags(v.flags);
    if (v.kind == Wire::kKeepAlive) {
      s.Seq(seq - 1).Data(std::span<const uint8_t>(kGarbage));
    } else if (v.end > v.start) {
      s.Data(std::span<const uint8_t>(bytes.data() + v.start, v.end - v.start));
    }
    out.times.push_back(now);
    w.Add(s);
  }
  out.path = w.Finish();
  return out;
}

// What an event says that tells it from the others: client, kind, text,
// rows, error and latency (1 µs: without its response).
using Outcome = std::tuple<std::string, std::string, std::string, uint64_t, std::string, int64_t>;

struct Expected {
  std::multiset<Outcome> events;  // each of them
  // One of the two: paired, or without its response, where frames of both
  // directions were lost while the request waited (a request on its stream
  // id may have been lost with its own answer: the agent cannot tell), or
  // an earlier answer on its stream id was lost in part.
  std::vector<std::pair<Outcome, Outcome>> either;
  int paired = 0, withoutResponse = 0, lost = 0;
  uint64_t unmatched = 0;  // responses read whose request was lost
  // Answers to EXECUTEs of a statement not known (they make no event) where
  // frames of both directions were lost as above: the agent may take such
  // an answer for one to a lost request, and counts it unmatched.
  uint64_t mayBeUnmatched = 0;
  // The paired event of each connection's PREPARE that may be reported
  // without its response: then its statement stays unknown, and the
  // connection's EXECUTEs make no event.
  std::map<int, Outcome> preparesInDoubt;
};

// Every request's outcome from the bytes captured: the first captured copy
// of each byte is the one handed over. The statements of the connections in
// `unprepared` count as unknown (their PREPARE was reported without its
// response).
Expected Expect(const Traffic& t, const Written& w, const std::set<int>& unprepared = {}) {
  std::vector<std::vector<int64_t>> first[2];  // [fromClient][conn][byte]: capture time, -1 never
  for (const Connection& k : t.conns) {
    first[1].emplace_back(k.up.size(), -1);
    first[0].emplace_back(k.down.size(), -1);
  }
  for (size_t i = 0; i < t.wires.size(); ++i) {
    const Wire& v = t.wires[i];
    if (!v.carries()) continue;
    auto& f = first[v.fromClient][v.conn];
    for (uint32_t b = v.start; b < v.end; ++b) {
      if (f[b] < 0) f[b] = w.times[i];
    }
  }
  // The latest first-copy time of the bytes, or -1 when one is missing.
  auto latest = [](const std::vector<int64_t>& f, uint32_t from, uint32_t to) {
    int64_t t = 0;
    for (uint32_t b = from; b < to; ++b) {
      if (f[b] < 0) return int64_t{-1};
      t = std::max(t, f[b]);
    }
    return t;
  };
  auto lostIn = [](const std::vector<int64_t>& f, uint32_t from, uint32_t to) {
    for (uint32_t b = from; b < to && b < f.size(); ++b) {
      if (f[b] < 0) return true;
    }
    return false;
  };
  Expected e;
  // An EXECUTE makes an event only when the statement it runs is known: its
  // connection's PREPARE and the answer were captured whole.
  std::vector<bool> prepared(t.conns.size(), false);
  for (const Exchange& x : t.exchanges) {
    if (x.action == "prepare") {
      prepared[x.conn] = latest(first[1][x.conn], x.reqStart, x.reqEnd) >= 0 &&
                         latest(first[0][x.conn], x.rspStart, x.rspEnd) >= 0 && !unprepared.contains(x.conn);
    }
  }
  // reach[c][i]: how far the server bytes of connection c captured before
  // wire i go.
  std::vector<std::vector<uint32_t>> reach(t.conns.size(), std::vector<uint32_t>(t.wires.size() + 1, 0));
  for (size_t i = 0; i < t.wires.size(); ++i) {
    for (size_t c = 0; c < t.conns.size(); ++c) reach[c][i + 1] = reach[c][i];
    const Wire& v = t.wires[i];
    if (v.carries() && !v.fromClient) reach[v.conn][i + 1] = std::max(reach[v.conn][i], v.end);
  }
  // Whether the request may be reported without its response though both
  // were captured (it was whole by reqEnd): a request lost after it, and
  // answers lost before its own from about what was captured of the server
  // when it was asked: the decoder may learn of both before it reads the
  // answer (which may wait behind the lost answers' gap until later
  // requests show theirs). Or an earlier answer on its stream id was lost in
  // part: the decoder may learn of it (and end what waits on the id) only
  // once this request waits.
  auto inDoubt = [&](const Exchange& x, int64_t reqEnd) {
    const auto upTo = std::upper_bound(w.times.begin(), w.times.end(), reqEnd) - w.times.begin();
    const uint32_t serverBefore = reach[x.conn][static_cast<size_t>(upTo)];
    const uint32_t clientBefore = static_cast<uint32_t>(t.conns[x.conn].up.size());
    const uint32_t from = serverBefore > 65536 ? serverBefore - 65536 : 0;
    const bool earlierLost = std::any_of(t.exchanges.begin(), t.exchanges.end(), [&](const Exchange& y) {
      return y.conn == x.conn && y.stream == x.stream && y.rspStart < x.rspStart &&
             lostIn(first[0][x.conn], y.rspStart, y.rspEnd);
    });
    return earlierLost ||
           (lostIn(first[1][x.conn], x.reqEnd, clientBefore) && lostIn(first[0][x.conn], from, x.rspStart));
  };
  for (const Exchange& x : t.exchanges) {
    if (x.action == "startup") {
      // No event; its READY matches nothing when the STARTUP was lost.
      e.unmatched += latest(first[0][x.conn], x.rspStart, x.rspEnd) >= 0 &&
                     latest(first[1][x.conn], x.reqStart, x.reqEnd) < 0;
      continue;
    }
    if (x.action == "execute" && !prepared[x.conn]) {
      const int64_t req = latest(first[1][x.conn], x.reqStart, x.reqEnd);
      const bool answered = latest(first[0][x.conn], x.rspStart, x.rspEnd) >= 0;
      e.unmatched += answered && req < 0;
      e.mayBeUnmatched += answered && req >= 0 && inDoubt(x, req);
      continue;
    }
    const int64_t reqEnd = latest(first[1][x.conn], x.reqStart, x.reqEnd);
    const int64_t rspEnd = latest(first[0][x.conn], x.rspStart, x.rspEnd);
    if (reqEnd < 0) {
      ++e.lost;
      e.unmatched += rspEnd >= 0;
      continue;
    }
    const std::string origin = t.conns[x.conn].client + ":" + std::to_string(t.conns[x.conn].port);
    const Outcome without(origin, x.action, x.text, 0, "", 1);
    if (rspEnd < 0) {
      ++e.withoutResponse;
      e.events.insert(without);
      continue;
    }
    ++e.paired;
    const int64_t latency = std::max<int64_t>(1, first[0][x.conn][x.rspStart] - reqEnd);
    const Outcome paired(origin, x.action, x.text, x.rows, x.error, latency);
    if (inDoubt(x, reqEnd)) {
      e.either.emplace_back(paired, without);
      if (x.action == "prepare" && prepared[x.conn]) e.preparesInDoubt.emplace(x.conn, paired);
    } else {
      e.events.insert(paired);
    }
  }
  return e;
}

std::string Describe(const Outcome& o) {
  const auto& [origin, action, text, rows, error, usec] = o;
  return origin + " " + action + " '" + text + "' rows=" + std::to_string(rows) + " error=" + error +
         " latency=" + std::to_string(usec) + "us";
}

// An outcome without its latency, but whether it is 1 µs (without the response).
Outcome Unclocked(Outcome o) {
  std::get<5>(o) = std::get<5>(o) == 1 ? 1 : 0;
  return o;
}

// Runs the capture in every mode and checks every request's outcome: each
// expected event once, nothing else, and the responses that found no request.
// With a stream-length-limit below the segments of a message, the segments
// are joined and a message's capture time is one of its neighbours': then
// `clocked` is off and latencies are not compared.
void CheckEveryMode(const Traffic& t, const Written& written, int64_t streamLengthLimit = 400, bool clocked = true) {
  Settings settings;
  settings.CaptureQueryFulltext = true;
  const Expected expected = Expect(t, written);
  for (auto mode : {sniffer::CapSyncMode::kSync, sniffer::CapSyncMode::kAsync, sniffer::CapSyncMode::kAuto}) {
    SCOPED_TRACE(mode == sniffer::CapSyncMode::kSync ? "sync" : mode == sniffer::CapSyncMode::kAsync ? "async" : "auto");
    preparedStmts().Clear();
    const counters::Snapshot decoderBefore = Counters().Snapshot();
    // A clock nobody moves: no quiet period passes, and the end of the
    // capture waits for every connection.
    rt::ManualClock clock;
    const harness::CaptureRun run = harness::RunCapture(written.path, settings, "127.0.0.1:9042", true, mode, &clock,
                                                        sniffer::kDefaultAsyncWorkers, streamLengthLimit);
    ASSERT_EQ(run.error, "");
    std::multiset<Outcome> rest;
    for (const auto& ev : run.events) {
      const Outcome o(ev->Origin(), ev->Action(), ev->Text(), ev->AffectedRows(), ev->Error(),
                      std::chrono::duration_cast<std::chrono::microseconds>(ev->Duration()).count());
      rest.insert(clocked ? o : Unclocked(o));
    }
    // A PREPARE reported without its response leaves its statement unknown.
    Expected e = expected;
    std::set<int> unprepared;
    for (const auto& [conn, paired] : e.preparesInDoubt) {
      if (!rest.contains(clocked ? paired : Unclocked(paired))) unprepared.insert(conn);
    }
    if (!unprepared.empty()) e = Expect(t, written, unprepared);
    if (!clocked) {
      std::multiset<Outcome> events;
      for (const Outcome& o : e.events) events.insert(Unclocked(o));
      e.events = std::move(events);
      for (auto& [paired, without] : e.either) paired = Unclocked(paired);
    }
    for (const Outcome& o : e.events) {
      auto it = rest.find(o);
      if (it == rest.end()) {
        ADD_FAILURE() << "missing: " << Describe(o);
        continue;
      }
      rest.erase(it);
    }
    uint64_t unpaired = 0;
    for (const auto& [paired, without] : e.either) {
      if (auto it = rest.find(paired); it != rest.end()) {
        rest.erase(it);
      } else if (auto w = rest.find(without); w != rest.end()) {
        rest.erase(w);
        ++unpaired;
      } else {
        ADD_FAILURE() << "missing: " << Describe(paired) << " (or without its response)";
      }
    }
    for (const Outcome& o : rest) ADD_FAILURE() << "unexpected or twice: " << Describe(o);
    const counters::Snapshot counted = Counters().Snapshot().Since(decoderBefore);
    EXPECT_GE(counted.Get("unmatched_responses"), e.unmatched + unpaired);
    EXPECT_LE(counted.Get("unmatched_responses"), e.unmatched + unpaired + e.mayBeUnmatched);
    EXPECT_LE(counted.Get("ambiguous_responses"), e.either.size() + e.unmatched + e.mayBeUnmatched);
  }
}

// ---- impairments of the handshake, the close and the endpoints -------------------------

// The position of the first (or last) wire of connection c that f accepts;
// t.wires.size() when none.
size_t FirstWire(const Traffic& t, int c, const std::function<bool(const Wire&)>& f) {
  for (size_t i = 0; i < t.wires.size(); ++i) {
    if (t.wires[i].conn == c && f(t.wires[i])) return i;
  }
  return t.wires.size();
}
size_t LastWire(const Traffic& t, int c, const std::function<bool(const Wire&)>& f) {
  for (size_t i = t.wires.size(); i > 0; --i) {
    if (t.wires[i - 1].conn == c && f(t.wires[i - 1])) return i - 1;
  }
  return t.wires.size();
}
bool IsFin(const Wire& w, bool fromClient) {
  return w.fromClient == fromClient && !w.carries() && (w.flags & testsupport::tcpflags::FIN) != 0;
}
auto DataOf(bool fromClient) {
  return [fromClient](const Wire& w) { return w.fromClient == fromClient && w.carries(); };
}

// Each connection's last answer rides on the server's FIN (the third
// connection's on an RST, which ends it: neither side's FIN follows).
void LastAnswersOnTheClosingSegments(Traffic& t) {
  for (int c = 0; c < static_cast<int>(t.conns.size()); ++c) {
    const bool rst = c == 2;
    t.wires.erase(t.wires.begin() + static_cast<std::ptrdiff_t>(FirstWire(t, c, [](const Wire& w) { return IsFin(w, false); })));
    if (rst) t.wires.erase(t.wires.begin() + static_cast<std::ptrdiff_t>(FirstWire(t, c, [](const Wire& w) { return IsFin(w, true); })));
    const size_t last = LastWire(t, c, DataOf(false));
    ASSERT_LT(last, t.wires.size());
    t.wires[last].flags = rst ? testsupport::tcpflags::RST | testsupport::tcpflags::ACK
                              : testsupport::tcpflags::FIN | testsupport::tcpflags::ACK | testsupport::tcpflags::PSH;
  }
}

// Each connection's last request rides on the client's FIN: the server still answers.
void LastRequestOnTheClientFin(Traffic& t) {
  for (int c = 0; c < static_cast<int>(t.conns.size()); ++c) {
    t.wires.erase(t.wires.begin() + static_cast<std::ptrdiff_t>(FirstWire(t, c, [](const Wire& w) { return IsFin(w, true); })));
    const size_t last = LastWire(t, c, DataOf(true));
    ASSERT_LT(last, t.wires.size());
    t.wires[last].flags = testsupport::tcpflags::FIN | testsupport::tcpflags::ACK | testsupport::tcpflags::PSH;
  }
}

// After both FINs, each connection's last request and last answer segments
// are captured once more.
void CopiesAfterTheFins(Traffic& t) {
  std::vector<Wire> late;
  for (int c = 0; c < static_cast<int>(t.conns.size()); ++c) {
    late.push_back(t.wires[LastWire(t, c, DataOf(true))]);
    late.push_back(t.wires[LastWire(t, c, DataOf(false))]);
  }
  t.wires.insert(t.wires.end(), late.begin(), late.end());
}

// Each client sends its FIN right after its last request, before its last
// answers come.
void ClientHalfCloses(Traffic& t) {
  for (int c = 0; c < static_cast<int>(t.conns.size()); ++c) {
    const size_t at = FirstWire(t, c, [](const Wire& w) { return IsFin(w, true); });
    Wire fin = t.wires[at];
    t.wires.erase(t.wires.begin() + static_cast<std::ptrdiff_t>(at));
    const size_t last = LastWire(t, c, DataOf(true));
    fin.ack = t.wires[last].ack;
    t.wires.insert(t.wires.begin() + static_cast<std::ptrdiff_t>(last + 1), fin);
    ASSERT_NE(LastWire(t, c, DataOf(false)), t.wires.size());
    EXPECT_GT(LastWire(t, c, DataOf(false)), last + 1);
  }
}

// Each server's SYN-ACK is captured again after its client's first request.
void SynAckAgainAfterTheFirstRequest(Traffic& t) {
  for (int c = 0; c < static_cast<int>(t.conns.size()); ++c) {
    const Wire synAck = t.wires[FirstWire(t, c, [](const Wire& w) { return w.kind == Wire::kSyn && !w.fromClient; })];
    const size_t first = FirstWire(t, c, DataOf(true));
    t.wires.insert(t.wires.begin() + static_cast<std::ptrdiff_t>(first + 1), synAck);
  }
}

// The capture begins while the connections idle: no handshake is seen, and
// each client's first segment is a keep-alive probe's byte of garbage.
void KeepAliveFirst(Traffic& t) {
  std::erase_if(t.wires, [](const Wire& w) { return w.kind == Wire::kSyn; });
  for (int c = 0; c < static_cast<int>(t.conns.size()); ++c) {
    const size_t first = FirstWire(t, c, [](const Wire&) { return true; });
    t.wires.insert(t.wires.begin() + static_cast<std::ptrdiff_t>(first),
                   Wire{c, true, 0, 0, 0, Wire::kKeepAlive, testsupport::tcpflags::ACK});
  }
}

// The second connection reuses the first one's client endpoint once that
// has ended, its numbers 6 MB behind the first one's (a NAT, a firewall that
// picks them at random); segments of the first connection keep arriving late
// among the second one's.
void PortReusedWithNumbersBehind(Traffic& t) {
  Connection& old = t.conns[0];
  Connection& now = t.conns[1];
  now.client = old.client;
  now.port = old.port;
  now.clientIsn = old.clientIsn - (6u << 20);
  now.serverIsn = old.serverIsn - (6u << 20);
  std::stable_partition(t.wires.begin(), t.wires.end(), [](const Wire& w) { return w.conn == 0; });
  std::vector<Wire> late;
  for (const Wire& w : t.wires) {
    if (w.conn == 0 && w.carries() && late.size() < 40) late.push_back(w);
  }
  size_t at = FirstWire(t, 1, [](const Wire& w) { return w.kind == Wire::kSyn && !w.fromClient; }) + 1;
  for (size_t k = 0; k < late.size() && at <= t.wires.size(); ++k) {
    t.wires.insert(t.wires.begin() + static_cast<std::ptrdiff_t>(at), late[k]);
    at += 3;
  }
}

// With stream ids used again after five requests: for each connection, the
// answer to one request is lost with its header, and then the request after
// it on the same stream id is lost with its header too; that request's
// answer arrives. The lost request is followed by another of the client's
// segments, or (lastBeforeItsAnswer) by the answers: then only what the
// server acknowledges shows that requests were lost.
void LoseBothOnOneStreamId(Traffic& t, bool lastBeforeItsAnswer) {
  int done = 0;
  for (int c = 0; c < static_cast<int>(t.conns.size()); ++c) {
    for (size_t i = 0; i < t.exchanges.size(); ++i) {
      const Exchange& x = t.exchanges[i];
      if (x.conn != c || x.action == "prepare" || x.large) continue;
      auto y = std::find_if(t.exchanges.begin() + static_cast<std::ptrdiff_t>(i + 1), t.exchanges.end(),
                            [&](const Exchange& e) { return e.conn == c && e.stream == x.stream; });
      if (y == t.exchanges.end()) continue;
      const size_t ws = FirstWire(t, c, [&](const Wire& w) { return DataOf(false)(w) && w.start <= x.rspStart && x.rspStart < w.end; });
      const size_t wc = FirstWire(t, c, [&](const Wire& w) { return DataOf(true)(w) && w.start <= y->reqStart && y->reqStart < w.end; });
      if (ws == t.wires.size() || wc == t.wires.size()) continue;
      // The prepared statement stays known.
      const Exchange& prepare = *std::find_if(t.exchanges.begin(), t.exchanges.end(),
                                              [c](const Exchange& e) { return e.conn == c && e.action == "prepare"; });
      if (t.wires[ws].end > y->rspStart || t.wires[wc].start < x.reqEnd || t.wires[ws].start < prepare.rspEnd) continue;
      const size_t next = FirstWire(t, c, [&](const Wire& w) { return w.carries() && &w > &t.wires[wc]; });
      if (next == t.wires.size() || t.wires[next].fromClient == lastBeforeItsAnswer) continue;
      t.wires.erase(t.wires.begin() + static_cast<std::ptrdiff_t>(std::max(ws, wc)));
      t.wires.erase(t.wires.begin() + static_cast<std::ptrdiff_t>(std::min(ws, wc)));
      ++done;
      break;
    }
  }
  EXPECT_GT(done, 0);
}

struct Row {
  const char* name;
  std::function<void(Traffic&)> impair;
  // The outcome counts the row is about (also derived by Expect).
  int paired, withoutResponse, lost;
  uint32_t clientIsn = 1000, serverIsn = 50000;
  int streamIds = 0;               // ids repeat after this many requests (0: they do not)
  int64_t streamLengthLimit = 400;
};

TEST(Impairments, EveryRequestHasTheOutcomeItsCapturedBytesAllow) {
  const int n = kConnections * kRequestsPerConnection;
  const Row rows[] = {
      {"two adjacent request segments swapped", [](Traffic& t) { SwapFirstTwo(t, true); }, n, 0, 0},
      {"a resend of the last segment handed over with the lost next one",
       [](Traffic& t) { ResendWithTheNext(t, 0); }, n, 0, 0},
      {"a resend from the middle of a segment handed over", [](Traffic& t) { ResendWithTheNext(t, 0.5); }, n, 0, 0},
      {"the first two segments of each response swapped", [](Traffic& t) { SwapFirstTwo(t, false); }, n, 0, 0},
      {"a segment lost in the middle of a large result per connection", LoseInTheMiddleOfALargeResult, n - 3, 3, 0},
      {"windows of several segments reversed, both directions",
       [](Traffic& t) {
         ReverseAWindow(t, true, 3);
         ReverseAWindow(t, false, 5);
       },
       n, 0, 0},
      {"a lost segment holding a response header", [](Traffic& t) { LoseAHeader(t, false); }, -1, -1, 0},
      {"a lost request segment", [](Traffic& t) { LoseAHeader(t, true); }, -1, 0, -1},
      {"segments swapped across the sequence-number wrap",
       [](Traffic& t) {
         EXPECT_GT(SwapAcrossTheWrap(t, true), 0);
         EXPECT_GT(SwapAcrossTheWrap(t, false), 0);
       },
       n, 0, 0, 0xFFFFFFFFu - 900, 0xFFFFFFFFu - 20000},
      {"a resend spanning two segments held ahead of a gap", ResendAcrossHeldSegments, n, 0, 0},
      {"results longer than stream-length-limit segments", [](Traffic&) {}, n, 0, 0, 1000, 50000, 0, 4},
      {"a client port reused with numbers behind the old connection's, its late segments among the new ones",
       PortReusedWithNumbersBehind, n, 0, 0},
      {"the last answers on the server's FIN or an RST", LastAnswersOnTheClosingSegments, n, 0, 0},
      {"the last request on the client's FIN", LastRequestOnTheClientFin, n, 0, 0},
      {"copies captured after both FINs", CopiesAfterTheFins, n, 0, 0},
      {"the client half-closes before its last answers", ClientHalfCloses, n, 0, 0},
      {"a SYN-ACK captured again after the first request", SynAckAgainAfterTheFirstRequest, n, 0, 0},
      {"a keep-alive's byte of garbage first, no handshake", KeepAliveFirst, n, 0, 0},
      {"an answer and the next request on its stream id both lost",
       [](Traffic& t) { LoseBothOnOneStreamId(t, false); }, -1, -1, -1, 1000, 50000, 5},
      {"an answer and the next request on its stream id both lost, that request last before the answers",
       [](Traffic& t) { LoseBothOnOneStreamId(t, true); }, -1, -1, -1, 1000, 50000, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Traffic t = MakeTraffic(row.clientIsn, row.serverIsn, 7, kConnections, kRequestsPerConnection, row.streamIds);
    row.impair(t);
    testsupport::PcapWriter w;
    const Written written = Write(t, w);
    const Expected e = Expect(t, written);
    // The figures the row is about, where it names them.
    for (const auto& [want, got] : {std::pair{row.paired, e.paired}, std::pair{row.withoutResponse, e.withoutResponse},
                                    std::pair{row.lost, e.lost}}) {
      if (want >= 0) {
        EXPECT_EQ(got, want);
      }
    }
    CheckEveryMode(t, written, row.streamLengthLimit);
  }
}

// A result of 720 KB in 500 segments, longer than stream-length-limit's 400:
// every request of the connection is paired, nothing is read as corrupt.
TEST(Impairments, AResponseLongerThanTheStreamLengthLimit) {
  testsupport::PcapWriter w;
  testsupport::TcpConversation c("10.9.0.7", 42000, "127.0.0.1", 9042);
  for (const TcpSegment& s : c.Handshake()) w.Add(s);
  std::vector<uint64_t> rows;
  for (uint16_t id = 1; id <= 9; ++id) {
    const int32_t n = id % 3 == 0 ? 90000 : id;
    rows.push_back(static_cast<uint64_t>(n));
    w.Add(c.Request(cql::Request(cql::Opcode::QUERY, id, cql::QueryBody("SELECT v FROM ks.t WHERE k = " + std::to_string(id)))));
    const cql::Bytes rsp = cql::Response(cql::Opcode::RESULT, id, cql::RowsBody(n));
    if (n > 1000) {
      EXPECT_GT(rsp.size(), 400u * 1448u);
    }
    for (size_t from = 0; from < rsp.size(); from += 1448) {
      w.Add(c.Response(std::span<const uint8_t>(rsp.data() + from, std::min<size_t>(1448, rsp.size() - from))));
    }
  }
  w.Add(c.ClientFin());
  w.Add(c.ServerFin());
  const std::string path = w.Finish();
  for (auto mode : {sniffer::CapSyncMode::kSync, sniffer::CapSyncMode::kAsync, sniffer::CapSyncMode::kAuto}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const counters::Snapshot before = Counters().Snapshot();
    const counters::Snapshot sniffedBefore = sniffer::Counters().Snapshot();
    rt::ManualClock clock;
    const harness::CaptureRun run = harness::RunCapture(path, {}, "127.0.0.1:9042", true, mode, &clock);
    ASSERT_EQ(run.error, "");
    std::multiset<uint64_t> got;
    for (const auto& ev : run.events) {
      EXPECT_GT(ev->Duration(), std::chrono::microseconds(1));
      got.insert(ev->AffectedRows());
    }
    EXPECT_EQ(got, std::multiset<uint64_t>(rows.begin(), rows.end()));
    const counters::Snapshot counted = Counters().Snapshot().Since(before);
    EXPECT_EQ(counted.Get("corrupt_frames"), 0u);
    EXPECT_EQ(counted.Get("unanswered_requests"), 0u);
    EXPECT_EQ(counted.Get("frames_lost_to_holes"), 0u);
    const counters::Snapshot sniffed = sniffer::Counters().Snapshot().Since(sniffedBefore);
    EXPECT_EQ(sniffed.Get("runs_dropped"), 0u);
    EXPECT_EQ(sniffed.Get("holes"), 0u);
    EXPECT_GT(sniffed.Get("stream_limit_flushes"), 0u);
  }
}

// ---- a random mix ----------------------------------------------------------------------

// Impairs every data segment at random the way a network and a capture
// point do: 2 % lost before the capture point, 2 % captured twice (the copy
// later), 3 % resent re-packetised (cut in two, both parts again later),
// 5 % moved up to 8 places later among its own direction's segments.
void Mix(Traffic& t, std::mt19937& rng) {
  std::uniform_real_distribution<double> p(0, 1);
  std::vector<Wire> out;
  std::vector<std::pair<size_t, Wire>> later;  // (position in the input before which it goes, wire)
  for (size_t i = 0; i < t.wires.size(); ++i) {
    for (auto it = later.begin(); it != later.end();) {
      if (it->first <= i) {
        out.push_back(it->second);
        it = later.erase(it);
      } else {
        ++it;
      }
    }
    const Wire& w = t.wires[i];
    if (!w.carries()) {
      out.push_back(w);
      continue;
    }
    const double r = p(rng);
    if (r < 0.02) continue;  // lost
    if (r < 0.04) {
      out.push_back(w);
      later.emplace_back(i + 1 + rng() % 8, w);
      continue;
    }
    if (r < 0.07 && w.end - w.start > 1) {
      const uint32_t cut = w.start + 1 + rng() % (w.end - w.start - 1);
      Wire a = w, b = w;
      a.end = cut;
      b.start = cut;
      out.push_back(w);
      later.emplace_back(i + 1 + rng() % 8, a);
      later.emplace_back(i + 1 + rng() % 8, b);
      continue;
    }
    if (r < 0.12) {
      // Later, but not past a segment of the other direction of its connection.
      size_t to = i + 1;
      for (size_t k = 0, limit = 1 + rng() % 8; k < limit && to < t.wires.size(); ++to) {
        const Wire& v = t.wires[to];
        if (v.conn != w.conn) continue;
        if (v.fromClient != w.fromClient || !v.carries()) break;
        ++k;
      }
      later.emplace_back(to, w);
      continue;
    }
    out.push_back(w);
  }
  for (auto& [at, w] : later) out.push_back(w);
  t.wires = std::move(out);
}

// Seeded mixes of every impairment above, with stream ids that repeat after
// five requests on odd seeds, at the default stream-length-limit and at 6.
// Two of the four connections (which two turns with the seed) compress their
// bodies, one with LZ4 and one with Snappy.
TEST(Impairments, ARandomMixLosesNothingBeyondTheGiveUpRules) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<Compression> compression(4, Compression::kNone);
    compression[seed % 4] = Compression::kLz4;
    compression[(seed + 2) % 4] = Compression::kSnappy;
    Traffic t = MakeTraffic(1000 + seed * 7919u, 50000 + seed * 104729u, seed, 4, 30, seed % 2 == 1 ? 5 : 0,
                            compression);
    // Large compressed results still span several segments.
    EXPECT_TRUE(std::any_of(t.exchanges.begin(), t.exchanges.end(), [&](const Exchange& x) {
      return compression[x.conn] != Compression::kNone && x.large && x.rspEnd - x.rspStart > 2 * kMss;
    }));
    Mix(t, rng);
    testsupport::PcapWriter w;
    const Written written = Write(t, w);
    CheckEveryMode(t, written);
    CheckEveryMode(t, written, 6, false);
  }
}

// ---- one-byte segments ---------------------------------------------------------------

// Every data segment is cut into segments of one byte each.
void OneByteSegments(Traffic& t) {
  std::vector<Wire> out;
  for (const Wire& w : t.wires) {
    if (!w.carries()) {
      out.push_back(w);
      continue;
    }
    for (uint32_t b = w.start; b < w.end; ++b) {
      Wire one = w;
      one.start = b;
      one.end = b + 1;
      out.push_back(one);
    }
  }
  t.wires = std::move(out);
}

// Within each run of a connection's direction sent together, every segment
// (or, with `every` off, every other one on average) comes 1 to 8 places
// later than it was sent.
void DelayUpToEight(Traffic& t, std::mt19937& rng, bool every) {
  for (int c = 0; c < static_cast<int>(t.conns.size()); ++c) {
    for (bool fromClient : {true, false}) {
      for (const auto& g : Groups(t, c, fromClient)) {
        std::vector<std::pair<double, size_t>> keyed;
        for (size_t j = 0; j < g.size(); ++j) {
          const double by = !every && rng() % 2 == 0 ? 0 : 1 + rng() % 8 + 0.5;
          keyed.emplace_back(static_cast<double>(j) + by, j);
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<size_t> order;
        for (const auto& [key, j] : keyed) order.push_back(j);
        Permute(t, g, order);
      }
    }
  }
}

// Conversations cut into one-byte segments, each direction's reordered by up
// to 8 places: at most 8 segments ever wait behind a gap, and every gap
// fills. With stream-length-limit 10 (and the default) nothing is given up:
// every request is paired, no hole is counted, no run dropped. The limit is
// reached all the time (at 10 by a message of a few one-byte segments and
// the runs held behind gaps, at 400 by the large results): the segments are
// joined rather than the gaps given up.
TEST(Impairments, OneByteSegmentsReorderedByUpToEightPlaces) {
  constexpr int kConns = 2, kRequests = 9;  // one large result each
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Traffic t = MakeTraffic(1000 + seed * 7919u, 50000 + seed * 104729u, seed, kConns, kRequests);
    OneByteSegments(t);
    DelayUpToEight(t, rng, seed % 2 == 1);
    testsupport::PcapWriter w;
    const Written written = Write(t, w);
    const Expected e = Expect(t, written);
    ASSERT_EQ(e.paired, kConns * kRequests);
    for (int64_t limit : {int64_t{400}, int64_t{10}}) {
      SCOPED_TRACE("stream-length-limit " + std::to_string(limit));
      const counters::Snapshot before = sniffer::Counters().Snapshot();
      // Messages longer than the limit's segments are joined: their capture
      // times are their neighbours'.
      CheckEveryMode(t, written, limit, false);
      const counters::Snapshot sniffed = sniffer::Counters().Snapshot().Since(before);
      EXPECT_GT(sniffed.Get("segments_reordered"), 0u);
      EXPECT_GT(sniffed.Get("stream_limit_flushes"), 0u);
      EXPECT_EQ(sniffed.Get("holes"), 0u);
      EXPECT_EQ(sniffed.Get("hole_bytes"), 0u);
      EXPECT_EQ(sniffed.Get("runs_dropped"), 0u);
    }
  }
}

}  // namespace
}  // namespace qx::cassa
