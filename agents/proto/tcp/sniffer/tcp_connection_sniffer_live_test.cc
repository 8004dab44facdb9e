// A live capture on the loopback interface of a network namespace made for
// the test (unshare -n), while the test talks TCP to itself on 127.0.0.1.
// Needs root; skips with the reason elsewhere.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/proto/tcp/sniffer/testing/sniffer_test_util.h"
#include "tests/support/loopback.h"
#include "tests/support/netns_rerun.h"
#include "tests/support/pcap_writer.h"

namespace qx::sniffer {
namespace {

using testutil::Recorded;
using testutil::Recorder;

constexpr const char* kInNamespace = "QX_SNIFFER_TEST_IN_NETNS";
constexpr const char* kTestName = "SnifferLive.LoopbackCaptureInsideANetworkNamespace";

// Sends all of s, or fails the test.
void SendAll(int fd, const std::string& s) {
  ASSERT_EQ(send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())) << std::strerror(errno);
}
std::string RecvExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t k = recv(fd, out.data() + got, n - got, 0);
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  out.resize(got);
  return out;
}

// The loopback device with one server endpoint, 127.0.0.1:port.
Netdevice LoopbackServer(uint16_t port) {
  Netdevice lo;
  lo.Name = "lo";
  lo.IsLoopback = true;
  lo.Binds.push_back(TCPAddr{netaddr::IP{{127, 0, 0, 1}}, port});
  return lo;
}

void LiveCaptureBody() {
  std::string err;
  ASSERT_TRUE(testsupport::BringLoopbackUp(&err)) << "lo: " << err;

  uint16_t port = 0;
  const int server = testsupport::ListenLoopback(4, &port);
  ASSERT_GE(server, 0) << std::strerror(errno);

  const Netdevice lo = LoopbackServer(port);
  auto events = rt::MakeChan<ConnectionState>(64);
  SnifferSettings s;
  s.connectionEvents = events;
  auto rec = Recorder::Make();
  auto [sn, openErr] = NewTcpConnectionSniffer(lo, s, rec->Factory());
  ASSERT_FALSE(openErr) << openErr.String();
  EXPECT_EQ(sn->Filter(), "ip proto \\tcp and ((ip dst host 127.0.0.1 and tcp dst port " + std::to_string(port) +
                              ") or (ip src host 127.0.0.1 and tcp src port " + std::to_string(port) + "))");
  const auto before = GetGlobalStats();
  std::promise<void> ended;
  std::thread capture([&, live = sn] {
    live->Run();
    ended.set_value();
  });

  // Traffic outside the filter never reaches the sniffer.
  uint16_t otherPort = 0;
  const int listenOther = testsupport::ListenLoopback(1, &otherPort);
  ASSERT_GE(listenOther, 0);
  const int other = testsupport::ConnectLoopback(otherPort);
  ASSERT_GE(other, 0);
  SendAll(other, "unrelated");

  const int client = testsupport::ConnectLoopback(port);
  ASSERT_GE(client, 0) << std::strerror(errno);
  const int conn = testsupport::AcceptWithin(server, std::chrono::seconds(10));
  ASSERT_GE(conn, 0);
  SendAll(client, "hello");
  EXPECT_EQ(RecvExactly(conn, 5), "hello");
  SendAll(conn, "world");
  EXPECT_EQ(RecvExactly(client, 5), "world");
  SendAll(client, "bye");
  EXPECT_EQ(RecvExactly(conn, 3), "bye");

  using std::chrono::seconds;
  EXPECT_TRUE(rec->WaitFor(
      [](const std::vector<Recorded>& c) { return c.size() == 1 && c[0].request == "hellobye" && c[0].response == "world"; },
      seconds(20)));
  auto [st, stErr] = sn->GetPacketStats();
  ASSERT_TRUE(st.has_value()) << stErr.String();
  EXPECT_EQ(st->ConnTracked, 1u);
  EXPECT_GE(st->Captured, 8u);  // handshake, three data segments and their ACKs

  close(client);  // the client's FIN ends its direction,
  close(conn);    // the server's the connection
  EXPECT_TRUE(rec->WaitFor([](const std::vector<Recorded>& c) { return c.size() == 1 && c[0].released; }, seconds(20)));
  close(other);
  close(listenOther);
  close(server);

  // The end of another sniffer's capture stops this one.
  testsupport::PcapWriter w;
  w.Add(testsupport::TcpConversation("10.0.0.1", 40000, "10.0.0.2", 9042).Request("x"));
  auto [fileSniffer, fileErr] = NewTcpDumpSniffer(w.Finish(), "10.0.0.2:9042", {}, Recorder::Make()->Factory());
  ASSERT_FALSE(fileErr) << fileErr.String();
  fileSniffer->Run();
  auto done = ended.get_future();
  const bool stopped = done.wait_for(seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(stopped) << "the end of the file capture did not stop the live capture";
  if (!stopped) nukeAllSniffers();
  capture.join();

  auto got = rec->Connections();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].origin.substr(0, 10), "127.0.0.1:");
  EXPECT_EQ(testutil::EventNumbers(testutil::Drain(*events)), (std::vector<int>{1, 4}));
  const auto after = GetGlobalStats();
  EXPECT_GE(after.first - before.first, 8u + 3 * 40u);
  EXPECT_GE(after.second - before.second, 5u + 2 * 40u);
  EXPECT_TRUE(sn->GetPacketStats().err().Is(rt::ErrEOF()));
}

// Runs body in a network namespace of its own: the test reruns itself there.
void InNamespace(const char* testName, void (*body)()) {
  if (std::getenv(kInNamespace) != nullptr) {
    body();
    return;
  }
  if (std::string why = testsupport::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto [status, out] = testsupport::RerunInNetns(kInNamespace, testName);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(SnifferLive, LoopbackCaptureInsideANetworkNamespace) { InNamespace(kTestName, LiveCaptureBody); }

// A capture split into lanes: every connection is seen whole, both
// directions, by exactly one lane; the lanes decode on tasks of their own;
// the statistics add up all lanes; a break stops every lane.
void LanesBody() {
  std::string err;
  ASSERT_TRUE(testsupport::BringLoopbackUp(&err)) << "lo: " << err;
  uint16_t port = 0;
  const int server = testsupport::ListenLoopback(64, &port);
  ASSERT_GE(server, 0) << std::strerror(errno);
  const Netdevice lo = LoopbackServer(port);

  auto rec = Recorder::Make();
  std::mutex mu;
  std::set<std::thread::id> makers;  // the tasks that made handlers
  int concurrent = 0;
  TcpConnectionHandlerFactory factory = [base = rec->Factory(), &mu, &makers] {
    std::lock_guard<std::mutex> lk(mu);
    makers.insert(std::this_thread::get_id());
    return base();
  };
  factory.OnConcurrent([&](CaptureProgress) {
    std::lock_guard<std::mutex> lk(mu);
    ++concurrent;
  });
  SnifferSettings s;
  s.captureLanes = 3;
  auto [sn, openErr] = NewTcpConnectionSniffer(lo, s, factory);
  ASSERT_FALSE(openErr) << openErr.String();
  std::thread capture([live = sn] { live->Run(); });

  constexpr int kConnections = 24;
  std::vector<std::pair<int, int>> pairs;  // client, server side
  for (int i = 0; i < kConnections; ++i) {
    const int client = testsupport::ConnectLoopback(port);
    ASSERT_GE(client, 0) << std::strerror(errno);
    const int conn = testsupport::AcceptWithin(server, std::chrono::seconds(10));
    ASSERT_GE(conn, 0);
    pairs.emplace_back(client, conn);
    const std::string n = std::to_string(i);
    SendAll(client, "q" + n);
    EXPECT_EQ(RecvExactly(conn, 1 + n.size()), "q" + n);
    SendAll(conn, "r" + n);
    EXPECT_EQ(RecvExactly(client, 1 + n.size()), "r" + n);
  }
  using std::chrono::seconds;
  const bool all = rec->WaitFor(
      [](const std::vector<Recorded>& c) {
        if (c.size() != kConnections) return false;
        std::set<std::string> seen;
        for (const auto& r : c) {
          if (r.request.empty() || r.response != "r" + r.request.substr(1)) return false;
          seen.insert(r.request);
        }
        return seen.size() == kConnections;
      },
      seconds(20));
  EXPECT_TRUE(all) << "every connection, each seen once with both directions";
  auto [st, stErr] = sn->GetPacketStats();
  ASSERT_TRUE(st.has_value()) << stErr.String();
  EXPECT_EQ(st->ConnTracked, static_cast<uint32_t>(kConnections));
  EXPECT_GE(st->Captured, static_cast<uint32_t>(kConnections * 5));  // handshake and both segments
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_GE(makers.size(), 2u) << "the connections were not shared out between lanes";
    EXPECT_LE(makers.size(), 3u);
    EXPECT_EQ(concurrent, 1);
  }

  nukeAllSniffers();
  capture.join();
  for (auto [client, conn] : pairs) {
    close(client);
    close(conn);
  }
  close(server);
  const auto got = rec->Connections();
  EXPECT_EQ(got.size(), static_cast<size_t>(kConnections));
  for (const auto& r : got) EXPECT_TRUE(r.released) << r.request;
  EXPECT_TRUE(sn->GetPacketStats().err().Is(rt::ErrEOF()));
}

TEST(SnifferLive, LanesShareTheConnectionsOut) { InNamespace("SnifferLive.LanesShareTheConnectionsOut", LanesBody); }

}  // namespace
}  // namespace qx::sniffer
