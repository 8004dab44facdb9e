#include "tests/support/pipelined_traffic.h"

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cql_frames.h"

namespace qx::testsupport {
namespace {

namespace cql = testsupport::cql;

// What a request is answered with.
enum class Result : uint8_t { kRows, kRowsNoMetadata, kVoid, kPrepared };

// One request the server has seen and not answered yet.
struct Outstanding {
  uint16_t stream;
  int32_t rows;
  uint32_t segmentEnd;  // client sequence number after the segment that carried it
  int64_t completeUsec;  // capture time of that segment
  Result result = Result::kRows;
  int stmt = -1;  // the statement a PREPARE prepares
};

// The prepared statements of a driver's mix: text, whether it reads rows,
// how many values an EXECUTE binds.
struct Statement {
  const char* text;
  bool rows;
  int values;
};
constexpr Statement kStatements[] = {
    {"SELECT id, name, email, created_at FROM app.users WHERE id = ?", true, 1},
    {"INSERT INTO app.events (user_id, ts, kind, payload) VALUES (?, ?, ?, ?)", false, 4},
    {"SELECT * FROM app.orders WHERE customer_id = ? AND created_at > ? LIMIT 100", true, 2},
    {"UPDATE app.sessions SET last_seen = ?, hits = ? WHERE id = ?", false, 3},
    {"SELECT value FROM app.settings WHERE user_id = ? AND name = ?", true, 2},
    {"INSERT INTO app.audit (id, actor, action, at) VALUES (?, ?, ?, ?) USING TTL 86400", false, 4},
    {"DELETE FROM app.carts WHERE user_id = ? AND item_id = ?", false, 2},
    {"SELECT count(*) FROM app.likes WHERE post_id = ?", true, 1},
};
constexpr int kMaxStatements = static_cast<int>(std::size(kStatements));

// The 16-byte id the server gives statement s.
std::string StatementId(int s) {
  std::string id = "stmt-" + std::to_string(s);
  id.resize(16, '.');
  return id;
}

enum class Prep : uint8_t { kNo, kInFlight, kYes };

struct Conn {
  explicit Conn(int i)
      : c("10.9.0." + std::to_string(1 + i), static_cast<uint16_t>(41000 + i), "127.0.0.1", 9042,
          1000 + 7919u * static_cast<uint32_t>(i), 50000 + 104729u * static_cast<uint32_t>(i)) {}

  TcpConversation c;
  int toSend = 0;
  std::vector<Outstanding> outstanding;  // in the order the server got them
  std::vector<bool> busy = std::vector<bool>(1024, false);  // stream ids in flight
  uint16_t nextStream = 1;
  bool lastWasRequest = false;
  // Sequence numbers of the connection's last request and last response segment.
  uint32_t lastRequestStart = 0, lastResponseStart = 0;
  uint32_t serverAck = 0, clientAck = 0;
  int sends = 0, answers = 0;
  bool closed = false;
  std::vector<cql::Bytes> pieces;     // the segments still to send of a response, last first
  std::vector<cql::Bytes> reqPieces;  // ... and of a request
  std::vector<Outstanding> sending;   // the requests of that request segment
  Prep prepared[kMaxStatements] = {};  // the connection's statements
  std::vector<int> preparing;         // statements whose Prepared result is in `pieces`
};

// Cuts bytes into n nearly equal segments, appended to out last first.
void Split(const cql::Bytes& b, size_t n, std::vector<cql::Bytes>& out) {
  const size_t step = (b.size() + n - 1) / n;
  for (size_t off = b.size(); off > 0;) {
    const size_t from = (off - 1) / step * step;
    out.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(off));
    off = from;
  }
}

// Wrap-safe a <= b for sequence numbers close to each other.
bool SeqLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) >= 0; }

}  // namespace

PipelinedTraffic WritePipelinedTraffic(PcapWriter& w, const PipelinedTrafficOptions& o) {
  PipelinedTraffic out;
  std::mt19937 rng(o.seed);
  auto pick = [&rng](uint32_t n) { return n == 0 ? 0u : static_cast<uint32_t>(rng() % n); };
  int64_t now = o.startUsec;
  auto tick = [&] { now += 5 + pick(20); };
  const uint8_t flags = o.lz4 ? 0x01 : 0x00;
  auto body = [&](const cql::Bytes& raw) { return o.lz4 ? cql::Lz4Body(raw) : raw; };
  const bool mix = o.executePercent > 0;
  const uint32_t statements = static_cast<uint32_t>(std::clamp(o.statements, 1, kMaxStatements));
  const size_t perResponse = static_cast<size_t>(std::clamp(o.responsesPerSegmentMax, 1, 64));

  // A request of the driver's mix on `stream`: an EXECUTE of a prepared
  // statement, the PREPARE of one not prepared yet, or a QUERY; `a` learns
  // how it is answered.
  auto MixedRequest = [&](Conn& k, uint16_t stream, Outstanding& a) {
    const uint32_t s = pick(statements);
    const bool execute = pick(100) < static_cast<uint32_t>(o.executePercent);
    if (execute && k.prepared[s] == Prep::kYes) {
      // Values bound, metadata skipped, a page size: as a driver sends it.
      const Statement& st = kStatements[s];
      cql::Writer w;
      w.ShortBytes(StatementId(static_cast<int>(s))).Short(0x0006).Byte(0x01 | 0x02 | 0x04);
      w.Short(static_cast<uint16_t>(st.values));
      for (int v = 0; v < st.values; ++v) w.BytesValue(std::to_string(int64_t{1000003} * out.requests + v));
      w.Int(5000);
      a.result = st.rows ? Result::kRowsNoMetadata : Result::kVoid;
      ++out.executes;
      return cql::Request(cql::Opcode::EXECUTE, stream, body(w.take()), flags);
    }
    if (execute && k.prepared[s] == Prep::kNo) {
      k.prepared[s] = Prep::kInFlight;
      a.result = Result::kPrepared;
      a.stmt = static_cast<int>(s);
      ++out.prepares;
      return cql::Request(cql::Opcode::PREPARE, stream, body(cql::PrepareBody(kStatements[s].text)), flags);
    }
    // QUERYs of a few kinds, with literals that differ from one to the next.
    const std::string n = std::to_string(out.requests);
    std::string text;
    a.result = Result::kRows;
    switch (out.requests % 4) {
      case 0: text = "SELECT v FROM ks.t WHERE k = " + n; break;
      case 1: text = "SELECT id, name FROM app.users WHERE email = 'user" + n + "@example.com' ALLOW FILTERING"; break;
      case 2:
        text = "UPDATE app.counters SET views = views + 1 WHERE page = '/item/" + n + "'";
        a.result = Result::kVoid;
        break;
      default: text = "SELECT peer, data_center, rack, release_version, tokens FROM system.peers"; break;
    }
    ++out.queries;
    cql::Writer w;
    w.LongString(text).Short(0x0006).Byte(0x04).Int(5000);
    return cql::Request(cql::Opcode::QUERY, stream, body(w.take()), flags);
  };
  // The result that answers a.
  auto ResultBody = [&](const Outstanding& a, int32_t rows) {
    switch (a.result) {
      case Result::kVoid: return cql::VoidBody();
      case Result::kPrepared: {
        cql::Prepared p;
        p.id = StatementId(a.stmt);
        p.columnsCount = kStatements[a.stmt].values;
        p.table = "app";
        return cql::PreparedBody(p);
      }
      case Result::kRowsNoMetadata: {
        cql::Rows r;
        r.flags = 0x0004;
        r.rows = rows;
        return cql::RowsBody(r);
      }
      default: return cql::RowsBody(rows);
    }
  };

  std::vector<Conn> conns;
  conns.reserve(static_cast<size_t>(o.connections));
  for (int i = 0; i < o.connections; ++i) {
    conns.emplace_back(i);
    Conn& k = conns.back();
    k.toSend = o.requestsPerConnection;
    if (i == 0 && o.firstConnectionPercent > 0 && o.connections > 1) {
      const int64_t percent = std::min(o.firstConnectionPercent, 99);
      k.toSend = static_cast<int>(int64_t{o.requestsPerConnection} * (o.connections - 1) * percent / (100 - percent));
    }
    k.serverAck = k.c.clientSeq;
    k.clientAck = k.c.serverSeq;
    if (o.handshake) {
      for (TcpSegment s : k.c.Handshake()) {
        tick();
        w.Add(s.At(now));
      }
      k.serverAck = k.c.clientSeq;
      k.clientAck = k.c.serverSeq;
    }
  }

  const int depth = std::clamp(o.depth, 1, 512);
  // The first connection's turns come as often as its share of the requests.
  auto pickConnection = [&]() -> uint32_t {
    const auto n = static_cast<uint32_t>(o.connections);
    if (o.firstConnectionPercent <= 0 || n < 2) return pick(n);
    if (conns[0].closed || pick(100) < 100 - static_cast<uint32_t>(std::min(o.firstConnectionPercent, 99))) {
      return 1 + pick(n - 1);
    }
    return 0;
  };
  for (int open = o.connections; open > 0;) {
    Conn& k = conns[pickConnection()];
    if (k.closed) continue;
    tick();
    k.c.now = now;

    // The acknowledgement a response sent now carries, and what it may answer.
    const bool serverCross =
        o.serverCrossEvery > 0 && k.lastWasRequest && (k.answers + 1) % o.serverCrossEvery == 0;
    const uint32_t rspAck = serverCross ? k.lastRequestStart : k.c.clientSeq;
    std::vector<size_t> answerable;
    for (size_t j = 0; j < k.outstanding.size() && answerable.size() < std::max<size_t>(2, perResponse); ++j) {
      if (SeqLE(k.outstanding[j].segmentEnd, rspAck)) answerable.push_back(j);
    }
    const bool canSend =
        !k.reqPieces.empty() || (k.toSend > 0 && k.outstanding.size() < static_cast<size_t>(depth));

    if (canSend && ((answerable.empty() && k.pieces.empty()) || pick(2) == 0)) {
      if (k.reqPieces.empty()) {
        // A request segment of one or more QUERYs, now and then one QUERY
        // whose text needs three segments.
        const bool big = o.bigRequestEvery > 0 && (k.sends + 1) % o.bigRequestEvery == 0;
        const int room = std::min<int>(depth - static_cast<int>(k.outstanding.size()), k.toSend);
        const int frames =
            big ? 1 : 1 + static_cast<int>(pick(static_cast<uint32_t>(std::clamp(o.framesPerSegmentMax, 1, room))));
        cql::Bytes payload;
        for (int f = 0; f < frames; ++f) {
          while (k.busy[k.nextStream]) k.nextStream = static_cast<uint16_t>(k.nextStream % 1023 + 1);
          const uint16_t stream = k.nextStream;
          k.busy[stream] = true;
          k.nextStream = static_cast<uint16_t>(k.nextStream % 1023 + 1);
          Outstanding a{stream, 0, 0, 0};
          cql::Bytes frame;
          if (mix && !big) {
            frame = MixedRequest(k, stream, a);
          } else {
            std::string text = "SELECT v FROM ks.t WHERE k = " + std::to_string(out.requests);
            if (big) text += " AND v IN ('" + std::string(static_cast<size_t>(o.bigRequestBytes), 'x') + "')";
            frame = cql::Request(cql::Opcode::QUERY, stream, body(cql::QueryBody(text)), flags);
            ++out.queries;
          }
          payload.insert(payload.end(), frame.begin(), frame.end());
          a.rows = 1 + static_cast<int32_t>(pick(20));
          k.sending.push_back(a);
          ++out.requests;
        }
        k.toSend -= frames;
        Split(payload, big ? 3 : 1, k.reqPieces);
      }
      const bool clientCross =
          o.clientCrossEvery > 0 && !k.lastWasRequest && (k.sends + 1) % o.clientCrossEvery == 0;
      // The start of the last response segment: lastWasRequest is also cleared
      // without a segment (below), when the last one was a request.
      const uint32_t ack = clientCross ? k.lastResponseStart : k.c.serverSeq;
      if (SeqLE(k.clientAck, ack)) k.clientAck = ack;
      out.clientCrossed += clientCross && k.clientAck != k.c.serverSeq;
      const uint32_t start = k.c.clientSeq;
      TcpSegment s = k.c.Request(k.reqPieces.back());
      k.reqPieces.pop_back();
      w.Add(s.Ack(k.clientAck));
      ++out.segments;
      if (k.reqPieces.empty()) {
        // The server can answer them once it has taken in their last segment.
        for (Outstanding& a : k.sending) {
          a.segmentEnd = k.c.clientSeq;
          a.completeUsec = now;
          k.outstanding.push_back(a);
        }
        k.sending.clear();
      }
      ++k.sends;
      k.lastWasRequest = true;
      k.lastRequestStart = start;
      continue;
    }

    // The next segment of a response that spans several, or a new response.
    const bool nextPiece = !k.pieces.empty() && (!canSend || pick(2) == 0);
    const bool newResponse = !nextPiece && !answerable.empty() && k.pieces.empty();
    if (nextPiece || newResponse) {
      if (newResponse) {
        // To the oldest request the server took in, now and then to the next
        // one; or to several of the oldest at once.
        size_t n = perResponse > 1 ? 1 + pick(static_cast<uint32_t>(std::min(perResponse, answerable.size()))) : 1;
        if (n > 1 && o.bigResponseEvery > 0) {
          // A response of several segments answers one request alone, so
          // that every answer starts in the segment that starts the response.
          const int toBig = o.bigResponseEvery - k.answers % o.bigResponseEvery;  // answers up to the big one
          n = toBig == 1 ? 1 : std::min<size_t>(n, static_cast<size_t>(toBig - 1));
        }
        std::vector<size_t> answered;
        if (n == 1) {
          answered.push_back(answerable.size() > 1 && pick(4) == 0 ? answerable[1] : answerable[0]);
        } else {
          answered.assign(answerable.begin(), answerable.begin() + static_cast<std::ptrdiff_t>(n));
        }
        cql::Bytes payload;
        bool big = false;
        for (size_t j : answered) {
          const Outstanding& a = k.outstanding[j];
          k.busy[a.stream] = false;
          ++k.answers;
          const bool bigOne = o.bigResponseEvery > 0 && k.answers % o.bigResponseEvery == 0;
          big = big || bigOne;
          const bool hasRows = a.result == Result::kRows || a.result == Result::kRowsNoMetadata;
          const int32_t rows = bigOne ? 400 + a.rows : a.rows;
          const cql::Bytes frame = cql::Response(cql::Opcode::RESULT, a.stream, body(ResultBody(a, rows)), flags);
          payload.insert(payload.end(), frame.begin(), frame.end());
          if (hasRows) out.rows += static_cast<uint64_t>(rows);
          out.latencyUsec += now - a.completeUsec;
          if (a.result == Result::kPrepared) k.preparing.push_back(a.stmt);
        }
        for (auto j = answered.rbegin(); j != answered.rend(); ++j) {
          k.outstanding.erase(k.outstanding.begin() + static_cast<std::ptrdiff_t>(*j));
        }
        // A response of several segments: the first now, the others in later
        // steps, with requests of the client possibly in between.
        Split(payload, big ? 3 : 1, k.pieces);
      }
      if (SeqLE(k.serverAck, rspAck)) k.serverAck = rspAck;
      out.serverCrossed += serverCross && k.serverAck != k.c.clientSeq;
      const uint32_t start = k.c.serverSeq;
      TcpSegment s = k.c.Response(k.pieces.back());
      w.Add(s.Ack(k.serverAck));
      k.pieces.pop_back();
      if (k.pieces.empty()) {
        // The client has the whole response: its statements are prepared.
        for (int st : k.preparing) k.prepared[st] = Prep::kYes;
        k.preparing.clear();
      }
      ++out.segments;
      k.lastResponseStart = start;
      k.lastWasRequest = false;
      continue;
    }

    if (k.toSend == 0 && k.outstanding.empty() && k.pieces.empty() && k.reqPieces.empty()) {
      w.Add(k.c.ClientFin());
      k.c.now = now + 5;
      w.Add(k.c.ServerFin());
      now += 5;
      k.closed = true;
      --open;
    } else if (!k.outstanding.empty()) {
      // Only requests the server has not taken in are outstanding: it takes
      // them in now (the next response acknowledges them).
      k.lastWasRequest = false;
    }
  }
  return out;
}

PipelinedTrafficOptions DriverTraffic(bool lz4) {
  PipelinedTrafficOptions o;
  o.connections = 8;
  o.requestsPerConnection = 45008;
  o.depth = 24;
  o.framesPerSegmentMax = 3;
  o.responsesPerSegmentMax = 2;
  o.serverCrossEvery = 4;
  o.clientCrossEvery = 6;
  o.bigResponseEvery = 50;
  o.bigRequestEvery = 250;
  o.executePercent = 80;
  o.lz4 = lz4;
  return o;
}

PipelinedTrafficOptions OneBusyConnectionTraffic() {
  PipelinedTrafficOptions o = DriverTraffic();
  o.firstConnectionPercent = 50;
  return o;
}

}  // namespace qx::testsupport
