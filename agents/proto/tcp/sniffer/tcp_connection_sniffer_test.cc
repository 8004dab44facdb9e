#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "agents/proto/tcp/sniffer/bpf_filter.h"
#include "agents/proto/tcp/sniffer/capture_devices.h"
#include "agents/proto/tcp/sniffer/sniffer_counters.h"
#include "agents/proto/tcp/sniffer/testing/sniffer_test_util.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_writer.h"
#include "tests/support/temp_dir.h"

namespace qx::sniffer {
namespace {

using testsupport::PcapWriter;
using testsupport::TcpConversation;
using testsupport::TcpSegment;
using testutil::Consume;
using testutil::Eventually;
using testutil::Recorded;
using testutil::Recorder;
namespace tcpflags = testsupport::tcpflags;

constexpr const char* kClient = "10.0.0.1";
constexpr const char* kServer = "10.0.0.2";
constexpr const char* kBinding = "10.0.0.2:9042";

struct RunResult {
  std::vector<int> events;
  std::vector<Recorded> conns;
  std::vector<std::string> calls;
  uint64_t requestBytes = 0;
  uint64_t responseBytes = 0;
  counters::Snapshot counts;  // what the run added to the process-wide counters
  std::string err;
};

// Runs a file sniffer to the end of the file with recording handlers. The
// manual clock never moves, so connection tasks make no timed offers.
RunResult RunFile(const std::string& path, const std::string& binding, SnifferSettings s = {},
                  Consume consume = Consume::kAll, std::shared_ptr<Recorder> rec = nullptr) {
  if (rec == nullptr) rec = Recorder::Make(consume);
  rt::ManualClock clock;
  auto events = rt::MakeChan<ConnectionState>(1 << 20);
  s.connectionEvents = events;
  if (s.clock == nullptr) s.clock = &clock;
  RunResult out;
  const auto before = GetGlobalStats();
  const counters::Snapshot countsBefore = Counters().Snapshot();
  auto [sn, err] = NewTcpDumpSniffer(path, binding, s, rec->Factory());
  if (err) {
    out.err = err.String();
    return out;
  }
  sn->Run();
  const auto after = GetGlobalStats();
  out.events = testutil::EventNumbers(testutil::Drain(*events));
  out.conns = rec->Connections();
  out.calls = rec->Calls();
  out.requestBytes = after.first - before.first;
  out.responseBytes = after.second - before.second;
  out.counts = Counters().Snapshot().Since(countsBefore);
  return out;
}

std::string Path(PcapWriter& w) { return w.Finish(); }

int IndexOf(const std::vector<std::string>& v, const std::string& s) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == s) return static_cast<int>(i);
  }
  return -1;
}
// Index of the first entry that starts with the prefix.
int IndexOfPrefix(const std::vector<std::string>& v, const std::string& prefix) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

const CapSyncMode kModes[] = {CapSyncMode::kSync, CapSyncMode::kAsync, CapSyncMode::kAuto};
std::string ModeName(CapSyncMode m) { return std::string(CapSyncModeMap[static_cast<size_t>(m)]); }

// ---- keys -----------------------------------------------------------

TEST(SnifferKeys, Ipv6Hash48FoldsSixteenBytes) {
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i + 1);
  // b0^b6^b10, b1^b7^b11, b2^b8^b12, b3^b9^b13, b4^(b6+b7)^b14, b5^(b8+b9)^b15
  const uint8_t h[6] = {0x01 ^ 0x07 ^ 0x0b, 0x02 ^ 0x08 ^ 0x0c, 0x03 ^ 0x09 ^ 0x0d, 0x04 ^ 0x0a ^ 0x0e,
                        0x05 ^ (0x07 + 0x08) ^ 0x0f, 0x06 ^ (0x09 + 0x0a) ^ 0x10};
  uint64_t want = 0;
  for (uint8_t x : h) want = want << 8 | x;
  EXPECT_EQ(ipv6hash48(b), want);
  // The sums wrap at 8 bits.
  uint8_t c[16] = {};
  c[6] = c[7] = 0x80;
  EXPECT_EQ(ipv6hash48(c), (uint64_t{0x80} << 40) | (uint64_t{0x80} << 32) | (uint64_t{0} << 8));
}

// The key of a binding equals the key the per-packet path computes for the
// same endpoint from a decoded frame.
TEST(SnifferKeys, BindingKeysMatchDecodedPacketKeys) {
  struct Case {
    const char* ip;
    uint16_t port;
    const char* bind;
  };
  const Case cases[] = {{"10.0.0.5", 9042, "10.0.0.5:9042"},
                        {"10.0.0.5", 9042, "[::ffff:10.0.0.5]:9042"},
                        {"2001:db8::5", 9042, "[2001:db8::5]:9042"},
                        {"::1", 7000, "[::1]:7000"}};
  for (const Case& c : cases) {
    const std::string other = std::strchr(c.ip, ':') ? "2001:db8::1" : "10.0.0.1";
    TcpSegment s = TcpSegment().From(other, 40001).To(c.ip, c.port).Data("x");
    const std::vector<uint8_t> f = testsupport::Frame(s, DLT_EN10MB);
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    pkt::TcpPacket p;
    ASSERT_EQ(pkt::NewPacketAllocless(h, f.data(), DLT_EN10MB, p), pkt::PktDecodeStatus::Ok);
    auto a = ResolveTCPAddr(c.bind);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(dstKey(p), bindingKey(*a)) << c.bind;
    EXPECT_NE(srcKey(p), bindingKey(*a)) << c.bind;
  }
  // An endpoint held in its 16-byte IPv4-mapped form keys as IPv4.
  const TCPAddr mapped{netaddr::IP{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5}}, 9042};
  EXPECT_EQ(bindingKey(mapped), bindingKey(*ResolveTCPAddr("10.0.0.5:9042")));
  // IPv4 keys are 48 bits: the address word above the port.
  pkt::TcpPacket p;
  p.IsIPv4 = true;
  p.SrcAddr0 = 0x0100000a;  // 10.0.0.1 as its wire bytes
  p.Source = 40001;
  EXPECT_EQ(srcKey(p), (uint64_t{0x0100000a} << 16) | 40001);
}

// ---- creation errors -------------------------------------------------------------------

TEST(SnifferCreation, BadSettingsAndInputsAreRefusedWithTheirText) {
  PcapWriter w;
  TcpConversation c(kClient, 40000, kServer, 9042);
  w.Add(c.Request("q"));
  const std::string path = Path(w);
  auto rec = Recorder::Make();

  struct Case {
    const char* name;
    std::string file;
    std::string binding;
    int64_t maxConn;
    std::string want;
  };
  const Case cases[] = {
      {"max-conn 0", path, kBinding, 0, "invalid max-conn 0: must lie in 1 to 4294967294"},
      {"max-conn negative", path, kBinding, -5, "invalid max-conn -5: must lie in 1 to 4294967294"},
      {"no endpoint left", path, "[fe80::2]:9042", 10, "sniffer.setup error: QXtestDEV()"},
      {"missing file", "/nonexistent/x.pcap", kBinding, 10, "OpenOffline(/nonexistent/x.pcap) failed: "},
  };
  for (const Case& k : cases) {
    SnifferSettings s;
    s.maxConn = k.maxConn;
    auto [sn, err] = NewTcpDumpSniffer(k.file, k.binding, s, rec->Factory());
    EXPECT_EQ(sn, nullptr) << k.name;
    ASSERT_TRUE(static_cast<bool>(err)) << k.name;
    EXPECT_EQ(err.String().substr(0, k.want.size()), k.want) << k.name;
  }
  // The open error keeps libpcap's text and ends in a line break.
  SnifferSettings s;
  auto [sn, err] = NewTcpDumpSniffer("/nonexistent/x.pcap", kBinding, s, rec->Factory());
  EXPECT_EQ(err.String().back(), '\n');
  EXPECT_GT(err.String().size(), std::string("OpenOffline(/nonexistent/x.pcap) failed: \n").size());
  EXPECT_TRUE(rec->Connections().empty());
}

TEST(SnifferCreation, VlanFilterOnlyOnEthernet) {
  SnifferSettings s;
  s.vlanLevel = 2;
  s.vlanId = 100;
  auto rec = Recorder::Make();
  const std::string plain = PlainFilter({*ResolveTCPAddr(kBinding)}, 0);

  PcapWriter eth(DLT_EN10MB);
  TcpConversation c(kClient, 40000, kServer, 9042);
  eth.Add(c.Request("q1"));
  testsupport::FrameOptions tagged;
  tagged.vlans = {{0x8100, 100}};
  eth.Add(c.Request("q2"), tagged);
  const std::string ethPath = Path(eth);
  {
    auto [sn, err] = NewTcpDumpSniffer(ethPath, kBinding, s, rec->Factory());
    ASSERT_FALSE(err) << err.String();
    EXPECT_EQ(sn->Filter(), VlanFilter(plain, 2, 100));
  }
  // Tagged and untagged segments both reach the connection.
  RunResult r = RunFile(ethPath, kBinding, s);
  ASSERT_EQ(r.conns.size(), 1u);
  EXPECT_EQ(r.conns[0].request, "q1q2");

  PcapWriter sll(DLT_LINUX_SLL);
  sll.Add(c.Request("q3"));
  testutil::LogCapture logs;
  auto [sn, err] = NewTcpDumpSniffer(Path(sll), kBinding, s, rec->Factory());
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(sn->Filter(), plain);
  EXPECT_TRUE(logs.HasLine("DEBUG", "Cannot support VLAN in QXtestDEV(10.0.0.2:9042) due to DLT: 113 != DLT_EN10MB\n"));
  EXPECT_TRUE(logs.HasLine("INFO", "[QXtestDEV] Applying filter [")) << "the filter line names the device";
}

// ---- one connection from start to end --------------------------------------------------

TEST(Sniffer, ConnectionLifeInEveryMode) {
  PcapWriter w;
  TcpConversation c(kClient, 40000, kServer, 9042);
  std::vector<TcpSegment> segs = c.Handshake();
  segs.push_back(c.Request("hello"));
  segs.push_back(c.Response("world"));
  segs.push_back(c.Request("again"));
  segs.push_back(c.Response("ok"));
  TcpSegment fin = c.ClientFin();
  fin.Data("tail");  // data on the closing segment is handed over before its direction ends
  segs.push_back(fin);
  segs.push_back(c.ServerFin());  // both directions ended: the connection ends
  uint64_t wantReq = 0, wantResp = 0;
  for (const TcpSegment& s : segs) {
    (s.dport == 9042 ? wantReq : wantResp) += 40 + s.payload.size();
  }
  w.Add(segs);
  const std::string path = Path(w);

  for (CapSyncMode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    SnifferSettings s;
    s.syncMode = mode;
    RunResult r = RunFile(path, kBinding, s);
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.events, (std::vector<int>{1, 4}));
    ASSERT_EQ(r.conns.size(), 1u);
    EXPECT_EQ(r.conns[0].request, "helloagaintail");
    EXPECT_EQ(r.conns[0].response, "worldok");
    EXPECT_EQ(r.conns[0].origin, "10.0.0.1:40000");
    EXPECT_TRUE(r.conns[0].released);
    EXPECT_EQ(r.requestBytes, wantReq);
    EXPECT_EQ(r.responseBytes, wantResp);
  }
}

TEST(Sniffer, OnlySynOrRequestDataStartsAConnection) {
  PcapWriter w;
  TcpConversation c(kClient, 40000, kServer, 9042, 1000, 50000);
  w.Add(c.Response("orphan"));                    // a response of an unknown connection
  w.Add(c.HandshakeAck());                        // a pure ACK
  w.Add(TcpConversation(kClient, 40001, kServer, 9042).ClientFin());  // FIN of an unknown connection
  w.Add(TcpConversation(kClient, 40002, kServer, 9042).ClientRst());  // RST of an unknown connection
  w.Add(c.Request("q1"));                         // request data: opened without SYN
  w.Add(c.Response("r1"));
  RunResult r = RunFile(Path(w), kBinding);
  EXPECT_EQ(r.events, (std::vector<int>{2}));
  ASSERT_EQ(r.conns.size(), 1u);
  EXPECT_EQ(r.conns[0].request, "q1");
  EXPECT_EQ(r.conns[0].response, "r1");
  // Dropped segments still count.
  EXPECT_EQ(r.requestBytes, 40u + 40u + 40u + 42u);
  EXPECT_EQ(r.responseBytes, 46u + 42u);
}

TEST(Sniffer, ServerSynAckOpensAConnection) {
  PcapWriter w;
  TcpConversation c(kClient, 40000, kServer, 9042);
  c.Syn();  // not captured
  w.Add(c.SynAck());
  w.Add(c.HandshakeAck());
  w.Add(c.Request("q"));
  w.Add(c.Response("r"));
  RunResult r = RunFile(Path(w), kBinding);
  EXPECT_EQ(r.events, (std::vector<int>{1}));
  ASSERT_EQ(r.conns.size(), 1u);
  EXPECT_EQ(r.conns[0].request, "q");
  EXPECT_EQ(r.conns[0].response, "r");
}

// The filter tests the bindings' hosts and ports apart, so it also passes
// their other pairings (here 10.0.0.2:9142 and 10.0.0.3:9042): a server
// there is none of the agent's, and its segments, a SYN-ACK included,
// neither start a connection nor count.
TEST(Sniffer, OtherPairingsOfTheBindingsHostsAndPortsAreDropped) {
  PcapWriter w;
  for (auto [server, port] : {std::pair<const char*, uint16_t>{"10.0.0.2", 9142}, {"10.0.0.3", 9042}}) {
    TcpConversation other(kClient, 41000, server, port);
    w.Add(other.Syn());
    w.Add(other.SynAck());
    w.Add(other.Request("not ours"));
    w.Add(other.Response("nor this"));
  }
  TcpConversation c(kClient, 40000, "10.0.0.3", 9142);
  w.Add(c.Syn());
  w.Add(c.Request("q"));
  w.Add(c.Response("r"));
  RunResult r = RunFile(Path(w), "10.0.0.2:9042,10.0.0.3:9142");
  ASSERT_TRUE(r.err.empty()) << r.err;
  EXPECT_EQ(r.events, (std::vector<int>{1}));
  ASSERT_EQ(r.conns.size(), 1u);
  EXPECT_EQ(r.conns[0].request, "q");
  EXPECT_EQ(r.conns[0].response, "r");
  EXPECT_EQ(r.requestBytes, 40u + 41u);
  EXPECT_EQ(r.responseBytes, 41u);
}

TEST(Sniffer, FinAndRstCloseWithTheirEvents) {
  PcapWriter w;
  TcpConversation a(kClient, 40000, kServer, 9042), b(kClient, 40001, kServer, 9042);
  w.Add(a.Request("a1"));
  w.Add(b.Request("b1"));
  w.Add(a.Response("A1"));
  w.Add(a.ServerFin());    // ends the server's direction only
  w.Add(b.ClientRst());    // ends the connection
  w.Add(a.Request("a2"));  // the client still speaks
  w.Add(a.ClientFin());    // both directions ended: the connection ends
  TcpConversation late = a;
  late.clientSeq -= 3;  // a2 and the FIN
  w.Add(late.Request("a2"));  // a late copy opens nothing
  w.Add(a.Syn());             // the endpoint's next conversation
  w.Add(a.Request("a3"));
  RunResult r = RunFile(Path(w), kBinding);
  EXPECT_EQ(r.events, (std::vector<int>{2, 2, 5, 4, 1}));
  ASSERT_EQ(r.conns.size(), 3u);
  EXPECT_EQ(r.conns[0].request, "a1a2");
  EXPECT_EQ(r.conns[0].response, "A1");
  EXPECT_EQ(r.conns[1].request, "b1");
  EXPECT_EQ(r.conns[2].request, "a3");
  EXPECT_EQ(r.counts.Get("closed_segments_dropped"), 1u);
  EXPECT_EQ(r.counts.Get("connections_opened"), 3u);
  EXPECT_EQ(r.counts.Get("connections_closed"), 2u);
  EXPECT_EQ(r.counts.Get("connections_evicted"), 0u);
  EXPECT_EQ(r.counts.Get("request_packets"), 8u);  // a1, b1, the client RST, a2, its FIN, the late a2, SYN, a3
  EXPECT_EQ(r.counts.Get("response_packets"), 2u);  // A1, the server FIN
  EXPECT_EQ(r.counts.Get("request_bytes"), r.requestBytes);
  EXPECT_EQ(r.counts.Get("response_bytes"), r.responseBytes);
  EXPECT_GT(r.requestBytes, 0u);
  // Each was closed (flushed, cleared, released) when its event was due.
  EXPECT_LT(IndexOf(r.calls, "0:released"), IndexOfPrefix(r.calls, "2:"));
  EXPECT_LT(IndexOf(r.calls, "1:released"), IndexOfPrefix(r.calls, "2:"));
}

// ---- the LRU bound -------------------------------------------------------------------------

TEST(Sniffer, FullTableEvictsTheLeastRecentlyUsedConnection) {
  struct Step {
    char conn;  // A, B or C
    enum { kReq, kResp, kAck } what;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int evicted;  // handler id (creation order: A 0, B 1, C 2)
  };
  const Case cases[] = {
      {"oldest goes", {{'A', Step::kReq}, {'B', Step::kReq}, {'C', Step::kReq}}, 0},
      {"request data refreshes", {{'A', Step::kReq}, {'B', Step::kReq}, {'A', Step::kReq}, {'C', Step::kReq}}, 1},
      {"response data refreshes", {{'A', Step::kReq}, {'B', Step::kReq}, {'A', Step::kResp}, {'C', Step::kReq}}, 1},
      {"pure ACK refreshes while the client has the turn",
       {{'A', Step::kReq}, {'B', Step::kReq}, {'A', Step::kAck}, {'C', Step::kReq}},
       1},
      {"pure ACK does not refresh after a response",
       {{'A', Step::kReq}, {'A', Step::kResp}, {'B', Step::kReq}, {'A', Step::kAck}, {'C', Step::kReq}},
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PcapWriter w;
    std::map<char, TcpConversation> conv;
    conv.emplace('A', TcpConversation(kClient, 40000, kServer, 9042));
    conv.emplace('B', TcpConversation(kClient, 40001, kServer, 9042));
    conv.emplace('C', TcpConversation(kClient, 40002, kServer, 9042));
    for (const Step& st : k.steps) {
      TcpConversation& c = conv.at(st.conn);
      w.Add(st.what == Step::kReq ? c.Request("q") : st.what == Step::kResp ? c.Response("r") : c.HandshakeAck());
    }
    SnifferSettings s;
    s.maxConn = 2;
    RunResult r = RunFile(Path(w), kBinding, s);
    EXPECT_EQ(r.events, (std::vector<int>{2, 2, 6, 2}));
    EXPECT_EQ(r.counts.Get("connections_evicted"), 1u);
    EXPECT_EQ(r.counts.Get("connections_opened"), 3u);
    ASSERT_EQ(r.conns.size(), 3u);
    // The evicted connection was flushed and closed before the new one was made.
    const std::string id = std::to_string(k.evicted);
    const int released = IndexOf(r.calls, id + ":released");
    ASSERT_GE(released, 0);
    EXPECT_GE(IndexOf(r.calls, id + ":OnResponse(nil)"), 0);
    EXPECT_LT(IndexOf(r.calls, id + ":OnResponse(nil)"), released);
    EXPECT_LT(released, IndexOfPrefix(r.calls, "2:"));
    // The other one lived to the end of the file.
    const std::string kept = std::to_string(1 - k.evicted);
    EXPECT_GT(IndexOf(r.calls, kept + ":released"), IndexOfPrefix(r.calls, "2:"));
  }
}

// A larger table: the uses while it filled, and while it was emptied and
// filled again, decide which connections a full table evicts, oldest use first.
TEST(Sniffer, FullTableEvictsByTheUsesWhileItFilled) {
  PcapWriter w;
  std::vector<TcpConversation> c;
  for (uint16_t i = 0; i < 18; ++i) c.emplace_back(kClient, static_cast<uint16_t>(40000 + i), kServer, 9042);
  auto use = [&](std::initializer_list<int> ids) {
    for (int i : ids) w.Add(c[i].Request("q"));
  };
  use({0, 1, 2, 3, 4, 5});  // opened in order
  use({3, 0, 5, 1});
  use({6, 7});
  use({2});
  use({8, 9, 10});  // the table is full: 4, 3 and 0 go, the least recently used first
  for (int i : {5, 1, 6, 7, 2}) w.Add(c[i].ClientRst());  // 8, 9 and 10 are left
  use({8, 11, 9, 12, 13, 14, 15});
  use({16, 17});  // full again: 10 and 8 go
  SnifferSettings s;
  s.maxConn = 8;
  RunResult r = RunFile(Path(w), kBinding, s);
  EXPECT_EQ(r.counts.Get("connections_evicted"), 5u);
  ASSERT_EQ(r.conns.size(), 18u);
  // Each evicted connection was released while the one that took its place was made.
  const std::pair<int, int> evictions[] = {{4, 8}, {3, 9}, {0, 10}, {10, 16}, {8, 17}};
  for (auto [gone, by] : evictions) {
    SCOPED_TRACE(gone);
    const int released = IndexOf(r.calls, std::to_string(gone) + ":released");
    ASSERT_GE(released, 0);
    EXPECT_LT(released, IndexOfPrefix(r.calls, std::to_string(by) + ":"));
    EXPECT_GT(released, IndexOfPrefix(r.calls, std::to_string(by - 1) + ":"));
  }
  // The others lived to the end of the file, or to their RST.
  for (int kept : {9, 11, 12, 13, 14, 15}) {
    EXPECT_GT(IndexOf(r.calls, std::to_string(kept) + ":released"), IndexOfPrefix(r.calls, "17:")) << kept;
  }
}

TEST(Sniffer, MaxConnOneKeepsOnlyTheNewestConnection) {
  PcapWriter w;
  for (uint16_t port = 40000; port < 40005; ++port) {
    TcpConversation c(kClient, port, kServer, 9042);
    w.Add(c.Request("q"));
    w.Add(c.Response("r"));
  }
  SnifferSettings s;
  s.maxConn = 1;
  RunResult r = RunFile(Path(w), kBinding, s);
  EXPECT_EQ(r.events, (std::vector<int>{2, 6, 2, 6, 2, 6, 2, 6, 2}));
  ASSERT_EQ(r.conns.size(), 5u);
  for (const Recorded& c : r.conns) {
    EXPECT_EQ(c.request, "q");
    EXPECT_EQ(c.response, "r");
    EXPECT_TRUE(c.released);
  }
}

// ---- end of the capture -------------------------------------------------------------------

// A frame of the native protocol: 9-byte header with the body length, then the body.
std::string Frame(char fill, uint32_t bodyLen) {
  std::string f = {'\x04', 0, 0, 1, 7};
  f += static_cast<char>(bodyLen >> 24);
  f += static_cast<char>(bodyLen >> 16);
  f += static_cast<char>(bodyLen >> 8);
  f += static_cast<char>(bodyLen);
  return f + std::string(bodyLen, fill);
}

TEST(Sniffer, EndOfFileFlushesEveryConnection) {
  const std::string frame = Frame('a', 100);
  for (CapSyncMode mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    PcapWriter w;
    TcpConversation a(kClient, 40000, kServer, 9042), b(kClient, 40001, kServer, 9042);
    // Both requests are split; the handler can decode neither until the end.
    w.Add(a.Request(frame.substr(0, 50)));
    w.Add(b.Request(frame.substr(0, 30)));
    w.Add(a.Request(frame.substr(50)));
    w.Add(b.Request(frame.substr(30)));
    SnifferSettings s;
    s.syncMode = mode;
    RunResult r = RunFile(Path(w), kBinding, s, Consume::kFrames);
    EXPECT_EQ(r.events, (std::vector<int>{2, 2}));  // no event for the end of the capture
    ASSERT_EQ(r.conns.size(), 2u);
    for (const Recorded& c : r.conns) {
      EXPECT_EQ(c.request, frame);
      EXPECT_TRUE(c.released);
      ASSERT_GE(c.calls.size(), 3u);
      EXPECT_EQ(c.calls[c.calls.size() - 2], "OnResponse(nil)");
      EXPECT_EQ(c.calls.back(), "OnClear");
    }
  }
}

// ---- subsampling and IPv6 through the whole sniffer ------------------------------------------

TEST(Sniffer, SubsamplingKeepsOneClientPortIn2PowN) {
  PcapWriter w;
  for (uint16_t port = 40000; port < 40008; ++port) {
    TcpConversation c(kClient, port, kServer, 9042);
    w.Add(c.Request("q" + std::to_string(port)));
    w.Add(c.Response("r"));
  }
  SnifferSettings s;
  s.captureSubsampling = 2;
  RunResult r = RunFile(Path(w), kBinding, s);
  ASSERT_EQ(r.conns.size(), 2u);
  EXPECT_EQ(r.conns[0].request, "q40000");  // 40000 = 0x9c40
  EXPECT_EQ(r.conns[1].request, "q40004");
  EXPECT_EQ(r.conns[1].response, "r");
}

TEST(Sniffer, Ipv6AndIpv4ConnectionsSideBySide) {
  PcapWriter w;
  TcpConversation v6("::1", 40000, "::1", 9042), v4("127.0.0.1", 40000, "127.0.0.1", 9042);
  w.Add(v6.Handshake());
  w.Add(v4.Request("four"));
  w.Add(v6.Request("six"));
  w.Add(v4.Response("FOUR"));
  w.Add(v6.Response("SIX"));
  SnifferSettings s;
  s.supportIPv6 = true;
  RunResult r = RunFile(Path(w), "[::]:9042", s);
  EXPECT_EQ(r.events, (std::vector<int>{1, 2}));
  ASSERT_EQ(r.conns.size(), 2u);
  EXPECT_EQ(r.conns[0].origin, "[::1]:40000");
  EXPECT_EQ(r.conns[0].request, "six");
  EXPECT_EQ(r.conns[0].response, "SIX");
  EXPECT_EQ(r.conns[1].origin, "127.0.0.1:40000");
  EXPECT_EQ(r.conns[1].request, "four");
  EXPECT_EQ(r.conns[1].response, "FOUR");

  // Without IPv6 support the binding resolves to 127.0.0.1 only.
  s.supportIPv6 = false;
  r = RunFile(Path(w), "[::]:9042", s);
  ASSERT_EQ(r.conns.size(), 1u);
  EXPECT_EQ(r.conns[0].request, "four");
}

// ---- faults, statistics, the registry ---------------------------------------------------------

TEST(Sniffer, HandlerFaultEndsTheCaptureAndIsLogged) {
  PcapWriter w;
  TcpConversation a(kClient, 40000, kServer, 9042), b(kClient, 40001, kServer, 9042);
  w.Add(a.Request("q"));
  w.Add(b.Request("never seen"));
  auto rec = Recorder::Make();
  rec->FaultOnRequest();
  testutil::LogCapture logs(log::WARN);
  RunResult r = RunFile(Path(w), kBinding, {}, Consume::kAll, rec);
  EXPECT_EQ(r.events, (std::vector<int>{2}));
  ASSERT_EQ(r.conns.size(), 1u);
  EXPECT_TRUE(r.conns[0].released) << "the connection is still closed after the fault";
  EXPECT_TRUE(logs.HasLine("WARN", "TCP sniffer exiting with panic: QXtestDEV recording handler fault"));
}

// Statistics are answered from the registry: none before the run, the
// handle's (a capture file keeps none, so its error) during it, end of data after.
TEST(Sniffer, PacketStatsFollowTheRegistration) {
  PcapWriter w;
  TcpConversation c(kClient, 40000, kServer, 9042);
  w.Add(c.Request("q"));
  std::shared_ptr<TcpConnectionSniffer> sn;
  rt::Result<std::optional<stat::Stat>> during;
  class Probe : public TcpConnectionHandler {
   public:
    explicit Probe(std::function<void()> f) : f_(std::move(f)) {}
    void OnClear() override {}
    void OnReset() override {}
    bool OnRequest(CaptureTime, TcpReader*) override {
      f_();  // the sniffers' lock is not held during handler calls
      return true;
    }
    bool OnResponse(CaptureTime, TcpReader*) override { return true; }

   private:
    std::function<void()> f_;
  };
  auto factory = [&] { return std::make_unique<Probe>([&] { during = sn->GetPacketStats(); }); };
  auto made = NewTcpDumpSniffer(Path(w), kBinding, {}, factory);
  ASSERT_FALSE(made.err()) << made.err().String();
  sn = *made;
  auto before = sn->GetPacketStats();
  EXPECT_FALSE(before->has_value());
  EXPECT_TRUE(before.err().Is(rt::ErrEOF()));
  sn->Run();
  EXPECT_FALSE(during->has_value());
  EXPECT_TRUE(static_cast<bool>(during.err()));
  EXPECT_FALSE(during.err().Is(rt::ErrEOF())) << during.err().String();
  auto after = sn->GetPacketStats();
  EXPECT_TRUE(after.err().Is(rt::ErrEOF()));
  sn->Run();  // a second run does nothing
}

// ---- asynchronous shutdown ------------------------------------------------------------------

// A connection task that does not finish holds up the end of the capture for
// 5 s at most; its worker needs nothing of the sniffer, which may go while the
// task still runs, and the task still ends and releases its handler later.
TEST(Sniffer, ShutdownWaitsAtMostFiveSecondsForConnectionTasks) {
  PcapWriter w;
  TcpConversation c(kClient, 40000, kServer, 9042);
  w.Add(c.Request("q"));
  w.Add(c.Response("r"));
  auto rec = Recorder::Make();
  rec->BlockFirstOnClear();
  rt::ManualClock clock;
  SnifferSettings s;
  s.syncMode = CapSyncMode::kAsync;
  s.clock = &clock;
  testutil::LogCapture logs;
  auto [sn, err] = NewTcpDumpSniffer(Path(w), kBinding, s, rec->Factory());
  ASSERT_FALSE(err) << err.String();
  std::weak_ptr<TcpConnectionSniffer> weak = sn;
  std::thread run([sn = sn] { sn->Run(); });
  sn.reset();
  rec->AwaitBlocked();      // the task is closing the connection and hangs
  clock.AwaitSleepers(1);   // the end of the capture waits with a 5 s limit
  EXPECT_TRUE(run.joinable());
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(logs.Has("TCP sniffer: exiting"));
  clock.Advance(std::chrono::milliseconds(1));
  run.join();
  EXPECT_TRUE(logs.HasLine("WARN", "[QXtestDEV] TCP sniffer: exiting with 1 async conns still active\n"));
  rec->Unblock();
  rec->AwaitReleased(1);
  while (!weak.expired()) std::this_thread::yield();
  auto conns = rec->Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].request, "q");
  EXPECT_EQ(conns[0].response, "r");
}

TEST(Sniffer, ShutdownWithoutStuckTasksLogsAPlainExit) {
  PcapWriter w;
  TcpConversation c(kClient, 40000, kServer, 9042);
  w.Add(c.Request("q"));
  testutil::LogCapture logs;
  SnifferSettings s;
  s.syncMode = CapSyncMode::kAsync;
  RunResult r = RunFile(Path(w), kBinding, s);
  ASSERT_EQ(r.conns.size(), 1u);
  EXPECT_TRUE(logs.HasLine("DEBUG", "[QXtestDEV] TCP sniffer: exiting\n"));
  EXPECT_FALSE(logs.Has("still active"));
}

// ---- the held-bytes budget across capture tasks ---------------------------------------------

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Writes a capture into a named pipe that a sniffer reads, a part at a time:
// the sniffer reads each part as it comes and then waits for more.
class PipeFeed {
 public:
  PipeFeed(const std::string& path, std::string bytes) : bytes_(std::move(bytes)) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    thread_ = std::thread([this, path] {
      FILE* f = std::fopen(path.c_str(), "wb");  // once the sniffer opens it
      size_t done = 0;
      while (std::optional<size_t> upTo = parts_->recv()) {
        std::fwrite(bytes_.data() + done, 1, *upTo - done, f);
        std::fflush(f);
        done = *upTo;
      }
      std::fclose(f);
    });
  }
  ~PipeFeed() { End(); }
  size_t size() const { return bytes_.size(); }
  void WriteUpTo(size_t n) { parts_->send(n); }
  // Writes the rest and closes the pipe: the end of the capture.
  void End() {
    if (!thread_.joinable()) return;
    WriteUpTo(bytes_.size());
    parts_->close();
    thread_.join();
  }

 private:
  std::string bytes_;
  rt::ChanPtr<size_t> parts_ = rt::MakeChan<size_t>(8);
  std::thread thread_;
};

// Segments that their task publishes as it stores them, so that every task
// sees the total at once.
constexpr uint32_t kBudgetSeg = 65480;
constexpr size_t kBudgetSegHeld = kBudgetSeg + sizeof(SavedPacket);
static_assert(kBudgetSegHeld >= kHeldPublishBytes);
// Hostile connections store as many as the budget holds, kHostileEach each.
constexpr int kHostileSegs = static_cast<int>(kHeldBudgetBytes / kBudgetSegHeld);
constexpr int kHostileEach = 4;
// A legitimate frame of this many segments takes the total beyond it.
constexpr int kLegitSegs = 10;
// How many hostile connections are asked to drop theirs when the legitimate
// frame is stored whole: their oldest, as many as cover the excess.
constexpr uint64_t kAskedOfHostile =
    ((kHostileSegs + kLegitSegs) * kBudgetSegHeld - kHeldBudgetBytes + kHostileEach * kBudgetSegHeld - 1) /
    (kHostileEach * kBudgetSegHeld);

// A native-protocol frame of `len` body bytes.
std::string FrameOf(size_t len, char fill) {
  std::string f(9 + len, fill);
  const char header[9] = {0x04, 0, 0, 1, 0x07, static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                          static_cast<char>(len >> 8), static_cast<char>(len)};
  f.replace(0, 9, header, 9);
  return f;
}

// Hostile connections from 10.0.1.1 that hold incomplete frames just under
// the budget, written to w.
std::vector<TcpConversation> WriteHostileHolders(PcapWriter& w) {
  const std::string huge = FrameOf(1000000, 'h');
  std::vector<TcpConversation> conns;
  for (int i = 0, left = kHostileSegs; left > 0; ++i, left -= kHostileEach) {
    conns.emplace_back("10.0.1.1", static_cast<uint16_t>(20000 + i), kServer, 9042);
    for (int k = 0; k < std::min(kHostileEach, left); ++k) {
      w.Add(conns.back().Request(huge.substr(k * kBudgetSeg, kBudgetSeg)));
    }
  }
  return conns;
}

// A legitimate connection's frame of kLegitSegs segments, written to w, and
// its answer (returned, not written).
TcpSegment WriteLegitFrame(PcapWriter& w, const std::string& frame) {
  TcpConversation c(kClient, 40000, kServer, 9042);
  for (int k = 0; k < kLegitSegs; ++k) w.Add(c.Request(frame.substr(k * kBudgetSeg, kBudgetSeg)));
  return c.Response(FrameOf(0, 'r'));
}

const std::string& LegitFrame() {
  static const std::string f = FrameOf(kLegitSegs * kBudgetSeg - 9, 'l');
  return f;
}

// Two capture tasks, each a sniffer over a capture of its own recording
// whole frames, and what the process's counters gained meanwhile.
struct TwoCaptureTasks {
  const counters::Snapshot before = Counters().Snapshot();
  rt::ManualClock clock;
  std::shared_ptr<Recorder> recA = Recorder::Make(Consume::kFrames);
  std::shared_ptr<Recorder> recB = Recorder::Make(Consume::kFrames);
  std::thread runA, runB;

  uint64_t Since(const char* name) const { return Counters().Snapshot().Since(before).Get(name); }
  // Starts a sniffer over path on a task of its own.
  std::thread Run(const std::string& path, const std::shared_ptr<Recorder>& rec) {
    return std::thread([this, path, rec] {
      SnifferSettings s;
      s.clock = &clock;
      auto [sn, err] = NewTcpDumpSniffer(path, kBinding, s, rec->Factory());
      ASSERT_FALSE(err) << err.String();
      sn->Run();
    });
  }
  static void Join(std::thread& t) {
    if (t.joinable()) t.join();
  }
};

// Runs its function when the scope ends, also when a test stops early.
struct AtScopeEnd {
  std::function<void()> f;
  ~AtScopeEnd() { f(); }
};

// Two devices captured in the synchronous mode, each by a task of its own:
// one task's connections hold incomplete frames just under the budget when
// the other's connection takes the total beyond it. The first task drops its
// oldest holders once its next read returns; the other keeps its frame.
TEST(Sniffer, ACaptureTaskDropsItsOldestHoldersWhenAnotherTaskNeedsRoom) {
  ASSERT_EQ(HeldBytes(), 0u);
  const std::string& legitFrame = LegitFrame();
  PcapWriter hostile;
  std::vector<TcpConversation> conns = WriteHostileHolders(hostile);
  const TcpSegment ack = conns[0].Request("");  // a pure ACK: a read and nothing stored
  hostile.Add(ack);
  PcapWriter legit;
  const TcpSegment answer = WriteLegitFrame(legit, legitFrame);
  legit.Add(answer);

  testsupport::TempDir dir;
  PipeFeed a(dir.Path("hostile"), ReadAll(Path(hostile)));
  PipeFeed b(dir.Path("legit"), ReadAll(Path(legit)));
  a.WriteUpTo(a.size() - 16 - testsupport::Frame(ack, DLT_EN10MB).size());
  b.WriteUpTo(b.size() - 16 - testsupport::Frame(answer, DLT_EN10MB).size());
  TwoCaptureTasks t;
  auto since = [&](const char* name) { return t.Since(name); };
  // The legitimate capture ends first (and stops the other), then the
  // hostile one.
  auto end = [&] {
    b.End();
    t.Join(t.runB);
    a.End();
    t.Join(t.runA);
  };
  AtScopeEnd atEnd{end};
  t.runA = t.Run(dir.Path("hostile"), t.recA);
  ASSERT_TRUE(Eventually([] { return HeldBytes() == kHostileSegs * kBudgetSegHeld; }));
  t.runB = t.Run(dir.Path("legit"), t.recB);
  // Beyond the budget: the hostile task is asked for as many of its oldest
  // as cover the excess, and does nothing until it reads again.
  ASSERT_TRUE(Eventually([] { return HeldBytes() == (kHostileSegs + kLegitSegs) * kBudgetSegHeld; }));
  const uint64_t asked = kAskedOfHostile;
  ASSERT_TRUE(Eventually([&] { return since("held_budget_asks") == asked; }));
  EXPECT_EQ(since("held_budget_drops"), 0u);
  a.WriteUpTo(a.size());
  ASSERT_TRUE(Eventually([&] { return since("held_budget_drops") == asked; }));
  // A drop is counted as it begins: the room is there once the last one ends.
  EXPECT_TRUE(Eventually([] { return HeldBytes() <= kHeldBudgetBytes; })) << HeldBytes();

  end();
  const std::vector<Recorded> legitConns = t.recB->Connections();
  ASSERT_EQ(legitConns.size(), 1u);
  EXPECT_EQ(legitConns[0].request, legitFrame);
  EXPECT_EQ(IndexOf(legitConns[0].calls, "OnRequest(nil)"), -1);
  EXPECT_EQ(since("held_budget_drops"), asked);
  EXPECT_EQ(HeldBytes(), 0u);
}

// The same while the hostile task is busy reading a file: it answers before
// it stores its next segment, not once its loop idles (at the end of the
// file here). The hostile task is held in the middle of its file (the close
// of its first connection blocks) while the other task needs room.
TEST(Sniffer, ABusyCaptureTaskAnswersBeforeItStoresMore) {
  ASSERT_EQ(HeldBytes(), 0u);
  PcapWriter hostile;
  TcpConversation gate("10.0.1.2", 30000, kServer, 9042);
  // The first handler, with a whole frame (a SYN would clear it, which
  // blocks as its close will).
  hostile.Add(gate.Request(FrameOf(0, 'g')));
  const std::vector<TcpConversation> holders = WriteHostileHolders(hostile);
  hostile.Add(gate.ClientRst());
  TcpConversation next("10.0.1.3", 30001, kServer, 9042);
  hostile.Add(next.Request(FrameOf(10, 'n')));
  PcapWriter legit;
  const TcpSegment answer = WriteLegitFrame(legit, LegitFrame());
  legit.Add(answer);

  testsupport::TempDir dir;
  PipeFeed b(dir.Path("legit"), ReadAll(Path(legit)));
  b.WriteUpTo(b.size() - 16 - testsupport::Frame(answer, DLT_EN10MB).size());
  TwoCaptureTasks t;
  auto since = [&](const char* name) { return t.Since(name); };
  t.recA->BlockFirstOnClear();
  // The hostile capture ends first (and stops the other), then the
  // legitimate one.
  auto end = [&] {
    t.recA->Unblock();
    t.Join(t.runA);
    b.End();
    t.Join(t.runB);
  };
  AtScopeEnd atEnd{end};
  t.runA = t.Run(Path(hostile), t.recA);
  t.recA->AwaitBlocked();
  EXPECT_EQ(HeldBytes(), kHostileSegs * kBudgetSegHeld);
  t.runB = t.Run(dir.Path("legit"), t.recB);
  ASSERT_TRUE(Eventually([] { return HeldBytes() == (kHostileSegs + kLegitSegs) * kBudgetSegHeld; }));
  ASSERT_TRUE(Eventually([&] { return since("held_budget_asks") == kAskedOfHostile; }));
  EXPECT_EQ(since("held_budget_drops"), 0u);

  end();
  // Handlers: the gate's first, then the holders', then the next
  // connection's. The oldest holders asked for lost what they held before
  // the next connection's frame was handed over; the others did not.
  const std::vector<std::string> calls = t.recA->Calls();
  const std::string nextCall = std::to_string(holders.size() + 1) + ":OnRequest(19)";
  const int nextAt = IndexOf(calls, nextCall);
  ASSERT_GE(nextAt, 0) << nextCall;
  for (size_t i = 1; i <= holders.size(); ++i) {
    const int droppedAt = IndexOf(calls, std::to_string(i) + ":OnRequest(nil)");
    if (i <= kAskedOfHostile) {
      EXPECT_GE(droppedAt, 0) << i;
      EXPECT_LT(droppedAt, nextAt) << i;
    } else {
      EXPECT_TRUE(droppedAt < 0 || droppedAt > nextAt) << i;
    }
  }
  EXPECT_EQ(since("held_budget_drops"), kAskedOfHostile);
  const std::vector<Recorded> legitConns = t.recB->Connections();
  ASSERT_EQ(legitConns.size(), 1u);
  EXPECT_EQ(IndexOf(legitConns[0].calls, "OnRequest(nil)"), -1);
  EXPECT_EQ(HeldBytes(), 0u);
}

// ---- the shared captures ----------------------------------------------------------------------

const char* const kCaptures[] = {
    "packetbeat-v4-compressed.pcap",   "packetbeat-v4-create-index.pcap", "packetbeat-v4-create-keyspace.pcap",
    "packetbeat-v4-create-table.pcap", "packetbeat-v4-insert.pcap",       "packetbeat-v4-select.pcap",
    "packetbeat-v4-select-via-index.pcap", "packetbeat-v4-trace-err.pcap", "packetbeat-v4-mixed-frame.pcap",
    "ndpi-v4-session.pcap",            "ndpi-v4-v5-handshakes.pcap",      "cqltrace-v3-simple.pcap",
    "cqltrace-v3-load.pcap",
};
// Every server endpoint of those captures.
constexpr const char* kCaptureBinding = "127.0.0.1:9042,127.0.0.2:9042,127.0.0.3:9042,198.18.0.2:9042";

// What the sniffer must hand over, computed from the capture alone: per
// client endpoint and direction, the payload bytes in capture order, from the
// connection's first SYN or request data to both directions' FIN or an RST,
// without retransmitted bytes (data on a FIN or RST included); a late
// segment of an ended connection opens none. Response data counts
// only when it acknowledges request data seen (at or behind its end, as a
// server does that answers before it has taken in the latest request
// segment); after one that does not, responses count again from the next
// request data.
struct Model {
  struct Conn {
    std::string origin;
    std::string request, response;
    uint32_t end[2] = {0, 0};
    bool seen[2] = {false, false};
    bool requestSeen = false;  // request data since the last response that acknowledged unseen data
    uint32_t requestFirst = 0, requestEnd = 0;  // what a response may acknowledge
  };
  std::vector<Conn> conns;  // in the order they start
  std::vector<int> events;
  size_t packets = 0;
};

void appendData(Model::Conn& c, const pkt::TcpPacket& pk, bool req);

Model ModelOf(const std::string& path) {
  Model m;
  std::set<std::string> servers;
  for (const char* b : {"127.0.0.1:9042", "127.0.0.2:9042", "127.0.0.3:9042", "198.18.0.2:9042"}) servers.insert(b);
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
  EXPECT_NE(p, nullptr) << errbuf;
  if (p == nullptr) return m;
  const int dlt = pcap_datalink(p);
  std::map<std::string, size_t> open;  // client endpoint -> index in conns
  std::map<std::string, uint32_t> ended;  // client endpoint -> the client's next number when it ended
  std::map<std::string, std::array<bool, 2>> fins;  // the directions of an open connection that sent their FIN
  pcap_pkthdr* h;
  const u_char* data;
  pkt::TcpPacket pk;
  while (pcap_next_ex(p, &h, &data) == 1) {
    if (pkt::NewPacketAllocless(*h, data, dlt, pk) != pkt::PktDecodeStatus::Ok) continue;
    const bool req = servers.count(pk.GetDst()) > 0;
    if (!req && servers.count(pk.GetSrc()) == 0) continue;
    ++m.packets;
    const std::string client = req ? pk.GetSrc() : pk.GetDst();
    auto it = open.find(client);
    const bool syn = pk.Flags & pkt::kTcpSyn;
    const bool closing = (pk.Flags & (pkt::kTcpFin | pkt::kTcpRst)) != 0;
    if (closing && it == open.end()) continue;
    if (it == open.end()) {
      if ((pk.Payload.empty() && !syn) || (!req && !syn)) continue;
      if (!syn && ended.count(client) > 0 &&
          static_cast<int32_t>(pk.Seq + static_cast<uint32_t>(pk.Payload.size()) - ended[client]) <= 0) {
        continue;  // a late segment of a connection that ended
      }
      m.conns.emplace_back();
      m.conns.back().origin = client;
      m.events.push_back(syn ? 1 : 2);
      it = open.emplace(client, m.conns.size() - 1).first;
    }
    Model::Conn& c = m.conns[it->second];
    if (syn && req) {
      c.requestSeen = true;
      c.requestFirst = c.requestEnd = pk.Seq + 1;
    }
    if (closing) {
      // After what the segment carries, its direction ends, or at an RST the connection.
      struct Close {
        Model& m;
        std::map<std::string, size_t>& open;
        std::map<std::string, uint32_t>& ended;
        std::map<std::string, std::array<bool, 2>>& fins;
        const pkt::TcpPacket& pk;
        bool req;
        std::string client;
        ~Close() {
          const bool fin = (pk.Flags & pkt::kTcpRst) == 0;
          auto& f = fins[client];
          if (fin) f[req ? 0 : 1] = true;
          if (fin && !(f[0] && f[1])) return;
          m.events.push_back(fin ? 4 : 5);
          open.erase(client);
          fins.erase(client);
          ended[client] = req ? pk.Seq + static_cast<uint32_t>(pk.Payload.size()) : pk.AckSeq;
        }
      } close{m, open, ended, fins, pk, req, client};
      appendData(m.conns[it->second], pk, req);
      continue;
    }
    appendData(c, pk, req);
  }
  pcap_close(p);
  return m;
}

void appendData(Model::Conn& c, const pkt::TcpPacket& pk, bool req) {
    if (pk.Payload.empty()) return;
    const int d = req ? 0 : 1;
    const uint32_t end = pk.Seq + static_cast<uint32_t>(pk.Payload.size());
    if (c.seen[d] && static_cast<int32_t>(end - c.end[d]) <= 0) return;  // retransmitted
    c.seen[d] = true;
    c.end[d] = end;
    if (req) {
      if (!c.requestSeen) c.requestFirst = pk.Seq;
      c.requestSeen = true;
      c.requestEnd = end;
    } else if (!c.requestSeen || pk.AckSeq - c.requestFirst > c.requestEnd - c.requestFirst) {
      c.requestSeen = false;
      return;
    }
    (req ? c.request : c.response).append(reinterpret_cast<const char*>(pk.Payload.data()), pk.Payload.size());
}

TEST(SnifferCaptures, EveryByteOfEachDirectionIsHandedOverInOrder) {
  for (const char* name : kCaptures) {
    SCOPED_TRACE(name);
    const std::string path = testsupport::Testdata(name);
    Model m = ModelOf(path);
    ASSERT_GT(m.packets, 0u);
    RunResult r = RunFile(path, kCaptureBinding);
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.events, m.events);
    ASSERT_EQ(r.conns.size(), m.conns.size());
    for (size_t i = 0; i < m.conns.size(); ++i) {
      SCOPED_TRACE(m.conns[i].origin);
      EXPECT_EQ(r.conns[i].origin.empty() ? m.conns[i].origin : r.conns[i].origin, m.conns[i].origin);
      EXPECT_EQ(r.conns[i].request.size(), m.conns[i].request.size());
      EXPECT_TRUE(r.conns[i].request == m.conns[i].request);
      EXPECT_EQ(r.conns[i].response.size(), m.conns[i].response.size());
      EXPECT_TRUE(r.conns[i].response == m.conns[i].response);
      EXPECT_TRUE(r.conns[i].released);
    }
  }
}

// The capture modes differ only in where the reassembly runs: with a handler
// that consumes whole frames (so partial frames stay stored and the "auto"
// mode hands connections to their own tasks), every mode hands over the same
// frames and reports the same events.
TEST(SnifferCaptures, EveryModeHandsOverTheSameFrames) {
  for (const char* name : kCaptures) {
    SCOPED_TRACE(name);
    const std::string path = testsupport::Testdata(name);
    SnifferSettings s;
    RunResult sync = RunFile(path, kCaptureBinding, s, Consume::kFrames);
    ASSERT_FALSE(sync.conns.empty());
    for (CapSyncMode mode : {CapSyncMode::kAsync, CapSyncMode::kAuto}) {
      SCOPED_TRACE(ModeName(mode));
      s.syncMode = mode;
      RunResult r = RunFile(path, kCaptureBinding, s, Consume::kFrames);
      EXPECT_EQ(r.events, sync.events);
      ASSERT_EQ(r.conns.size(), sync.conns.size());
      for (size_t i = 0; i < r.conns.size(); ++i) {
        EXPECT_TRUE(r.conns[i].request == sync.conns[i].request) << "connection " << i;
        EXPECT_TRUE(r.conns[i].response == sync.conns[i].response) << "connection " << i;
        EXPECT_EQ(r.conns[i].calls, sync.conns[i].calls) << "connection " << i;
      }
    }
  }
}

// ---- lanes, with capture handles of the test's own -----------------------------------------------

// A lane's handle that reads a capture file through libpcap and then, unless
// told to fail, waits for the break as a live handle does. Its statistics
// are what the test sets; it joins or refuses a fanout group as told.
class ScriptedHandle : public TcpPacketGenerator {
 public:
  explicit ScriptedHandle(const std::string& path) {
    auto [h, err] = pcap::OpenOffline(path);
    EXPECT_FALSE(err) << err.String();
    file_ = h;
  }
  // Set before the capture runs.
  bool refuseJoin = false;
  std::string failRead;                  // the loop ends at once with this read error
  std::function<void()> onBreak;         // runs on the lane's task once the break came
  stat::Stat figures;                    // what GetStats answers while the handle is open

  void SetStatsErr(std::string e) {
    std::lock_guard lk(mu_);
    statsErr_ = std::move(e);
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  const pcap::Pcap::FanoutGroup& Joined() const { return joined_; }

  void BreakLoop() override {
    std::lock_guard lk(mu_);
    broken_ = true;
    cv_.notify_all();
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    file_->Close();
  }
  int32_t Datalink() override { return file_->Datalink(); }
  rt::Result<std::optional<stat::Stat>> GetStats() override {
    std::lock_guard lk(mu_);
    if (closed_) return {std::nullopt, rt::Error::New("closed")};
    if (!statsErr_.empty()) return {std::nullopt, rt::Error::New(statsErr_)};
    return std::optional<stat::Stat>(figures);
  }
  void LoopWithCallbackAllocless(int count, pcap::PacketCallback callback,
                                 const std::function<void()>& idle) override {
    file_->LoopWithCallbackAllocless(count, callback, idle);
    if (!failRead.empty()) return;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return broken_; });
    }
    if (onBreak) onBreak();
  }
  rt::Error LoopErr() override { return failRead.empty() ? rt::Error{} : rt::Error::New(failRead); }
  rt::Result<uint32_t> Setfilter(const std::string& expr, uint32_t maxInstructions) override {
    return file_->Setfilter(expr, maxInstructions);
  }
  rt::Error JoinFanout(pcap::Pcap::FanoutGroup& group) override {
    if (refuseJoin) return rt::Error::New("join refused");
    if (group.id == 0) group.id = 7;
    group.closed = true;
    joined_ = group;
    return {};
  }

 private:
  pcap::PcapPtr file_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool broken_ = false, closed_ = false;
  std::string statsErr_;
  pcap::Pcap::FanoutGroup joined_;
};

stat::Stat Figures(uint32_t n) {
  stat::Stat s;
  s.Captured = n;
  s.Received = 2 * n;
  s.Dropped = 3 * n;
  s.IfDropped = 4 * n;
  s.DecodeErr["eth"] = n;
  return s;
}

// The handles a live sniffer opens, in order, and the buffer each was
// opened with; an open past the prepared handles, or at `refuseAt`, fails.
struct Opener {
  std::vector<std::shared_ptr<ScriptedHandle>> handles;
  std::vector<int32_t> buffers;
  size_t refuseAt = SIZE_MAX;

  // Lanes over a capture of one request, each handle with Figures(n).
  static Opener OfOneRequest(std::initializer_list<uint32_t> figures) {
    PcapWriter w;
    TcpConversation c(kClient, 40000, kServer, 9042);
    w.Add(c.Request("q"));
    const std::string path = Path(w);
    Opener o;
    for (uint32_t n : figures) {
      o.handles.push_back(std::make_shared<ScriptedHandle>(path));
      o.handles.back()->figures = Figures(n);
    }
    return o;
  }

  std::function<rt::Result<std::shared_ptr<TcpPacketGenerator>>(int32_t)> Fn() {
    return [this](int32_t buffer) -> rt::Result<std::shared_ptr<TcpPacketGenerator>> {
      const size_t i = buffers.size();
      buffers.push_back(buffer);
      if (i == refuseAt || i >= handles.size()) return rt::Error::New("no such handle");
      return std::shared_ptr<TcpPacketGenerator>(handles[i]);
    };
  }
};

// Runs the sniffer, breaking its loops until it has ended.
void RunUntilBroken(TcpConnectionSniffer& sn) {
  std::atomic<bool> done{false};
  std::thread breaker([&] {
    while (!done.load()) {
      nukeAllSniffers();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  sn.Run();
  done = true;
  breaker.join();
}

Netdevice TestDevice() { return DenormalizeBindings(kBinding, false, true, kOfflineTestDevice); }

SnifferSettings LaneSettings(size_t lanes, Opener& o) {
  SnifferSettings s;
  s.captureLanes = lanes;
  s.inbuflen = 16 << 20;
  s.openHandle = o.Fn();
  return s;
}

// Three lanes are asked for. A refused join closes every handle and
// captures on one new handle with the whole buffer; a lane that cannot be
// opened leaves the others to share the frames.
TEST(SnifferLanes, PartialJoinsAndOpens) {
  PcapWriter w;
  TcpConversation c(kClient, 40000, kServer, 9042);
  w.Add(c.Request("q"));
  const std::string path = Path(w);
  struct Case {
    const char* name;
    int refuseJoinOf;  // -1: none
    size_t refuseOpenAt;
    std::vector<int32_t> buffers;
    size_t closed;  // of the first three handles
    uint16_t members;
    const char* warn;
  };
  // A third of the lanes' 32 MiB in whole blocks of 256 KiB each; the one
  // handle left has the whole of capture-buflen.
  const int32_t lane = 42 * (256 << 10), whole = 16 << 20;
  const Case cases[] = {
      {"first join refused", 0, SIZE_MAX, {lane, lane, lane, whole}, 3, 0, "[QXtestDEV] capturing on one task: join refused"},
      {"last join refused", 2, SIZE_MAX, {lane, lane, lane, whole}, 3, 3,
       "[QXtestDEV] capturing on one task: fanout group 7 of 3 handles: join refused"},
      {"third open refused", -1, 2, {lane, lane, lane}, 0, 2, "[QXtestDEV] capturing on 2 tasks: no such handle"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Opener o;
    for (int i = 0; i < 4; ++i) o.handles.push_back(std::make_shared<ScriptedHandle>(path));
    if (k.refuseJoinOf >= 0) o.handles[static_cast<size_t>(k.refuseJoinOf)]->refuseJoin = true;
    o.refuseAt = k.refuseOpenAt;
    testutil::LogCapture logs(log::WARN);
    auto [sn, err] = NewTcpConnectionSniffer(TestDevice(), LaneSettings(3, o), Recorder::Make()->Factory());
    ASSERT_FALSE(err) << err.String();
    EXPECT_EQ(o.buffers, k.buffers);
    size_t closed = 0;
    for (size_t i = 0; i < 3; ++i) closed += o.handles[i]->Closed() ? 1 : 0;
    EXPECT_EQ(closed, k.closed);
    EXPECT_EQ(o.handles[0]->Joined().members, k.members);
    EXPECT_TRUE(logs.HasLine("WARN", k.warn)) << testing::PrintToString(logs.Lines());
    // The handles in use read until a break: every handle opened is
    // closed once the capture ran.
    RunUntilBroken(*sn);
    for (size_t i = 0; i < o.buffers.size(); ++i) {
      if (i != k.refuseOpenAt) EXPECT_TRUE(o.handles[i]->Closed()) << "handle " << i;
    }
  }
}

// A lane whose read fails ends the capture of every lane, and its error is
// logged. Statistics read meanwhile, on a lane still running, add every
// lane's figures, the ended lane's as it last had them, and answer the end
// of data.
TEST(SnifferLanes, AFailingLaneStopsEveryLaneAndHidesNoFigures) {
  Opener o = Opener::OfOneRequest({1u, 10u, 100u});
  o.handles[2]->failRead = "read failed: device gone";
  testutil::LogCapture logs(log::WARN);
  auto made = NewTcpConnectionSniffer(TestDevice(), LaneSettings(3, o), Recorder::Make()->Factory());
  ASSERT_FALSE(made.err()) << made.err().String();
  TcpConnectionSnifferPtr sn = *made;
  rt::Result<std::optional<stat::Stat>> during;
  o.handles[0]->onBreak = [&] { during = sn->GetPacketStats(); };
  sn->Run();  // no break from the test: the failed lane stops the others
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(o.handles[i]->Closed()) << "handle " << i;
  EXPECT_TRUE(logs.HasLine("WARN", "[QXtestDEV#3] TCP sniffer: the capture ended with a read error: read failed: "
                                   "device gone"))
      << testing::PrintToString(logs.Lines());
  EXPECT_TRUE(during.err().Is(rt::ErrEOF())) << during.err().String();
  ASSERT_TRUE(during->has_value());
  const stat::Stat& st = **during;
  EXPECT_EQ(st.Captured, 111u);
  EXPECT_EQ(st.Received, 222u);
  EXPECT_EQ(st.Dropped, 333u);
  EXPECT_EQ(st.IfDropped, 444u);
  EXPECT_EQ(st.DecodeErr.at("eth"), 111u);
}

// A lane whose statistics fail counts with its figures as last read, and
// its error is answered; once the capture ended, the figures the lanes had
// at their end come with the end of data.
TEST(SnifferLanes, StatisticsOfALaneThatFailsOrEndsKeepTheOthersFigures) {
  Opener o = Opener::OfOneRequest({1u, 10u});
  auto made = NewTcpConnectionSniffer(TestDevice(), LaneSettings(2, o), Recorder::Make()->Factory());
  ASSERT_FALSE(made.err()) << made.err().String();
  TcpConnectionSnifferPtr sn = *made;
  std::thread run([sn] { sn->Run(); });
  rt::Result<std::optional<stat::Stat>> read;
  ASSERT_TRUE(Eventually([&] {
    read = sn->GetPacketStats();
    return !read.err();
  }));
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->Captured, 11u);
  o.handles[1]->SetStatsErr("statistics failed");
  read = sn->GetPacketStats();
  EXPECT_EQ(read.err().String(), "statistics failed");
  ASSERT_TRUE(read->has_value()) << "the first lane's figures are hidden";
  EXPECT_EQ((*read)->Captured, 11u);
  EXPECT_EQ((*read)->Received, 22u);
  nukeAllSniffers();
  run.join();
  read = sn->GetPacketStats();
  EXPECT_TRUE(read.err().Is(rt::ErrEOF())) << read.err().String();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->Captured, 11u);
}

// Frames the kernel stamped before every lane had joined are skipped, as
// the sniffer's clock tells, and counted; later ones are captured.
TEST(SnifferLanes, FramesFromBeforeTheJoinAreSkippedAndCounted) {
  const int64_t joinedUsec = (1700000000LL + 10) * 1000000;
  PcapWriter w0, w1;
  TcpConversation early(kClient, 40000, kServer, 9042), late(kClient, 40001, kServer, 9042),
      other(kClient, 40002, kServer, 9042);
  w0.Add(early.Request("early").At(joinedUsec - 1000));
  w0.Add(late.Request("late").At(joinedUsec + 1000));
  w1.Add(other.Request("also early").At(joinedUsec - 1));
  Opener o;
  o.handles.push_back(std::make_shared<ScriptedHandle>(Path(w0)));
  o.handles.push_back(std::make_shared<ScriptedHandle>(Path(w1)));
  rt::ManualClock clock{rt::WallTime(std::chrono::microseconds(joinedUsec))};
  SnifferSettings s = LaneSettings(2, o);
  s.clock = &clock;
  auto rec = Recorder::Make();
  auto made = NewTcpConnectionSniffer(TestDevice(), s, rec->Factory());
  ASSERT_FALSE(made.err()) << made.err().String();
  const counters::Snapshot before = Counters().Snapshot();
  TcpConnectionSnifferPtr sn = *made;
  std::thread run([sn] { sn->Run(); });
  EXPECT_TRUE(Eventually([&] { return Counters().Snapshot().Since(before).Get("early_frames_skipped") == 2; }));
  nukeAllSniffers();
  run.join();
  const std::vector<Recorded> conns = rec->Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].request, "late");
  EXPECT_EQ(Counters().Snapshot().Since(before).Get("early_frames_skipped"), 2u);
}

}  // namespace
}  // namespace qx::sniffer
