// Requests that span several TCP segments (query texts above about 1,400
// bytes on an ordinary MTU), run through the connection sniffer in the
// synchronous and the asynchronous capture mode: each is paired with its
// response, one- or multi-segment, and reported once with the response's
// rows or error code and the latency from the request's completion to the
// response.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agents/proto/cassa/cql_counters.h"
#include "agents/proto/tcp/sniffer/sniffer_counters.h"
#include "tests/road/decoder_run.h"
#include "tests/support/cql_frames.h"
#include "tests/support/log_capture.h"
#include "tests/support/pcap_writer.h"
#include "tests/support/pipelined_traffic.h"

namespace qx::cassa {
namespace {

namespace cql = testsupport::cql;
using std::chrono::microseconds;

struct Case {
  int requestSegments;
  bool outOfOrder;        // the second and third segment swap places on the wire
  int responseSegments;
  bool error;             // answered by an ERROR instead of a Rows result
  sniffer::CapSyncMode mode;
};

std::string Name(const Case& c) {
  return std::to_string(c.requestSegments) + (c.outOfOrder ? " out of order" : "") + " / " +
         std::to_string(c.responseSegments) + (c.error ? " error" : " rows") +
         (c.mode == sniffer::CapSyncMode::kSync ? " sync" : " async");
}

// Splits bytes into n nearly equal pieces.
std::vector<std::span<const uint8_t>> Split(const cql::Bytes& b, int n) {
  std::vector<std::span<const uint8_t>> out;
  const size_t step = (b.size() + static_cast<size_t>(n) - 1) / static_cast<size_t>(n);
  for (size_t off = 0; off < b.size(); off += step) out.emplace_back(b.data() + off, std::min(step, b.size() - off));
  return out;
}

constexpr int64_t kLatencyUs = 7321;
constexpr int32_t kRows = 57;
constexpr int32_t kErrorCode = 0x2200;

TEST(MultiSegmentRequest, IsPairedWithItsResponseInEveryMode) {
  std::vector<Case> cases;
  for (auto mode : {sniffer::CapSyncMode::kSync, sniffer::CapSyncMode::kAsync}) {
    for (int segs : {2, 3, 10}) {
      for (bool ooo : {false, true}) {
        if (ooo && segs < 3) continue;  // out of order "in between" needs a middle segment
        for (int rsegs : {1, 3}) {
          for (bool error : {false, true}) cases.push_back(Case{segs, ooo, rsegs, error, mode});
        }
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c));
    // A text long enough for the number of segments (each at most 1,448 bytes).
    std::string text = "INSERT INTO ks.big (id, payload) VALUES (1, '" +
                       std::string(static_cast<size_t>(c.requestSegments) * 1200, 'x') + "')";
    const cql::Bytes request = cql::Request(cql::Opcode::QUERY, 3, cql::QueryBody(text));
    const cql::Bytes response =
        c.error ? cql::Response(cql::Opcode::ERROR, 3, cql::ErrorBody(kErrorCode, "Invalid query"))
                : cql::Response(cql::Opcode::RESULT, 3, cql::RowsBody(kRows, "ks"));

    testsupport::PcapWriter w;
    testsupport::TcpConversation conv("127.0.0.1", 41000, "127.0.0.1", 9042);
    w.Add(conv.Handshake());
    std::vector<testsupport::TcpSegment> segs;
    for (auto piece : Split(request, c.requestSegments)) segs.push_back(conv.Request(piece));
    ASSERT_EQ(segs.size(), static_cast<size_t>(c.requestSegments));
    ASSERT_LE(segs.front().payload.size(), 1448u);
    if (c.outOfOrder) std::swap(segs[1], segs[2]);
    // Times follow the order on the wire; the request is complete with the
    // last segment that arrives.
    int64_t t = segs.front().timeUsec;
    for (auto& s : segs) {
      s.timeUsec = t;
      t += 100;
    }
    const int64_t requestComplete = segs.back().timeUsec;
    const int64_t requestStart = segs.front().timeUsec;  // the segment with the first byte
    w.Add(segs);
    conv.now = requestComplete + kLatencyUs;
    for (auto piece : Split(response, c.responseSegments)) w.Add(conv.Response(piece));
    w.Add(conv.ClientFin());
    w.Add(conv.ServerFin());
    const std::string path = w.Finish();

    preparedStmts().Clear();
    harness::CaptureRun run = harness::RunCapture(path, Settings{}, "127.0.0.1:9042", true, c.mode);
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.events.size(), 1u);
    const QueryEvent& e = *run.events[0];
    EXPECT_EQ(e.Action(), "query");
    EXPECT_EQ(e.Digest(), "insert into ks.big (id, payload) values (?)");
    EXPECT_EQ(e.Duration(), microseconds(kLatencyUs));
    EXPECT_EQ(e.Timestamp(), rt::WallTime(microseconds(requestStart)));
    if (c.error) {
      EXPECT_EQ(e.Error(), "8704");
      EXPECT_EQ(e.AffectedRows(), 0u);
    } else {
      EXPECT_EQ(e.Error(), "");
      EXPECT_EQ(e.AffectedRows(), static_cast<uint64_t>(kRows));
      EXPECT_EQ(e.Database(), "ks");
    }
  }
}

// Connections that each send one LZ4 QUERY of about 62 KB that expands to
// 15 MiB, in one segment as on a loopback link, and are never answered; one
// QUERY of an ordinary connection is answered among them. Every request makes
// its event, the unanswered ones when their connection ends.
TEST(HostileRequests, HugeCompressedQueriesInACraftedCapture) {
  const int64_t savedMax = digest::maxDigestLen;
  digest::SetMaxDigestLen(2048);
  std::string text(15 << 20, 'a');
  text.replace(0, 7, "SELECT ");
  const cql::Bytes big = cql::Request(cql::Opcode::QUERY, 1, cql::Lz4Body(cql::QueryBody(text)), 0x01);
  testsupport::PcapWriter w;
  for (int i = 0; i < 4; ++i) {
    testsupport::TcpConversation c("127.0.0.1", static_cast<uint16_t>(42000 + i), "127.0.0.1", 9042);
    c.now += i * 1000;
    w.Add(c.Handshake());
    w.Add(c.Request(big));
  }
  testsupport::TcpConversation ok("127.0.0.1", 43000, "127.0.0.1", 9042);
  ok.now += 10000;
  w.Add(ok.Handshake());
  w.Add(ok.Request(cql::Request(cql::Opcode::QUERY, 2, cql::QueryBody("SELECT v FROM t WHERE k = 1"))));
  w.Add(ok.Response(cql::Response(cql::Opcode::RESULT, 2, cql::RowsBody(3))));
  const std::string path = w.Finish();
  for (auto mode : {sniffer::CapSyncMode::kSync, sniffer::CapSyncMode::kAsync}) {
    for (bool capture : {false, true}) {
      SCOPED_TRACE(std::string(mode == sniffer::CapSyncMode::kSync ? "sync" : "async") +
                   (capture ? " text" : " no text"));
      Settings st;
      st.CaptureQueryFulltext = capture;
      // Time stands still: the end of the capture waits for all four
      // decompressions, however slow the machine. (The clock outlives the
      // connection workers' timer thread.)
      static rt::ManualClock clock;
      harness::CaptureRun run = harness::RunCapture(path, st, "127.0.0.1:9042", true, mode, &clock);
      ASSERT_EQ(run.error, "");
      ASSERT_EQ(run.events.size(), 5u);
      int big = 0;
      for (const auto& e : run.events) {
        if (e->Digest() == "select v from t where k=?") {
          EXPECT_EQ(e->AffectedRows(), 3u);
          continue;
        }
        ++big;
        EXPECT_EQ(e->Digest(), "select");  // the word that runs past the limit is dropped
        EXPECT_TRUE(e->DigestIsTruncated());
        EXPECT_EQ(e->Duration(), microseconds(1));
        EXPECT_EQ(e->Text().size(), capture ? text.size() : 0u);
      }
      EXPECT_EQ(big, 4);
      EXPECT_EQ(ProcessPendingBytes(), 0u);
      EXPECT_EQ(DecodedBytesHeld(), 0u);
    }
  }
  digest::SetMaxDigestLen(savedMax);
}

// Connections that each send most of a 1.6 MB QUERY in 16 KB segments, all
// at once, so that together they would store twice the process's budget;
// then each sends the rest and is answered. The stored segments stay within
// the budget: the connections that began holding first lose what they
// stored (the rest of their frame is then unreadable and their response
// finds no request), every other request is paired with its response.
TEST(HostileRequests, ManyIncompleteFramesStayWithinTheBudget) {
  constexpr int kConns = 40;
  constexpr size_t kSeg = 16000;
  const std::string text = "SELECT " + std::string(1600000, 'a');
  const cql::Bytes frame = cql::Request(cql::Opcode::QUERY, 1, cql::QueryBody(text));
  const cql::Bytes rows = cql::Response(cql::Opcode::RESULT, 1, cql::RowsBody(7));
  ASSERT_GT(uint64_t{kConns} * frame.size(), 3 * sniffer::kHeldBudgetBytes / 2);
  testsupport::PcapWriter w;
  std::vector<testsupport::TcpConversation> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.emplace_back("127.0.0.1", static_cast<uint16_t>(42000 + i), "127.0.0.1", 9042);
    conns.back().step = 10;
    w.Add(conns.back().Handshake());
  }
  int64_t now = conns.back().now;
  const size_t last = (frame.size() - 1) / kSeg * kSeg;  // where each frame's last segment starts
  for (size_t off = 0; off < last; off += kSeg) {
    for (auto& c : conns) {
      c.now = now += 10;
      w.Add(c.Request(std::span<const uint8_t>(frame.data() + off, kSeg)));
    }
  }
  for (auto& c : conns) {
    c.now = now += 10;
    w.Add(c.Request(std::span<const uint8_t>(frame.data() + last, frame.size() - last)));
    w.Add(c.Response(rows));
    now = c.now;
  }
  const std::string path = w.Finish();

  for (auto mode : {sniffer::CapSyncMode::kSync, sniffer::CapSyncMode::kAsync}) {
    const bool sync = mode == sniffer::CapSyncMode::kSync;
    SCOPED_TRACE(sync ? "sync" : "async");
    preparedStmts().Clear();
    sniffer::ResetHeldBytesPeak();
    const counters::Snapshot before = Counters().Snapshot();
    const counters::Snapshot snifferBefore = sniffer::Counters().Snapshot();
    // A clock nobody moves: no quiet period passes, so no partial frame is
    // forced on a slow worker, and the end of the capture waits for every
    // connection however loaded the machine (a real five-second wait could
    // pass first and leave workers running past the test).
    rt::ManualClock clock;
    harness::CaptureRun run = harness::RunCapture(path, Settings{}, "127.0.0.1:9042", true, mode, &clock);
    ASSERT_EQ(run.error, "");
    // Beyond the budget by at most a segment, and what it has not published,
    // per task that stores segments (the capture task, or each connection
    // worker); with several tasks, also by what the others have not dropped
    // yet of what was asked of them.
    const size_t tasks = sync ? 1 : sniffer::kDefaultAsyncWorkers;
    const size_t slack = sync ? 0 : sniffer::kHeldAskedSlackBytes;
    EXPECT_LE(sniffer::HeldBytesPeak(), sniffer::kHeldBudgetBytes + slack + tasks * (kSeg + sizeof(sniffer::SavedPacket) +
                                                                                    sniffer::kHeldPublishBytes));
    EXPECT_GT(sniffer::HeldBytesPeak(), sniffer::kHeldBudgetBytes / 2);
    EXPECT_EQ(sniffer::HeldBytes(), 0u);
    // A dropped connection loses its request, unless what it stored was
    // complete by then (it is handed over first); a lost request leaves its
    // response unmatched.
    const uint64_t drops = sniffer::Counters().Snapshot().Since(snifferBefore).Get("held_budget_drops");
    ASSERT_LT(run.events.size(), static_cast<size_t>(kConns));
    const uint64_t lost = kConns - run.events.size();
    EXPECT_GE(drops, lost);
    EXPECT_LT(drops, static_cast<uint64_t>(kConns));
    EXPECT_EQ(Counters().Snapshot().Since(before).Get("unmatched_responses"), lost);
    std::vector<std::string> origins;
    for (const auto& e : run.events) {
      EXPECT_EQ(e->AffectedRows(), 7u);
      EXPECT_GT(e->Duration(), microseconds(1));
      origins.push_back(e->Origin());
    }
    if (sync) {
      // One task owns every connection: the first to begin holding went first.
      std::vector<std::string> kept;
      for (int i = static_cast<int>(lost); i < kConns; ++i) kept.push_back("127.0.0.1:" + std::to_string(42000 + i));
      std::sort(origins.begin(), origins.end());
      EXPECT_EQ(origins, kept);
    }
  }
}

// Hostile connections hold incomplete frames just under the process's
// budget, on some of the connection workers only: every other connection a
// worker takes on is hostile, so with two or four workers they all land on
// the odd ones. Then a legitimate 2 MB QUERY on a worker without hostile
// connections, and pipelined traffic with 30 KB QUERYs in three segments on
// every worker, need room. Whichever task needs it, the connections that
// began holding first lose what they hold: hostile ones only. Every
// legitimate request is paired with its response, with one task or several.
TEST(HostileRequests, IncompleteFramesCostOnlyTheConnectionsThatHoldThem) {
  // Each hostile segment is published by its task as it is stored.
  constexpr size_t kSeg = 65480;
  constexpr size_t kHostileHeld = kSeg + sizeof(sniffer::SavedPacket);
  static_assert(kHostileHeld >= sniffer::kHeldPublishBytes);
  constexpr int kHostileSegs = static_cast<int>(sniffer::kHeldBudgetBytes / kHostileHeld);
  constexpr int kSegsEach = 4;
  constexpr int kHostile = (kHostileSegs + kSegsEach - 1) / kSegsEach;
  constexpr uint16_t kHostilePort = 20000;
  constexpr uint16_t kFillerPort = 30000;
  const cql::Bytes huge = cql::Request(cql::Opcode::QUERY, 1, cql::QueryBody("SELECT " + std::string(1000000, 'a')));
  ASSERT_GT(huge.size(), kSegsEach * kSeg);
  // A QUERY of about a segment, most of it a bound value.
  cql::Writer body;
  body.LongString("SELECT v FROM ks.t WHERE k = ?").Short(0x0001).Byte(0x01).Short(1);
  body.BytesValue(std::string(kSeg - 100, 'v'));
  const cql::Bytes filler = cql::Request(cql::Opcode::QUERY, 2, body.take());
  const cql::Bytes rows = cql::Response(cql::Opcode::RESULT, 2, cql::RowsBody(3));
  testsupport::PcapWriter w;
  int64_t now = int64_t{1700000000} * 1000000;
  for (int i = 0, segs = kHostileSegs; i < kHostile; ++i) {
    // A request that is answered, its first few bytes alone in a segment:
    // its connection takes a worker's turn (in the auto mode too) and then
    // holds nothing. (Its second segment fills the capture task's batch for
    // the worker soon, so the worker gets it at once.)
    testsupport::TcpConversation f("10.7.0.1", static_cast<uint16_t>(kFillerPort + i), "127.0.0.1", 9042);
    f.now = now;
    f.step = 10;
    w.Add(f.Handshake());
    w.Add(f.Request(std::span<const uint8_t>(filler.data(), 20)));
    w.Add(f.Request(std::span<const uint8_t>(filler.data() + 20, filler.size() - 20)));
    w.Add(f.Response(rows));
    testsupport::TcpConversation h("10.8.0.1", static_cast<uint16_t>(kHostilePort + i), "127.0.0.1", 9042);
    h.now = f.now;
    h.step = 10;
    w.Add(h.Handshake());
    for (int k = 0; k < kSegsEach && segs > 0; ++k, --segs) {
      w.Add(h.Request(std::span<const uint8_t>(huge.data() + k * kSeg, kSeg)));
    }
    now = h.now;
  }
  // A legitimate 2 MB QUERY on the next worker's turn, which has no hostile
  // connection: it takes the total beyond the budget there, however far the
  // hostile connections' workers lag behind in storing theirs (their
  // queues hold a few hundred KB).
  cql::Writer bigBody;
  bigBody.LongString("INSERT INTO ks.blobs (k, v) VALUES (1, ?)").Short(0x0001).Byte(0x01).Short(1);
  bigBody.BytesValue(std::string(32 * kSeg - 100, 'b'));
  const cql::Bytes big = cql::Request(cql::Opcode::QUERY, 3, bigBody.take());
  testsupport::TcpConversation b("10.6.0.1", 40000, "127.0.0.1", 9042);
  b.now = now;
  w.Add(b.Handshake());
  for (size_t off = 0; off < big.size(); off += kSeg) {
    w.Add(b.Request(std::span<const uint8_t>(big.data() + off, std::min(kSeg, big.size() - off))));
  }
  w.Add(b.Response(cql::Response(cql::Opcode::RESULT, 3, cql::VoidBody())));
  now = b.now;
  testsupport::PipelinedTrafficOptions o;
  o.connections = 8;
  o.requestsPerConnection = 48;
  o.bigRequestEvery = 3;
  o.bigRequestBytes = 30000;
  o.startUsec = now + 1000;
  const testsupport::PipelinedTraffic legit = testsupport::WritePipelinedTraffic(w, o);
  const std::string path = w.Finish();

  struct Mode {
    const char* name;
    sniffer::CapSyncMode mode;
    size_t workers;
  };
  const Mode modes[] = {
      {"sync", sniffer::CapSyncMode::kSync, 1},           {"async, one worker", sniffer::CapSyncMode::kAsync, 1},
      {"async, two workers", sniffer::CapSyncMode::kAsync, 2}, {"async, four workers", sniffer::CapSyncMode::kAsync, 4},
      {"auto, two workers", sniffer::CapSyncMode::kAuto, 2},   {"auto, four workers", sniffer::CapSyncMode::kAuto, 4},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    testsupport::LogCapture logs(log::DEBUG);
    preparedStmts().Clear();
    sniffer::ResetHeldBytesPeak();
    const counters::Snapshot before = sniffer::Counters().Snapshot();
    // A clock nobody moves: no quiet period passes.
    rt::ManualClock clock;
    const harness::CaptureRun run =
        harness::RunCapture(path, Settings{}, "127.0.0.1:9042", true, m.mode, &clock, m.workers);
    ASSERT_EQ(run.error, "");
    int legitEvents = 0, fillerEvents = 0, bigEvents = 0;
    uint64_t legitRows = 0;
    for (const auto& e : run.events) {
      EXPECT_GT(e->Duration(), microseconds(1)) << e->Origin() << " without its response";
      if (e->Origin().rfind("10.9.0.", 0) == 0) {
        ++legitEvents;
        legitRows += e->AffectedRows();
      } else if (e->Origin().rfind("10.7.0.1:", 0) == 0) {
        ++fillerEvents;
      } else if (e->Origin() == "10.6.0.1:40000") {
        ++bigEvents;
      } else {
        ADD_FAILURE() << "an event of " << e->Origin();
      }
    }
    EXPECT_EQ(legitEvents, legit.requests);
    EXPECT_EQ(legitRows, legit.rows);
    EXPECT_EQ(fillerEvents, kHostile);
    EXPECT_EQ(bigEvents, 1);
    // The budget was needed, and only hostile connections lost what they held.
    const counters::Snapshot since = sniffer::Counters().Snapshot().Since(before);
    EXPECT_GT(since.Get("held_budget_drops"), 0u);
    uint64_t dropLines = 0;
    for (const std::string& l : logs.Lines()) {
      if (l.find("; dropping the ") == std::string::npos) continue;
      ++dropLines;
      const uint64_t port = std::stoull(l.substr(l.rfind(' ') + 1)) & 0xFFFF;
      EXPECT_TRUE(port >= kHostilePort && port < kHostilePort + kHostile) << l;
    }
    EXPECT_EQ(dropLines, since.Get("held_budget_drops"));
    // With the hostile connections on other workers, the large QUERY's
    // worker had to ask theirs.
    if (m.workers > 1) {
      EXPECT_GT(since.Get("held_budget_asks"), 0u);
    }
    if (m.mode == sniffer::CapSyncMode::kSync) {
      EXPECT_EQ(since.Get("held_budget_asks"), 0u);
    }
    // Beyond the budget by at most the slack for drops asked and not done
    // yet, and per task a segment and what it has not published.
    const size_t tasks = m.mode == sniffer::CapSyncMode::kSync ? 1 : m.workers + 1;
    EXPECT_LE(sniffer::HeldBytesPeak(),
              sniffer::kHeldBudgetBytes + sniffer::kHeldAskedSlackBytes +
                  tasks * (kHostileHeld + sniffer::kHeldPublishBytes));
    EXPECT_EQ(sniffer::HeldBytes(), 0u);
  }
}

}  // namespace
}  // namespace qx::cassa
