// The agent's losses end to end: the built agent reads small captures made
// here, each losing data in one way, and reports what it lost as points at
// the aggregator stand-in, in a WARN line, and in its totals at INFO when it
// ends; a clean capture shows zeros and no WARN.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "agents/queryagent/selftel/losses.h"
#include "tests/e2e/agent_with_peers.h"
#include "tests/support/agent_process.h"
#include "tests/support/aggregator_listener.h"
#include "tests/support/case_name.h"
#include "tests/support/cql_frames.h"
#include "tests/support/pcap_writer.h"

namespace {

using namespace qx::testsupport;
using namespace qx::testsupport::cql;
using qx::queryagent::kLossKinds;
using qx::queryagent::LossKind;
using qx::queryagent::LossPointName;

constexpr const char* kServer = "127.0.0.1";
constexpr uint16_t kServerPort = 9042;

Bytes Query(uint16_t stream, const std::string& text) { return Request(Opcode::QUERY, stream, QueryBody(text)); }
Bytes Answer(uint16_t stream) { return Response(Opcode::RESULT, stream, VoidBody()); }

// One request and its answer.
void Exchange(PcapWriter& w, TcpConversation& c, uint16_t stream, const std::string& text) {
  w.Add(c.Request(Query(stream, text)));
  w.Add(c.Response(Answer(stream)));
}

// A client's connection on that port, opened and with one answered request.
TcpConversation Opened(PcapWriter& w, uint16_t port) {
  TcpConversation c("10.1.0.1", port, kServer, kServerPort);
  w.Add(c.Handshake());
  Exchange(w, c, 1, "select a from t");
  return c;
}

void Close(PcapWriter& w, TcpConversation& c) {
  w.Add(c.ClientFin());
  w.Add(c.ServerFin());
}

// A request of many segments of at most 60,000 bytes each.
void LongRequest(PcapWriter& w, TcpConversation& c, const Bytes& frame) {
  for (size_t at = 0; at < frame.size(); at += 60000) {
    w.Add(c.Request(std::span<const uint8_t>(frame).subspan(at, std::min<size_t>(60000, frame.size() - at))));
  }
}

struct Case {
  const char* name;
  std::vector<std::string> extraArgs;
  std::function<void(PcapWriter&)> capture;
  std::map<std::string, double> losses;  // by kind; every other kind is 0
  std::string said;                      // the losses as the log says them; empty: none
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"clean",
       {},
       [](PcapWriter& w) {
         TcpConversation c = Opened(w, 40000);
         Exchange(w, c, 2, "select b from t");
         Close(w, c);
       },
       {},
       ""},
      // The middle of three segments of the second request is lost; the
      // answer acknowledges all three: a gap of its 60 bytes, the request's
      // frame lost in it, and its answer matching nothing.
      {"a lost segment",
       {},
       [](PcapWriter& w) {
         TcpConversation c = Opened(w, 40001);
         const Bytes q = Query(2, "select b from t where k = '" + std::string(200, 'x') + "'");
         const std::span<const uint8_t> all(q);
         w.Add(c.Request(all.subspan(0, 60)));
         (void)c.Request(all.subspan(60, 60));  // not captured
         w.Add(c.Request(all.subspan(120)));
         w.Add(c.Response(Answer(2)));
         Exchange(w, c, 3, "select c from t");
         Close(w, c);
       },
       {{"holes", 1}, {"hole_bytes", 60}, {"frames_lost_to_holes", 1}, {"orphan_responses", 1}},
       "1 gap in the captured streams, 60 bytes lost in capture gaps, 1 frame lost to capture gaps, 1 response that "
       "matched no request"},
      // Three unanswered requests of 900 kB each: the third goes over the
      // connection's 2 MiB budget and flushes the first two; the end of the
      // connection reports the third.
      {"over the pending budget",
       {},
       [](PcapWriter& w) {
         TcpConversation c("10.1.0.1", 40002, kServer, kServerPort);
         w.Add(c.Handshake());
         for (uint16_t stream = 1; stream <= 3; ++stream) {
           LongRequest(w, c, Query(stream, "select * from t where k = '" + std::string(900000, 'x') + "'"));
         }
         Close(w, c);
       },
       {{"unanswered_requests", 3}, {"budget_flushes", 1}},
       "3 requests reported without their response, 1 flush of a connection's pending requests over their budget"},
      // Three connections open at once with room for two: the third's SYN
      // evicts the first.
      {"more connections than max-conn",
       {"--max-conn=2"},
       [](PcapWriter& w) {
         std::vector<TcpConversation> conns;
         for (uint16_t i = 0; i < 3; ++i) conns.emplace_back("10.1.0.1", 40010 + i, kServer, kServerPort);
         for (auto& c : conns) {
           w.Add(c.Handshake());
           Exchange(w, c, 1, "select a from t");
         }
         for (auto& c : conns) Close(w, c);
       },
       {{"connections_evicted", 1}},
       "1 connection evicted from a full table (max-conn 2)"},
      // A request whose header names protocol version 0x7f.
      {"a corrupt frame",
       {},
       [](PcapWriter& w) {
         TcpConversation c = Opened(w, 40003);
         w.Add(c.Request(Frame(Hdr(0x7f, false, 0, 2, static_cast<uint8_t>(Opcode::QUERY)), QueryBody("select b"))));
         Exchange(w, c, 3, "select c from t");
         Close(w, c);
       },
       {{"corrupt_frames", 1}, {"resyncs", 1}},
       "1 frame start found again by searching after a gap or an unreadable header, 1 frame given up as unreadable"},
  };
  return cases;
}

// The last value of every loss point that reached the aggregator, once
// every kind has arrived with the values `want` expects (at most 10 s, real
// time: the agent has ended, its last batches may still be on their way).
std::map<std::string, double> LossPoints(AggregatorListener& aggregator, const std::map<std::string, double>& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::map<std::string, double> got;
    const std::vector<qx::telemetry::Observation> points = aggregator.Points();
    for (const auto& p : points) {
      if (!want.contains(p.Name)) continue;
      EXPECT_EQ(p.Type, 'd') << p.Name;
      got[p.Name] = p.Value;
    }
    if (got == want || std::chrono::steady_clock::now() > deadline) return got;
    aggregator.WaitPoints(points.size() + 1, std::chrono::milliseconds(200));
  }
}

// The texts of the lines of that level ("WARN") that start with `prefix`.
std::vector<std::string> LinesOf(const std::string& err, const std::string& level, const std::string& prefix) {
  std::vector<std::string> out;
  const RE2 re("\\[" + level + "\\] pid\\[[0-9]+\\] (" + RE2::QuoteMeta(prefix) + ".*)");
  std::string line, text;
  for (size_t at = 0; at < err.size(); at += line.size() + 1) {
    line = err.substr(at, err.find('\n', at) - at);
    if (RE2::PartialMatch(line, re, &text)) out.push_back(text);
  }
  return out;
}

class Losses : public AgentWithPeers, public ::testing::WithParamInterface<Case> {};

TEST_P(Losses, ReachTheAggregatorAndTheLog) {
  const Case& c = GetParam();
  PcapWriter w;
  c.capture(w);
  std::vector<std::string> extra = {"--fetch-config=false"};
  extra.insert(extra.end(), c.extraArgs.begin(), c.extraArgs.end());
  const AgentResult r = Run(Args(w.Finish(), std::string(kServer) + ":" + std::to_string(kServerPort), extra));
  ASSERT_EQ(r.status, 0) << r.err;

  // Every kind is a point, those this capture does not lose at 0.
  std::map<std::string, double> want;
  for (const LossKind& k : kLossKinds) {
    auto it = c.losses.find(std::string(k.name));
    want[LossPointName(k)] = it == c.losses.end() ? 0 : it->second;
  }
  EXPECT_EQ(LossPoints(*aggregator_, want), want);

  // One WARN line (the run is far shorter than a minute), and the same
  // figures as the totals just before the last line.
  const std::vector<std::string> warned = LinesOf(r.err, "WARN", "");
  const std::vector<std::string> totals = LinesOf(r.err, "INFO", "Losses since start: ");
  if (c.said.empty()) {
    EXPECT_EQ(warned, std::vector<std::string>{});
    EXPECT_EQ(totals, std::vector<std::string>{"Losses since start: none"});
  } else {
    ASSERT_EQ(warned.size(), 1u) << r.err;
    EXPECT_TRUE(RE2::FullMatch(warned[0], "Losses in the last [0-9]+ s: " + RE2::QuoteMeta(c.said))) << warned[0];
    EXPECT_EQ(totals, std::vector<std::string>{"Losses since start: " + c.said});
  }
  EXPECT_TRUE(RE2::PartialMatch(r.err, R"(\] Losses since start: [^\n]*\n[^\n]* exiting main\n$)")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Captures, Losses, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return CaseName(i.param.name); });

}  // namespace
