// The agent's own telemetry end to end: the built agent (the end-to-end
// build, which trusts the local API stand-in's root) sends its connection,
// login and capture figures to a local aggregator stand-in, once over a
// capture file held open through a pipe, once over a live capture of the
// loopback device of a network namespace made for the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/queryagent/selftel/losses.h"
#include "tests/support/agent_process.h"
#include "tests/support/aggregator_listener.h"
#include "tests/support/https_server.h"
#include "tests/support/loopback.h"
#include "tests/support/netns_rerun.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace {

using qx::telemetry::Observation;
using qx::testsupport::AgentResult;
using qx::testsupport::AggregatorListener;
using qx::testsupport::HttpsServer;
using qx::testsupport::Testdata;
using Points = std::vector<Observation>;

using qx::testsupport::kCqltraceServers;
constexpr const char* kInNamespace = "QX_SELFTEL_TEST_IN_NETNS";
constexpr const char* kLiveTestName = "SelfTelemetryE2E.LiveCaptureFiguresInsideANetworkNamespace";

// The points of one batch (one host and second) by name.
struct Batch {
  uint32_t ts = 0;
  std::map<std::string, Observation> points;
  bool Has(const std::string& name) const { return points.count(name) != 0; }
  double Value(const std::string& name) const {
    auto it = points.find(name);
    return it == points.end() ? -1 : it->second.Value;
  }
  char Type(const std::string& name) const {
    auto it = points.find(name);
    return it == points.end() ? '?' : static_cast<char>(it->second.Type);
  }
};

// The last batch (by arrival) that holds `name`: every point of the packets
// with that batch's timestamp (a batch may span several packets; other
// samplers' batches of the same second only add other names).
Batch LastBatchWith(AggregatorListener& l, const std::string& name) {
  Batch b;
  const std::vector<qx::testsupport::AggregatorPacket> packets = l.Packets();
  for (auto it = packets.rbegin(); it != packets.rend() && b.ts == 0; ++it) {
    for (const auto& p : it->points) {
      if (p.Name == name) b.ts = it->timestamp;
    }
  }
  if (b.ts == 0) return b;
  for (const auto& pk : packets) {
    if (pk.timestamp != b.ts) continue;
    for (const auto& p : pk.points) b.points[p.Name] = p;
  }
  return b;
}

// Waits (at most 20 s, real time) until `done` holds for the last batch with `name`.
Batch WaitBatch(AggregatorListener& l, const std::string& name, const std::function<bool(const Batch&)>& done,
                const std::function<void()>& meanwhile = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    Batch b = LastBatchWith(l, name);
    if ((!b.points.empty() && done(b)) || std::chrono::steady_clock::now() > deadline) return b;
    if (meanwhile) meanwhile();
    l.WaitPoints(l.Points().size() + 1, std::chrono::milliseconds(200));
  }
}

std::vector<std::string> BaseArgs(const std::string& dir, const HttpsServer& api, const AggregatorListener& aggr) {
  return {"--api-token=t0k",
          "--host-id=7",
          "--fetch-config=false",
          "--log-type=stderr",
          "--lock-dir=" + dir,
          "--run-dir=" + dir,
          "--api-uri=" + api.BaseURL() + "/api",
          "--aggr-uri=" + aggr.Address()};
}

AgentResult RunE2E(const HttpsServer& api, const std::vector<std::string>& args) {
  return qx::testsupport::RunAgentBinary(qx::testsupport::AgentE2EBinary(), args,
                                         {"E2E_TEST_CA_FILE=" + api.CaFile()});
}

const std::string kConnections = "agents.qx_cassa_query.connections.";

// The connection events of a capture file, counted while the capture is held
// open (the tick hub has to tick while the agent runs), the sampling loop's
// reports, and the login figures, always 0 here. cqltrace-v3-simple.pcap holds five client SYNs,
// each connection ended by the client's FIN (the server's RST that follows
// finds no connection): 5 opened by SYN, 5 closed by FIN, none left.
TEST(SelfTelemetryE2E, ConnectionSampleAndLoginFiguresOfACaptureFile) {
  qx::testsupport::TempDir tmp("qx-selftel");
  const std::string& dir = tmp.path();
  HttpsServer api;
  auto aggregator = AggregatorListener::Unix(dir + "/aggr.sock");
  const std::string fifo = dir + "/capture.pcap";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ifstream in(Testdata("cqltrace-v3-simple.pcap"), std::ios::binary);
  const std::string capture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(capture.size(), 24u);

  std::vector<std::string> args = BaseArgs(dir, api, *aggregator);
  args.push_back("--dump-file=" + fifo);
  args.push_back(std::string("--binding=") + kCqltraceServers);
  auto agent = std::async(std::launch::async, [&] { return RunE2E(api, args); });
  int fd = -1;
  while (fd < 0 && agent.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) FAIL() << agent.get().err;
  ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
  ASSERT_EQ(write(fd, capture.data(), capture.size()), static_cast<ssize_t>(capture.size()));

  // Every packet is read; the pipe stays open, so the agent keeps running.
  // Each client's FIN ends its direction; the server's RST after it ends the connection.
  Batch conns = WaitBatch(*aggregator, kConnections + "close.rst.tput",
                          [](const Batch& b) { return b.Value(kConnections + "close.rst.tput") == 5; });
  const std::map<std::string, double> want = {
      {"open.syn.tput", 5},  {"open.nosyn.tput", 0}, {"open.hint.tput", 0},  {"close.fin.tput", 0},
      {"close.rst.tput", 5}, {"close.lru.tput", 0},  {"close.hint.tput", 0}, {"close.decoder.tput", 0},
  };
  for (const auto& [name, value] : want) {
    EXPECT_EQ(conns.Value(kConnections + name), value) << name;
    EXPECT_EQ(conns.Type(kConnections + name), 'd') << name;
  }
  EXPECT_EQ(conns.Value(kConnections + "tracked.count"), 0);
  EXPECT_EQ(conns.Type(kConnections + "tracked.count"), 'g');

  // The sampling loop's reports: every one of the capture's 12 families is
  // newly queued for the API once, none is discarded.
  const std::string self = "agents.qx_cassa_query.";
  Batch states = WaitBatch(*aggregator, self + "digests_sent.tput",
                           [&](const Batch& b) { return b.Value(self + "digests_sent.tput") == 12; });
  EXPECT_EQ(states.Value(self + "digests_sent.tput"), 12);
  EXPECT_EQ(states.Value(self + "digests_discarded.tput"), 0);
  for (const char* name : {"samples_sent.tput", "samples_failedsend.tput", "samples_audit.tput",
                           "samples_important.tput", "samples_ratelimited.tput", "samples_dropped.tput",
                           "digests_sent.tput", "digests_discarded.tput"}) {
    EXPECT_EQ(states.Type(self + name), 'd') << name;
    EXPECT_GE(states.Value(self + name), 0) << name;
  }
  // Far below max-avg-digest-rate for long enough: never high.
  EXPECT_EQ(states.Type(self + "digests.avg_tput"), 'g');
  EXPECT_FALSE(states.Has(self + "digests.high_rate"));

  Batch logins = WaitBatch(*aggregator, "host.auth.other.tput", [](const Batch&) { return true; });
  for (const char* name : {"host.auth.blocked.tput", "host.auth.failure.tput", "host.auth.other.tput"}) {
    EXPECT_EQ(logins.Value(name), 0) << name;
    EXPECT_EQ(logins.Type(name), 'g') << name;
  }
  // A capture file has no capture statistics: of their names only the
  // process's losses go out, in batches of their own.
  const std::vector<std::string>& losses = qx::queryagent::LossPointNames();
  for (const auto& p : aggregator->Points()) {
    const bool loss = std::find(losses.begin(), losses.end(), p.Name) != losses.end();
    EXPECT_TRUE(loss || !RE2::PartialMatch(p.Name, "^libpcap\\.|^host\\.status\\.")) << p.Name;
    EXPECT_EQ(p.Host, 7u) << p.Name;
  }

  close(fd);
  AgentResult r = agent.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(aggregator->Errors().empty());
  aggregator.reset();
  api.Stop();
}

// A capture file read in well under a second: the tick hub may never tick
// while it runs, yet its connection events and the sampling loop's reports
// reach the aggregator, in the last batch each sampler sends when its input
// ends. (No login event occurs, so that sampler has nothing left to send.)
TEST(SelfTelemetryE2E, FiguresOfACaptureShorterThanASecond) {
  qx::testsupport::TempDir tmp("qx-selftel");
  const std::string& dir = tmp.path();
  HttpsServer api;
  auto aggregator = AggregatorListener::Unix(dir + "/aggr.sock");
  std::vector<std::string> args = BaseArgs(dir, api, *aggregator);
  args.push_back("--dump-file=" + Testdata("cqltrace-v3-simple.pcap"));
  args.push_back(std::string("--binding=") + kCqltraceServers);
  AgentResult r = RunE2E(api, args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), "\\] qx-cassa-query version 1\\.0\\.0 exiting main$")) << r.err;

  // The figures of the whole capture, in the batches that hold them (the
  // last one, or a tick's when the run outlasted one).
  // Each client's FIN ends its direction; the server's RST after it ends the connection.
  Batch conns = WaitBatch(*aggregator, kConnections + "close.rst.tput",
                          [](const Batch& b) { return b.Value(kConnections + "close.rst.tput") == 5; });
  EXPECT_EQ(conns.Value(kConnections + "open.syn.tput"), 5);
  EXPECT_EQ(conns.Value(kConnections + "close.rst.tput"), 5);
  EXPECT_EQ(conns.Value(kConnections + "tracked.count"), 0);
  const std::string self = "agents.qx_cassa_query.";
  Batch states = WaitBatch(*aggregator, self + "digests_sent.tput",
                           [&](const Batch& b) { return b.Value(self + "digests_sent.tput") == 12; });
  EXPECT_EQ(states.Value(self + "digests_sent.tput"), 12);
  EXPECT_EQ(states.Value(self + "digests_discarded.tput"), 0);
  for (const auto& p : aggregator->Points()) EXPECT_EQ(p.Host, 7u) << p.Name;
  EXPECT_TRUE(aggregator->Errors().empty());
  aggregator.reset();
  api.Stop();
}

// ---- live capture ---------------------------------------------------------------------

// One short conversation with the server socket: connect, a request, a
// response, and the client's FIN.
void Converse(int server) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  const int conn = qx::testsupport::AcceptWithin(server, std::chrono::seconds(10));
  ASSERT_GE(conn, 0);
  // A conversation that stalls fails instead of hanging.
  const timeval limit{5, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[16];
  ASSERT_EQ(send(client, "hello", 5, 0), 5);
  ASSERT_EQ(recv(conn, buf, 5, MSG_WAITALL), 5);
  ASSERT_EQ(send(conn, "world!", 6, 0), 6);
  ASSERT_EQ(recv(client, buf, 6, MSG_WAITALL), 6);
  close(client);
  close(conn);
}

void LiveCaptureBody() {
  std::string err;
  ASSERT_TRUE(qx::testsupport::BringLoopbackUp(&err)) << "lo: " << err;
  qx::testsupport::TempDir tmp("qx-selftel");
  const std::string& dir = tmp.path();
  HttpsServer api;
  auto aggregator = AggregatorListener::Unix(dir + "/aggr.sock");

  uint16_t port = 0;
  const int server = qx::testsupport::ListenLoopback(16, &port);
  ASSERT_GE(server, 0) << std::strerror(errno);

  std::vector<std::string> args = BaseArgs(dir, api, *aggregator);
  args.push_back("--capture-device=lo");
  args.push_back("--binding=127.0.0.1:" + std::to_string(port));
  auto agent = std::async(std::launch::async, [&] { return RunE2E(api, args); });

  // The first check-in carries the agent's process id; the capture starts
  // right after it, so conversations are repeated until the figures show one.
  ASSERT_TRUE(api.WaitForRequests(1)) << "no check-in";
  const nlohmann::json checkin = nlohmann::json::parse(api.Requests()[0].GunzippedBody(), nullptr, false);
  ASSERT_TRUE(checkin.contains("pid")) << checkin.dump();
  const pid_t pid = checkin["pid"].get<pid_t>();
  ASSERT_GT(pid, 0);
  // Whatever happens below, the agent (which runs until a signal) ends.
  // The signal goes out once, before the agent has been waited for.
  struct Stop {
    pid_t pid;
    void Now() {
      if (pid > 0) kill(pid, SIGTERM);
      pid = 0;
    }
    ~Stop() { Now(); }
  } stop{pid};

  const std::string base = "libpcap.lo.";
  Batch pcap = WaitBatch(
      *aggregator, base + "packets_captured.tput",
      [&](const Batch& b) {
        return b.Value(base + "packets_captured.tput") >= 8 && b.Value("host.status.bytes_received") > 0 &&
               b.Value("host.status.bytes_sent") > 0;
      },
      [&] { Converse(server); });
  Batch conns = WaitBatch(*aggregator, kConnections + "open.syn.tput",
                          [&](const Batch& b) { return b.Value(kConnections + "close.fin.tput") >= 1; });
  stop.Now();
  AgentResult r = agent.get();
  EXPECT_EQ(r.status, 0) << "SIGTERM ends the agent with status 0\n" << r.err;

  // libpcap's counts and the capture's own, all running totals.
  for (const char* name : {"packets_received.tput", "packets_captured.tput", "packets_dropped.tput",
                           "packets_ifdropped.tput"}) {
    EXPECT_EQ(pcap.Type(base + name), 'd') << name << "\n" << r.err;
  }
  EXPECT_GE(pcap.Value(base + "packets_received.tput"), pcap.Value(base + "packets_captured.tput")) << r.err;
  EXPECT_GE(pcap.Value(base + "packets_captured.tput"), 8) << "a handshake, two data segments, their ACKs, a FIN\n"
                                                           << r.err;
  EXPECT_EQ(pcap.Value(base + "packets_dropped.tput"), 0);
  EXPECT_EQ(pcap.Type(base + "connections_tracked.count"), 'g');
  // Headers and payload: every conversation carries 11 bytes of payload and
  // at least 40 bytes of headers per segment.
  EXPECT_GE(pcap.Value("host.status.bytes_received"), 5 + 3 * 40) << r.err;
  EXPECT_GE(pcap.Value("host.status.bytes_sent"), 6 + 2 * 40) << r.err;
  EXPECT_EQ(pcap.Type("host.status.bytes_received"), 'd');
  EXPECT_EQ(pcap.Type("host.status.bytes_sent"), 'd');
  // The process's losses go with the host totals, every kind also at 0.
  for (const std::string& name : qx::queryagent::LossPointNames()) {
    EXPECT_EQ(pcap.Type(name), 'd') << name;
    EXPECT_GE(pcap.Value(name), 0) << name;
  }
  EXPECT_GE(conns.Value(kConnections + "open.syn.tput"), 1) << r.err;
  for (const auto& p : aggregator->Points()) EXPECT_EQ(p.Host, 7u) << p.Name;
  EXPECT_TRUE(aggregator->Errors().empty());
  EXPECT_NE(r.err.find("creating qx-cassa-query sniffer agent for device 1 of 1: lo(IsLoopback 127.0.0.1:" +
                       std::to_string(port) + ")"),
            std::string::npos)
      << r.err;

  close(server);
  aggregator.reset();
  api.Stop();
}

TEST(SelfTelemetryE2E, LiveCaptureFiguresInsideANetworkNamespace) {
  if (std::getenv(kInNamespace) != nullptr) {
    LiveCaptureBody();
    return;
  }
  if (std::string why = qx::testsupport::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto [status, out] = qx::testsupport::RerunInNetns(kInNamespace, kLiveTestName);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
