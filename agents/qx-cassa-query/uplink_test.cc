// Runs the agent end to end against local stand-ins for everything it talks
// to: the vendor API (a local HTTPS server, whose own root the end-to-end
// build of the agent trusts), qx-aggregator (a unix socket that decodes the
// binary format), the companion agent's socket, and an HTTP proxy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/agent_with_peers.h"
#include "tests/support/agent_process.h"
#include "tests/support/aggregator_listener.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/cql_frames.h"
#include "tests/support/https_server.h"
#include "tests/support/loopback.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_writer.h"

namespace {

using nlohmann::json;
using qx::telemetry::Observation;
using qx::testsupport::AgentResult;
using qx::testsupport::AggregatorListener;
using qx::testsupport::HttpReply;
using qx::testsupport::HttpRequest;
using qx::testsupport::Testdata;
using Points = std::vector<Observation>;

using qx::testsupport::kCqltraceServers;
constexpr const char* kConfigPath = "/api/v2/hosts/7/agents/qx-cassa-query/config";
constexpr const char* kReportTarget = "/api/v2/hosts/7/agents/qx-cassa-query/config/current?version=1";
constexpr const char* kCheckinPath = "/api/v2/hosts/7/agents/qx-cassa-query/checkin";
constexpr const char* kEventsPath = "/api/v2/events";
constexpr const char* kQueriesPath = "/api/v2/queries";

// The sum of the points whose names match `re`, over every batch.
double Sum(const Points& pts, const std::string& re) {
  double s = 0;
  for (const auto& p : pts) {
    if (RE2::FullMatch(p.Name, re)) s += p.Value;
  }
  return s;
}

// The largest value of a running total (type 'd') over every batch.
double Last(const Points& pts, const std::string& name) {
  double v = -1;
  for (const auto& p : pts) {
    if (p.Name == name && p.Value > v) v = p.Value;
  }
  return v;
}

std::set<std::string> Names(const Points& pts, const std::string& re = ".*") {
  std::set<std::string> out;
  for (const auto& p : pts) {
    if (RE2::FullMatch(p.Name, re)) out.insert(p.Name);
  }
  return out;
}

// Waits on the listener (at most 10 s) until `done` holds for what arrived.
Points WaitUntil(AggregatorListener& l, const std::function<bool(const Points&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    Points pts = l.Points();
    if (done(pts) || std::chrono::steady_clock::now() > deadline) return pts;
    l.WaitPoints(pts.size() + 1, std::chrono::milliseconds(100));
  }
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

json BodyJson(const HttpRequest& r) {
  json j = json::parse(r.GunzippedBody(), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.method << " " << r.target;
  return j;
}

// The companion agent's socket: a unix listener that only counts connections.
class CompanionSocket {
 public:
  explicit CompanionSocket(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = qx::testsupport::ListenUnix(path, 16);
    EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
  }
  ~CompanionSocket() {
    for (int c : accepted_) close(c);
    close(fd_);
  }
  // Waits at most `timeout` for a connection; a connection made earlier
  // waits in the backlog even after its peer has gone.
  bool WaitConnection(std::chrono::milliseconds timeout) {
    int c = qx::testsupport::AcceptWithin(fd_, timeout);
    if (c < 0) return false;
    accepted_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::vector<int> accepted_;
};

// Every test here runs the agent against the local peers.
class Uplink : public qx::testsupport::AgentWithPeers {};

// ---- query metrics -----------------------------------------------------------------

struct MetricsCase {
  const char* capture;
  const char* binding;
  double queries;                                    // agents.qx_cassa_query.queries.tput at the end
  std::vector<std::pair<std::string, double>> sums;  // name pattern -> sum over every batch
  std::vector<std::string> families;                 // every host.queries.*.tput name, when given
};

// Each capture is read in well under a second, so the tick hub may never
// tick: what it counts reaches the aggregator in the batch that the metrics
// task makes when its input closes, which the shutdown lets through before
// the sender stops.
TEST_F(Uplink, QueryMetricsOfACaptureReachTheAggregator) {
  const MetricsCase cases[] = {
      {"cqltrace-v3-simple.pcap",
       kCqltraceServers,
       30,
       {{"host\\.queries\\.q\\.[0-9a-f]{16}\\.tput", 12},
        {"host\\.queries\\.p\\.[0-9a-f]{16}\\.tput", 6},
        {"host\\.queries\\.e\\.[0-9a-f]{16}\\.tput", 12},
        {"host\\.totals\\.queries\\.tput", 30},
        {"host\\.totals\\.queries\\.errors\\.8704\\.tput", 2},
        {"host\\.totals\\.queries\\.errors\\.cassa\\.8704\\.tput", 2},
        {"host\\.totals\\.queries\\.errors\\.9472\\.tput", 1},
        {"host\\.totals\\.queries\\.errors\\.cassa\\.9472\\.tput", 1},
        {"host\\.totals\\.queries\\.errors\\.tput", 3},
        {"host\\.totals\\.queries\\.errors\\.cassa\\.tput", 3}},
       {}},
      {"packetbeat-v4-select.pcap",
       "127.0.0.1:9042",
       1,
       {{"host\\.totals\\.queries\\.tput", 1}},
       {"host.queries.q.19a1f14efc0f221d.tput"}},
      {"cqltrace-v3-load.pcap",
       kCqltraceServers,
       11788,
       {{"host\\.queries\\.e\\.[0-9a-f]{16}\\.tput", 11775},
        {"host\\.queries\\.[qp]\\.[0-9a-f]{16}\\.tput", 13},
        {"host\\.totals\\.queries\\.tput", 11788}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    AgentResult r = Run(Args(Testdata(c.capture), c.binding, {"--fetch-config=false"}));
    EXPECT_EQ(r.status, 0) << r.err;
    Points pts = WaitUntil(*aggregator_,
                           [&](const Points& p) { return Last(p, "agents.qx_cassa_query.queries.tput") >= c.queries; });
    EXPECT_EQ(Last(pts, "agents.qx_cassa_query.queries.tput"), c.queries);
    for (const auto& [re, want] : c.sums) EXPECT_EQ(Sum(pts, re), want) << re;
    if (!c.families.empty()) {
      EXPECT_EQ(Names(pts, "host\\.queries\\.[qpe]\\.[0-9a-f]{16}\\.tput"),
                std::set<std::string>(c.families.begin(), c.families.end()));
    }
    // Every batch carries the 13 latency bands and the host id.
    std::set<std::string> bands = Names(pts, "host\\.totals\\.queries\\.latency\\.band_.*\\.count");
    EXPECT_EQ(bands.size(), 13u);
    EXPECT_EQ(bands.count("host.totals.queries.latency.band_0000000us_0000100us.count"), 1u);
    EXPECT_EQ(bands.count("host.totals.queries.latency.band_0640000us_1000000us.count"), 1u);
    EXPECT_EQ(bands.count("host.totals.queries.latency.band_1000000us_inf.count"), 1u);
    for (const auto& p : pts) EXPECT_EQ(p.Host, 7u) << p.Name;
    EXPECT_TRUE(aggregator_->Errors().empty()) << ::testing::PrintToString(aggregator_->Errors());
    // The next case starts from an empty listener.
    aggregator_.reset();
    aggregator_ = AggregatorListener::Unix(dir_ + "/aggr.sock");
  }
}

// ---- an aggregator that stops accepting ------------------------------------------------

// One client connection's traffic in three pieces of one capture stream:
// the handshake and a statement on ks.first; a statement on ks.second; then
// kBulk statements on ks.bulk and a last one on ks.last_of_all, each a
// query family of its own.
constexpr int kBulk = 6000;
struct PhasedCapture {
  std::string first, second, bulk;
};
PhasedCapture MakePhasedCapture() {
  using namespace qx::testsupport;
  using namespace qx::testsupport::cql;
  TcpConversation c("127.0.0.1", 40000, "127.0.0.1", 9042);
  uint16_t stream = 0;
  auto statement = [&](PcapWriter& w, const std::string& text) {
    stream = static_cast<uint16_t>(stream % 100 + 1);
    w.Add(c.Request(Request(Opcode::QUERY, stream, QueryBody(text))));
    w.Add(c.Response(Response(Opcode::RESULT, stream, VoidBody())));
  };
  // Each writer makes a file of its own; the later pieces go without its header.
  auto piece = [](PcapWriter& w, bool header) { return FileBytes(w.Finish()).substr(header ? 0 : 24); };
  PhasedCapture out;
  PcapWriter first, second, bulk;
  first.Add(c.Handshake());
  first.Add(c.Request(Request(Opcode::STARTUP, 0, StartupBody({{"CQL_VERSION", "3.0.0"}}))));
  first.Add(c.Response(Response(Opcode::READY, 0, {})));
  statement(first, "SELECT v FROM ks.first WHERE k = 1");
  out.first = piece(first, true);
  statement(second, "SELECT v FROM ks.second WHERE k = 2");
  out.second = piece(second, false);
  for (int i = 0; i < kBulk; ++i) statement(bulk, "SELECT v FROM ks.bulk WHERE k = " + std::to_string(i));
  statement(bulk, "SELECT v FROM ks.last_of_all WHERE k = 0");
  out.bulk = piece(bulk, false);
  return out;
}

struct StuckCase {
  const char* what;
  int backlog;
  bool fromTheStart;  // else the aggregator works first, then hangs with its backlog full
};

// An aggregator that stops accepting holds back neither the metrics nor the
// capture: with a queue of only 4 metric batches (the end-to-end build's
// setting), every event is decoded and counted while no batch gets through.
// Every event reaches the sampling loop (block-fanout), so the digest of the
// capture's last statement at the API shows that the capture got to its end;
// the metrics of every event reach the aggregator once it accepts again. The
// capture comes in pieces, each after the previous one's new family reached
// the API, so that the metric tasks have ticked with the aggregator stuck
// before the bulk arrives.
TEST_F(Uplink, AggregatorThatStopsAcceptingHoldsBackNoCapture) {
  const PhasedCapture capture = MakePhasedCapture();
  const StuckCase cases[] = {
      {"never accepts: its one backlog place holds the probe's connection", 0, true},
      {"works, then stops accepting with its backlog full", 4, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = dir_ + "/stuck" + std::to_string(++n);
    std::filesystem::create_directories(sub);
    aggregator_ = AggregatorListener::Unix(sub + "/aggr.sock", c.backlog);
    if (c.fromTheStart) aggregator_->PauseAccepting(true);
    const size_t before = api_.RequestCount();
    auto since = [&] {
      std::vector<HttpRequest> reqs = api_.Requests();
      return std::vector<HttpRequest>(reqs.begin() + static_cast<std::ptrdiff_t>(before), reqs.end());
    };
    auto catalogued = [&](const std::string& table) {
      return qx::testsupport::WaitForApi(api_, [&](const std::vector<HttpRequest>&) {
        return qx::testsupport::HasRequest(since(), "PUT", kQueriesPath, table);
      });
    };

    qx::testsupport::PipedCapture pipe(sub + "/capture.pcap");
    auto agent = Start(Args(pipe.path(), "127.0.0.1:9042", {"--fetch-config=false", "--block-fanout"}),
                       {"E2E_STATS_QUEUE_SIZE=4"});
    ASSERT_TRUE(pipe.Open(*agent)) << agent->Wait().err;
    if (!c.fromTheStart) {
      ASSERT_FALSE(aggregator_->WaitPoints(1).empty()) << "the aggregator never got a batch";
      aggregator_->PauseAccepting(true);
      aggregator_->DropConnections();
      ASSERT_GT(aggregator_->FillBacklog(), 0u);
    }
    const size_t pointsWhenStuck = aggregator_->Points().size();

    ASSERT_TRUE(pipe.Write(capture.first));
    ASSERT_TRUE(catalogued("ks.first"));
    ASSERT_TRUE(pipe.Write(capture.second));
    ASSERT_TRUE(catalogued("ks.second"));
    ASSERT_TRUE(pipe.Write(capture.bulk)) << "the capture stopped reading";
    EXPECT_TRUE(catalogued("ks.last_of_all")) << "the capture did not get to its end";
    EXPECT_EQ(aggregator_->Points().size(), pointsWhenStuck) << "the aggregator was not stuck";

    aggregator_->PauseAccepting(false);
    Points pts = WaitUntil(*aggregator_, [](const Points& p) {
      return Last(p, "agents.qx_cassa_query.queries.tput") >= kBulk + 3;
    });
    EXPECT_EQ(Last(pts, "agents.qx_cassa_query.queries.tput"), kBulk + 3);
    pipe.Close();
    AgentResult r = agent->Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), "\\] qx-cassa-query version 1\\.0\\.0 exiting main$")) << r.err;
    // The batches that met the hung aggregator are reported lost (the first
    // failure of the minute: a connect refused, or a dropped connection), on
    // a line with its level and process id like every other.
    EXPECT_TRUE(RE2::PartialMatch(r.err, "\\[ERROR\\] pid\\[[0-9]+\\] error sending gob \\([0-9]+ obs [0-9]+ bytes\\) to "
                                         "aggregator: sent 0 bytes- "
                                         "(UnixClient.Write: cannot connect|write unix )"))
        << r.err;
    EXPECT_TRUE(aggregator_->Errors().empty()) << ::testing::PrintToString(aggregator_->Errors());
  }
}

// The default kind of list: a unix path where no aggregator listens, then a
// UDP address. The probe spends up to 4 s on the path; meanwhile nothing
// reads the queue of batches.
// - A run shorter than that: its batches wait in the closed queue, the probe
//   stops retrying and they all go to the UDP address, and the shutdown
//   completes.
// - A longer run with a queue of 8 batches (more than one second's batches,
//   fewer than the probe's seconds bring): the oldest batches are dropped,
//   counted and warned about, and the metrics go on over UDP.
TEST_F(Uplink, AbsentFirstAggregatorCostsNoBatchOfAShortRunAndOverflowIsCounted) {
  const std::string absent = dir_ + "/absent/ipc.gob";
  struct Case {
    const char* what;
    bool held;  // the capture is held open until the metrics flow
  };
  const Case cases[] = {{"a run shorter than the probe", false}, {"a run that outlasts the probe", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    aggregator_ = AggregatorListener::Udp();
    std::vector<std::string> args;
    std::unique_ptr<qx::testsupport::PipedCapture> pipe;
    std::vector<std::string> env;
    if (c.held) {
      pipe = std::make_unique<qx::testsupport::PipedCapture>(dir_ + "/held.pcap");
      args = Args(pipe->path(), kCqltraceServers, {"--fetch-config=false"});
      env.push_back("E2E_STATS_QUEUE_SIZE=8");
    } else {
      args = Args(Testdata("cqltrace-v3-simple.pcap"), kCqltraceServers, {"--fetch-config=false"});
    }
    for (auto& a : args) {
      if (a.rfind("--aggr-uri=", 0) == 0) a = "--aggr-uri=" + absent + "," + aggregator_->Address();
    }
    auto agent = Start(args, env);
    if (c.held) {
      ASSERT_TRUE(pipe->Open(*agent)) << agent->Wait().err;
      // The first points over UDP: the probe is over.
      ASSERT_FALSE(aggregator_->WaitPoints(1).empty());
      ASSERT_TRUE(pipe->Write(FileBytes(Testdata("cqltrace-v3-simple.pcap"))));
      WaitUntil(*aggregator_, [](const Points& p) { return Last(p, "agents.qx_cassa_query.queries.tput") >= 30; });
      pipe->Close();
    }
    AgentResult r = agent->Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), "\\] qx-cassa-query version 1\\.0\\.0 exiting main$")) << r.err;
    EXPECT_NE(r.err.find("] Ignoring aggregator URI " + absent + ": UnixClient.Write: cannot connect\n"),
              std::string::npos)
        << r.err;
    Points pts =
        WaitUntil(*aggregator_, [](const Points& p) { return Last(p, "agents.qx_cassa_query.queries.tput") >= 30; });
    EXPECT_EQ(Last(pts, "agents.qx_cassa_query.queries.tput"), 30);
    // Every batch of the short run arrives (with a queue that drops, a
    // second's batch may be among those dropped).
    if (!c.held) {
      EXPECT_EQ(Sum(pts, "host\\.totals\\.queries\\.tput"), 30);
    }
    std::string dropped;
    const bool warned = RE2::PartialMatch(
        r.err, "\\[WARN\\] pid\\[[0-9]+\\] metrics queue to the aggregator is full: dropped the oldest batch \\(([0-9]+) dropped so far\\)\n",
        &dropped);
    EXPECT_EQ(warned, c.held) << r.err;
    if (c.held && warned) {
      EXPECT_GT(std::stoi(dropped), 0);
    }
  }
}

// ---- API: check-in, events, configuration --------------------------------------------

TEST_F(Uplink, CheckInStartupEventAndConfigurationReport) {
  AgentResult r = Run(Args(Testdata("packetbeat-v4-select.pcap"), "127.0.0.1:9042"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<HttpRequest> reqs = api_.Requests();
  ASSERT_GE(reqs.size(), 4u) << r.err;

  // In this order: the fetch at start-up, then the run loop's report,
  // first check-in and start-up event.
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, std::string("GET ") + kConfigPath);
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, std::string("PUT ") + kReportTarget);
  EXPECT_EQ(reqs[2].method + " " + reqs[2].target, std::string("POST ") + kCheckinPath);
  EXPECT_EQ(reqs[3].method + " " + reqs[3].target, std::string("POST ") + kEventsPath);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.Header("Authorization"), "Bearer t0k") << q.target;
    if (q.method != "GET") {
      EXPECT_EQ(q.Header("Content-Encoding"), "gzip") << q.target;
    }
  }

  json report = BodyJson(reqs[1]);
  EXPECT_EQ(report["Elems"]["api-token"], (json{{"Value", "********"}, {"Sensitive", true}}));
  EXPECT_EQ(report["Elems"]["api-uri"]["Sensitive"], true);
  EXPECT_EQ(report["Elems"]["host-id"], (json{{"Value", "7"}, {"Sensitive", false}}));
  EXPECT_EQ(report["Elems"]["binding"]["Value"], "127.0.0.1:9042");
  EXPECT_EQ(report["Elems"].size(), 76u);

  json checkin = BodyJson(reqs[2]);
  EXPECT_GT(checkin["pid"].get<int64_t>(), 0);
  EXPECT_EQ(checkin["version"], "1.0.0");
  EXPECT_TRUE(RE2::FullMatch(checkin["sha"].get<std::string>(), "[0-9a-f]{40}")) << checkin.dump();
  EXPECT_GT(checkin["started"].get<uint64_t>(), 0u);
  EXPECT_GE(checkin["ts"].get<uint64_t>(), checkin["started"].get<uint64_t>());
  // The first check-in shows the agent before its workers started, however
  // late a slow API lets it go out.
  EXPECT_TRUE(checkin["tasks"].is_array() && checkin["tasks"].empty()) << checkin.dump();

  json event = BodyJson(reqs[3]);
  EXPECT_EQ(event["type"], "Agent Startup");
  EXPECT_EQ(event["level"], "info");
  EXPECT_EQ(event["message"], "qx-cassa-query starting version 1.0.0");
  EXPECT_EQ(event["host"], 7);
  EXPECT_TRUE(RE2::FullMatch(event["uuid"].get<std::string>(), "[0-9a-f]{32}")) << event.dump();
  EXPECT_GE(event["start"].get<uint64_t>(), checkin["started"].get<uint64_t>());

  EXPECT_NE(r.err.find("[INFO] pid["), std::string::npos);
  EXPECT_NE(r.err.find("] checkin OK\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] sent agent startup event to API\n"), std::string::npos) << r.err;
  // The ordered shutdown completed (the exit timer would name what hung).
  EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), "\\] qx-cassa-query version 1\\.0\\.0 exiting main$")) << r.err;
}

// Without sampling there is no sample queue, but the companion link still
// runs and the shutdown still ends it in order.
TEST_F(Uplink, CompanionLinkWithoutSampling) {
  AgentResult r = Run(Args(Testdata("cqltrace-v3-simple.pcap"), kCqltraceServers, {"--disable-sampling"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), "\\] qx-cassa-query version 1\\.0\\.0 exiting main$")) << r.err;
  Points pts =
      WaitUntil(*aggregator_, [](const Points& p) { return Last(p, "agents.qx_cassa_query.queries.tput") >= 30; });
  EXPECT_EQ(Sum(pts, "host\\.totals\\.queries\\.tput"), 30);
}

// While a capture runs, the tick-driven tasks work: the check-in loop checks
// in at its first tick, the API-traffic task sends its counters to the
// aggregator, and the companion link connects. The capture is a pipe that
// the test holds open until it has seen all three, then fills and closes.
TEST_F(Uplink, WorkersRunWhileTheCaptureRuns) {
  const std::string fifo = dir_ + "/capture.pcap";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  CompanionSocket companion(CompanionPath());
  std::ifstream in(Testdata("cqltrace-v3-simple.pcap"), std::ios::binary);
  const std::string capture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(capture.size(), 24u);

  auto agent = std::async(std::launch::async, [&] { return Run(Args(fifo, kCqltraceServers)); });
  // The agent opens the pipe once its tasks run; until then, or if it ends
  // first, there is no reader.
  int fd = -1;
  while (fd < 0 && agent.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) FAIL() << agent.get().err;
  ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
  ASSERT_EQ(write(fd, capture.data(), 24), 24);  // the file header: the capture opens

  EXPECT_TRUE(companion.WaitConnection(std::chrono::seconds(10)));
  // The fetch, the report, the first check-in, the start-up event, then the
  // check-in loop's first check-in.
  EXPECT_TRUE(api_.WaitForRequests(5));
  Points traffic = WaitUntil(*aggregator_, [](const Points& p) {
    return !Names(p, "agents\\.qx_cassa_query\\.api\\.total\\.req_count").empty();
  });
  EXPECT_GE(Last(traffic, "agents.qx_cassa_query.api.total.req_count"), 4);

  ASSERT_EQ(write(fd, capture.data() + 24, capture.size() - 24), static_cast<ssize_t>(capture.size() - 24));
  close(fd);
  AgentResult r = agent.get();
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<HttpRequest> reqs = api_.Requests();
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(reqs[4].method + " " + reqs[4].target, std::string("POST ") + kCheckinPath);
  json loop = BodyJson(reqs[4]);
  ASSERT_TRUE(loop["tasks"].is_array()) << loop.dump();
  for (const auto& t : loop["tasks"]) {
    EXPECT_FALSE(t["name"].get<std::string>().empty()) << loop.dump();
    // The capture records its start before it reads the first packet.
    if (t["name"] == "sniffer.Run") {
      EXPECT_EQ(t["status"], "Started");
    }
    EXPECT_TRUE(
        RE2::FullMatch(t["status"].get<std::string>(), "Started|OK|Warn|Error|Unfinished|ExitedOK|ExitedWarn|Exited"))
        << loop.dump();
  }
  Points pts =
      WaitUntil(*aggregator_, [](const Points& p) { return Last(p, "agents.qx_cassa_query.queries.tput") >= 30; });
  EXPECT_EQ(Sum(pts, "host\\.totals\\.queries\\.tput"), 30);
}

// An API that answers the configuration fetch and holds every other request
// until the test lets them go: the capture runs and its metrics reach the
// aggregator meanwhile, and nothing else reaches the API before the
// configuration report, the first check-in and the start-up event, which
// then follow in their order.
TEST_F(Uplink, CaptureDoesNotWaitForAnApiThatHoldsItsAnswers) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      std::lock_guard<std::mutex> lk(mu);
      open = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  api_.SetHandler([gate](const HttpRequest& q) {
    if (q.method != "GET") {
      std::unique_lock<std::mutex> lk(gate->mu);
      gate->cv.wait(lk, [&] { return gate->open; });
    }
    HttpReply reply;
    reply.body = "{}";
    return reply;
  });
  // However the test ends, the held requests are answered, so that the
  // server's threads end.
  struct OpenOnExit {
    std::shared_ptr<Gate> g;
    ~OpenOnExit() { g->Open(); }
  } openOnExit{gate};

  qx::testsupport::PipedCapture capture(dir_ + "/capture.pcap");
  auto agent = Start(Args(capture.path(), kCqltraceServers));
  ASSERT_TRUE(capture.Open(*agent)) << "the capture did not start while the API held its answers";
  ASSERT_TRUE(capture.Write(FileBytes(Testdata("cqltrace-v3-simple.pcap"))));
  Points pts =
      WaitUntil(*aggregator_, [](const Points& p) { return Last(p, "agents.qx_cassa_query.queries.tput") >= 30; });
  EXPECT_EQ(Last(pts, "agents.qx_cassa_query.queries.tput"), 30);

  ASSERT_TRUE(api_.WaitForRequests(2));
  auto targets = [](const std::vector<HttpRequest>& reqs) {
    std::vector<std::string> out;
    for (const auto& q : reqs) out.push_back(q.method + " " + q.target);
    return out;
  };
  EXPECT_EQ(targets(api_.Requests()),
            (std::vector<std::string>{std::string("GET ") + kConfigPath, std::string("PUT ") + kReportTarget}));

  gate->Open();
  // The check-in loop's first check-in follows the start-up requests.
  EXPECT_TRUE(api_.WaitForRequests(5));
  capture.Close();
  AgentResult r = agent->Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), "\\] qx-cassa-query version 1\\.0\\.0 exiting main$")) << r.err;

  const std::vector<std::string> seen = targets(api_.Requests());
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{std::string("GET ") + kConfigPath, std::string("PUT ") + kReportTarget,
                                      std::string("POST ") + kCheckinPath, std::string("POST ") + kEventsPath}));
  EXPECT_EQ(BodyJson(api_.Requests()[3])["type"], "Agent Startup");
}

// Dry-run mutes everything that leaves the host but the configuration fetch.
TEST_F(Uplink, DryRunSendsNothingButTheConfigurationFetch) {
  CompanionSocket companion(CompanionPath());
  AgentResult r = Run(Args(Testdata("cqltrace-v3-simple.pcap"), kCqltraceServers, {"--dry-run"}));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<HttpRequest> reqs = api_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, std::string("GET ") + kConfigPath);
  // Whatever the agent had connected would wait in the listeners' backlogs.
  EXPECT_EQ(aggregator_->WaitAccepted(1, std::chrono::milliseconds(200)), 0u);
  EXPECT_TRUE(aggregator_->Points().empty());
  EXPECT_FALSE(companion.WaitConnection(std::chrono::milliseconds(0)));
  EXPECT_EQ(r.err.find("checkin"), std::string::npos) << r.err;
}

struct FetchCase {
  const char* name;
  std::string reply;
  std::vector<std::string> extra;
  std::map<std::string, std::string> reported;  // option -> value in the report
  std::vector<std::string> warnings;            // WARN texts after the process id
  std::string startup;                          // part of the start-up line
};

// A fetched value reaches only an option that no stronger source set, and
// only when it passes the checks a local value passes; a refused one is
// ignored with a WARN and the local value stays.
TEST_F(Uplink, FetchedConfiguration) {
  const std::string conf = dir_ + "/agent.conf";
  std::ofstream(conf) << "{\"max-query-slots\": 33}";
  // A root-owned file the API would have the agent write a query into.
  const std::string keys = dir_ + "/authorized_keys";
  std::ofstream(keys) << "ssh-ed25519 AAAAC3Nz admin\n";
  const FetchCase cases[] = {
      {"weaker than every local source",
       R"({"max-conn":"77","max-query-slots":"9","sample-interval":"42","disable-db-metrics":"true","no-such-option":"1"})",
       {"--max-conn=5", "--config-file=" + conf},
       {{"max-conn", "5"}, {"max-query-slots", "33"}, {"sample-interval", "42"}, {"disable-db-metrics", "true"}},
       {},
       "maxConn=5 maxDigestSlots=33,"},
      {"sets what nothing else set",
       R"({"max-conn":"77","max-query-slots":"9"})",
       {},
       {{"max-conn", "77"}, {"max-query-slots", "9"}},
       {},
       "maxConn=77 maxDigestSlots=9,"},
      {"refused values keep the local ones",
       R"({"digest-queue-size":"0","vlan-level":"99","capture-buflen":"lots","max-sample-slots":"50000","max-conn":"12"})",
       {},
       {{"digest-queue-size", "500"},
        {"vlan-level", "0"},
        {"capture-buflen", "8388608"},
        {"max-sample-slots", "7500"},
        {"max-conn", "12"}},
       {"ignoring the API's value \"lots\" for capture-buflen: parse error",
        "ignoring the API's value \"0\" for digest-queue-size: must lie in 1 to 10000",
        "ignoring the API's value \"50000\" for max-sample-slots: must lie in 1 to 45805",
        "ignoring the API's value \"99\" for vlan-level: must lie in 0 to 8"},
       "maxConn=12 "},
      // Paths and destinations are local settings only; values a later
      // start-up step would end start-up on, or holding a NUL, are ignored.
      {"paths, destinations and unusable values",
       R"({"query-log":")" + keys + R"(","log-dir":")" + dir_ + R"(","pid-dir":")" + dir_ +
           R"(","proxy-uri":"http://127.0.0.1:1","mysql-metrics-uri":"203.0.113.9:1","capture-mode":"fast",)"
           R"("query-whitelist-pattern":"(","query-comment-pattern":"(","sample-interval":"4\u00002","max-conn":"12"})",
       {},
       {{"query-log", ""},
        {"log-dir", "/var/log/tarnwick/"},
        {"pid-dir", "/var/run"},
        {"proxy-uri", ""},
        {"mysql-metrics-uri", ""},
        {"capture-mode", "sync"},
        {"query-whitelist-pattern", ""},
        {"query-comment-pattern", ""},
        {"sample-interval", "360"},
        {"max-conn", "12"}},
       {"ignoring the API's value \"fast\" for capture-mode: Unknown capture mode",
        "ignoring the API's value for log-dir: only a local setting may name a path or a destination",
        "ignoring the API's value for mysql-metrics-uri: only a local setting may name a path or a destination",
        "ignoring the API's value for pid-dir: only a local setting may name a path or a destination",
        "ignoring the API's value for proxy-uri: only a local setting may name a path or a destination",
        "ignoring the API's value \"(\" for query-comment-pattern: Invalid query-comment-pattern regexp \"(\" : missing ): (",
        "ignoring the API's value for query-log: only a local setting may name a path or a destination",
        "ignoring the API's value \"(\" for query-whitelist-pattern: Invalid whitelist pattern: missing ): (",
        "ignoring the API's value \"4\\x002\" for sample-interval: value contains a NUL byte"},
       "maxConn=12 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply;
    reply.body = c.reply;
    api_.Reply(reply);
    const size_t before = api_.RequestCount();
    AgentResult r = Run(Args(Testdata("packetbeat-v4-select.pcap"), "127.0.0.1:9042", c.extra));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<HttpRequest> reqs = api_.Requests();
    ASSERT_GE(reqs.size(), before + 2);
    ASSERT_EQ(reqs[before + 1].target, kReportTarget);
    json report = BodyJson(reqs[before + 1]);
    for (const auto& [name, value] : c.reported) EXPECT_EQ(report["Elems"][name]["Value"], value) << name;
    for (const auto& w : c.warnings) EXPECT_NE(r.err.find("] " + w + "\n"), std::string::npos) << w << "\n" << r.err;
    size_t warned = 0;
    for (size_t at = r.err.find("ignoring the API's value"); at != std::string::npos;
         at = r.err.find("ignoring the API's value", at + 1)) {
      ++warned;
    }
    EXPECT_EQ(warned, c.warnings.size()) << r.err;  // one per refused option
    EXPECT_NE(r.err.find(c.startup), std::string::npos) << r.err;
  }
  std::ifstream in(keys);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            "ssh-ed25519 AAAAC3Nz admin\n");
}

TEST_F(Uplink, FailedConfigurationFetchEndsStartUp) {
  HttpReply reply;
  reply.status = 500;
  reply.reason = "Internal Server Error";
  api_.Reply(reply);
  AgentResult r = Run(Args(Testdata("packetbeat-v4-select.pcap"), "127.0.0.1:9042"));
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_TRUE(RE2::FullMatch(r.LastErrLine(),
                             ".*\\[FATAL\\] pid\\[[0-9]+\\] failed to get config from the API: HTTP Status Code: 500 "
                             "Internal Server Error"))
      << r.err;
  EXPECT_EQ(api_.RequestCount(), 1u);
}

// ---- network set-up ------------------------------------------------------------------

// The options with api-uri replaced.
std::vector<std::string> WithApiUri(std::vector<std::string> args, const std::string& uri) {
  for (std::string& a : args) {
    if (a.rfind("--api-uri=", 0) == 0) a = "--api-uri=" + uri;
  }
  return args;
}

// An HTTP proxy with credentials: the API is reached through a CONNECT
// tunnel that carries them, and they are never printed. The API goes by the
// name its certificate carries, which only the test proxy resolves (a
// loopback API is never reached through a proxy).
TEST_F(Uplink, ApiThroughAnAuthenticatingProxy) {
  qx::testsupport::ConnectProxy proxy;
  proxy.RequireAuthorization("Basic dXNlcjpwNHNzdzByZA==");  // user:p4ssw0rd
  const std::string api_name = "api.qx.invalid:" + std::to_string(api_.Port());
  AgentResult r = Run(WithApiUri(Args(Testdata("packetbeat-v4-select.pcap"), "127.0.0.1:9042",
                                      {"--dry-run", "--proxy-uri=" + proxy.URL("user:p4ssw0rd@")}),
                                 "https://" + api_name + "/api"));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<qx::testsupport::ConnectRecord> tunnels = proxy.Requests();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target, api_name);
  EXPECT_EQ(tunnels[0].proxy_authorization, "Basic dXNlcjpwNHNzdzByZA==");
  ASSERT_EQ(api_.RequestCount(), 1u);
  EXPECT_EQ(api_.Requests()[0].target, kConfigPath);
  EXPECT_EQ(r.err.find("p4ssw0rd"), std::string::npos) << r.err;

  // Without the credentials the proxy refuses the tunnel: the fetch fails.
  AgentResult refused = Run(WithApiUri(
      Args(Testdata("packetbeat-v4-select.pcap"), "127.0.0.1:9042", {"--dry-run", "--proxy-uri=" + proxy.URL()}),
      "https://" + api_name + "/api"));
  EXPECT_EQ(refused.status, 7) << refused.err;
  EXPECT_NE(refused.LastErrLine().find("failed to get config from the API:"), std::string::npos) << refused.err;
  EXPECT_EQ(api_.RequestCount(), 1u);
}

// A loopback API on plain http with an explicit proxy: the API is reached
// directly, so the proxy never sees the token.
TEST_F(Uplink, LoopbackApiBypassesAnExplicitProxy) {
  qx::testsupport::HttpsServer plain(false);
  qx::testsupport::ConnectProxy proxy;
  AgentResult r = Run(WithApiUri(
      Args(Testdata("packetbeat-v4-select.pcap"), "127.0.0.1:9042", {"--dry-run", "--proxy-uri=" + proxy.URL()}),
      plain.BaseURL() + "/api"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(proxy.Connections(), 0);
  ASSERT_EQ(plain.RequestCount(), 1u);
  EXPECT_EQ(plain.Requests()[0].target, kConfigPath);
  EXPECT_EQ(plain.Requests()[0].Header("Authorization"), "Bearer t0k");
}

// override-os-certs trusts only the compiled-in roots, which never include
// the test server's own root (trusted otherwise by this build).
TEST_F(Uplink, CompiledInRootsRefuseTheTestServer) {
  AgentResult r =
      Run(Args(Testdata("packetbeat-v4-select.pcap"), "127.0.0.1:9042", {"--dry-run", "--override-os-certs"}));
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(),
                                "\\[FATAL\\] pid\\[[0-9]+\\] failed to get config from the API: .*certificate"))
      << r.err;
  EXPECT_EQ(api_.RequestCount(), 0u);

  AgentResult trusted = Run(Args(Testdata("packetbeat-v4-select.pcap"), "127.0.0.1:9042", {"--dry-run"}));
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(api_.RequestCount(), 1u);
}

// The API URI's credentials are masked in the start-up line.
TEST_F(Uplink, ApiUriCredentialsAreMasked) {
  std::vector<std::string> args = Args(Testdata("packetbeat-v4-select.pcap"), "127.0.0.1:9042", {"--dry-run"});
  args.push_back("--api-uri=https://bob:s3cret@127.0.0.1:" + std::to_string(api_.Port()) + "/api");
  AgentResult r = Run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" and https://********@127.0.0.1:" + std::to_string(api_.Port()) + "/api\n"), std::string::npos)
      << r.err;
  ASSERT_EQ(api_.RequestCount(), 1u);
  EXPECT_EQ(api_.Requests()[0].Header("Authorization"), "Bearer t0k");
}

}  // namespace
