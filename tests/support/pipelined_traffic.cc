#include "tests/support/pipelined_traffic.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cql_frames.h"

namespace qx::testsupport {
namespace {

namespace cql = testsupport::cql;

// One QUERY the server has seen and not answered yet.
struct Outstanding {
  uint16_t stream;
  int32_t rows;
  uint32_t segmentEnd;  // client sequence number after the segment that carried it
  int64_t completeUsec;  // capture time of that segment
};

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
  uint32_t lastSegmentStart = 0;  // sequence number of the connection's last data segment
  uint32_t serverAck = 0, clientAck = 0;
  int sends = 0, answers = 0;
  bool closed = false;
  std::vector<cql::Bytes> pieces;     // the segments still to send of a response, last first
  std::vector<cql::Bytes> reqPieces;  // ... and of a request
  std::vector<Outstanding> sending;   // the QUERYs of that request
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

  std::vector<Conn> conns;
  conns.reserve(static_cast<size_t>(o.connections));
  for (int i = 0; i < o.connections; ++i) {
    conns.emplace_back(i);
    Conn& k = conns.back();
    k.toSend = o.requestsPerConnection;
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
  for (int open = o.connections; open > 0;) {
    Conn& k = conns[pick(static_cast<uint32_t>(o.connections))];
    if (k.closed) continue;
    tick();
    k.c.now = now;

    // The acknowledgement a response sent now carries, and what it may answer.
    const bool serverCross =
        o.serverCrossEvery > 0 && k.lastWasRequest && (k.answers + 1) % o.serverCrossEvery == 0;
    const uint32_t rspAck = serverCross ? k.lastSegmentStart : k.c.clientSeq;
    std::vector<size_t> answerable;
    for (size_t j = 0; j < k.outstanding.size() && answerable.size() < 2; ++j) {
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
          std::string text = "SELECT v FROM ks.t WHERE k = " + std::to_string(out.requests);
          if (big) text += " AND v IN ('" + std::string(3000, 'x') + "')";
          const cql::Bytes frame = cql::Request(cql::Opcode::QUERY, stream, body(cql::QueryBody(text)), flags);
          payload.insert(payload.end(), frame.begin(), frame.end());
          k.sending.push_back(Outstanding{stream, 1 + static_cast<int32_t>(pick(20)), 0, 0});
          ++out.requests;
        }
        k.toSend -= frames;
        Split(payload, big ? 3 : 1, k.reqPieces);
      }
      const bool clientCross =
          o.clientCrossEvery > 0 && !k.lastWasRequest && (k.sends + 1) % o.clientCrossEvery == 0;
      const uint32_t ack = clientCross ? k.lastSegmentStart : k.c.serverSeq;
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
      k.lastSegmentStart = start;
      continue;
    }

    // The next segment of a response that spans several, or a new response.
    const bool nextPiece = !k.pieces.empty() && (!canSend || pick(2) == 0);
    const bool newResponse = !nextPiece && !answerable.empty() && k.pieces.empty();
    if (nextPiece || newResponse) {
      if (newResponse) {
        // To the oldest request the server took in, now and then to the next one.
        const size_t j = answerable.size() > 1 && pick(4) == 0 ? answerable[1] : answerable[0];
        const Outstanding a = k.outstanding[j];
        k.outstanding.erase(k.outstanding.begin() + static_cast<std::ptrdiff_t>(j));
        k.busy[a.stream] = false;
        ++k.answers;
        const bool big = o.bigResponseEvery > 0 && k.answers % o.bigResponseEvery == 0;
        const int32_t rows = big ? 400 + a.rows : a.rows;
        const cql::Bytes frame = cql::Response(cql::Opcode::RESULT, a.stream, body(cql::RowsBody(rows)), flags);
        out.rows += static_cast<uint64_t>(rows);
        out.latencyUsec += now - a.completeUsec;
        // A response of several segments: the first now, the others in later
        // steps, with requests of the client possibly in between.
        Split(frame, big ? 3 : 1, k.pieces);
      }
      if (SeqLE(k.serverAck, rspAck)) k.serverAck = rspAck;
      out.serverCrossed += serverCross && k.serverAck != k.c.clientSeq;
      const uint32_t start = k.c.serverSeq;
      TcpSegment s = k.c.Response(k.pieces.back());
      w.Add(s.Ack(k.serverAck));
      k.pieces.pop_back();
      ++out.segments;
      k.lastSegmentStart = start;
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

}  // namespace qx::testsupport
