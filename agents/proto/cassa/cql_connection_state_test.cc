/*
 * Tests for the per-connection CQL state, driven through the `Conn` test helper. It pairs request
 * and response frames by stream id into query events. It reads frames split across segments and
 * survives corrupt frames, faults and a failed decompression. Durations are clamped and the slow
 * flag set, and pending requests are held within per-connection and process-wide byte budgets.
 * Events reach the shared queue directly or through a task's stage. The counters are global to the
 * process, so each test takes a snapshot first and checks only the difference since it.
 */
#include "agents/proto/cassa/cql_connection_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "agents/proto/cassa/cql_counters.h"
#include "agents/proto/cassa/testing/cql_test_util.h"
#include "core/digest/cassa/custom_digest.h"
#include "core/ident/ident.h"
#include "tests/support/cql_frames.h"

namespace qx::cassa {
namespace {

namespace cql = testsupport::cql;
using cql::Bytes;
using cql::Opcode;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testutil::Conn;
using testutil::kT0;
using testutil::LogRecorder;
using testutil::Segments;

// Builds one QUERY request frame on the given stream whose body carries the text.
Bytes Query(uint16_t stream, std::string_view text) { return cql::Request(Opcode::QUERY, stream, cql::QueryBody(text)); }
// The digest the decoder is expected to attach to a query text.
std::string DigestOf(std::string text) {
  // The expected digest comes from the same `CustomDigest` the decoder uses, so a test does not
  // hard-code how literals are replaced.
  auto r = digest_cassa::CustomDigest(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()), 0);
  return std::string(r.digest);
}
// A RESULT response with a void body: it answers a stream but carries no rows.
Bytes Void(uint16_t stream) { return cql::Response(Opcode::RESULT, stream, cql::VoidBody()); }

TEST(Pairing, QueryAndItsResultMakeOneEvent) {
  LogRecorder logs;
  Conn c;
  // `Request` returns true here because the frame is consumed completely, as the "0 bytes left:
  // EOF" log line below shows.
  EXPECT_TRUE(c.Request(Query(5, "SELECT * FROM users WHERE id = 42"), kT0));
  EXPECT_EQ(c.state->pendingCount(), 1u);
  // A query alone makes no event; it waits in the pending table until its stream is answered or
  // flushed.
  EXPECT_TRUE(c.Drain().empty());
  EXPECT_TRUE(c.Response(cql::Response(Opcode::RESULT, 5, cql::RowsBody(3, "app")), kT0 + milliseconds(250)));
  auto evs = c.Drain();
  ASSERT_EQ(evs.size(), 1u);
  const QueryEvent& e = *evs[0];
  EXPECT_EQ(e.Action(), "query");
  EXPECT_EQ(e.Digest(), DigestOf("SELECT * FROM users WHERE id = 42"));
  // The digest drops the literal value, so the `42` of the query text does not appear in it.
  EXPECT_EQ(e.Digest().find("42"), std::string::npos);
  // The query id is derived from the digest, so queries that differ only in literals share an id.
  EXPECT_EQ(e.QueryID(), ident::IDFromString(e.Digest()));
  EXPECT_EQ(e.Verb(), "select");
  EXPECT_EQ(e.Origin(), "10.0.0.1:40000");
  EXPECT_EQ(e.Database(), "app");
  EXPECT_EQ(e.AffectedRows(), 3u);
  EXPECT_EQ(e.Duration(), milliseconds(250));
  // The default settings count 250 ms as slow.
  EXPECT_TRUE(e.SlowQueryFlag());
  EXPECT_EQ(e.Timestamp(), kT0);
  EXPECT_TRUE(e.Error().empty());
  // Without `CaptureQueryFulltext` set, the event keeps no query text.
  EXPECT_TRUE(e.TextIsEmpty());
  EXPECT_EQ(c.state->pendingCount(), 0u);
  // The debug lines of each step.
  for (const char* line : {"{10.0.0.1:40000} #### OnRequest state 0 ofs={0 0} INIT->RESET reader=true",
                           ">>>>> ADDING STREAM 5 with a QUERY (request)",
                           "{10.0.0.1:40000} got request=true QUERY streamId=5 bodyLen=",
                           "{10.0.0.1:40000} req=true consumed packets containing 1 msg; 0 bytes left: EOF",
                           "{10.0.0.1:40000} #### OnResponse state 1 ofs={0 0} reader=true",
                           "!!! procRsp RESULT caused a sendEvent for stream 5",
                           "DELETING STREAM 5 from sendEvent; new evt: cassa.QueryEvent{query:0x",
                           "{10.0.0.1:40000} got request=false RESULT streamId=5 bodyLen="}) {
    // `Has` matches a part of a line, so the variable tails such as `bodyLen=` and the event's
    // pointer are not pinned.
    EXPECT_TRUE(logs.Has(line)) << line;
  }
}

TEST(Pairing, SecondRequestOnAStreamFlushesTheFirst) {
  Conn c;
  // Stream ids are reused: a second request on a pending stream reports the first at once, with no
  // response.
  c.Request(Query(5, "select a from t"), kT0);
  c.Request(Query(5, "select b from t"), kT0 + milliseconds(1));
  auto first = c.Drain();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->Digest(), "select a from t");
  // The flushed first query gets the clamped duration of 1 µs, because it has no response time.
  EXPECT_EQ(first[0]->Duration(), microseconds(1));
  c.Response(Void(5), kT0 + milliseconds(3));
  auto second = c.Drain();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->Digest(), "select b from t");
  // The second query runs from kT0 + 1 ms to kT0 + 3 ms, so its duration is 2 ms.
  EXPECT_EQ(second[0]->Duration(), milliseconds(2));
}

TEST(Pairing, UntrackedRequestsStillFlushTheirStream) {
  // BATCH and REGISTER are not tracked as pending entries, yet each still flushes the query that
  // held its stream.
  for (Opcode op : {Opcode::BATCH, Opcode::REGISTER}) {
    LogRecorder logs;
    Conn c;
    c.Request(Query(9, "select 1 from t"));
    c.Request(cql::Request(op, 9, Bytes{0, 0}));
    EXPECT_EQ(c.Drain().size(), 1u);
    EXPECT_EQ(c.state->pendingCount(), 0u);
    EXPECT_FALSE(logs.Has(">>>>> ADDING STREAM 9 with a BATCH"));
  }
}

TEST(Pairing, ResponsesWithoutARequestAreOnlyLogged) {
  LogRecorder logs;
  const counters::Snapshot before = Counters().Snapshot();
  Conn c;
  c.Request(Query(1, "select 1 from t"));
  // A server EVENT uses stream 0xFFFF, which the log prints as 65535. It matches no request and
  // leaves the pending query alone.
  c.Response(cql::Response(Opcode::EVENT, 0xFFFF, cql::Writer().String("STATUS_CHANGE").take()));
  c.Response(Void(2));
  EXPECT_TRUE(logs.Has("!!! response 65535 does not match a request; len pendingEvents = 1"));
  EXPECT_TRUE(logs.Has("!!! response 2 does not match a request; len pendingEvents = 1"));
  EXPECT_TRUE(c.Drain().empty());
  EXPECT_EQ(c.state->pendingCount(), 1u);
  const counters::Snapshot counted = Counters().Snapshot().Since(before);
  EXPECT_EQ(counted.Get("unmatched_responses"), 2u);
  // Three frames: the one request and the two responses.
  EXPECT_EQ(counted.Get("frames"), 3u);
  EXPECT_EQ(counted.Get("events_sent"), 0u);
}

// Of the responses that match no entry, only those whose request was lost or
// already reported are losses: a server's EVENT answers nothing, and the
// answer to a request that is not tracked (REGISTER, BATCH) is expected.
TEST(Pairing, OnlyResponsesWhoseRequestIsGoneAreOrphans) {
  const Bytes event = cql::Response(Opcode::EVENT, 0xFFFF, cql::Writer().String("STATUS_CHANGE").take());
  const Bytes ready = cql::Response(Opcode::READY, 3, Bytes{});
  const Bytes registerReq = cql::Request(Opcode::REGISTER, 3, cql::Writer().StringList({"STATUS_CHANGE"}).take());
  const Bytes batch = cql::Request(Opcode::BATCH, 4, Bytes{0, 0, 0});
  struct Case {
    const char* name;
    std::vector<std::pair<bool, Bytes>> frames;  // request?, frame
    uint64_t unmatched, orphans;
  };
  // Every response that matches no entry is counted as unmatched. It is counted as an orphan only
  // when its request was tracked and is gone, or was never seen.
  const std::vector<Case> cases = {
      {"a server event", {{false, event}}, 1, 0},
      {"the READY to a REGISTER", {{true, registerReq}, {false, ready}}, 1, 0},
      {"the result of a BATCH, then another on its stream", {{true, batch}, {false, Void(4)}, {false, Void(4)}}, 2, 1},
      {"a response without any request", {{false, Void(2)}}, 1, 1},
      {"the response to a request reported already",
       {{true, Query(2, "select a from t")}, {true, Query(2, "select b from t")}, {false, Void(2)}, {false, Void(2)}},
       1, 1},
      {"a BATCH whose stream a QUERY took over",
       {{true, batch}, {true, Query(4, "select a from t")}, {false, Void(4)}, {false, Void(4)}}, 1, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const counters::Snapshot before = Counters().Snapshot();
    Conn c;
    // Each case replays its frames in order, each one sent on its own direction.
    for (const auto& [request, frame] : tc.frames) request ? c.Request(frame) : c.Response(frame);
    const counters::Snapshot counted = Counters().Snapshot().Since(before);
    EXPECT_EQ(counted.Get("unmatched_responses"), tc.unmatched);
    EXPECT_EQ(counted.Get("orphan_responses"), tc.orphans);
  }
}

// Every event that its response did not make is counted once as reported
// without it, whatever ended the request; an answered one never is.
TEST(Pairing, RequestsReportedWithoutTheirResponseAreCounted) {
  struct Case {
    const char* name;
    std::function<void(Conn&)> run;
    size_t events;
    uint64_t unanswered;
  };
  const std::vector<Case> cases = {
      {"answered", [](Conn& c) { c.Request(Query(1, "select a from t")); c.Response(Void(1)); }, 1, 0},
      {"answered, then a response that matches nothing",
       [](Conn& c) {
         c.Request(Query(1, "select a from t"));
         c.Response(Void(1));
         c.Response(Void(1));
       },
       1, 0},
      {"flushed with two others pending",
       [](Conn& c) {
         // Three queries in one segment; only stream 2 is answered, so the flush reports streams 1
         // and 3 without a response.
         c.Request(cql::Concat({Query(1, "select a from t"), Query(2, "select b from t"), Query(3, "select c from t")}));
         c.Response(Void(2));
         c.Flush();
       },
       3, 2},
      {"its stream id used again before the response",
       [](Conn& c) {
         c.Request(Query(5, "select a from t"));
         c.Request(Query(5, "select b from t"));
         // The response on stream 5 pairs with the second query. The first was already reported
         // unanswered when its stream id was reused.
         c.Response(Void(5));
       },
       2, 1},
      {"a request that makes no event", [](Conn& c) { c.Request(cql::Request(Opcode::OPTIONS, 3, Bytes{})); c.Flush(); },
       0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const counters::Snapshot before = Counters().Snapshot();
    Conn c;
    tc.run(c);
    EXPECT_EQ(c.Drain().size(), tc.events);
    EXPECT_EQ(Counters().Snapshot().Since(before).Get("unanswered_requests"), tc.unanswered);
  }
}

TEST(Pairing, ResponseCallWithoutReaderEmitsEveryPendingRequest) {
  LogRecorder logs;
  Conn c;
  // The OPTIONS request is held in the pending table too, so three entries are pending, yet it
  // makes no event.
  c.Request(cql::Concat({Query(1, "select a from t"), Query(2, "select b from t"),
                         cql::Request(Opcode::OPTIONS, 3, Bytes{})}));
  EXPECT_EQ(c.state->pendingCount(), 3u);
  // The "OnResponse sniffer signals incomplete payload" log line shows that `Flush` reaches the
  // state as a response call without a reader. That call drops every pending stream and emits the
  // ones that make events.
  c.Flush();
  auto evs = c.Drain();
  ASSERT_EQ(evs.size(), 2u);
  // Without a response, each flushed event gets the clamped 1 µs duration.
  for (const auto& e : evs) EXPECT_EQ(e->Duration(), microseconds(1));
  EXPECT_TRUE(logs.Has("$$$$ OnResponse sniffer signals incomplete payload; reset"));
  EXPECT_TRUE(logs.Has(">>>>> DELETED 3 streams, sent 2 events"));
  EXPECT_EQ(c.state->pendingCount(), 0u);
  // After the flush the table is empty, so a late answer on stream 1 is only logged.
  c.Response(Void(1));
  EXPECT_TRUE(logs.Has("!!! response 1 does not match a request; len pendingEvents = 0"));
  EXPECT_TRUE(c.Drain().empty());
}

TEST(Pairing, RequestCallWithoutReaderResetsOnlyTheRequestOffset) {
  LogRecorder logs;
  Conn c;
  c.Request(Query(1, "select a from t"));
  Bytes q2 = Query(2, "select b from t");
  Segments partial;
  partial.Add(std::span(q2).subspan(0, 12));
  // Only the first 12 bytes of the frame are given, so the frame is incomplete and the call
  // returns false.
  EXPECT_FALSE(c.Request(partial));
  // A request call without a reader resets the request side's saved offset, but the pending query
  // on stream 1 stays.
  c.state->OnRequest(sniffer::kZeroTime, nullptr);
  EXPECT_TRUE(logs.Has("$$$$ OnRequest sniffer signals incomplete payload; reset"));
  EXPECT_EQ(c.state->pendingCount(), 1u);
  // The next request bytes are read from their start.
  EXPECT_TRUE(c.Request(Query(3, "select c from t")));
  EXPECT_EQ(c.state->pendingCount(), 2u);
}

TEST(FrameLoop, PartialFrameKeepsItsBytesAndTheNextCallContinues) {
  LogRecorder logs;
  Conn c;
  Bytes four = Query(4, "select d from t");
  Segments s;
  s.Add(cql::Concat({Query(1, "select a from t"), Query(2, "select b from t")}));
  // The second segment ends with the first 5 bytes of query 4, so the call stops inside it and
  // returns false.
  s.Add(cql::Concat({Query(3, "select c from t"), std::span(four).subspan(0, 5)}));
  EXPECT_FALSE(c.Request(s));
  EXPECT_EQ(c.state->pendingCount(), 3u);
  // The fully consumed first segment is gone; the offset points into the second.
  EXPECT_EQ(s.size(), 1u);
  size_t thirdLen = Query(3, "select c from t").size();
  // The first segment was consumed and removed, so the saved offset is index 0 of what was the
  // second segment. Its position lies just past query 3, whose length is `thirdLen`.
  EXPECT_TRUE(logs.Has("##### setting new offset sniffer.Offset{packetIx:0x0, packetOffset:" +
                       gofmt::Sprintf("0x%x}", thirdLen)));
  // The rest of query 4 is appended to the same segments. The next call resumes at the saved
  // offset, and with no bytes left over it returns true.
  s.Add(std::span(four).subspan(5));
  EXPECT_TRUE(c.Request(s));
  EXPECT_EQ(c.state->pendingCount(), 4u);
  EXPECT_EQ(s.size(), 0u);
}

// A header that does not read costs that frame only: the next frame start is
// searched for from the next byte (one that reads is passed over by its
// length: CompressionSurvivesACorruptFrame); the connection state stays.
TEST(FrameLoop, CorruptFrameIsPassedOverAndTheFramesBehindItRead) {
  // A request header carrying an unknown opcode.
  const Bytes badBody = cql::Frame(cql::Hdr(4, false, 0, 7, 0x04), Bytes{});  // an opcode no version has
  Bytes badHeader = Query(9, "select z from t");
  // Setting the direction bit makes this header claim a response while it arrives on the request
  // side.
  badHeader[0] |= 0x80;  // a response's direction
  // Both kinds of bad frame are run the same way, each with a fresh connection and its own counter
  // snapshot.
  for (int k = 0; k < 2; ++k) {
    const Bytes& bad = k == 0 ? badBody : badHeader;
    const counters::Snapshot before = Counters().Snapshot();
    Conn c;
    // A user and keyspace set before the bad frame must survive it, which shows the corruption
    // does not reset the connection.
    c.state->setUser("bob");
    c.state->db = "ks";
    Segments s;
    s.Add(cql::Concat({Query(1, "select a from t"), Query(2, "select b from t"), bad, Query(3, "select c from t")}));
    EXPECT_TRUE(c.Request(s));
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(c.state->pendingCount(), 3u);
    EXPECT_EQ(c.state->user(), "bob");
    EXPECT_EQ(c.state->db, "ks");
    const counters::Snapshot counted = Counters().Snapshot().Since(before);
    EXPECT_EQ(counted.Get("corrupt_frames"), 1u);
    // Each bad frame costs one corrupt frame and one resync, and the three good queries around it
    // are all kept.
    EXPECT_EQ(counted.Get("resyncs"), 1u);
    // All three responses in one segment pair with their queries.
    c.Response(cql::Concat({Void(1), Void(2), Void(3)}));
    EXPECT_EQ(c.Drain().size(), 3u);
  }
}

// A fault while the stored bytes are read (here: a saved position that the
// stored data no longer has) costs those bytes, never the connection state.
TEST(FrameLoop, FaultCostsTheStoredBytesOnly) {
  // The recorder is created with `log::WARN`, so the recovery warning can be found in it.
  LogRecorder logs(log::WARN);
  Conn c;
  c.state->setUser("bob");
  c.Request(Query(1, "select a from t"));
  Bytes q = Query(2, "select b from t");
  Segments s;
  s.Add(cql::Concat({Query(3, "select c from t"), std::span(q).subspan(0, 12)}));
  // Query 3 is read, and the offset is saved 12 bytes into query 2's partial frame.
  EXPECT_FALSE(c.Request(s));  // offset saved inside the segment
  Segments shorter;
  shorter.Add(std::span(q).subspan(0, 3));
  // The new segment holds only 3 bytes, shorter than the saved offset. Reading it faults, and the
  // fault is recovered. The call returns true with the bytes dropped.
  EXPECT_TRUE(c.Request(shorter));
  EXPECT_TRUE(logs.Has("[WARN]"));
  EXPECT_TRUE(logs.Has("Recovered from panic:"));
  // `recovered_faults` is read directly as a running total rather than as a difference, hence the
  // lower bound.
  EXPECT_GE(Counters().recovered_faults.Load(), 1u);
  EXPECT_EQ(shorter.size(), 0u);
  // Queries 1 and 3 stay pending and the user stays, so only the stored bytes were lost.
  EXPECT_EQ(c.state->pendingCount(), 2u);
  EXPECT_EQ(c.state->user(), "bob");
  // After the fault the request side reads fresh frames from their start.
  EXPECT_TRUE(c.Request(Query(4, "select d from t")));
  EXPECT_EQ(c.state->pendingCount(), 3u);
}

TEST(FrameLoop, CompressionSurvivesACorruptFrame) {
  const counters::Snapshot before = Counters().Snapshot();
  Conn c;
  Bytes q = cql::QueryBody("select * from t where k = 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'");
  // The frame's 0x01 flag marks a compressed body. The first one seen sets the connection's
  // compression to Snappy.
  c.Request(cql::Request(Opcode::QUERY, 1, cql::SnappyBody(q), 0x01));
  EXPECT_EQ(c.state->compression(), compressionType::Snappy);
  // An LZ4 body cannot be decompressed as Snappy. The frame is counted corrupt, but the connection
  // keeps Snappy.
  c.Request(cql::Request(Opcode::QUERY, 2, cql::Lz4Body(q), 0x01));  // corrupt on this connection
  EXPECT_EQ(c.state->compression(), compressionType::Snappy);
  // A Snappy response on stream 1 still decompresses and pairs, so the failed frame did not
  // disturb the later ones.
  c.Response(cql::Response(Opcode::RESULT, 1, cql::SnappyBody(cql::RowsBody(2)), 0x01));
  auto evs = c.Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->AffectedRows(), 2u);
  const counters::Snapshot counted = Counters().Snapshot().Since(before);
  EXPECT_EQ(counted.Get("decompress_failures"), 1u);
  EXPECT_EQ(counted.Get("corrupt_frames"), 1u);
  // The bad frame's header length tells where the next frame starts, so no byte-by-byte resync is
  // needed.
  EXPECT_EQ(counted.Get("resyncs"), 0u);  // its header says where the next frame starts
  EXPECT_EQ(counted.Get("events_sent"), 1u);
}

TEST(FrameLoop, ResponsesSplitAcrossSegmentsArePaired) {
  Conn c;
  c.Request(cql::Concat({Query(1, "select a from t"), Query(2, "select b from t")}));
  Bytes rsp = cql::Concat({cql::Response(Opcode::RESULT, 2, cql::RowsBody(7)), Void(1)});
  // Cuts the two-response buffer at every third position from 1, so the split lands in headers and
  // in bodies alike.
  for (size_t cut = 1; cut < rsp.size(); cut += 3) {
    Conn d;
    d.Request(cql::Concat({Query(1, "select a from t"), Query(2, "select b from t")}));
    Segments s;
    // The first part goes in alone. The remainder is then appended to the same segments, so the
    // second call resumes from the saved offset.
    s.Add(std::span(rsp).subspan(0, cut));
    d.Response(s);
    s.Add(std::span(rsp).subspan(cut));
    d.Response(s);
    auto evs = d.Drain();
    ASSERT_EQ(evs.size(), 2u) << cut;
    // The sum of rows (7 + 0) checks both pairings without depending on the order in which the two
    // events come out.
    EXPECT_EQ(evs[0]->AffectedRows() + evs[1]->AffectedRows(), 7u) << cut;
  }
}

TEST(Duration, ClampsAndSlowFlag) {
  struct Case {
    const char* name;
    std::optional<nanoseconds> after;  // none: no response, flushed
    nanoseconds slowQuery;
    nanoseconds want;
    bool slow;
  };
  // Durations above 1 s, below 1 µs, negative or missing are all clamped to 1 µs. The slow flag is
  // set only when the duration is strictly greater than the slow time, for example 100 ms against
  // 100 ms is not slow.
  std::vector<Case> cases = {
      {"250 ms", milliseconds(250), milliseconds(100), milliseconds(250), true},
      {"exactly the slow time", milliseconds(100), milliseconds(100), milliseconds(100), false},
      {"exactly 1 s", seconds(1), milliseconds(100), seconds(1), true},
      {"1 s + 1 ns", seconds(1) + nanoseconds(1), milliseconds(100), microseconds(1), false},
      {"999 ns", nanoseconds(999), milliseconds(100), microseconds(1), false},
      {"exactly 1 us", microseconds(1), nanoseconds(0), microseconds(1), true},
      {"response before request", -milliseconds(1), milliseconds(100), microseconds(1), false},
      {"no response", std::nullopt, milliseconds(100), microseconds(1), false},
      {"slow time 1 s", seconds(1), seconds(1), seconds(1), false},
  };
  for (const auto& tc : cases) {
    Settings s;
    s.SlowQueryDuration = tc.slowQuery;
    Conn c(s);
    c.Request(Query(1, "select 1 from t"), kT0);
    if (tc.after) {
      c.Response(Void(1), kT0 + *tc.after);
    } else {
      // No response: `Flush` reports the query unanswered, with no error, rows or warnings.
      c.Flush();
    }
    auto evs = c.Drain();
    ASSERT_EQ(evs.size(), 1u) << tc.name;
    EXPECT_EQ(evs[0]->Duration(), tc.want) << tc.name;
    EXPECT_EQ(evs[0]->SlowQueryFlag(), tc.slow) << tc.name;
    if (!tc.after) {
      EXPECT_TRUE(evs[0]->Error().empty());
      EXPECT_EQ(evs[0]->AffectedRows(), 0u);
      EXPECT_EQ(evs[0]->Warnings(), 0u);
    }
  }
  // A zero time on either side also gives the clamped 1 µs.
  EXPECT_EQ(calcDuration(sniffer::kZeroTime, kT0), microseconds(1));
  EXPECT_EQ(calcDuration(kT0, sniffer::kZeroTime), microseconds(1));
}

TEST(PendingBudget, RequestsWithoutResponsesStayWithinTheBudgetAndAreAllReported) {
  LogRecorder logs;
  const counters::Snapshot before = Counters().Snapshot();
  Conn c;
  // Each text is about 60 KB, and 200 of them add up to about 12 MB.
  const std::string text = "select * from t where k = '" + std::string(60000, 'x') + "'";
  const int n = 200;  // 12 MB of query text, far above the budget
  for (int i = 0; i < n; ++i) {
    c.Request(Query(static_cast<uint16_t>(i), text));
    // After every request the connection's pending bytes are back within its budget. Older entries
    // are flushed as needed to make room.
    EXPECT_LE(c.state->pendingBytes(), kPendingBudgetBytes);
  }
  c.Flush();
  EXPECT_EQ(c.Drain().size(), static_cast<size_t>(n));
  EXPECT_TRUE(logs.Has("over the budget of 2097152"));
  EXPECT_EQ(c.state->pendingBytes(), 0u);
  // One count per flush the log reports.
  const counters::Snapshot counted = Counters().Snapshot().Since(before);
  EXPECT_GT(counted.Get("budget_flushes"), 0u);
  // Every budget flush logs one "over the budget" line, so the counter and the log count must
  // agree.
  EXPECT_EQ(counted.Get("budget_flushes"), static_cast<uint64_t>(logs.Count("over the budget of 2097152")));
  EXPECT_EQ(counted.Get("events_sent"), static_cast<uint64_t>(n));
  // None of the requests was answered, so each of the 200 is counted unanswered whether a budget
  // flush or the final flush reported it.
  EXPECT_EQ(counted.Get("unanswered_requests"), static_cast<uint64_t>(n));
}

// A compressed QUERY whose text expands to 15 MiB. With texts not captured
// only as much of it is decompressed and kept as the digest reads; with
// texts captured it is beyond any connection's budget, so it is reported at
// once, without its response, and nothing of it is kept.
TEST(PendingBudget, HugeCompressedQueryIsNeverHeldWhole) {
  const int64_t savedMax = digest::maxDigestLen;
  // Limits the digest to 2048 bytes so the 15 MiB text is truncated. The previous limit is
  // restored at the end.
  digest::SetMaxDigestLen(2048);
  std::string text(15 << 20, 'a');
  text.replace(0, 23, "SELECT * FROM t WHERE a=");
  const Bytes frame = cql::Request(Opcode::QUERY, 9, cql::Lz4Body(cql::QueryBody(text)), 0x01);
  // Repeated characters compress well, so the frame stays small on the wire while its text is
  // huge.
  ASSERT_LT(frame.size(), 70000u);  // about 62 KB on the wire
  for (bool capture : {false, true}) {
    SCOPED_TRACE(capture);
    const counters::Snapshot before = Counters().Snapshot();
    Settings st;
    st.CaptureQueryFulltext = capture;
    Conn c(st);
    c.Request(frame);
    if (!capture) {
      EXPECT_EQ(c.state->pendingCount(), 1u);
      // With the text not captured, the entry holds only its fixed charge plus the truncated
      // digest and a little more, never the decompressed text.
      EXPECT_LE(c.state->pendingBytes(), kPendingEntryCharge + 2048 + 63);
      EXPECT_TRUE(c.Drain().empty());
      c.Flush();
    } else {
      // When captured, the text alone exceeds any connection's budget, so the query is reported at
      // once and nothing stays pending.
      EXPECT_EQ(c.state->pendingCount(), 0u);
      EXPECT_EQ(c.state->pendingBytes(), 0u);
    }
    auto evs = c.Drain();
    ASSERT_EQ(evs.size(), 1u);
    // The digest is lowercased, as its first 22 characters show.
    EXPECT_EQ(evs[0]->Digest().substr(0, 22), "select * from t where ");
    EXPECT_TRUE(evs[0]->DigestIsTruncated());
    EXPECT_EQ(evs[0]->Duration(), microseconds(1));
    EXPECT_EQ(evs[0]->Text().size(), capture ? text.size() : 0u);
    EXPECT_EQ(Counters().Snapshot().Since(before).Get("budget_reports"), capture ? 1u : 0u);
    EXPECT_EQ(Counters().Snapshot().Since(before).Get("unanswered_requests"), 1u);
  }
  // The digest is the one of the whole text.
  std::string whole = text;
  // The reference digest is computed over the full text under the same 2048-byte limit.
  auto d = digest_cassa::CustomDigest(std::span<uint8_t>(reinterpret_cast<uint8_t*>(whole.data()), whole.size()), 0);
  Conn c;
  // A default connection, not capturing text, must still produce that digest, so the partial
  // decompression sees the same text the digest would.
  c.Request(frame);
  c.Flush();
  auto evs = c.Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Digest(), std::string(d.digest));
  digest::SetMaxDigestLen(savedMax);
}

// The pending requests of all connections stay within the process's budget:
// a connection that holds some gives up its own oldest first, and a request
// that still does not fit is reported at once. Every request is reported
// exactly once.
TEST(PendingBudget, AllConnectionsTogetherStayWithinTheProcessBudget) {
  const counters::Snapshot before = Counters().Snapshot();
  // The process-wide total may already hold bytes from other connections, so the test measures
  // against this starting value.
  const size_t base = ProcessPendingBytes();
  Settings st;
  st.CaptureQueryFulltext = true;
  // All 40 connections share one queue of 4096 entries, enough for every event.
  auto q = std::make_shared<query::QueryEventChan>(1 << 12);
  std::vector<std::unique_ptr<Conn>> conns;
  auto text = [](int i) { return "select * from t where k = " + std::to_string(i) + " -- " + std::string(300000, 'x'); };
  // 40 connections with five requests of 300 KB each: 60 MB in all.
  for (int i = 0; i < 40; ++i) {
    // Text capture is on, so each 300 KB request is charged in full against the process budget.
    conns.push_back(std::make_unique<Conn>(st, nullptr, q));
    for (int k = 0; k < 5; ++k) {
      conns.back()->Request(Query(static_cast<uint16_t>(k), text(100 * i + k)));
      ASSERT_LE(ProcessPendingBytes(), kProcessPendingBudgetBytes);
    }
  }
  // The pending total ends within 1 MiB of the process budget, so the budget was used almost
  // fully.
  EXPECT_GT(ProcessPendingBytes() - base, kProcessPendingBudgetBytes - (1 << 20));
  EXPECT_GT(Counters().Snapshot().Since(before).Get("budget_reports"), 0u) << "the later ones found no room";
  // The first connection found room for all five of its requests.
  EXPECT_EQ(conns[0]->state->pendingCount(), 5u);
  // Moves each connection's staged events into the shared queue, where they are counted and taken
  // out.
  for (auto& c : conns) c->stage->Flush();
  size_t reported = 0;
  std::optional<query::QueryEventPtr> e;
  while (q->try_recv(e) == rt::RecvStatus::kOk) ++reported;
  // The first connection's next request: its own oldest (stream 0) goes.
  const counters::Snapshot full = Counters().Snapshot();
  // Adding stream 7 to the first connection makes it give up its own oldest entry, stream 0. It
  // stays at five entries, and one process-budget report is counted.
  conns[0]->Request(Query(7, text(7)));
  EXPECT_EQ(conns[0]->state->pendingCount(), 5u);
  EXPECT_EQ(Counters().Snapshot().Since(full).Get("process_budget_reports"), 1u);
  EXPECT_EQ(Counters().Snapshot().Since(full).Get("budget_reports"), 0u);
  EXPECT_EQ(Counters().Snapshot().Since(full).Get("unanswered_requests"), 1u);
  auto evs = conns[0]->Drain();
  ASSERT_EQ(evs.size(), 1u);
  // The one event drained is the evicted stream 0, whose text holds "k = 0 --".
  EXPECT_NE(evs[0]->Text().find("k = 0 --"), std::string::npos);
  for (auto& c : conns) {
    c->Flush();
    c->stage->Flush();
  }
  // Every request is reported exactly once: 200 from the loop plus the one on stream 7.
  EXPECT_EQ(reported + evs.size() + q->len(), 201u);
  conns.clear();
  // Destroying the connections releases all their pending charges.
  EXPECT_EQ(ProcessPendingBytes(), base);
}

TEST(EventQueue, ClosingTheQueueWakesABlockedSender) {
  // A queue with room for a single event, so the second event will block.
  auto q = std::make_shared<query::QueryEventChan>(1);
  Conn c({}, nullptr, q);
  c.Request(Query(1, "select a from t"));
  c.Request(Query(2, "select b from t"));
  c.Response(Void(1));
  // The answer to stream 1 is staged, and flushing the stage fills the queue.
  c.stage->Flush();  // fills the queue
  ASSERT_EQ(q->len(), 1u);
  // The sender thread makes stream 2's event and blocks while flushing into the full queue.
  std::thread sender([&] {
    c.Response(Void(2));
    c.stage->Flush();  // blocks on the full queue
  });
  // Closing the queue must wake the blocked sender; otherwise `join` would hang.
  q->close();
  sender.join();
  EXPECT_EQ(c.state->pendingCount(), 0u);
  // After the close, events are dropped without a fault.
  c.Request(Query(3, "select c from t"));
  EXPECT_NO_THROW(c.Response(Void(3)));
}

TEST(Factory, ConnectionsShareTheQueueAndSettings) {
  auto q = std::make_shared<query::QueryEventChan>(16);
  Settings s;
  s.CaptureQueryFulltext = true;
  // Every handler the factory makes shares the queue and the settings, so text capture is on for
  // both.
  auto factory = NewHandlerFactory(q, s);
  auto h1 = factory();
  auto h2 = factory();
  // Both run on one task, which owns the stage they share.
  std::unique_ptr<sniffer::HandlerTask> task = factory.NewTask();
  ASSERT_NE(task, nullptr);
  // One query and its answer through a handler.
  auto exchange = [](sniffer::TcpConnectionHandler& h, uint16_t stream, const char* text) {
    Segments req, rsp;
    req.Add(Query(stream, text));
    rsp.Add(Void(stream));
    auto r1 = req.Reader();
    h.OnRequest(kT0, &r1);
    auto r2 = rsp.Reader();
    h.OnResponse(kT0, &r2);
  };
  for (auto* h : {h1.get(), h2.get()}) {
    // Attaching both handlers to one task makes them stage into that task's stage.
    h->OnTask(task.get());
    exchange(*h, 1, "SELECT 1 FROM t");
  }
  EXPECT_EQ(q->len(), 0u) << "kept back until the task is idle";
  // The task's `Idle` hands the staged events of both handlers to the queue at once.
  task->Idle();
  ASSERT_EQ(q->len(), 2u);
  auto e = q->recv();
  EXPECT_EQ((*e)->Text(), "SELECT 1 FROM t");
  // Discards the second handler's event, leaving the queue empty for the next check.
  q->recv();
  // Another task's stage is its own: what a handler stages there waits for
  // that task's Idle, not this one's.
  std::unique_ptr<sniffer::HandlerTask> other = factory.NewTask();
  // Moving a handler to another task makes it stage there. The first task's `Idle` then has
  // nothing to hand on.
  h1->OnTask(other.get());
  exchange(*h1, 2, "SELECT 2 FROM t");
  task->Idle();
  EXPECT_EQ(q->len(), 0u);
  other->Idle();
  ASSERT_EQ(q->len(), 1u);
  EXPECT_EQ((*q->recv())->Text(), "SELECT 2 FROM t");
}

// A handler that no task gave a stage hands each event on by itself:
// nothing is kept back where no Idle would come.
TEST(Factory, AHandlerWithoutATaskHandsEachEventOnAtOnce) {
  auto q = std::make_shared<query::QueryEventChan>(16);
  Settings s;
  s.CaptureQueryFulltext = true;
  // A handler made straight from the factory, never attached to a task.
  auto h = NewHandlerFactory(q, s)();
  Segments req, rsp;
  req.Add(Query(1, "SELECT 1 FROM t"));
  rsp.Add(Void(1));
  auto r1 = req.Reader();
  h->OnRequest(kT0, &r1);
  auto r2 = rsp.Reader();
  h->OnResponse(kT0, &r2);
  // Without a stage the event reaches the queue immediately after the response, with no `Idle`
  // needed.
  ASSERT_EQ(q->len(), 1u);
  EXPECT_EQ((*q->recv())->Text(), "SELECT 1 FROM t");
}

}  // namespace
}  // namespace qx::cassa
