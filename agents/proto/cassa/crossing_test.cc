// Pipelined traffic of several connections whose requests and responses
// cross in flight (tests/support/pipelined_traffic.h), run through the
// connection sniffer in the synchronous and the asynchronous capture mode:
// every request is reported once, with its response's rows and latency, and
// no response is left without its request.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agents/proto/cassa/cql_counters.h"
#include "tests/road/decoder_run.h"
#include "tests/support/cql_frames.h"
#include "tests/support/pcap_writer.h"
#include "tests/support/pipelined_traffic.h"
#include "tests/support/sanitizers.h"

namespace qx::cassa {
namespace {

namespace cql = testsupport::cql;

struct Case {
  const char* name;
  testsupport::PipelinedTrafficOptions traffic;
};

// What a run made of the traffic.
struct Figures {
  size_t events = 0;
  int withoutResponse = 0;  // events with no response data (the 1 µs floor)
  uint64_t rows = 0;
  int64_t latencyUsec = 0;
  uint64_t unmatched = 0;   // responses that found no pending request
};

// Segments whose acknowledgement number lies beyond what the other side
// has sent so far, or behind what their own side acknowledged before: no
// TCP stack sends them, and the generator must not either.
int ImpossibleAcks(const std::string& path) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
  if (p == nullptr) {
    ADD_FAILURE() << errbuf;
    return -1;
  }
  struct Side {
    bool seen = false;
    uint32_t next = 0;   // sequence number after its last byte (SYN and FIN count one)
    bool acked = false;
    uint32_t ack = 0;    // its latest acknowledgement
  };
  auto after = [](uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; };
  std::map<std::pair<uint16_t, bool>, Side> sides;  // (client port, from the client)
  int bad = 0;
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  while (pcap_next_ex(p, &h, &d) == 1) {
    // Ethernet, IPv4 without options, TCP: what the generator writes.
    const u_char* ip = d + 14;
    const u_char* tcp = ip + (ip[0] & 0x0F) * 4;
    auto get16 = [](const u_char* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); };
    auto get32 = [](const u_char* b) { return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]; };
    const uint16_t sport = get16(tcp), dport = get16(tcp + 2);
    const bool fromClient = dport == 9042;
    const uint16_t client = fromClient ? sport : dport;
    const uint8_t flags = tcp[13];
    const uint32_t seq = get32(tcp + 4), ack = get32(tcp + 8);
    const uint32_t payload = get16(ip + 2) - static_cast<uint32_t>(tcp - ip) - (tcp[12] >> 4) * 4u;
    Side& me = sides[{client, fromClient}];
    const Side& peer = sides[{client, !fromClient}];
    if ((flags & 0x10) != 0) {
      if ((peer.seen && after(ack, peer.next)) || (me.acked && after(me.ack, ack))) ++bad;
      me.acked = true;
      me.ack = ack;
    }
    const uint32_t end = seq + payload + ((flags & 0x03) != 0 ? 1 : 0);
    if (!me.seen || after(end, me.next)) me.next = end;
    me.seen = true;
  }
  pcap_close(p);
  return bad;
}

Figures RunThrough(const std::string& path, sniffer::CapSyncMode mode) {
  preparedStmts().Clear();
  const counters::Snapshot before = Counters().Snapshot();
  harness::CaptureRun run = harness::RunCapture(path, Settings{}, "127.0.0.1:9042", true, mode);
  EXPECT_EQ(run.error, "");
  Figures f;
  f.events = run.events.size();
  for (const auto& e : run.events) {
    f.withoutResponse += e->Duration() == std::chrono::microseconds(1);
    f.rows += e->AffectedRows();
    f.latencyUsec += std::chrono::duration_cast<std::chrono::microseconds>(e->Duration()).count();
  }
  f.unmatched = Counters().Snapshot().Since(before).Get("unmatched_responses");
  return f;
}

TEST(CrossingSegments, EveryRequestIsPairedWithItsResponse) {
  using Opts = testsupport::PipelinedTrafficOptions;
  const Case cases[] = {
      {"in turn", Opts{}},
      {"in turn, responses of three segments", Opts{.bigResponseEvery = 5}},
      {"rare crossing", Opts{.serverCrossEvery = 300}},
      {"responses acknowledging the request segment before them", Opts{.serverCrossEvery = 3}},
      {"requests acknowledging the response segment before them", Opts{.clientCrossEvery = 3}},
      {"both", Opts{.serverCrossEvery = 2, .clientCrossEvery = 2}},
      {"both, deep pipelines", Opts{.depth = 64, .framesPerSegmentMax = 4, .serverCrossEvery = 2, .clientCrossEvery = 3}},
      {"both, LZ4 bodies", Opts{.serverCrossEvery = 2, .clientCrossEvery = 2, .lz4 = true}},
      {"both, without handshakes", Opts{.serverCrossEvery = 2, .clientCrossEvery = 2, .handshake = false}},
      {"both, responses of three segments",
       Opts{.serverCrossEvery = 2, .clientCrossEvery = 2, .bigResponseEvery = 5}},
      {"in turn, requests of three segments", Opts{.bigRequestEvery = 5}},
      {"both, requests and responses of three segments",
       Opts{.serverCrossEvery = 2, .clientCrossEvery = 2, .bigResponseEvery = 4, .bigRequestEvery = 5}},
      {"both, requests and responses of three segments, LZ4 bodies",
       Opts{.serverCrossEvery = 3, .clientCrossEvery = 2, .bigResponseEvery = 4, .bigRequestEvery = 5, .lz4 = true}},
      // A driver's QUERY, PREPARE and EXECUTE, several answers to a response
      // segment: every EXECUTE finds its statement.
      {"both, a driver's mix, answers together",
       Opts{.depth = 24, .framesPerSegmentMax = 3, .serverCrossEvery = 4, .clientCrossEvery = 6,
            .bigResponseEvery = 40, .bigRequestEvery = 50, .executePercent = 80, .responsesPerSegmentMax = 3}},
      {"both, a driver's mix, answers together, LZ4 bodies",
       Opts{.depth = 24, .framesPerSegmentMax = 3, .serverCrossEvery = 3, .clientCrossEvery = 2,
            .bigResponseEvery = 5, .bigRequestEvery = 7, .executePercent = 80, .responsesPerSegmentMax = 3,
            .lz4 = true}},
  };
  for (const Case& c : cases) {
    testsupport::PcapWriter w;
    const testsupport::PipelinedTraffic t = testsupport::WritePipelinedTraffic(w, c.traffic);
    const std::string path = w.Finish();
    ASSERT_EQ(ImpossibleAcks(path), 0) << c.name;
    if (c.traffic.serverCrossEvery > 0) {
      ASSERT_GT(t.serverCrossed, 0) << c.name;
    }
    if (c.traffic.clientCrossEvery > 0) {
      ASSERT_GT(t.clientCrossed, 0) << c.name;
    }
    if (c.traffic.executePercent > 0) {
      ASSERT_GT(t.prepares, 0) << c.name;
      ASSERT_GT(t.executes, t.queries) << c.name;
    }
    for (auto mode : {sniffer::CapSyncMode::kSync, sniffer::CapSyncMode::kAsync}) {
      SCOPED_TRACE(std::string(c.name) + (mode == sniffer::CapSyncMode::kSync ? ", sync" : ", async"));
      const Figures f = RunThrough(path, mode);
      EXPECT_EQ(f.events, static_cast<size_t>(t.requests));
      EXPECT_EQ(f.withoutResponse, 0);
      EXPECT_EQ(f.rows, t.rows);
      EXPECT_EQ(f.latencyUsec, t.latencyUsec);
      EXPECT_EQ(f.unmatched, 0u);
    }
  }
}

// The benchmarks' traffic (8 connections of a driver's mix, 464,095
// packets), plain and with LZ4 bodies: TCP as a stack sends it, and every
// request reaches an event, every response its request. Under
// AddressSanitizer (over a minute for the whole) each connection sends an
// eighth of its requests.
TEST(CrossingSegments, TheBenchmarksTrafficIsReadWhole) {
  for (bool lz4 : {false, true}) {
    SCOPED_TRACE(lz4 ? "LZ4 bodies" : "plain bodies");
    testsupport::PipelinedTrafficOptions o = testsupport::DriverTraffic(lz4);
    if (testsupport::kAddressSanitizer) o.requestsPerConnection /= 8;
    testsupport::PcapWriter w;
    const testsupport::PipelinedTraffic t = testsupport::WritePipelinedTraffic(w, o);
    const std::string path = w.Finish();
    ASSERT_EQ(ImpossibleAcks(path), 0);
    // Every connection PREPAREs its 8 statements once.
    EXPECT_EQ(t.prepares, 64);
    EXPECT_EQ(t.queries + t.executes, testsupport::kAddressSanitizer ? 44944 : 360000);
    preparedStmts().Clear();
    const counters::Snapshot before = Counters().Snapshot();
    const harness::CaptureRun run = harness::RunCapture(path, Settings{}, "127.0.0.1:9042", false);
    EXPECT_EQ(run.error, "");
    const counters::Snapshot counted = Counters().Snapshot().Since(before);
    EXPECT_EQ(counted.Get("events_sent"), static_cast<uint64_t>(t.requests));
    EXPECT_EQ(counted.Get("corrupt_frames"), 0u);
    EXPECT_EQ(counted.Get("unmatched_responses"), 0u);
  }
}

// One connection written segment by segment: QUERYs on given stream ids,
// each answered by a Rows result of 10 rows per stream id, with the
// acknowledgement each response carries chosen by the test.
class Script {
 public:
  Script() { w_.Add(c_.Handshake()); }

  // A request segment with QUERYs on these streams; it acknowledges every
  // response byte so far.
  Script& Request(std::vector<uint16_t> streams) {
    cql::Bytes payload;
    for (uint16_t s : streams) {
      const cql::Bytes f = cql::Request(cql::Opcode::QUERY, s, cql::QueryBody("SELECT v FROM t WHERE k = 1"));
      payload.insert(payload.end(), f.begin(), f.end());
    }
    requestStarts_.push_back(c_.clientSeq);
    return Add(c_.Request(payload));
  }
  // A response segment answering these streams. It acknowledges the request
  // data up to the start of the request segment `behind` segments before the
  // latest one (0: all of it), as a server does that answers before it has
  // taken in the client's latest segments.
  Script& Response(std::vector<uint16_t> streams, size_t behind = 0) {
    cql::Bytes payload;
    for (uint16_t s : streams) {
      const cql::Bytes f = cql::Response(cql::Opcode::RESULT, s, cql::RowsBody(10 * s));
      payload.insert(payload.end(), f.begin(), f.end());
    }
    testsupport::TcpSegment seg = c_.Response(payload);
    if (behind > 0) seg.Ack(requestStarts_.at(requestStarts_.size() - behind));
    return Add(seg);
  }
  // The k-th data segment written (from 0) once more, now.
  Script& Resend(size_t k) {
    testsupport::TcpSegment seg = sent_.at(k);
    seg.At(c_.now);
    c_.now += c_.step;
    w_.Add(seg);
    return *this;
  }
  std::string Finish() {
    w_.Add(c_.ClientFin());
    w_.Add(c_.ServerFin());
    return w_.Finish();
  }

 private:
  Script& Add(const testsupport::TcpSegment& seg) {
    sent_.push_back(seg);
    w_.Add(seg);
    return *this;
  }
  testsupport::PcapWriter w_;
  testsupport::TcpConversation c_{"127.0.0.1", 41000, "127.0.0.1", 9042};
  std::vector<testsupport::TcpSegment> sent_;
  std::vector<uint32_t> requestStarts_;
};

// Small cases of the above, and retransmissions of segments already handed
// over, which must not be decoded twice.
TEST(CrossingSegments, SmallCasesInSyncAndAsync) {
  struct Small {
    const char* name;
    std::function<void(Script&)> write;
    std::multiset<uint64_t> rows;  // of the events, one per request
  };
  const Small cases[] = {
      {"a response acknowledging the request segment just before it, several pending",
       [](Script& s) {
         s.Request({1}).Request({2}).Response({1}, 1).Request({3}).Response({2}, 1).Response({3});
       },
       {10, 20, 30}},
      {"responses acknowledging two request segments back",
       [](Script& s) { s.Request({1}).Request({2}).Request({3}).Response({1}, 2).Response({2}, 1).Response({3}); },
       {10, 20, 30}},
      {"two requests in one segment, the first answered before the next segment is taken in",
       [](Script& s) { s.Request({1, 2}).Request({3}).Response({1}, 1).Response({2, 3}); },
       {10, 20, 30}},
      {"fast retransmission of earlier request segments",
       [](Script& s) { s.Request({1}).Request({2}).Resend(0).Resend(1).Response({1}).Response({2}); },
       {10, 20}},
      {"retransmission of a request segment after its answer",
       [](Script& s) { s.Request({1}).Request({2}).Response({1}).Resend(0).Response({2}); },
       {10, 20}},
      {"retransmission of an earlier response segment",
       [](Script& s) { s.Request({1}).Request({2}).Response({1}).Response({2}).Resend(2).Request({3}).Response({3}); },
       {10, 20, 30}},
  };
  for (const Small& c : cases) {
    Script script;
    c.write(script);
    const std::string path = script.Finish();
    for (auto mode : {sniffer::CapSyncMode::kSync, sniffer::CapSyncMode::kAsync}) {
      SCOPED_TRACE(std::string(c.name) + (mode == sniffer::CapSyncMode::kSync ? ", sync" : ", async"));
      preparedStmts().Clear();
      const counters::Snapshot before = Counters().Snapshot();
      harness::CaptureRun run = harness::RunCapture(path, Settings{}, "127.0.0.1:9042", true, mode);
      ASSERT_EQ(run.error, "");
      std::multiset<uint64_t> rows;
      for (const auto& e : run.events) {
        rows.insert(e->AffectedRows());
        EXPECT_GT(e->Duration(), std::chrono::microseconds(1));
      }
      EXPECT_EQ(rows, c.rows);
      EXPECT_EQ(Counters().Snapshot().Since(before).Get("unmatched_responses"), 0u);
    }
  }
}

}  // namespace
}  // namespace qx::cassa
