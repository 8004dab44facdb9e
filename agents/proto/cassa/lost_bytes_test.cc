// Bytes the capture lost, handed to the decoder as holes: the frames that
// run into a hole are dropped (a request whose response lost bytes is
// reported without it), and reading resumes at the next frame start, known
// from the header lengths or, where a hole took a header, found by a header
// that the next one confirms.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/proto/cassa/cql_connection_state.h"
#include "agents/proto/cassa/cql_counters.h"
#include "agents/proto/cassa/testing/cql_test_util.h"
#include "tests/support/cql_frames.h"

namespace qx::cassa {
namespace {

namespace cql = testsupport::cql;
using cql::Bytes;
using cql::Opcode;
using std::chrono::milliseconds;
using testutil::Conn;
using testutil::kT0;
using testutil::Segments;

constexpr int kFrames = 5;
const rt::WallTime kAnswered = kT0 + milliseconds(3);

std::string Text(uint16_t stream) { return "select v from t where k = " + std::to_string(stream); }

// Frames 1 to kFrames of one direction, back to back, and where each starts.
struct Stream {
  Bytes bytes;
  std::vector<size_t> starts;  // [stream id] = offset, [kFrames + 1] = the end
};

Stream Frames(bool requests, const std::map<uint16_t, Bytes>& bodies = {}) {
  Stream s;
  s.starts.push_back(0);
  for (uint16_t id = 1; id <= kFrames; ++id) {
    s.starts.push_back(s.bytes.size());
    const Bytes f = requests ? cql::Request(Opcode::QUERY, id, cql::QueryBody(Text(id)))
                             : cql::Response(Opcode::RESULT, id,
                                             bodies.count(id) ? bodies.at(id) : cql::RowsBody(10 * id));
    s.bytes.insert(s.bytes.end(), f.begin(), f.end());
  }
  s.starts.push_back(s.bytes.size());
  return s;
}

// The bytes [from, to) as stored segments of at most 100 bytes, the ranges
// in `lost` handed over as holes.
void Store(Segments& segs, const Bytes& b, size_t from, size_t to, const std::vector<std::pair<size_t, size_t>>& lost,
           rt::WallTime ts) {
  for (size_t at = from; at < to;) {
    size_t next = to;
    bool hole = false;
    for (const auto& [a, z] : lost) {
      if (a <= at && at < z) {
        next = std::min(next, z);
        hole = true;
      } else if (at < a) {
        next = std::min(next, a);
      }
    }
    if (hole) {
      segs.Hole(static_cast<uint32_t>(next - at));
      at = next;
      continue;
    }
    next = std::min(next, at + 100);
    segs.Add(std::span<const uint8_t>(b.data() + at, next - at), ts);
    at = next;
  }
}

// A response body that holds, in a column value, bytes that read as a
// response header whose length leads to no other header.
Bytes BodyWithAFalseHeader() {
  cql::Writer w;
  w.Int(2).Int(0x0001).Int(1).String("ks").String("t").String("c").Short(0x000D).Int(1);
  const Bytes fake = {0x84, 0x00, 0x00, 0x07, 0x08, 0x00, 0x00, 0x00, 0x10};
  Bytes value(fake);
  value.insert(value.end(), 40, 'z');
  w.BytesValue(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  return w.take();
}

struct Want {
  std::set<uint16_t> paired, without;  // requests by stream id; the others are not reported
  uint64_t lostFrames, resyncs, unmatched;
};

struct Case {
  const char* name;
  bool holesInRequests;
  // Offsets of the bytes lost, from the frame starts of the direction.
  std::function<std::vector<std::pair<size_t, size_t>>(const Stream&)> lost;
  Want want;
  std::map<uint16_t, Bytes> bodies = {};  // response bodies other than Rows
};

// Requests on streams 1 to 5 and their responses, with bytes of one
// direction lost; the stored bytes are offered in one call, then the
// connection's end reports what is still pending.
TEST(LostBytes, FramesResumeAfterAHoleAndOnlyThoseItTouchedAreLost) {
  using Ranges = std::vector<std::pair<size_t, size_t>>;
  const Case cases[] = {
      {"a hole inside a body", false,
       [](const Stream& s) { return Ranges{{s.starts[2] + 20, s.starts[2] + 30}}; },
       {{1, 3, 4, 5}, {2}, 1, 0, 0}},
      {"a hole ending where the next frame starts", false,
       [](const Stream& s) { return Ranges{{s.starts[2] + 20, s.starts[3]}}; },
       {{1, 3, 4, 5}, {2}, 1, 0, 0}},
      {"a hole taking a body's end and the next header", false,
       [](const Stream& s) { return Ranges{{s.starts[2] + 20, s.starts[3] + 12}}; },
       {{1, 4, 5}, {2, 3}, 1, 1, 0}},
      {"a hole taking a header cut at its fourth byte", false,
       [](const Stream& s) { return Ranges{{s.starts[3] + 4, s.starts[3] + 30}}; },
       {{1, 2, 4, 5}, {3}, 1, 1, 0}},
      {"a hole starting at a frame start", false,
       [](const Stream& s) { return Ranges{{s.starts[3], s.starts[3] + 5}}; },
       {{1, 2, 4, 5}, {3}, 0, 1, 0}},
      {"a hole of two whole frames", false,
       [](const Stream& s) { return Ranges{{s.starts[2], s.starts[4]}}; },
       {{1, 4, 5}, {2, 3}, 0, 1, 0}},
      {"the last frame found after a hole, confirmed by the end of the bytes", false,
       [](const Stream& s) { return Ranges{{s.starts[4] + 2, s.starts[4] + 11}}; },
       {{1, 2, 3, 5}, {4}, 1, 1, 0}},
      {"a frame found after a hole, confirmed by ending where a second hole starts", false,
       [](const Stream& s) { return Ranges{{s.starts[2] + 2, s.starts[2] + 11}, {s.starts[4], s.starts[4] + 5}}; },
       {{1, 3, 5}, {2, 4}, 1, 2, 0}},
      {"two holes, the first one's frame skipped into the second", false,
       [](const Stream& s) { return Ranges{{s.starts[1] + 15, s.starts[1] + 20}, {s.starts[1] + 30, s.starts[2] + 3}}; },
       {{3, 4, 5}, {1, 2}, 1, 1, 0}},
      {"a false header in a body after the hole is not confirmed", false,
       [](const Stream& s) { return Ranges{{s.starts[2] + 2, s.starts[2] + 20}}; },
       {{1, 3, 4, 5}, {2}, 1, 1, 0},
       {{2, BodyWithAFalseHeader()}}},
      {"a hole in the requests", true,
       [](const Stream& s) { return Ranges{{s.starts[2] + 3, s.starts[3]}}; },
       {{1, 3, 4, 5}, {}, 1, 1, 1}},
      {"a hole taking the first request's header", true,
       [](const Stream&) { return Ranges{{0, 6}}; },
       {{2, 3, 4, 5}, {}, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    settings.CaptureQueryFulltext = true;
    Conn conn(settings);
    const counters::Snapshot before = Counters().Snapshot();
    const Stream req = Frames(true);
    const Stream rsp = Frames(false, c.bodies);
    Segments reqSegs, rspSegs;
    Store(reqSegs, req.bytes, 0, req.bytes.size(), c.holesInRequests ? c.lost(req) : Ranges{}, kT0);
    Store(rspSegs, rsp.bytes, 0, rsp.bytes.size(), c.holesInRequests ? Ranges{} : c.lost(rsp), kAnswered);
    conn.Request(reqSegs);
    conn.Response(rspSegs);
    conn.Flush();
    std::set<uint16_t> paired, without;
    for (const auto& e : conn.Drain()) {
      const uint16_t id = static_cast<uint16_t>(std::stoi(e->Text().substr(e->Text().rfind(' ') + 1)));
      const bool answered = e->Duration() == milliseconds(3);
      EXPECT_TRUE((answered ? paired : without).insert(id).second) << "twice: " << id;
      if (answered) {
        EXPECT_EQ(e->AffectedRows(), c.bodies.count(id) ? 1u : 10u * id) << id;
      }
    }
    EXPECT_EQ(paired, c.want.paired);
    EXPECT_EQ(without, c.want.without);
    const counters::Snapshot counted = Counters().Snapshot().Since(before);
    EXPECT_EQ(counted.Get("frames_lost_to_holes"), c.want.lostFrames);
    EXPECT_EQ(counted.Get("resyncs"), c.want.resyncs);
    EXPECT_EQ(counted.Get("unmatched_responses"), c.want.unmatched);
    EXPECT_EQ(counted.Get("corrupt_frames"), 0u);
    // Each event without its response, whether a hole took the response or
    // the flush ended the request, is counted once.
    EXPECT_EQ(counted.Get("unanswered_requests"), without.size());
  }
}

// Where the next frame starts is known only once bytes that are still to
// come have arrived: the decoder keeps what it has and goes on when they do.
TEST(LostBytes, WhereTheNextFrameStartsMayWaitForMoreBytes) {
  struct Split {
    const char* name;
    std::pair<size_t, size_t> lost;  // offsets from frame 3's start
    bool frame3Known;                // its header was read before the hole
  };
  const Split splits[] = {
      // Frame 3's length says frame 4 starts after bytes of which only some
      // have arrived: what has arrived is passed and given back.
      {"the rest of a frame to skip", {30, 40}, true},
      // Frame 3's header was lost: frame 4's header needs the next one to be
      // confirmed, of which only four bytes have arrived: they are kept.
      {"the header that confirms", {2, 20}, false},
  };
  for (const Split& sp : splits) {
    SCOPED_TRACE(sp.name);
    Settings settings;
    settings.CaptureQueryFulltext = true;
    Conn conn(settings);
    const Stream req = Frames(true);
    const Stream rsp = Frames(false);
    Segments reqSegs, rspSegs;
    Store(reqSegs, req.bytes, 0, req.bytes.size(), {}, kT0);
    conn.Request(reqSegs);
    const size_t cut = sp.frame3Known ? rsp.starts[3] + 50 : rsp.starts[5] + 4;
    Store(rspSegs, rsp.bytes, 0, cut, {{rsp.starts[3] + sp.lost.first, rsp.starts[3] + sp.lost.second}}, kAnswered);
    EXPECT_EQ(conn.Response(rspSegs), sp.frame3Known);  // emptied, or bytes kept
    // The requests reported, and whether with their response.
    using Got = std::set<std::pair<std::string, bool>>;
    auto drained = [&conn] {
      Got out;
      for (const auto& e : conn.Drain()) out.emplace(e->Text(), e->Duration() == milliseconds(3));
      return out;
    };
    Got first = {{Text(1), true}, {Text(2), true}};
    if (sp.frame3Known) first.emplace(Text(3), false);  // dropped at once: its request is reported
    EXPECT_EQ(drained(), first);
    Store(rspSegs, rsp.bytes, cut, rsp.bytes.size(), {}, kAnswered);
    EXPECT_TRUE(conn.Response(rspSegs));
    EXPECT_EQ(drained(), (Got{{Text(4), true}, {Text(5), true}}));
    conn.Flush();
    EXPECT_EQ(drained(), (sp.frame3Known ? Got{} : Got{{Text(3), false}}));
  }
}

}  // namespace
}  // namespace qx::cassa
