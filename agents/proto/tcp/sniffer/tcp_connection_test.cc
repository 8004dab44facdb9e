#include "agents/proto/tcp/sniffer/tcp_connection.h"

#include "agents/proto/tcp/sniffer/async_workers.h"
#include "agents/proto/tcp/sniffer/sniffer_counters.h"
#include "agents/proto/tcp/sniffer/testing/sniffer_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/fault.h"
#include "log/log.h"
#include "tests/support/log_capture.h"

namespace qx::sniffer {
namespace {

using std::chrono::milliseconds;
using Log = std::vector<std::string>;

const rt::WallTime kBase{std::chrono::seconds(1700000000)};
rt::WallTime Ms(int k) { return kBase + milliseconds(k); }

std::string TimeText(CaptureTime t) {
  if (IsZeroTime(t)) return "zero";
  return "t" + std::to_string(std::chrono::duration_cast<milliseconds>(t - kBase).count());
}

// The handler calls of one connection, shared between the handler (which the
// connection owns and releases) and the test.
class CallLog {
 public:
  void Add(std::string s) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      log_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  Log Take() {
    std::lock_guard<std::mutex> lk(mu_);
    Log out;
    out.swap(log_);
    return out;
  }
  // Whether an entry logged (and not taken yet) is one the predicate accepts.
  bool Any(const std::function<bool(const std::string&)>& pred) {
    std::lock_guard<std::mutex> lk(mu_);
    return std::any_of(log_.begin(), log_.end(), pred);
  }
  // Waits (for the connection's own task) until an entry equal to s is logged.
  void AwaitEntry(const std::string& s) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] {
      for (const auto& e : log_)
        if (e == s) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Log log_;
};

constexpr uint32_t kNever = std::numeric_limits<uint32_t>::max();

// Logs every call as "OnRequest(t12 a100b50)": the capture time and the
// readable run from the start, one letter and count per segment's bytes. Then
// acts like a protocol decoder whose messages are `need` bytes long: it
// consumes every whole message from where it stopped last time (a message cut
// by a hole is lost, the next one starts after the hole), gives the consumed
// segments back, and keeps its place for the next call.
class RecordingHandler : public TcpConnectionHandler {
 public:
  RecordingHandler(std::shared_ptr<CallLog> log, uint32_t needRequest, uint32_t needResponse)
      : log_(std::move(log)), need_{needRequest, needResponse} {}
  ~RecordingHandler() override { log_->Add("released"); }

  void OnClear() override { log_->Add("OnClear"); }
  void OnReset() override { log_->Add("OnReset"); }
  bool OnRequest(CaptureTime t, TcpReader* r) override { return On(0, "OnRequest", t, r); }
  bool OnResponse(CaptureTime t, TcpReader* r) override { return On(1, "OnResponse", t, r); }

  bool faultOnRequest = false;

 private:
  bool On(int dir, const char* name, CaptureTime t, TcpReader* r) {
    if (r == nullptr) {
      log_->Add(std::string(name) + "(" + TimeText(t) + " nil)");
      saved_[dir].Reset();
      return false;
    }
    log_->Add(std::string(name) + "(" + TimeText(t) + " " + Run(r) + (r->Final() ? " final" : "") + ")");
    if (dir == 0 && faultOnRequest) throw rt::Fault("handler fault");
    r->Load(saved_[dir]);
    std::vector<uint8_t> msg;
    while (need_[dir] != kNever) {
      if (r->RemainingBytes() >= need_[dir]) {
        msg.resize(need_[dir]);
        EXPECT_TRUE(r->Read(msg).ok());
        continue;
      }
      // A message that runs into a hole is lost; the next one starts after it.
      if (!r->SkipPastHole()) break;
    }
    return testutil::KeepUnread(r, saved_[dir]);
  }

  // What was handed over, from (0, 0), as letters and counts, a hole as a
  // tilde and its length ("a100~20b50"), up to the fourth hole ("~..."
  // after it); the reader is left at (0, 0).
  static std::string Run(TcpReader* r) {
    std::string out;
    for (int holes = 0;; ++holes) {
      if (holes == 4) {
        out += "~...";
        break;
      }
      std::vector<uint8_t> bytes(r->RemainingBytes());
      EXPECT_TRUE(r->Read(bytes).ok());
      for (size_t i = 0; i < bytes.size();) {
        size_t j = i;
        while (j < bytes.size() && bytes[j] == bytes[i]) ++j;
        out += static_cast<char>(bytes[i]) + std::to_string(j - i);
        i = j;
      }
      const uint32_t hole = r->HoleAfterRun();
      if (hole == 0) break;
      out += "~" + std::to_string(hole);
      EXPECT_TRUE(r->SkipPastHole());
    }
    r->Load(Offset{0, 0});
    return out;
  }

  std::shared_ptr<CallLog> log_;
  uint32_t need_[2];
  Offset saved_[2];
};

// Makes segments the way the capture handle does: one record and one payload
// buffer reused for every segment, so a segment that the connection kept
// without copying would show the bytes of a later one.
class Wire {
 public:
  const pkt::TcpPacket& Seg(bool isRequest, uint32_t seq, uint32_t ack, uint32_t len, char fill, int tms,
                            uint16_t flags = pkt::kTcpAck | pkt::kTcpPsh) {
    std::memset(buf_.data(), '#', buf_.size());
    std::memset(buf_.data(), fill, len);
    rec_ = pkt::TcpPacket{};
    rec_.IsIPv4 = true;
    rec_.IsRequest = isRequest;
    rec_.Seq = seq;
    rec_.AckSeq = ack;
    rec_.Flags = flags;
    rec_.Timestamp = Ms(tms);
    rec_.Payload = std::span<const uint8_t>(buf_.data(), len);
    return rec_;
  }
  PacketPtr Copy(bool isRequest, uint32_t seq, uint32_t ack, uint32_t len, char fill, int tms) {
    return CopyPacket(Seg(isRequest, seq, ack, len, fill, tms));
  }

 private:
  pkt::TcpPacket rec_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(1 << 17);
};

struct Fixture {
  explicit Fixture(uint32_t needRequest = kNever, uint32_t needResponse = kNever, int64_t limit = 400) {
    auto h = std::make_unique<RecordingHandler>(log, needRequest, needResponse);
    handler = h.get();
    conn = tcpConnection::New(42, std::move(h), limit);
  }
  bool Req(uint32_t seq, uint32_t ack, uint32_t len, char fill, int tms) {
    return conn->pushPacket(wire.Seg(true, seq, ack, len, fill, tms));
  }
  bool Resp(uint32_t seq, uint32_t ack, uint32_t len, char fill, int tms) {
    return conn->pushPacket(wire.Seg(false, seq, ack, len, fill, tms));
  }

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  RecordingHandler* handler;
  std::shared_ptr<tcpConnection> conn;
  Wire wire;
};

// The first data segment of a connection seen without its handshake is a turn
// change with nothing stored: it flushes (ending in OnResponse with no reader)
// and resets before it is offered.
const Log kFirstSegmentPreamble = {"OnResponse(zero nil)", "OnReset"};

Log Concat(Log a, const Log& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TcpConnection, SingleSegmentRequestAndResponseAreOfferedAtOnceAndNotKept) {
  Fixture f(20, 30);
  EXPECT_FALSE(f.Req(1000, 5000, 20, 'a', 1));
  EXPECT_FALSE(f.Resp(5000, 1020, 30, 'b', 2));
  EXPECT_FALSE(f.Req(1020, 5030, 20, 'c', 3));
  EXPECT_FALSE(f.Resp(5030, 1040, 30, 'd', 4));
  // The next request follows a handled response: a new turn (OnReset) with
  // nothing left to flush.
  EXPECT_EQ(f.log->Take(), Concat(kFirstSegmentPreamble, {"OnRequest(t1 a20)", "OnResponse(t2 b30)", "OnReset",
                                                          "OnRequest(t3 c20)", "OnResponse(t4 d30)"}));
  EXPECT_TRUE(f.conn->request.empty());
  EXPECT_TRUE(f.conn->response.empty());
}

// A request that spans several segments is offered as a whole when the
// server's first answer arrives; the answer is then handled as the first
// segment of the response, with no flush of the pending requests in between
// (OnResponse without a reader would report the request without its
// response, and the response would then find no pending request).
TEST(TcpConnection, TwoSegmentRequestIsOfferedWholeAndPairedWithTheAnswer) {
  Fixture f(150, 50);
  EXPECT_TRUE(f.Req(1000, 5000, 100, 'a', 1));  // kept: the message is incomplete
  EXPECT_TRUE(f.Req(1100, 5000, 50, 'b', 2));   // only stored
  EXPECT_EQ(f.conn->request.nextSeq, 1150u);
  EXPECT_FALSE(f.Resp(5000, 1150, 50, 'c', 3));
  EXPECT_EQ(f.log->Take(), Concat(kFirstSegmentPreamble, {"OnRequest(t1 a100)", "OnRequest(t2 a100b50)",
                                                          "OnResponse(t3 c50)"}));
  EXPECT_TRUE(f.conn->request.empty());
  EXPECT_TRUE(f.conn->processingResponse);
}

// A response is the next part of the response stream whenever it
// acknowledges request data seen: a server answering an earlier request
// before it has taken in the client's latest segment acknowledges less than
// was captured. An acknowledgement beyond the data seen, by no more than a
// receive window, acknowledges request bytes that the capture lost: they
// will not come any more. Only an acknowledgement that cannot be the
// request's (before the first request data, or further ahead) means the
// capture lost track: the response is discarded and the pending requests
// are ended.
TEST(TcpConnection, ResponseIsAcceptedWhenItAcknowledgesRequestDataSent) {
  struct Case {
    uint32_t ack;
    Log log;  // after the two request segments
  };
  const Log accepted = {"OnRequest(t2 a100b50)", "OnResponse(t3 c50)"};
  const Log discarded = {"OnRequest(t2 a100b50)", "OnResponse(zero nil)", "OnResponse(zero nil)", "OnReset"};
  const uint32_t kWindow = tcpStream::kUnseenAckWindow;
  const Case cases[] = {
      {1150, accepted},                // all of it
      {1149, accepted},                // one byte short
      {1100, accepted},                // the start of the second segment
      {1000, accepted},                // the start of the request data
      {1151, accepted},                // one byte the capture lost
      {1150 + kWindow, accepted},      // a receive window of it
      {1151 + kWindow, discarded},     // further ahead
      {999, discarded},                // before the first request data
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ack);
    Fixture f(150, 50);
    const counters::Snapshot before = Counters().Snapshot();
    f.Req(1000, 5000, 100, 'a', 1);
    f.Req(1100, 5000, 50, 'b', 2);
    f.log->Take();
    EXPECT_FALSE(f.Resp(5000, c.ack, 50, 'c', 3));
    EXPECT_EQ(f.log->Take(), c.log);
    EXPECT_EQ(Counters().Snapshot().Since(before).Get("ack_mismatch_resets"), c.log == accepted ? 0u : 1u);
    EXPECT_EQ(f.conn->request.seen, c.log == accepted);
    if (c.log == accepted) {
      // What the response acknowledged is noted: request bytes before it
      // that never arrive become a hole once later ones do.
      EXPECT_TRUE(f.conn->request.acked);
      EXPECT_EQ(f.conn->request.ackedTo, c.ack);
    }
  }
}

TEST(TcpConnection, HandshakeFlushesAtEachSyn) {
  Fixture f(20, 30);
  EXPECT_FALSE(f.conn->pushPacket(f.wire.Seg(true, 999, 0, 0, 'x', 1, pkt::kTcpSyn)));
  EXPECT_EQ(f.conn->request.nextSeq, 1000u);
  EXPECT_FALSE(f.conn->pushPacket(f.wire.Seg(false, 4999, 1000, 0, 'x', 2, pkt::kTcpSyn | pkt::kTcpAck)));
  EXPECT_EQ(f.conn->response.nextSeq, 5000u);
  // The first request acknowledges the SYN-ACK, which was seen: no flush.
  EXPECT_FALSE(f.Req(1000, 5000, 20, 'a', 3));
  EXPECT_FALSE(f.Resp(5000, 1020, 30, 'b', 4));
  EXPECT_EQ(f.log->Take(), (Log{"OnResponse(zero nil)", "OnClear",  // client SYN
                                "OnResponse(zero nil)", "OnClear",  // SYN-ACK
                                "OnRequest(t3 a20)", "OnResponse(t4 b30)"}));
  // SYNs are never stored.
  EXPECT_TRUE(f.conn->request.empty());
  EXPECT_TRUE(f.conn->response.empty());
}

// A response acknowledging request data that cannot be the request's is
// discarded, and so is every response until request data arrives: what
// they answer is unknown.
TEST(TcpConnection, ResponseAcknowledgingUnseenDataIsDiscardedUntilTheNextRequest) {
  Fixture f(20, 30);
  f.Req(1000, 5000, 20, 'a', 1);
  f.log->Take();
  const counters::Snapshot before = Counters().Snapshot();
  EXPECT_FALSE(f.Resp(5000, 1021 + tcpStream::kUnseenAckWindow, 30, 'b', 2));
  EXPECT_FALSE(f.conn->request.seen);
  EXPECT_FALSE(f.Resp(5000, 1020, 30, 'b', 3));  // request data now unknown
  EXPECT_FALSE(f.Req(1020, 5030, 20, 'c', 4));
  EXPECT_FALSE(f.Resp(5030, 1040, 30, 'd', 5));
  EXPECT_EQ(f.log->Take(), (Log{"OnResponse(zero nil)", "OnReset",  // ack far ahead dropped
                                "OnResponse(zero nil)", "OnReset",  // ack 1020 dropped
                                "OnResponse(zero nil)", "OnReset", "OnRequest(t4 c20)", "OnResponse(t5 d30)"}));
  EXPECT_EQ(Counters().Snapshot().Since(before).Get("ack_mismatch_resets"), 2u);
}

// Segments whose bytes were all handed over already are dropped, whatever
// came in between (the other direction, or later segments of their own):
// a fast retransmission of an earlier segment is not decoded twice.
TEST(TcpConnection, RetransmissionOfDataHandedOverIsDropped) {
  for (bool isRequest : {true, false}) {
    SCOPED_TRACE(isRequest ? "requests" : "responses");
    Fixture f(20, 20);
    auto seg = [&](bool req, uint32_t seq, uint32_t ack, char fill, int tms) {
      return f.conn->pushPacket(f.wire.Seg(req, seq, ack, 20, fill, tms));
    };
    // Two messages each way, one per segment; then both segments of the
    // chosen direction again, the older first, with a newer acknowledgement.
    seg(true, 1000, 5000, 'a', 1);
    seg(false, 5000, 1020, 'b', 2);
    seg(true, 1020, 5020, 'c', 3);
    seg(false, 5020, 1040, 'd', 4);
    f.log->Take();
    const counters::Snapshot before = Counters().Snapshot();
    const uint32_t base = isRequest ? 1000 : 5000;
    const uint32_t ack = isRequest ? 5040 : 1040;
    EXPECT_FALSE(seg(isRequest, base, ack, isRequest ? 'a' : 'b', 5));
    EXPECT_FALSE(seg(isRequest, base + 20, ack, isRequest ? 'c' : 'd', 6));
    EXPECT_EQ(f.log->Take(), Log{});
    EXPECT_EQ(Counters().Snapshot().Since(before).Get("retransmissions_dropped"), 2u);
    // New data after them is handled as usual.
    EXPECT_FALSE(seg(true, 1040, 5040, 'e', 7));
    EXPECT_FALSE(seg(false, 5040, 1060, 'f', 8));
    EXPECT_EQ(f.log->Take(), (Log{"OnReset", "OnRequest(t7 e20)", "OnResponse(t8 f20)"}));
  }
}

TEST(TcpConnection, DuplicateOfAStoredSegmentIsDropped) {
  Fixture f;
  f.Req(1000, 5000, 100, 'a', 1);
  f.Req(1100, 5000, 100, 'b', 2);
  f.Req(1300, 5000, 100, 'd', 3);
  EXPECT_FALSE(f.Req(1100, 5000, 100, 'b', 4));  // duplicate
  EXPECT_TRUE(f.Req(1200, 5000, 100, 'c', 5));   // fills the gap in order
  ASSERT_EQ(f.conn->request.size(), 4u);
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(f.conn->request.packets[k].pkt->Seq, 1000 + 100 * k);
  EXPECT_EQ(f.conn->request.nextSeq, 1400u);
  f.log->Take();
  // Stored segments are owned copies: the bytes are those of each segment.
  TcpReader r(&f.conn->request);
  EXPECT_EQ(r.RemainingBytes(), 400u);
  std::vector<uint8_t> all(400);
  ASSERT_TRUE(r.Read(all).ok());
  EXPECT_EQ(all[0], 'a');
  EXPECT_EQ(all[150], 'b');
  EXPECT_EQ(all[250], 'c');
  EXPECT_EQ(all[399], 'd');
}

// A segment before what was handed over is old data: it is dropped, and
// nothing is flushed. One whose sequence numbers lie nowhere near the
// direction's (more than a window away) is another conversation on the same
// client endpoint: everything stored is flushed and it starts over alone.
TEST(TcpConnection, SegmentBeforeTheStreamIsDroppedAndOneFarAwayStartsOver) {
  Fixture f;  // a handler that never completes a message
  f.Req(1000, 5000, 100, 'a', 1);
  f.Req(1200, 5000, 100, 'c', 2);  // behind a gap
  f.log->Take();
  const counters::Snapshot before = Counters().Snapshot();
  EXPECT_FALSE(f.Req(900, 5000, 50, 'z', 3));
  EXPECT_EQ(f.log->Take(), Log{});
  EXPECT_EQ(Counters().Snapshot().Since(before).Get("retransmissions_dropped"), 1u);
  EXPECT_EQ(f.conn->request.stored(), 2u);

  const uint32_t far = 1100 + tcpStream::kSeenWindow;
  EXPECT_TRUE(f.Req(far, 5000, 50, 'z', 4));
  EXPECT_EQ(f.log->Take(), (Log{
                               "OnRequest(t1 a100~100c100)",        // forced: the gap is given up
                               "OnRequest(t1 a100~100c100 final)",  // no progress: to be given up
                               "OnRequest(t1 nil)",                 // not even then: the first run goes
                               "OnRequest(t2 c100)",                // the next run, not forced
                               "OnRequest(t2 c100)",                // forced again until the direction is empty
                               "OnRequest(t2 c100 final)",
                               "OnRequest(t2 nil)",
                               "OnResponse(zero nil)",
                               "OnClear",
                               "OnRequest(t4 z50)",
                           }));
  EXPECT_EQ(f.conn->request.nextSeq, far + 50);
  ASSERT_EQ(f.conn->request.size(), 1u);
  EXPECT_EQ(f.conn->request.packets[0].seq, far);
}

// Response segments that arrive out of order are held until the ones
// before them arrive, and are then handed over together, in order.
TEST(TcpConnection, OutOfOrderResponseSegmentsAreHandedOverInOrder) {
  Fixture f(20, 100);
  f.Req(1000, 5000, 20, 'a', 1);
  f.Resp(5000, 1020, 100, 'b', 2);
  f.Req(1020, 5100, 20, 'c', 3);
  f.log->Take();
  const counters::Snapshot before = Counters().Snapshot();
  EXPECT_TRUE(f.Resp(5150, 1040, 50, 'y', 4));
  EXPECT_EQ(f.log->Take(), Log{});  // held: the bytes before it are missing
  EXPECT_FALSE(f.Resp(5100, 1040, 50, 'x', 5));
  EXPECT_EQ(f.log->Take(), (Log{"OnResponse(t5 x50y50)"}));
  EXPECT_TRUE(f.conn->response.empty());
  EXPECT_EQ(Counters().Snapshot().Since(before).Get("segments_reordered"), 1u);
}

// Whatever order and cut the segments of a direction arrive in, its bytes are
// handed over once each, in sequence order: bytes handed over or held already
// are trimmed off an arriving segment, one that brings nothing new is dropped,
// and segments that arrive early are held until the bytes before them come.
TEST(TcpConnection, EachByteIsHandedOverOnceInSequenceOrder) {
  struct Seg {
    uint32_t seq, len;
    char fill;
  };
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    std::string run;  // everything handed over, in order
    uint64_t trimmed, dropped, reordered;
  };
  const Case cases[] = {
      {"in order", {{1000, 100, 'a'}, {1100, 50, 'b'}}, "a100b50", 0, 0, 0},
      {"a resend of what was handed over, with new bytes", {{1000, 100, 'a'}, {1000, 150, 'b'}}, "a100b50", 100, 0, 0},
      {"a resend from the middle of a segment handed over", {{1000, 100, 'a'}, {1050, 100, 'b'}}, "a100b50", 50, 0, 0},
      {"a resend of bytes handed over only", {{1000, 100, 'a'}, {1020, 50, 'b'}}, "a100", 0, 1, 0},
      {"two segments swapped", {{1000, 100, 'a'}, {1150, 50, 'c'}, {1100, 50, 'b'}}, "a100b50c50", 0, 0, 1},
      {"a window reversed",
       {{1000, 10, 'a'}, {1040, 10, 'e'}, {1030, 10, 'd'}, {1020, 10, 'c'}, {1010, 10, 'b'}},
       "a10b10c10d10e10", 0, 0, 3},
      {"a held segment sent again", {{1000, 10, 'a'}, {1020, 10, 'c'}, {1020, 10, 'x'}, {1010, 10, 'b'}},
       "a10b10c10", 0, 1, 1},
      // The resend keeps only the bytes between and after the held segments;
      // the segment that fills the gap keeps only what is not held.
      {"a resend across two held segments",
       {{1000, 10, 'a'}, {1020, 10, 'c'}, {1040, 10, 'e'}, {1015, 40, 'x'}, {1010, 10, 'b'}},
       "a10b5x5c10x10e10x5", 25, 0, 3},
      {"across the sequence-number wrap",
       {{0xFFFFFFF0u, 16, 'a'}, {0x10, 16, 'c'}, {0xFFFFFFF8u, 24, 'x'}}, "a16x16c16", 8, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;  // keeps everything: the last offer shows all that was handed over
    const counters::Snapshot before = Counters().Snapshot();
    int t = 0;
    for (const Seg& g : c.segs) f.Req(g.seq, 5000, g.len, g.fill, ++t);
    EXPECT_TRUE(f.conn->request.held.empty());
    f.log->Take();
    f.conn->sendPartialPayload(true, false);
    const Log log = f.log->Take();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].substr(log[0].find(' ') + 1), c.run + ")");
    const counters::Snapshot counted = Counters().Snapshot().Since(before);
    EXPECT_EQ(counted.Get("bytes_trimmed"), c.trimmed);
    EXPECT_EQ(counted.Get("retransmissions_dropped"), c.dropped);
    EXPECT_EQ(counted.Get("segments_reordered"), c.reordered);
  }
}

// A gap becomes a hole once the other side acknowledges all of it: the
// peer has those bytes, so the capture lost them and no resend will come.
// What is held behind the gap is then handed over behind the hole, and the
// handler (whose messages here are 100 bytes) skips it.
TEST(TcpConnection, GapBecomesAHoleOnceTheOtherSideAcknowledgesAllOfIt) {
  // A request, a gap, a request held behind it; a response acknowledging
  // the held one offers the requests again, behind the hole.
  {
    Fixture f(100, 30);
    f.Req(1000, 5000, 100, 'a', 1);
    EXPECT_TRUE(f.Req(1200, 5000, 100, 'c', 2));
    f.log->Take();
    const counters::Snapshot before = Counters().Snapshot();
    EXPECT_FALSE(f.Resp(5000, 1150, 30, 'x', 3));  // half the gap: it may still fill
    EXPECT_EQ(f.log->Take(), (Log{"OnResponse(t3 x30)"}));
    EXPECT_EQ(f.conn->request.held.size(), 1u);
    EXPECT_FALSE(f.Resp(5030, 1300, 30, 'y', 4));
    EXPECT_EQ(f.log->Take(), (Log{"OnRequest(t2 ~100c100)", "OnResponse(t4 y30)"}));
    EXPECT_TRUE(f.conn->request.empty());
    const counters::Snapshot counted = Counters().Snapshot().Since(before);
    EXPECT_EQ(counted.Get("holes"), 1u);
    EXPECT_EQ(counted.Get("hole_bytes"), 100u);
  }
  // A response acknowledging request bytes never seen: the next request
  // segment after them is handed over behind a hole, at once.
  {
    Fixture f(100, 30);
    f.Req(1000, 5000, 100, 'a', 1);
    EXPECT_FALSE(f.Resp(5000, 1150, 30, 'x', 2));
    f.log->Take();
    EXPECT_FALSE(f.Req(1150, 5030, 100, 'c', 3));
    EXPECT_EQ(f.log->Take(), (Log{"OnReset", "OnRequest(t3 ~50c100)"}));
    EXPECT_TRUE(f.conn->request.empty());
  }
  // The same for responses: a request acknowledging response bytes never
  // seen, and the response segment after them.
  {
    Fixture f(20, 100);
    f.Req(1000, 5000, 20, 'a', 1);
    EXPECT_TRUE(f.Resp(5000, 1020, 60, 'x', 2));  // half a response
    EXPECT_FALSE(f.Req(1020, 5140, 20, 'b', 3));  // the client has 80 bytes more
    EXPECT_TRUE(f.Resp(5140, 1040, 60, 'z', 4));  // held behind the gap, then handed over behind a hole
    EXPECT_FALSE(f.Req(1040, 5200, 20, 'c', 5));
    EXPECT_EQ(f.log->Take(), Concat(kFirstSegmentPreamble, {"OnRequest(t1 a20)", "OnResponse(t2 x60)", "OnReset",
                                                            "OnRequest(t3 b20)", "OnResponse(t2 x60~80z60)",
                                                            "OnReset", "OnRequest(t5 c20)"}));
    EXPECT_EQ(f.conn->response.size(), 1u);  // what follows the hole: 60 bytes of a message
  }
}

// A response spanning several segments is completed at the client's next
// request and paired normally; the pending requests are not ended.
TEST(TcpConnection, MultiSegmentResponseIsOfferedAgainAtTheNextRequest) {
  Fixture f(20, 100);
  f.Req(1000, 5000, 20, 'a', 1);
  f.log->Take();
  EXPECT_TRUE(f.Resp(5000, 1020, 60, 'x', 2));
  EXPECT_TRUE(f.Resp(5060, 1020, 40, 'y', 3));
  EXPECT_FALSE(f.Req(1020, 5100, 20, 'b', 4));
  EXPECT_EQ(f.log->Take(), (Log{"OnResponse(t2 x60)", "OnResponse(t3 x60y40)", "OnReset", "OnRequest(t4 b20)"}));
}

// A pipelining client sends its next request while the server's answer to
// an earlier one is only partly out; the server then acknowledges it in the
// rest of the answer. The answer's first part stays stored, the request is
// handled, and the answer is completed by its second part, read across the
// change of acknowledgement number.
TEST(TcpConnection, RequestAmidAMultiSegmentResponseKeepsItsFirstPart) {
  Fixture f(20, 100);
  f.Req(1000, 5000, 20, 'a', 1);
  EXPECT_TRUE(f.Resp(5000, 1020, 60, 'x', 2));
  EXPECT_FALSE(f.Req(1020, 5060, 20, 'b', 3));
  EXPECT_TRUE(f.Resp(5060, 1040, 40, 'y', 4));  // stored behind the first part
  EXPECT_FALSE(f.Req(1040, 5100, 20, 'c', 5));
  f.conn->close();
  EXPECT_EQ(f.log->Take(), Concat(kFirstSegmentPreamble, {"OnRequest(t1 a20)", "OnResponse(t2 x60)", "OnReset",
                                                          "OnRequest(t3 b20)", "OnResponse(t4 x60y40)", "OnReset",
                                                          "OnRequest(t5 c20)", "OnResponse(zero nil)", "OnClear",
                                                          "released"}));
}

// The same for a request of several segments crossing the answer to an
// earlier one: the answer acknowledges only the request's first part.
TEST(TcpConnection, ResponseAmidAMultiSegmentRequestKeepsItsFirstPart) {
  Fixture f(40, 30);
  f.Req(1000, 5000, 40, 'a', 1);
  EXPECT_TRUE(f.Req(1040, 5000, 25, 'b', 2));
  EXPECT_FALSE(f.Resp(5000, 1065, 30, 'x', 3));  // answers the first request
  EXPECT_TRUE(f.Req(1065, 5030, 15, 'c', 4));    // the rest of the second
  EXPECT_FALSE(f.Resp(5030, 1080, 30, 'y', 5));
  EXPECT_EQ(f.log->Take(), Concat(kFirstSegmentPreamble, {"OnRequest(t1 a40)", "OnRequest(t2 b25)",
                                                          "OnResponse(t3 x30)", "OnReset", "OnRequest(t4 b25c15)",
                                                          "OnResponse(t5 y30)"}));
  EXPECT_TRUE(f.conn->request.empty());
}

// At the limit the direction is offered what it stored; what the handler
// still waits for (a message longer than the limit's segments) is kept whole,
// its segments joined into few entries, however many limits it spans. The
// first entry, where the handler stands, keeps its own capture time.
TEST(TcpConnection, LengthLimitJoinsTheSegmentsOfAMessageStillAwaited) {
  Fixture f(kNever, kNever, 400);
  const counters::Snapshot before = Counters().Snapshot();
  for (uint32_t k = 0; k < 400; ++k) EXPECT_TRUE(f.Req(1000 + 10 * k, 5000, 10, 'a', static_cast<int>(k + 1)));
  EXPECT_EQ(f.log->Take(), Concat(kFirstSegmentPreamble, {"OnRequest(t1 a10)"}));
  EXPECT_EQ(f.conn->request.size(), 400u);
  EXPECT_TRUE(f.Req(5000, 5000, 10, 'b', 401));
  EXPECT_EQ(f.log->Take(), (Log{"OnRequest(t400 a4000)"}));
  ASSERT_EQ(f.conn->request.size(), 3u);
  EXPECT_EQ(f.conn->request.packets[0].len(), 10u);
  EXPECT_EQ(f.conn->request.packets[0].pkt->Timestamp, Ms(1));
  EXPECT_EQ(f.conn->request.packets[1].pkt->Timestamp, Ms(400));
  // Ten times the limit's segments: the entries stay few, every byte kept.
  for (uint32_t k = 0; k < 4000; ++k) f.Req(5010 + 10 * k, 5000, 10, 'c', static_cast<int>(k + 402));
  EXPECT_LT(f.conn->request.size(), 400u);
  f.log->Take();
  f.conn->sendPartialPayload(true, false);
  EXPECT_EQ(f.log->Take(), (Log{"OnRequest(t4401 a4000b10c40000)"}));
  const counters::Snapshot counted = Counters().Snapshot().Since(before);
  EXPECT_GE(counted.Get("stream_limit_flushes"), 1u);
  EXPECT_EQ(counted.Get("runs_dropped"), 0u);
  EXPECT_EQ(counted.Get("holes"), 0u);
}

TEST(TcpConnection, LengthLimitKeepsWhatTheHandlerCouldNotConsumeYet) {
  // Messages of 15 bytes over 10-byte segments: a forced offer consumes the
  // whole messages and keeps the half message for later.
  Fixture f(15, kNever, 4);
  for (uint32_t k = 0; k < 4; ++k) f.Req(1000 + 10 * k, 5000, 10, 'a', static_cast<int>(k + 1));
  f.log->Take();
  EXPECT_TRUE(f.Req(1040, 5000, 10, 'b', 5));
  EXPECT_EQ(f.log->Take(), (Log{"OnRequest(t4 a40)"}));
  // 30 bytes consumed: the first two segments were given back, the third is
  // where the handler stopped; the new segment joins them.
  ASSERT_EQ(f.conn->request.size(), 3u);
  EXPECT_EQ(f.conn->request.packets[0].pkt->Seq, 1020u);
  EXPECT_EQ(f.conn->request.packets[2].pkt->Seq, 1040u);
}

TEST(TcpConnection, NoLengthLimitLetsTheDirectionGrow) {
  for (int64_t limit : {0, -1}) {
    Fixture f(kNever, kNever, limit);
    for (uint32_t k = 0; k < 1000; ++k) f.Req(1000 + 10 * k, 5000, 10, 'a', 1);
    EXPECT_EQ(f.conn->request.size(), 1000u);
  }
}

// Segments held behind a gap wait for the bytes before them; once more
// than kMaxHeldBehindGap are held, the gap becomes a hole and they are
// handed over behind it.
TEST(TcpConnection, GapBecomesAHoleWhenTooManySegmentsWaitBehindIt) {
  for (size_t behind : {kMaxHeldBehindGap, kMaxHeldBehindGap + 1}) {
    SCOPED_TRACE(behind);
    Fixture f;
    f.Req(1000, 5000, 10, 'a', 1);
    f.log->Take();
    const counters::Snapshot before = Counters().Snapshot();
    for (uint32_t k = 0; k < behind; ++k) EXPECT_TRUE(f.Req(2000 + 10 * k, 5000, 10, 'b', static_cast<int>(k + 2)));
    EXPECT_EQ(f.log->Take(), Log{});  // the direction was not empty: nothing is offered at once
    const counters::Snapshot counted = Counters().Snapshot().Since(before);
    EXPECT_EQ(counted.Get("segments_reordered"), behind);
    if (behind == kMaxHeldBehindGap) {
      EXPECT_EQ(counted.Get("holes"), 0u);
      EXPECT_EQ(f.conn->request.size(), 1u);
      EXPECT_EQ(f.conn->request.held.size(), behind);
      // An offer hands over what was handed over only.
      EXPECT_EQ(f.conn->sendPartialPayload(true, false), partialSendStatus::fail);
      EXPECT_EQ(f.log->Take(), (Log{"OnRequest(t1 a10)"}));
    } else {
      EXPECT_EQ(counted.Get("holes"), 1u);
      EXPECT_EQ(counted.Get("hole_bytes"), 990u);
      EXPECT_TRUE(f.conn->request.held.empty());
      ASSERT_EQ(f.conn->request.size(), 2 + behind);
      EXPECT_TRUE(f.conn->request.packets[1].isHole());
      EXPECT_EQ(f.conn->sendPartialPayload(true, false), partialSendStatus::fail);
      // The time of an offer is that of the last segment of the run read first.
      EXPECT_EQ(f.log->Take(), (Log{"OnRequest(t1 a10~990b" + std::to_string(10 * behind) + ")"}));
    }
  }
}

// Without a length limit, hostile traffic can store any number of gapped
// runs: what is held stays within kMaxHeldBehindGap segments, and a forced
// offer works through the runs handed over without nesting calls.
TEST(TcpConnection, LongGappedBacklogIsWorkedThroughIteratively) {
  Fixture f(kNever, kNever, 0);
  const uint32_t kRuns = 20000;
  for (uint32_t k = 0; k < kRuns; ++k) f.Req(1000 + 20 * k, 5000, 10, 'a', 1);
  f.log->Take();
  EXPECT_EQ(f.conn->request.held.size(), kMaxHeldBehindGap);
  EXPECT_EQ(f.conn->request.size(), 1 + 2 * (kRuns - 1 - kMaxHeldBehindGap));
  f.conn->pushFIN();
  EXPECT_TRUE(f.conn->request.empty());
  const Log log = f.log->Take();
  EXPECT_EQ(std::count(log.begin(), log.end(), "OnRequest(t1 nil)"), kRuns);
}

TEST(TcpConnection, SynchronousCloseFlushesClearsAndReleasesOnce) {
  Fixture f(150, kNever);
  f.Req(1000, 5000, 100, 'a', 1);
  f.log->Take();
  f.conn->close();
  EXPECT_EQ(f.log->Take(), (Log{"OnRequest(t1 a100)", "OnRequest(t1 a100 final)", "OnRequest(t1 nil)",
                                "OnResponse(zero nil)", "OnClear", "released"}));
  EXPECT_EQ(f.conn->syncStatus(), kSyncStatusClosed);
  f.conn->close();
  EXPECT_FALSE(f.Req(1100, 5000, 10, 'b', 2));
  EXPECT_EQ(f.log->Take(), Log{});
}

TEST(TcpConnection, HandlerFaultPropagatesInSynchronousModeAndIsSwallowedByClose) {
  Fixture f(150, kNever);
  f.handler->faultOnRequest = true;
  EXPECT_THROW(f.Req(1000, 5000, 100, 'a', 1), rt::Fault);
  f.log->Take();
  // The segment stays stored, as an owned copy: the capture's record is gone
  // by the time the connection is closed.
  ASSERT_EQ(f.conn->request.size(), 1u);
  EXPECT_NE(f.conn->request.packets[0].owned, nullptr);
  f.conn->close();
  Log log = f.log->Take();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "released");
  EXPECT_EQ(f.conn->syncStatus(), kSyncStatusClosed);
  EXPECT_TRUE(f.conn->request.empty());
}

// Connections that each store most of a large message: what they store is
// counted process-wide, and whenever the total goes beyond the budget the
// connection that began holding first is dropped first (its handler hears
// of it as of any dropped data), until the total is back within it.
TEST(TcpConnection, StoredSegmentsOfAllConnectionsStayWithinTheBudget) {
  testsupport::LogCapture logs(log::DEBUG);
  ResetHeldBytesPeak();
  const counters::Snapshot before = Counters().Snapshot();
  constexpr uint32_t kSeg = 60000;
  constexpr int kConns = 64;
  constexpr uint32_t kSegsEach = 16;  // 64 x 16 x 60,000 bytes: well beyond the budget
  static_assert(uint64_t{kConns} * kSegsEach * kSeg > 3 * kHeldBudgetBytes / 2);
  std::vector<std::shared_ptr<CallLog>> calls;
  std::vector<std::shared_ptr<tcpConnection>> conns;
  for (int c = 0; c < kConns; ++c) {
    calls.push_back(std::make_shared<CallLog>());
    conns.push_back(tcpConnection::New(1000 + c, std::make_unique<RecordingHandler>(calls.back(), kNever, kNever), 400));
  }
  Wire wire;
  for (uint32_t k = 0; k < kSegsEach; ++k) {
    for (int c = 0; c < kConns; ++c) {
      conns[c]->pushPacket(wire.Seg(true, 1000 + k * kSeg, 5000, kSeg, 'a', static_cast<int>(k)));
      ASSERT_LE(HeldBytes(), kHeldBudgetBytes);
    }
  }
  // The total went beyond the budget by one segment at most, and only until
  // the segment's own call was done.
  EXPECT_GT(HeldBytesPeak(), kHeldBudgetBytes);
  EXPECT_LE(HeldBytesPeak(), kHeldBudgetBytes + kSeg + sizeof(SavedPacket));
  const uint64_t drops = Counters().Snapshot().Since(before).Get("held_budget_drops");
  EXPECT_GT(drops, 0u);
  // Oldest first: the first drops are of the connections in the order they
  // began holding.
  std::vector<uint64_t> dropped;
  for (const std::string& l : logs.Lines()) {
    const std::string marker = "; dropping the ";
    const size_t at = l.find(marker);
    if (at == std::string::npos) continue;
    EXPECT_NE(l.find("[DEBUG]"), std::string::npos) << l;
    EXPECT_NE(l.find("over the budget of " + std::to_string(kHeldBudgetBytes)), std::string::npos) << l;
    dropped.push_back(std::stoull(l.substr(l.rfind(' ') + 1)));
  }
  ASSERT_EQ(dropped.size(), drops);
  ASSERT_GE(dropped.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(dropped[i], 1000 + i);
  // A dropped connection's handler was told, and its stored data is gone.
  const Log first = calls[0]->Take();
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](const std::string& e) {
    return e.rfind("OnRequest(", 0) == 0 && e.find(" nil)") != std::string::npos;
  }));
  for (auto& c : conns) c->close();
  EXPECT_EQ(HeldBytes(), 0u);
}

// A task of its own, as another capture task or a connection worker is: runs
// what it is given, one call at a time, each to its end before Run returns.
class OtherTask {
 public:
  OtherTask() : thread_([this] {
      while (auto f = calls_->recv()) (*f)();
    }) {}
  ~OtherTask() {
    calls_->close();
    thread_.join();
  }
  void Run(const std::function<void()>& f) {
    auto done = rt::MakeChan<int>(1);
    calls_->send([&f, done] {
      f();
      done->send(1);
    });
    done->recv();
  }

 private:
  rt::ChanPtr<std::function<void()>> calls_ = rt::MakeChan<std::function<void()>>(1);
  std::thread thread_;
};

// Segments that their task publishes as it stores them, so that every task
// sees the total at once.
constexpr uint32_t kBigSeg = 65480;
constexpr size_t kBigHeld = kBigSeg + sizeof(SavedPacket);
static_assert(kBigHeld >= kHeldPublishBytes);
// As many as the budget holds.
constexpr int kBudgetSegs = static_cast<int>(kHeldBudgetBytes / kBigHeld);

// A connection that stores one endless request, segment by segment.
struct Holder {
  explicit Holder(uint64_t key)
      : conn(tcpConnection::New(key, std::make_unique<RecordingHandler>(log, kNever, kNever), 0)) {}
  void Store(int n) {
    for (int k = 0; k < n; ++k, ++sent) conn->pushPacket(wire.Seg(true, 1000 + sent * kBigSeg, 5000, kBigSeg, 'a', sent));
  }
  // Its handler heard that what it stored was dropped.
  bool Dropped() {
    return log->Any([](const std::string& e) { return e.rfind("OnRequest(", 0) == 0 && e.find(" nil)") != std::string::npos; });
  }

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<tcpConnection> conn;
  Wire wire;
  uint32_t sent = 0;
};

uint64_t Since(const counters::Snapshot& before, const char* name) {
  return Counters().Snapshot().Since(before).Get(name);
}

// Another task's connections hold most of the budget when this task's
// connection takes the total beyond it. Only a connection's own task may
// drop what it holds: the other task is asked to drop its oldest, and does
// when it answers. Meanwhile this task keeps what it stores, up to the
// slack beyond the budget; further beyond, it drops its own.
TEST(TcpConnection, TheOldestHoldersGoFirstAndTheirOwnTaskDropsThem) {
  ASSERT_EQ(HeldBytes(), 0u);
  ResetHeldBytesPeak();
  const counters::Snapshot before = Counters().Snapshot();
  constexpr int kEach = 4;
  OtherTask other;
  std::vector<std::unique_ptr<Holder>> theirs;
  other.Run([&] {
    for (int left = kBudgetSegs; left > 0; left -= kEach) {
      theirs.push_back(std::make_unique<Holder>(1000 + theirs.size()));
      theirs.back()->Store(std::min(kEach, left));
    }
  });
  EXPECT_LE(HeldBytes(), kHeldBudgetBytes);
  EXPECT_GT(HeldBytes(), kHeldBudgetBytes - kBigHeld);

  Holder mine(2000);
  mine.Store(1);
  EXPECT_GT(HeldBytes(), kHeldBudgetBytes);
  EXPECT_EQ(Since(before, "held_budget_asks"), 1u);
  // Within the slack, more of it only asks for more: a holder of theirs per
  // kEach segments.
  constexpr int kMore = static_cast<int>(kHeldAskedSlackBytes / kBigHeld / 2);
  mine.Store(kMore);
  EXPECT_GT(HeldBytes(), kHeldBudgetBytes + kHeldAskedSlackBytes / 4);
  const uint64_t asked = Since(before, "held_budget_asks");
  EXPECT_EQ(asked, static_cast<uint64_t>(1 + kMore / kEach));
  EXPECT_EQ(Since(before, "held_budget_drops"), 0u);
  EXPECT_FALSE(mine.Dropped());

  // The other task answers: its oldest holders go, in order, and it is back
  // within the budget.
  other.Run([&] {
    EXPECT_TRUE(DropsAsked());
    DropAskedHolders();
    EXPECT_FALSE(DropsAsked());
  });
  EXPECT_EQ(Since(before, "held_budget_drops"), asked);
  for (size_t i = 0; i < theirs.size(); ++i) EXPECT_EQ(theirs[i]->Dropped(), i < asked) << i;
  EXPECT_FALSE(mine.Dropped());
  EXPECT_LE(HeldBytes(), kHeldBudgetBytes);

  // It no longer answers: beyond the slack this task drops its own.
  for (int k = 0; k < kBudgetSegs && !mine.Dropped(); ++k) mine.Store(1);
  EXPECT_TRUE(mine.Dropped());
  EXPECT_GT(HeldBytesPeak(), kHeldBudgetBytes + kHeldAskedSlackBytes);
  EXPECT_LE(HeldBytesPeak(), kHeldBudgetBytes + kHeldAskedSlackBytes + kBigHeld);
  EXPECT_LE(HeldBytes(), kHeldBudgetBytes);

  mine.conn->close();
  other.Run([&] {
    DropAskedHolders();
    for (auto& h : theirs) h->conn->close();
    theirs.clear();
  });
  EXPECT_EQ(HeldBytes(), 0u);
}

// A connection whose drop was asked ends before its task answers: the
// answer passes it by, and what it held no longer counts as on its way out
// (the next time room is needed, the next oldest is asked). A task that
// ends leaves what its connections hold to nobody: the next oldest holder
// goes instead, here this task's own.
TEST(TcpConnection, ADropAskedOfAConnectionThatEndsOrWhoseTaskEndsIsPassedBy) {
  ASSERT_EQ(HeldBytes(), 0u);
  const counters::Snapshot before = Counters().Snapshot();
  constexpr int kHalf = kBudgetSegs / 2;
  std::optional<OtherTask> other(std::in_place);
  std::unique_ptr<Holder> first, second;
  other->Run([&] {
    first = std::make_unique<Holder>(1000);
    first->Store(kHalf);
    second = std::make_unique<Holder>(1001);
    second->Store(kHalf);
  });
  Holder mine(2000);
  mine.Store(kBudgetSegs - 2 * kHalf + 1);
  EXPECT_EQ(Since(before, "held_budget_asks"), 1u);
  other->Run([&] {
    first->conn->close();
    first.reset();
    EXPECT_TRUE(DropsAsked());
    DropAskedHolders();
  });
  EXPECT_EQ(Since(before, "held_budget_drops"), 0u);
  // Room for what the first held; then the second is asked.
  mine.Store(kHalf - 1);
  EXPECT_EQ(Since(before, "held_budget_asks"), 1u);
  mine.Store(kBudgetSegs - 2 * kHalf + 1);
  EXPECT_EQ(Since(before, "held_budget_asks"), 2u);
  EXPECT_FALSE(mine.Dropped());

  other.reset();
  mine.Store(1);
  EXPECT_TRUE(mine.Dropped());
  EXPECT_FALSE(second->Dropped());
  EXPECT_EQ(Since(before, "held_budget_asks"), 2u);
  mine.conn->close();
  second.reset();  // it leaves the count as it goes
  EXPECT_EQ(HeldBytes(), 0u);
}

// ---- asynchronous modes ---------------------------------------------------------------

// Runs connections on a pool of workers against a manual clock and records
// the waits that follow each of their entries.
struct AsyncFixture : Fixture {
  explicit AsyncFixture(uint32_t needRequest = kNever, uint32_t needResponse = kNever, size_t queueCapacity = 1024)
      : Fixture(needRequest, needResponse) {
    AsyncWorkersOptions o;
    o.device = "test0";
    o.workers = 2;
    o.queueCapacity = queueCapacity;
    o.clock = &clock;
    o.forget = [this](ConnTask&) { forgotten.fetch_add(1); };
    o.onWait = [this](const ConnTask&, rt::Duration w) { waits->send(w); };
    o.idle = [this] { idles.fetch_add(1); };
    workers = std::make_shared<AsyncWorkers>(std::move(o));
  }
  ~AsyncFixture() {
    workers->Shutdown();
    workers->Join();
  }

  // The next wait after an entry; for a timed one, also waits until the
  // timer thread has armed the clock, so that the test may move it.
  rt::Duration NextWait() {
    std::optional<rt::Duration> w = waits->recv();
    EXPECT_TRUE(w.has_value());
    if (w && *w > rt::Duration{0}) clock.AwaitSleepers(1);
    return w.value_or(rt::Duration{-1});
  }
  // Queues one segment as the capture task does, and hands it over at once.
  void Send(bool isRequest, uint32_t seq, uint32_t ack, uint32_t len, char fill, int tms) {
    ASSERT_TRUE(conn->enqueue(wire.Copy(isRequest, seq, ack, len, fill, tms)->pkt));
    workers->Flush();
  }
  void Close() {
    conn->close();
    workers->Flush();
  }
  // The handler is released just before the task's last steps.
  void AwaitClosed() {
    log->AwaitEntry("released");
    while (conn->syncStatus() != kSyncStatusClosed) std::this_thread::yield();
  }

  rt::ManualClock clock;
  std::atomic<int> forgotten{0};
  std::atomic<int> idles{0};
  rt::ChanPtr<rt::Duration> waits = rt::MakeChan<rt::Duration>(100000);
  std::shared_ptr<AsyncWorkers> workers;
};

TEST(TcpConnectionAsync, QuietPartialMessageIsForcedAfterTheDoublingWaits) {
  AsyncFixture f;
  f.conn->setAsyncMode(f.workers);
  f.workers->Flush();
  EXPECT_EQ(f.conn->syncStatus(), kSyncStatusAsync);
  EXPECT_EQ(f.workers->Active(), 1);
  EXPECT_EQ(f.NextWait(), rt::Duration{0});
  f.Send(true, 1000, 5000, 100, 'a', 1);
  const rt::WallTime start = f.clock.Now();
  for (int ms : {200, 400, 800, 1600, 3200, 6400}) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(f.NextWait(), milliseconds(ms));
    f.clock.Advance(milliseconds(ms - 1));
    EXPECT_EQ(f.clock.Sleepers(), 1);  // not yet passed
    f.clock.Advance(milliseconds(1));
  }
  // The wait above 5 s forced the offer, which dropped what the handler could
  // not consume; the task then waits for the next entry only.
  EXPECT_EQ(f.NextWait(), rt::Duration{0});
  EXPECT_EQ(f.clock.Now() - start, milliseconds(12600));
  EXPECT_EQ(f.log->Take(),
            Concat(kFirstSegmentPreamble,
                   {"OnRequest(t1 a100)", "OnRequest(t1 a100)", "OnRequest(t1 a100 final)", "OnRequest(t1 nil)"}));
  EXPECT_TRUE(f.conn->request.empty());
  f.Close();
  f.AwaitClosed();
  EXPECT_EQ(f.log->Take(), (Log{"OnResponse(zero nil)", "OnClear", "released"}));
  EXPECT_EQ(f.workers->Active(), 0);
  EXPECT_EQ(f.conn->syncStatus(), kSyncStatusClosed);
}

// A gap that nothing fills or acknowledges is given up when the quiet
// period passes: the forced offer hands over what is held behind a hole.
TEST(TcpConnectionAsync, GapIsGivenUpWhenTheQuietPeriodPasses) {
  AsyncFixture f(20, kNever);
  f.conn->setAsyncMode(f.workers);
  f.workers->Flush();
  EXPECT_EQ(f.NextWait(), rt::Duration{0});
  f.Send(true, 1000, 5000, 20, 'a', 1);  // consumed
  EXPECT_EQ(f.NextWait(), rt::Duration{0});
  const counters::Snapshot before = Counters().Snapshot();
  f.Send(true, 1040, 5000, 20, 'c', 2);  // held behind a gap of 20 bytes
  for (int ms : {200, 400, 800, 1600, 3200, 6400}) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(f.NextWait(), milliseconds(ms));
    f.clock.Advance(milliseconds(ms));
  }
  EXPECT_EQ(f.NextWait(), rt::Duration{0});
  EXPECT_EQ(f.log->Take(), Concat(kFirstSegmentPreamble, {"OnRequest(t1 a20)", "OnRequest(t2 ~20c20)"}));
  EXPECT_TRUE(f.conn->request.empty());
  const counters::Snapshot counted = Counters().Snapshot().Since(before);
  EXPECT_EQ(counted.Get("holes"), 1u);
  EXPECT_EQ(counted.Get("hole_bytes"), 20u);
  f.Close();
  f.AwaitClosed();
}

TEST(TcpConnectionAsync, MoreDataWithinTheWaitIsOfferedWhenItPasses) {
  AsyncFixture f(150, kNever);
  // Auto mode: the segment stayed pending on the capture task, then the
  // connection goes to a worker, which starts without a wait running.
  EXPECT_TRUE(f.conn->pushPacket(f.wire.Seg(true, 1000, 5000, 100, 'a', 1)));
  f.conn->setAsyncMode(f.workers);
  f.workers->Flush();
  EXPECT_EQ(f.NextWait(), rt::Duration{0});
  f.Send(true, 1100, 5000, 20, 'b', 2);  // pending, but this task has not offered anything yet
  EXPECT_EQ(f.NextWait(), milliseconds(200));
  f.clock.Advance(milliseconds(100));
  f.Send(true, 1120, 5000, 30, 'c', 3);  // more of the same message: restarts the wait
  EXPECT_EQ(f.NextWait(), milliseconds(200));
  f.clock.Advance(milliseconds(199));
  // The first deadline passed, but the wait was restarted: the timer is armed
  // again for the new deadline and nothing was offered.
  f.clock.AwaitSleepers(1);
  EXPECT_EQ(f.waits->len(), 0u);
  f.clock.Advance(milliseconds(1));
  // The re-offer completes the message and empties the direction.
  EXPECT_EQ(f.NextWait(), rt::Duration{0});
  EXPECT_EQ(f.log->Take(), Concat(kFirstSegmentPreamble, {"OnRequest(t1 a100)", "OnRequest(t3 a100b20c30)"}));
  EXPECT_TRUE(f.conn->request.empty());
  f.Close();
  f.AwaitClosed();
  EXPECT_EQ(f.workers->Active(), 0);
}

TEST(TcpConnectionAsync, OfferWithProgressRestartsTheShortWait) {
  // Requests of 15 bytes in 10-byte segments: each re-offer consumes what is
  // complete and keeps the rest, so the wait goes back to 200 ms.
  AsyncFixture f(15, kNever);
  f.conn->setAsyncMode(f.workers);
  f.workers->Flush();
  EXPECT_EQ(f.NextWait(), rt::Duration{0});
  f.Send(true, 1000, 5000, 10, 'a', 1);
  EXPECT_EQ(f.NextWait(), milliseconds(200));
  f.Send(true, 1010, 5000, 10, 'b', 2);
  EXPECT_EQ(f.NextWait(), milliseconds(200));
  f.clock.Advance(milliseconds(200));
  EXPECT_EQ(f.NextWait(), milliseconds(200));  // some given back, some kept
  f.clock.Advance(milliseconds(200));
  EXPECT_EQ(f.NextWait(), milliseconds(400));  // nothing new: doubling
  EXPECT_EQ(f.log->Take(), Concat(kFirstSegmentPreamble, {"OnRequest(t1 a10)", "OnRequest(t2 a10b10)"}));
  EXPECT_EQ(f.conn->request.size(), 1u);
  f.Close();
  f.AwaitClosed();
}

TEST(TcpConnectionAsync, FaultEndsOnlyThatConnection) {
  testsupport::LogCapture logs(log::INFO);
  AsyncFixture f;
  f.handler->faultOnRequest = true;
  // A second connection on the same pool goes on working.
  auto otherLog = std::make_shared<CallLog>();
  auto other = tcpConnection::New(43, std::make_unique<RecordingHandler>(otherLog, 20, 30), 400);
  f.conn->setAsyncMode(f.workers);
  f.workers->Flush();
  other->setAsyncMode(f.workers);
  f.workers->Flush();
  f.Send(true, 1000, 5000, 100, 'a', 1);
  f.AwaitClosed();
  EXPECT_EQ(f.forgotten.load(), 1);
  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Recovered from panic: test0 handler fault "), std::string::npos) << lines[0];
  EXPECT_EQ(f.conn->syncStatus(), kSyncStatusClosed);
  // The capture queues only to connections still with their worker, and the
  // close of an ended connection queues nothing; what was queued anyway is
  // dropped without a handler call, and never blocks the capture.
  f.log->Take();
  for (size_t k = 0; k < 2 * kAsyncWorkerQueue; ++k) f.Send(true, 2000, 5000, 10, 'b', 2);
  f.Close();
  EXPECT_EQ(f.conn->syncStatus(), kSyncStatusClosed);
  Wire w;
  ASSERT_TRUE(other->enqueue(w.Copy(true, 1000, 5000, 20, 'x', 3)->pkt));
  other->close();
  f.workers->Flush();
  otherLog->AwaitEntry("released");
  EXPECT_EQ(otherLog->Take(), Concat(kFirstSegmentPreamble, {"OnRequest(t3 x20)", "OnResponse(zero nil)", "OnClear",
                                                             "released"}));
  EXPECT_EQ(f.log->Take(), Log{});
  f.workers->AwaitInactive(std::chrono::hours(1));
  EXPECT_EQ(f.workers->Active(), 0);
}

TEST(TcpConnectionAsync, CloseWithAFullQueueWaitsForTheWorkerToDrainIt) {
  AsyncFixture f(20, 30, /*queueCapacity=*/8);
  f.conn->setAsyncMode(f.workers);
  f.workers->Flush();
  // Request/response pairs that never stay pending; the worker works through
  // them in order while the queue is kept full.
  for (uint32_t k = 0; k < 150; ++k) {
    f.Send(true, 1000 + 20 * k, 5000 + 30 * k, 20, 'a', static_cast<int>(2 * k));
    f.Send(false, 5000 + 30 * k, 1020 + 20 * k, 30, 'b', static_cast<int>(2 * k + 1));
  }
  f.Close();
  f.AwaitClosed();
  Log log = f.log->Take();
  size_t requests = 0, responses = 0;
  for (const auto& e : log) {
    if (e == "OnRequest(t" + std::to_string(2 * requests) + " a20)") ++requests;
    if (e == "OnResponse(t" + std::to_string(2 * responses + 1) + " b30)") ++responses;
  }
  EXPECT_EQ(requests, 150u);
  EXPECT_EQ(responses, 150u);
  EXPECT_EQ(f.workers->Active(), 0);
}

// Many connections share the pool's few workers: each keeps its order, each
// has its own waits on the one timer thread, and the handler side hears Idle
// when a worker runs out of entries and before an ended connection stops
// counting as active.
TEST(TcpConnectionAsync, ManyConnectionsShareTheWorkersAndTheTimerThread) {
  AsyncFixture f;
  constexpr int kConns = 50;
  std::vector<std::shared_ptr<CallLog>> logs;
  std::vector<std::shared_ptr<tcpConnection>> conns;
  for (int i = 0; i < kConns; ++i) {
    logs.push_back(std::make_shared<CallLog>());
    // Messages of 150 bytes: a 100-byte segment stays pending.
    conns.push_back(tcpConnection::New(100 + i, std::make_unique<RecordingHandler>(logs.back(), 150, kNever), 400));
    conns.back()->setAsyncMode(f.workers);
  }
  f.workers->Flush();
  EXPECT_EQ(f.workers->Active(), kConns);
  Wire w;
  // Each connection: a complete 150-byte request in one segment, then the
  // first 100 bytes of the next one.
  for (int i = 0; i < kConns; ++i) {
    ASSERT_TRUE(conns[i]->enqueue(w.Copy(true, 1000, 5000, 150, 'a', 1)->pkt));
    ASSERT_TRUE(conns[i]->enqueue(w.Copy(true, 1150, 5000, 100, 'b', 2)->pkt));
  }
  f.workers->Flush();
  // Every connection now waits 200 ms; the waits pass together.
  int timed = 0;
  while (timed < kConns) {
    if (f.NextWait() == milliseconds(200)) ++timed;
  }
  EXPECT_GE(f.idles.load(), 1);
  f.clock.Advance(milliseconds(200));
  // Nothing new arrived: each waits 400 ms next.
  int doubled = 0;
  while (doubled < kConns) {
    if (f.NextWait() == milliseconds(400)) ++doubled;
  }
  for (int i = 0; i < kConns; ++i) conns[i]->close();
  f.workers->Flush();
  for (int i = 0; i < kConns; ++i) {
    logs[i]->AwaitEntry("released");
    EXPECT_EQ(logs[i]->Take(), Concat(kFirstSegmentPreamble, {"OnRequest(t1 a150)", "OnRequest(t2 b100)",
                                                              "OnRequest(t2 b100)", "OnRequest(t2 b100 final)",
                                                              "OnRequest(t2 nil)",
                                                              "OnResponse(zero nil)", "OnClear", "released"}))
        << i;
  }
  EXPECT_EQ(f.workers->AwaitInactive(std::chrono::hours(1)), 0);
}

// One connection's segments for the batch tests: rounds of requests of mixed
// sizes (some finish a message, some leave part of one stored, some larger
// than a copy block) each answered by a response that acknowledges them all.
struct Script {
  struct Seg {
    bool isRequest;
    uint32_t seq, ack, len;
    char fill;
    int tms;
  };
  std::vector<Seg> segs;

  Script(int conn, int rounds) {
    static constexpr uint32_t kSizes[] = {100, 200, 70000, 150, 30000, 1, 40000, 120};
    uint32_t req = 1000, rsp = 5000;
    int t = 0, k = conn;
    for (int r = 0; r < rounds; ++r) {
      for (int j = 0; j < 3; ++j, ++k) {
        const uint32_t len = kSizes[k % std::size(kSizes)];
        segs.push_back(Seg{true, req, rsp, len, static_cast<char>('a' + k % 26), ++t});
        req += len;
      }
      segs.push_back(Seg{false, rsp, req, 10, static_cast<char>('A' + r % 26), ++t});
      rsp += 10;
    }
  }
};

// Many entries in batches (more than a batch's entries and bytes, payloads
// larger than a copy block, batches emptied and filled again while the
// stored part of a message waits for the rest) reach every connection's
// handler exactly as the same segments pushed on the capture task do, in
// order. The capture task drops its references right after the close: the
// batches keep the connections alive until their worker is done.
TEST(TcpConnectionAsync, BatchesHandOverEverySegmentAsTheCaptureTaskWould) {
  constexpr int kConns = 5;
  constexpr int kRounds = 120;
  std::vector<Script> scripts;
  for (int i = 0; i < kConns; ++i) scripts.emplace_back(i, kRounds);

  // The reference: every segment pushed on this task.
  std::vector<Log> want;
  for (int i = 0; i < kConns; ++i) {
    auto log = std::make_shared<CallLog>();
    auto c = tcpConnection::New(100 + i, std::make_unique<RecordingHandler>(log, 150, 10), 400);
    Wire w;
    for (const Script::Seg& g : scripts[i].segs) c->pushPacket(w.Seg(g.isRequest, g.seq, g.ack, g.len, g.fill, g.tms));
    c->close();
    c.reset();
    want.push_back(log->Take());
    ASSERT_EQ(want.back().back(), "released");
  }

  AsyncFixture f;
  std::vector<std::shared_ptr<CallLog>> logs;
  std::vector<std::shared_ptr<tcpConnection>> conns;
  for (int i = 0; i < kConns; ++i) {
    logs.push_back(std::make_shared<CallLog>());
    conns.push_back(tcpConnection::New(100 + i, std::make_unique<RecordingHandler>(logs.back(), 150, 10), 400));
    conns.back()->setAsyncMode(f.workers);
  }
  // The connections' segments interleaved, as the capture sees them; handed
  // over only when a batch is full, and once in a while by the idle step.
  Wire w;
  size_t entries = 0;
  for (size_t k = 0; k < scripts[0].segs.size(); ++k) {
    for (int i = 0; i < kConns; ++i) {
      const Script::Seg& g = scripts[i].segs[k];
      ASSERT_TRUE(conns[i]->enqueue(w.Seg(g.isRequest, g.seq, g.ack, g.len, g.fill, g.tms)));
      if (++entries % 1000 == 0) f.workers->Flush();
    }
  }
  ASSERT_GT(entries, 2 * kAsyncStageEntries);
  for (auto& c : conns) c->close();
  conns.clear();
  f.workers->Flush();
  EXPECT_EQ(f.workers->AwaitInactive(std::chrono::hours(1)), 0);
  for (int i = 0; i < kConns; ++i) {
    logs[i]->AwaitEntry("released");
    EXPECT_EQ(logs[i]->Take(), want[i]) << i;
  }
}

// A connection on its way to a worker (its adoption kept back by the
// capture task) when another task asks for its drop is dropped by the
// worker when it takes it over. A worker that waits for entries is woken by
// the task that asks.
TEST(TcpConnectionAsync, DropsAskedOfAWorkerAreDoneThereAtOnce) {
  ASSERT_EQ(HeldBytes(), 0u);
  const counters::Snapshot before = Counters().Snapshot();
  AsyncFixture f;
  Holder moving(1000);
  moving.Store(kBudgetSegs / 2);
  moving.conn->setAsyncMode(f.workers);
  OtherTask other;
  Holder theirs(2000);
  other.Run([&] { theirs.Store(kBudgetSegs - kBudgetSegs / 2 + 1); });
  EXPECT_EQ(Since(before, "held_budget_asks"), 1u);
  EXPECT_FALSE(moving.Dropped());
  f.workers->Flush();
  moving.log->AwaitEntry("OnRequest(t" + std::to_string(moving.sent - 1) + " nil)");
  EXPECT_EQ(Since(before, "held_budget_drops"), 1u);

  other.Run([&] { theirs.conn->close(); });

  // A worker's connection stores the budget's worth; the worker then waits.
  Holder worked(1001);
  worked.conn->setAsyncMode(f.workers);
  for (int k = 0; k < kBudgetSegs; ++k) {
    ASSERT_TRUE(worked.conn->enqueue(worked.wire.Seg(true, 1000 + k * kBigSeg, 5000, kBigSeg, 'b', k)));
    f.workers->Flush();
  }
  ASSERT_TRUE(testutil::Eventually([&] { return worked.conn->heldBytes() >= kBudgetSegs * kBigHeld; }));
  Holder late(2001);
  other.Run([&] { late.Store(1); });
  EXPECT_EQ(Since(before, "held_budget_asks"), 2u);
  worked.log->AwaitEntry("OnRequest(t" + std::to_string(kBudgetSegs - 1) + " nil)");
  EXPECT_EQ(Since(before, "held_budget_drops"), 2u);
  EXPECT_FALSE(late.Dropped());

  moving.conn->close();
  worked.conn->close();
  f.workers->Flush();
  moving.log->AwaitEntry("released");
  worked.log->AwaitEntry("released");
  other.Run([&] { late.conn->close(); });
  EXPECT_EQ(HeldBytes(), 0u);
}

// Entries kept back when the pool shuts down are dropped without a handler
// call, and their connections stop counting as active.
TEST(TcpConnectionAsync, EntriesKeptBackAtShutdownAreDropped) {
  AsyncFixture f;
  f.conn->setAsyncMode(f.workers);
  ASSERT_TRUE(f.conn->enqueue(f.wire.Seg(true, 1000, 5000, 100, 'a', 1)));
  EXPECT_EQ(f.workers->Active(), 1);
  f.workers->Shutdown();
  f.workers->Flush();
  EXPECT_EQ(f.workers->Active(), 0);
  EXPECT_FALSE(f.conn->enqueue(f.wire.Seg(true, 1100, 5000, 100, 'b', 2)));
  f.workers->Join();
  EXPECT_EQ(f.log->Take(), Log{});
}

// A connection that is never closed keeps the end-of-capture wait only until
// its time-out on the clock.
TEST(TcpConnectionAsync, AwaitInactiveGivesUpAfterItsTimeout) {
  AsyncFixture f;
  f.conn->setAsyncMode(f.workers);
  f.workers->Flush();
  EXPECT_EQ(f.NextWait(), rt::Duration{0});
  std::atomic<int32_t> left{-1};
  std::thread waiter([&] { left = f.workers->AwaitInactive(std::chrono::seconds(5)); });
  f.clock.AwaitSleepers(1);
  f.clock.Advance(std::chrono::seconds(5));
  waiter.join();
  EXPECT_EQ(left.load(), 1);
  f.Close();
  f.AwaitClosed();
}

}  // namespace
}  // namespace qx::sniffer
