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
  int conn = 0;
  bool fromClient = false;
  uint32_t start = 0, end = 0;
  uint32_t ack = 0;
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

// Three connections of pipelined requests (a client keeps up to four
// outstanding, sending bursts of up to four segments of one or two requests)
// and their answers (up to three at once, packed into segments of up to
// kMss bytes across frame boundaries). Connection c's sequence numbers
// start a little after the ISNs given.
Traffic MakeTraffic(uint32_t clientIsn = 1000, uint32_t serverIsn = 50000) {
  Traffic t;
  std::mt19937 rng(7);
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  struct State {
    int next = 0;
    std::vector<size_t> outstanding;  // exchanges sent and not answered, oldest first
    bool done = false;
  };
  std::vector<State> st(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    Connection k;
    k.client = "10.9.0." + std::to_string(1 + c);
    k.port = static_cast<uint16_t>(41000 + c);
    k.clientIsn = clientIsn + 211u * static_cast<uint32_t>(c);
    k.serverIsn = serverIsn + 307u * static_cast<uint32_t>(c);
    t.conns.push_back(k);
  }
  for (int open = kConnections; open > 0;) {
    const int c = static_cast<int>(pick(kConnections));
    Connection& k = t.conns[c];
    State& s = st[c];
    if (s.done) continue;
    auto canSend = [&] { return s.next < kRequestsPerConnection && s.outstanding.size() < kMaxOutstanding; };
    if (canSend() && (s.outstanding.empty() || pick(2) == 0)) {
      for (size_t g = 1 + pick(4); g > 0 && canSend(); --g) {
        const uint32_t start = static_cast<uint32_t>(k.up.size());
        for (int f = pick(3) == 0 ? 2 : 1; f > 0 && canSend(); --f) {
          Exchange x;
          x.conn = c;
          x.stream = static_cast<uint16_t>(1 + s.next);
          x.reqStart = static_cast<uint32_t>(k.up.size());
          const cql::Bytes frame = MakeRequest(c, s.next, x.stream, x);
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
      const cql::Bytes frame = MakeResponse(c, x);
      k.down.insert(k.down.end(), frame.begin(), frame.end());
      x.rspEnd = static_cast<uint32_t>(k.down.size());
    }
    const uint32_t end = static_cast<uint32_t>(k.down.size());
    for (uint32_t from = start; from < end; from += kMss) {
      t.wires.push_back(Wire{c, false, from, std::min(from + kMss, end), static_cast<uint32_t>(k.up.size())});
    }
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
    if (w.conn != conn) continue;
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
  for (int c = 0; c < kConnections; ++c) {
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
  for (const Connection& k : t.conns) {
    w.Add(seg(k, true).Seq(k.clientIsn).Ack(0).Flags(testsupport::tcpflags::SYN));
    w.Add(seg(k, false).Seq(k.serverIsn).Ack(k.clientIsn + 1).Flags(testsupport::tcpflags::SYN | testsupport::tcpflags::ACK));
    w.Add(seg(k, true).Seq(k.clientIsn + 1).Ack(k.serverIsn + 1));
  }
  for (const Wire& v : t.wires) {
    const Connection& k = t.conns[v.conn];
    const cql::Bytes& bytes = v.fromClient ? k.up : k.down;
    const uint32_t seq = (v.fromClient ? k.clientIsn : k.serverIsn) + 1 + v.start;
    const uint32_t ack = (v.fromClient ? k.serverIsn : k.clientIsn) + 1 + v.ack;
    TcpSegment s = seg(k, v.fromClient).Seq(seq).Ack(ack).Flags(testsupport::tcpflags::ACK | testsupport::tcpflags::PSH);
    s.Data(std::span<const uint8_t>(bytes.data() + v.start, v.end - v.start));
    out.times.push_back(now);
    w.Add(s);
  }
  for (const Connection& k : t.conns) {
    const uint32_t up = k.clientIsn + 1 + static_cast<uint32_t>(k.up.size());
    const uint32_t down = k.serverIsn + 1 + static_cast<uint32_t>(k.down.size());
    w.Add(seg(k, true).Seq(up).Ack(down).Flags(testsupport::tcpflags::FIN | testsupport::tcpflags::ACK));
    w.Add(seg(k, false).Seq(down).Ack(up + 1).Flags(testsupport::tcpflags::FIN | testsupport::tcpflags::ACK));
  }
  out.path = w.Finish();
  return out;
}

// What an event says that tells it from the others: client, kind, text,
// rows, error and latency (1 µs: without its response).
using Outcome = std::tuple<std::string, std::string, std::string, uint64_t, std::string, int64_t>;

struct Expected {
  std::multiset<Outcome> events;
  int paired = 0, withoutResponse = 0, lost = 0;
  uint64_t unmatched = 0;  // responses read whose request was lost
};

// Every request's outcome from the bytes captured: the first captured copy
// of each byte is the one handed over.
Expected Expect(const Traffic& t, const Written& w) {
  std::vector<std::vector<int64_t>> first[2];  // [fromClient][conn][byte]: capture time, -1 never
  for (const Connection& k : t.conns) {
    first[1].emplace_back(k.up.size(), -1);
    first[0].emplace_back(k.down.size(), -1);
  }
  for (size_t i = 0; i < t.wires.size(); ++i) {
    const Wire& v = t.wires[i];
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
  Expected e;
  for (const Exchange& x : t.exchanges) {
    const int64_t reqEnd = latest(first[1][x.conn], x.reqStart, x.reqEnd);
    const int64_t rspEnd = latest(first[0][x.conn], x.rspStart, x.rspEnd);
    if (reqEnd < 0) {
      ++e.lost;
      e.unmatched += rspEnd >= 0;
      continue;
    }
    const std::string origin = t.conns[x.conn].client + ":" + std::to_string(t.conns[x.conn].port);
    if (rspEnd < 0) {
      ++e.withoutResponse;
      e.events.emplace(origin, x.action, x.text, 0, "", 1);
      continue;
    }
    ++e.paired;
    const int64_t latency = std::max<int64_t>(1, first[0][x.conn][x.rspStart] - reqEnd);
    e.events.emplace(origin, x.action, x.text, x.rows, x.error, latency);
  }
  return e;
}

std::string Describe(const Outcome& o) {
  const auto& [origin, action, text, rows, error, usec] = o;
  return origin + " " + action + " '" + text + "' rows=" + std::to_string(rows) + " error=" + error +
         " latency=" + std::to_string(usec) + "us";
}

struct Row {
  const char* name;
  std::function<void(Traffic&)> impair;
  // The outcome counts the row is about (also derived by Expect).
  int paired, withoutResponse, lost;
  uint32_t clientIsn = 1000, serverIsn = 50000;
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
  };
  Settings settings;
  settings.CaptureQueryFulltext = true;
  for (const Row& row : rows) {
    Traffic t = MakeTraffic(row.clientIsn, row.serverIsn);
    const size_t before = t.wires.size();
    row.impair(t);
    testsupport::PcapWriter w;
    const Written written = Write(t, w);
    const Expected e = Expect(t, written);
    SCOPED_TRACE(row.name);
    // The figures the row is about, where it names them.
    for (const auto& [want, got] : {std::pair{row.paired, e.paired}, std::pair{row.withoutResponse, e.withoutResponse},
                                    std::pair{row.lost, e.lost}}) {
      if (want >= 0) {
        EXPECT_EQ(got, want);
      }
    }
    EXPECT_LE(t.wires.size(), before);
    for (auto mode : {sniffer::CapSyncMode::kSync, sniffer::CapSyncMode::kAsync, sniffer::CapSyncMode::kAuto}) {
      SCOPED_TRACE(mode == sniffer::CapSyncMode::kSync ? "sync" : mode == sniffer::CapSyncMode::kAsync ? "async" : "auto");
      preparedStmts().Clear();
      const counters::Snapshot decoderBefore = Counters().Snapshot();
      // A clock nobody moves: no quiet period passes, and the end of the
      // capture waits for every connection.
      rt::ManualClock clock;
      const harness::CaptureRun run = harness::RunCapture(written.path, settings, "127.0.0.1:9042", true, mode, &clock);
      ASSERT_EQ(run.error, "");
      std::multiset<Outcome> got;
      for (const auto& ev : run.events) {
        got.emplace(ev->Origin(), ev->Action(), ev->Text(), ev->AffectedRows(), ev->Error(),
                    std::chrono::duration_cast<std::chrono::microseconds>(ev->Duration()).count());
      }
      EXPECT_EQ(got.size(), e.events.size());
      for (const Outcome& o : e.events) {
        if (got.count(o) < e.events.count(o)) ADD_FAILURE() << "missing: " << Describe(o);
      }
      for (const Outcome& o : got) {
        if (e.events.count(o) < got.count(o)) ADD_FAILURE() << "unexpected or twice: " << Describe(o);
      }
      EXPECT_EQ(Counters().Snapshot().Since(decoderBefore).Get("unmatched_responses"), e.unmatched);
    }
  }
}

}  // namespace
}  // namespace qx::cassa
