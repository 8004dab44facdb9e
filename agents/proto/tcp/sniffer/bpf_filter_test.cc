/*
 * Checks the filter builders of the sniffer against libpcap itself. PlainFilter and VlanFilter
 * texts are compared verbatim. They are also compiled with pcap_compile and run over Ethernet
 * frames built by testsupport::Frame, their compiled size is bounded as the endpoints grow, and
 * ChooseFilter's narrowing is traced through worked counts. Finally every bound setting is
 * installed on a live loopback handle in a network namespace of its own. Binds and Many turn
 * endpoint texts into TCPAddr lists, Compiled holds one compiled program, and ForEachBoundSetting
 * feeds the same bound layouts to both the capture-file and the live test.
 */
#include "agents/proto/tcp/sniffer/bpf_filter.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/tcp/sniffer/netdevice.h"
#include "core/gofmt/gofmt.h"
#include "tests/support/netns_rerun.h"
#include "tests/support/pcap_writer.h"

namespace qx::sniffer {
namespace {

using testsupport::TcpSegment;

// A text that does not resolve fails the test and is left out, so the result may be shorter than
// the input; the later cases rely on every text resolving.
std::vector<TCPAddr> Binds(const std::vector<std::string>& texts) {
  std::vector<TCPAddr> out;
  for (const auto& t : texts) {
    auto a = ResolveTCPAddr(t);
    EXPECT_TRUE(a.ok()) << t;
    if (a) out.push_back(*a);
  }
  return out;
}

// Subsampling tests the client port's low byte: tcp[1] is the source port's low byte (the client
// on a request, whose dst host is the server) and tcp[3] the destination port's (the client on a
// response). The mask is 2^n-1, so subsampling 2 tests &3 and 3 tests &7; at 8 the whole byte must
// be 0. An all-IPv4 filter starts with "ip proto \tcp", a mixed one with plain "tcp".
TEST(Filter, Texts) {
  struct Case {
    const char* name;
    std::vector<std::string> binds;
    uint8_t subsampling;
    std::string want;
  };
  const Case cases[] = {
      {"shared port grouped", {"10.0.0.5:9042", "10.0.0.6:9042"}, 0,
       "ip proto \\tcp and ((tcp dst port 9042 and (ip dst host 10.0.0.5 or ip dst host 10.0.0.6)) or (tcp src port "
       "9042 and (ip src host 10.0.0.5 or ip src host 10.0.0.6)))"},
      {"one bind subsampled 2", {"10.0.0.5:9042"}, 2,
       "ip proto \\tcp and ((ip dst host 10.0.0.5 and tcp dst port 9042 and tcp[1]&3=0) or (ip src host 10.0.0.5 and "
       "tcp src port 9042 and tcp[3]&3=0))"},
      {"mixed families subsampled 3", {"10.0.0.5:9042", "[2001:db8::5]:9042"}, 3,
       "tcp and ((ip dst host 10.0.0.5 and tcp dst port 9042 and tcp[1]&7=0) or (ip src host 10.0.0.5 and tcp src "
       "port 9042 and tcp[3]&7=0) or (ip6 dst host 2001:db8::5 and tcp dst port 9042) or (ip6 src host 2001:db8::5 "
       "and tcp src port 9042))"},
      {"mixed families not subsampled: one set", {"10.0.0.5:9042", "[2001:db8::5]:9042"}, 0,
       "tcp and ((tcp dst port 9042 and (ip dst host 10.0.0.5 or ip6 dst host 2001:db8::5)) or (tcp src port 9042 and "
       "(ip src host 10.0.0.5 or ip6 src host 2001:db8::5)))"},
      {"subsampling 8 tests the whole byte", {"10.0.0.5:9042"}, 8,
       "ip proto \\tcp and ((ip dst host 10.0.0.5 and tcp dst port 9042 and tcp[1]=0) or (ip src host 10.0.0.5 and "
       "tcp src port 9042 and tcp[3]=0))"},
      {"subsampling 12 behaves as 8", {"10.0.0.5:9042"}, 12,
       "ip proto \\tcp and ((ip dst host 10.0.0.5 and tcp dst port 9042 and tcp[1]=0) or (ip src host 10.0.0.5 and "
       "tcp src port 9042 and tcp[3]=0))"},
      {"shared port subsampled", {"10.0.0.5:9042", "10.0.0.6:9042"}, 1,
       "ip proto \\tcp and ((tcp dst port 9042 and (ip dst host 10.0.0.5 or ip dst host 10.0.0.6) and tcp[1]&1=0) or "
       "(tcp src port 9042 and (ip src host 10.0.0.5 or ip src host 10.0.0.6) and tcp[3]&1=0))"},
      {"one host, two ports", {"10.0.0.5:9042", "10.0.0.5:9043"}, 0,
       "ip proto \\tcp and (((tcp dst port 9042 or tcp dst port 9043) and ip dst host 10.0.0.5) or ((tcp src port "
       "9042 or tcp src port 9043) and ip src host 10.0.0.5))"},
      {"each port and host once, in the order they come", {"10.0.0.6:9142", "10.0.0.5:9042", "10.0.0.6:9042"}, 0,
       "ip proto \\tcp and (((tcp dst port 9142 or tcp dst port 9042) and (ip dst host 10.0.0.6 or ip dst host "
       "10.0.0.5)) or ((tcp src port 9142 or tcp src port 9042) and (ip src host 10.0.0.6 or ip src host 10.0.0.5)))"},
      {"an endpoint listed twice counts once", {"10.0.0.5:9042", "10.0.0.5:9042"}, 0,
       "ip proto \\tcp and ((ip dst host 10.0.0.5 and tcp dst port 9042) or (ip src host 10.0.0.5 and tcp src port "
       "9042))"},
      {"IPv4-mapped counts as IPv4", {"[::ffff:10.0.0.5]:9042"}, 0,
       "ip proto \\tcp and ((ip dst host 10.0.0.5 and tcp dst port 9042) or (ip src host 10.0.0.5 and tcp src port "
       "9042))"},
  };
  // Compared verbatim, so reordering clauses or parentheses fails here even where the compiled
  // filter would pass the same frames.
  for (const Case& c : cases) EXPECT_EQ(PlainFilter(Binds(c.binds), c.subsampling), c.want) << c.name;
}

// The plain filter is parenthesised once and repeated once per level; only the first tagged clause
// names the id, and an id of 0 leaves it out (the level 1 case).
TEST(Filter, VlanWrapping) {
  const std::string f =
      "ip proto \\tcp and ((ip dst host 10.0.0.5 and tcp dst port 9042) or (ip src host 10.0.0.5 and tcp src port 9042))";
  const std::string b = "(" + f + ")";
  EXPECT_EQ(VlanFilter(f, 2, 100), b + " or ((vlan 100) and " + b + ") or (vlan and " + b + ")");
  EXPECT_EQ(VlanFilter(f, 1, 0), b + " or (vlan and " + b + ")");
  EXPECT_EQ(VlanFilter(f, 3, 7), b + " or ((vlan 7) and " + b + ") or (vlan and " + b + ") or (vlan and " + b + ")");
}

// A filter compiled as the capture handle compiles it, applied to frames.
class Compiled {
 public:
  // Optimisation is on (the 1) as on the capture handle, so program sizes match what is installed;
  // ok_ records whether prog_ holds a program, and the destructor frees it only then.
  Compiled(const std::string& expr, int linkType = DLT_EN10MB) : dead_(pcap_open_dead(linkType, 262144)) {
    ok_ = pcap_compile(dead_, &prog_, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
    if (!ok_) err_ = pcap_geterr(dead_);
  }
  ~Compiled() {
    if (ok_) pcap_freecode(&prog_);
    pcap_close(dead_);
  }
  bool ok() const { return ok_; }
  const std::string& err() const { return err_; }
  // Always builds an Ethernet frame; caplen and len are both the frame size, so the program sees
  // every byte. pcap_offline_filter returns nonzero when the program accepts the frame.
  bool Matches(const TcpSegment& s, const testsupport::FrameOptions& o = {}) {
    const std::vector<uint8_t> f = testsupport::Frame(s, DLT_EN10MB, o);
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    return pcap_offline_filter(&prog_, &h, f.data()) != 0;
  }

 private:
  pcap_t* dead_;
  bpf_program prog_{};
  bool ok_ = false;
  std::string err_;
};

// Req and Resp take their arguments in wire order, source first, so the client port is the source
// port of a Req and the destination port of a Resp.
TcpSegment Req(const std::string& client, uint16_t cport, const std::string& server, uint16_t sport) {
  return TcpSegment().From(client, cport).To(server, sport).Data("x");
}
TcpSegment Resp(const std::string& server, uint16_t sport, const std::string& client, uint16_t cport) {
  return TcpSegment().From(server, sport).To(client, cport).Data("y");
}

TEST(Filter, CompiledFiltersSelectTheServersTraffic) {
  struct Probe {
    TcpSegment seg;
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<std::string> binds;
    uint8_t subsampling;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"shared port",
       {"10.0.0.5:9042", "10.0.0.6:9042"},
       0,
       {{Req("10.0.0.1", 40001, "10.0.0.5", 9042), true},
        {Resp("10.0.0.6", 9042, "10.0.0.1", 40001), true},
        {Req("10.0.0.1", 40001, "10.0.0.7", 9042), false},
        {Req("10.0.0.1", 40001, "10.0.0.5", 9043), false},
        {Resp("10.0.0.6", 9043, "10.0.0.1", 40001), false}}},
      {"subsampling 2 keeps client ports with two low zero bits",
       {"10.0.0.5:9042"},
       2,
       {{Req("10.0.0.1", 40000, "10.0.0.5", 9042), true},
        {Resp("10.0.0.5", 9042, "10.0.0.1", 40000), true},
        {Req("10.0.0.1", 40001, "10.0.0.5", 9042), false},
        {Resp("10.0.0.5", 9042, "10.0.0.1", 40002), false},
        {Req("10.0.0.1", 40004, "10.0.0.5", 9042), true}}},
      {"subsampling 8 keeps one client port in 256",
       {"10.0.0.5:9042"},
       8,
       {{Req("10.0.0.1", 0x9c00, "10.0.0.5", 9042), true},
        {Resp("10.0.0.5", 9042, "10.0.0.1", 0x9c00), true},
        {Req("10.0.0.1", 0x9c80, "10.0.0.5", 9042), false},
        {Resp("10.0.0.5", 9042, "10.0.0.1", 0x9c01), false}}},
      {"hosts and ports: every pairing passes, nothing else",
       {"10.0.0.5:9042", "10.0.0.6:9142"},
       0,
       {{Req("10.0.0.1", 40001, "10.0.0.5", 9042), true},
        {Resp("10.0.0.6", 9142, "10.0.0.1", 40001), true},
        {Req("10.0.0.1", 40001, "10.0.0.5", 9142), true},
        {Req("10.0.0.1", 40001, "10.0.0.7", 9042), false},
        {Req("10.0.0.1", 40001, "10.0.0.5", 9043), false},
        {Resp("10.0.0.7", 9142, "10.0.0.1", 40001), false}}},
      {"ports sharing hosts, subsampled",
       {"10.0.0.5:9042", "10.0.0.6:9042", "10.0.0.5:9142", "10.0.0.6:9142"},
       1,
       {{Req("10.0.0.1", 40000, "10.0.0.6", 9142), true},
        {Resp("10.0.0.5", 9042, "10.0.0.1", 40002), true},
        {Req("10.0.0.1", 40001, "10.0.0.6", 9142), false},
        {Req("10.0.0.1", 40000, "10.0.0.7", 9142), false},
        {Req("10.0.0.1", 40000, "10.0.0.5", 9043), false}}},
      {"IPv6 endpoints are not subsampled",
       {"10.0.0.5:9042", "[2001:db8::5]:9042"},
       3,
       {{Req("2001:db8::1", 40001, "2001:db8::5", 9042), true},
        {Resp("2001:db8::5", 9042, "2001:db8::1", 40003), true},
        {Req("10.0.0.1", 40008, "10.0.0.5", 9042), true},
        {Req("10.0.0.1", 40004, "10.0.0.5", 9042), false},
        {Req("2001:db8::1", 40001, "2001:db8::6", 9042), false}}},
  };
  // A filter that fails to compile stops the test, since its probes would all report the same
  // failure.
  for (const Case& c : cases) {
    Compiled f(PlainFilter(Binds(c.binds), c.subsampling));
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.err();
    for (size_t i = 0; i < c.probes.size(); ++i) {
      EXPECT_EQ(f.Matches(c.probes[i].seg), c.probes[i].want) << c.name << " probe " << i;
    }
  }
}

// Each endpoint adds at most one host and one port test per direction,
// whatever the layout: one clause per endpoint (15 instructions each)
// would make the filter of a few hundred endpoints too long for the
// kernel and cost libpcap's optimizer seconds and gigabytes to compile.
TEST(Filter, CompiledSizeGrowsWithTheEndpoints) {
  struct Layout {
    const char* name;
    std::string (*endpoint)(int i);
  };
  // Four layouts: only hosts vary, only ports vary, both vary, and alternating families so the
  // IPv4 and IPv6 sets both appear with different ports.
  const Layout layouts[] = {
      {"hosts on one port", [](int i) { return "10.0.1." + std::to_string(i) + ":9042"; }},
      {"ports of one host", [](int i) { return "10.0.0.5:" + std::to_string(9000 + i); }},
      {"a host and a port each", [](int i) { return "10.0.1." + std::to_string(i) + ":" + std::to_string(9000 + i); }},
      {"both families", [](int i) {
         // Even i gives an IPv4 endpoint on 9042, odd i an IPv6 one on 9142.
         return i % 2 == 0 ? "10.0.1." + std::to_string(i) + ":9042" : "[2001:db8::" + std::to_string(i) + "]:9142";
       }},
  };
  for (const Layout& l : layouts) {
    for (int n : {1, 16, 64}) {
      std::vector<std::string> texts;
      for (int i = 1; i <= n; ++i) texts.push_back(l.endpoint(i));
      for (uint8_t subsampling : {0, 3}) {
        SCOPED_TRACE(std::string(l.name) + " x" + std::to_string(n) + " subsampling " + std::to_string(subsampling));
        // Compiled directly rather than through Compiled, because only prog.bf_len is needed; the
        // program is freed before the handle closes.
        pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65552);
        bpf_program prog{};
        ASSERT_EQ(pcap_compile(dead, &prog, PlainFilter(Binds(texts), subsampling).c_str(), 1, PCAP_NETMASK_UNKNOWN), 0)
            << pcap_geterr(dead);
        // The bound is linear in the endpoints: 64 endpoints may take at most 5*64+32 = 352
        // instructions, with or without subsampling.
        EXPECT_LE(prog.bf_len, 5u * n + 32);
        pcap_freecode(&prog);
        pcap_close(dead);
      }
    }
  }
}

// The VLAN wrapping compiled with level 2 and id 100, probed on untagged frames, one tag with the
// right or the wrong id, and two tags (802.1ad outer, 802.1Q inner).
TEST(Filter, CompiledVlanFilterMatchesTaggedAndUntaggedTraffic) {
  const std::string plain = PlainFilter(Binds({"10.0.0.5:9042"}), 0);
  Compiled f(VlanFilter(plain, 2, 100));
  ASSERT_TRUE(f.ok()) << f.err();
  const TcpSegment req = Req("10.0.0.1", 40001, "10.0.0.5", 9042);
  const TcpSegment other = Req("10.0.0.1", 40001, "10.0.0.9", 9042);
  testsupport::FrameOptions tag100, tag200, double200;
  tag100.vlans = {{0x8100, 100}};
  tag200.vlans = {{0x8100, 200}};
  double200.vlans = {{0x88A8, 200}, {0x8100, 300}};
  // libpcap moves the header offsets on at every "vlan" of the expression,
  // so the last clause looks behind two tags: one tag must carry the id,
  // two tags may carry any.
  EXPECT_TRUE(f.Matches(req));
  EXPECT_TRUE(f.Matches(req, tag100));
  EXPECT_FALSE(f.Matches(req, tag200));
  EXPECT_TRUE(f.Matches(req, double200));
  EXPECT_FALSE(f.Matches(other));
  // The wrapping adds no host or port of its own: a frame to an unbound host fails at every tag
  // depth.
  EXPECT_FALSE(f.Matches(other, tag100));
  EXPECT_FALSE(f.Matches(other, double200));

  // The plain filter sees none of the tagged traffic.
  Compiled p(plain);
  ASSERT_TRUE(p.ok()) << p.err();
  EXPECT_TRUE(p.Matches(req));
  // Without wrapping, libpcap reads the tag's ethertype (0x8100) where it expects IPv4, so a
  // tagged request to the bound endpoint fails.
  EXPECT_FALSE(p.Matches(req, tag100));
}

}  // namespace
}  // namespace qx::sniffer
namespace qx::sniffer {
namespace {

// Endpoint texts: i-th IPv4 or IPv6 host, distinct for every i.
std::string Host4(int i) { return "10." + std::to_string(i / 250) + ".1." + std::to_string(i % 250 + 1); }
// i's decimal digits are read as a hex group, so Host6(10) is 2001:db8::10 (0x10); distinct i
// still give distinct addresses.
std::string Host6(int i) { return "[2001:db8::" + std::to_string(i) + "]"; }

// The endpoints for i from 1 to n, resolved through Binds.
std::vector<TCPAddr> Many(int n, const std::function<std::string(int)>& endpoint) {
  std::vector<std::string> texts;
  for (int i = 1; i <= n; ++i) texts.push_back(endpoint(i));
  return Binds(texts);
}

// The filter narrows as its host and port tests, counted at every VLAN
// level, pass kMaxFilterTests: hosts and ports, then ports, then their
// range; subsampling holds in every scope, and without hosts the
// subsampled IPv4 set and the IPv6 one keep to their families.
TEST(Filter, ScopeNarrowsAsItsTestsGrow) {
  // Worked counts for the cases below. few: 2 hosts + 1 port = 3 tests; at 8 VLAN levels 3*(1+8) =
  // 27. hosts4: 400 hosts + 1 port = 401 > 384, so ports, 1 test. ports: 64 ports + 1 host = 65
  // untagged; at 8 levels hosts and ports are 65*9 = 585 and ports alone 64*9 = 576, both above
  // 384, so the range, 1*9 = 9.
  const std::vector<TCPAddr> few = Binds({"10.0.0.5:9042", "10.0.0.6:9042"});
  const std::vector<TCPAddr> hosts4 = Many(400, [](int i) { return Host4(i) + ":9042"; });
  std::vector<TCPAddr> hostsBoth = hosts4;
  for (const TCPAddr& a : Many(400, [](int i) { return Host6(i) + ":9042"; })) hostsBoth.push_back(a);
  const std::vector<TCPAddr> ports = Many(64, [](int i) { return "10.0.0.5:" + std::to_string(9000 + i); });
  struct Case {
    const char* name;
    const std::vector<TCPAddr>& binds;
    uint8_t subsampling;
    int64_t vlanLevel;
    FilterScope scope;
    size_t tests;
    std::string text;  // empty: PlainFilter's
  };
  const Case cases[] = {
      {"few endpoints", few, 0, 0, FilterScope::kHostsAndPorts, 3, ""},
      {"few endpoints, 8 VLAN levels", few, 0, 8, FilterScope::kHostsAndPorts, 27, ""},
      {"0.0.0.0 on 400 addresses", hosts4, 0, 0, FilterScope::kPorts, 1,
       "ip proto \\tcp and ((tcp dst port 9042) or (tcp src port 9042))"},
      {"both families subsampled", hostsBoth, 3, 0, FilterScope::kPorts, 2,
       "tcp and ((ip and tcp dst port 9042 and tcp[1]&7=0) or (ip and tcp src port 9042 and tcp[3]&7=0) or (ip6 and "
       "tcp dst port 9042) or (ip6 and tcp src port 9042))"},
      {"64 ports of one host, no VLAN", ports, 0, 0, FilterScope::kHostsAndPorts, 65, ""},
      {"64 ports of one host, 8 VLAN levels", ports, 2, 8, FilterScope::kPortRange, 9,
       "ip proto \\tcp and ((tcp dst portrange 9001-9064 and tcp[1]&3=0) or (tcp src portrange 9001-9064 and "
       "tcp[3]&3=0))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // vlanId 0 keeps the wrapped text comparable with VlanFilter(plain, level, 0).
    const CaptureFilter f = ChooseFilter(c.binds, c.subsampling, c.vlanLevel, 0);
    EXPECT_EQ(ScopeName(f.scope), std::string(ScopeName(c.scope)));
    EXPECT_EQ(f.tests, c.tests);
    const std::string plain = c.text.empty() ? PlainFilter(c.binds, c.subsampling) : c.text;
    // The chosen text must be exactly the builders' own output, so ChooseFilter adds nothing
    // beyond PlainFilter (or the narrowed text) and VlanFilter.
    EXPECT_EQ(f.text, c.vlanLevel > 0 ? VlanFilter(plain, c.vlanLevel, 0) : plain);
  }
}

// What a narrowed filter passes: the bound ports (or range) on any host,
// subsampled as before; the sniffer drops what is to or from no endpoint.
TEST(Filter, NarrowedFiltersPassTheBoundPortsOnAnyHost) {
  // 800 endpoints over two families with subsampling 2 push ChooseFilter to the ports scope, whose
  // text has no host at all.
  std::vector<TCPAddr> both = Many(400, [](int i) { return Host4(i) + ":9042"; });
  for (const TCPAddr& a : Many(400, [](int i) { return Host6(i) + ":9042"; })) both.push_back(a);
  Compiled ports(ChooseFilter(both, 2, 0, 0).text);
  ASSERT_TRUE(ports.ok()) << ports.err();
  EXPECT_TRUE(ports.Matches(Req("10.0.0.1", 40000, "192.0.2.9", 9042)));
  EXPECT_TRUE(ports.Matches(Resp("192.0.2.9", 9042, "10.0.0.1", 40004)));
  EXPECT_FALSE(ports.Matches(Req("10.0.0.1", 40001, "192.0.2.9", 9042))) << "IPv4 stays subsampled";
  EXPECT_FALSE(ports.Matches(Req("10.0.0.1", 40000, "192.0.2.9", 9043)));
  EXPECT_TRUE(ports.Matches(Req("2001:db8::99", 40001, "2001:db8::77", 9042))) << "IPv6 is never subsampled";
  EXPECT_FALSE(ports.Matches(Req("2001:db8::99", 40000, "2001:db8::77", 9043)));

  // 64 ports of one host at 8 VLAN levels is the range case above (9001-9064), here with id 100 on
  // the first tag.
  Compiled range(ChooseFilter(Many(64, [](int i) { return "10.0.0.5:" + std::to_string(9000 + i); }), 0, 8, 100).text);
  ASSERT_TRUE(range.ok()) << range.err();
  testsupport::FrameOptions tag100, three;
  tag100.vlans = {{0x8100, 100}};
  // Three tags with the id on the outer one; with 8 levels the wrapping has clauses deep enough
  // for it.
  three.vlans = {{0x88A8, 100}, {0x8100, 7}, {0x8100, 8}};
  for (const auto& o : {testsupport::FrameOptions{}, tag100, three}) {
    EXPECT_TRUE(range.Matches(Req("10.0.0.1", 40001, "10.0.0.5", 9001), o));
    EXPECT_TRUE(range.Matches(Resp("10.0.0.9", 9064, "10.0.0.1", 40001), o));
    EXPECT_TRUE(range.Matches(Req("10.0.0.1", 40001, "10.0.0.7", 9030), o)) << "inside the range, on any host";
    // 9000 and 9065 lie one below and one above the bound ports, just outside the range.
    EXPECT_FALSE(range.Matches(Req("10.0.0.1", 40001, "10.0.0.5", 9000), o));
    EXPECT_FALSE(range.Matches(Req("10.0.0.1", 40001, "10.0.0.5", 9065), o));
  }
}

// The endpoint layouts at the bounds: 64 endpoints in every arrangement of
// hosts, ports and families, and an unspecified address standing for
// kMaxDeviceEndpoints addresses.
struct Layout {
  const char* name;
  int n;
  std::function<std::string(int)> endpoint;
};
// Odd i in both is IPv4 and even i IPv6, each on its own port; the two kMaxDeviceEndpoints layouts
// all share port 9042, as the addresses of one unspecified binding do.
std::vector<Layout> BoundLayouts() {
  auto both = [](int i) { return (i % 2 ? Host4(i) : Host6(i)) + ":" + std::to_string(9000 + i); };
  return {
      {"IPv4, a host and a port each", 64, [](int i) { return Host4(i) + ":" + std::to_string(9000 + i); }},
      {"IPv6, a host and a port each", 64, [](int i) { return Host6(i) + ":" + std::to_string(9000 + i); }},
      {"both, a host and a port each", 64, both},
      {"both, 42 hosts and ports", 42, both},
      {"both, 16 hosts and ports", 16, both},
      {"ports of one host, both families", 64,
       [](int i) { return (i % 2 ? std::string("10.0.0.5") : std::string("[2001:db8::5]")) + ":" + std::to_string(9000 + i); }},
      {"IPv6 hosts on one port", 64, [](int i) { return Host6(i) + ":9042"; }},
      {"IPv4 addresses of 0.0.0.0", static_cast<int>(kMaxDeviceEndpoints), [](int i) { return Host4(i) + ":9042"; }},
      {"both families' addresses of 0.0.0.0 and [::]", static_cast<int>(kMaxDeviceEndpoints),
       [](int i) { return (i % 2 ? Host4(i) : Host6(i)) + ":9042"; }},
  };
}

// Calls fn for every layout at the bounds with and without subsampling, at
// every VLAN level up to 8.
void ForEachBoundSetting(const std::function<void(const std::string&, const std::vector<TCPAddr>&, uint8_t, int64_t)>& fn) {
  // 9 layouts, 2 subsampling values and 9 VLAN levels (0 to 8) make 162 settings; each layout's
  // binds are resolved once, outside the inner loops.
  for (const Layout& l : BoundLayouts()) {
    const std::vector<TCPAddr> binds = Many(l.n, l.endpoint);
    for (uint8_t subsampling : {0, 3}) {
      for (int64_t vlan = 0; vlan <= 8; ++vlan) {
        fn(gofmt::Sprintf("%s, subsampling %d, %d VLAN levels", l.name, subsampling, vlan), binds, subsampling, vlan);
      }
    }
  }
}

// As a capture file compiles them (no VLAN tag is taken off the frame), the
// filters at the bounds stay within kMaxFilterTests and compile whole.
TEST(Filter, EveryLayoutAtTheBoundsCompiles) {
  ForEachBoundSetting([](const std::string& name, const std::vector<TCPAddr>& binds, uint8_t subsampling, int64_t vlan) {
    SCOPED_TRACE(name);
    // An id is given only when there are VLAN levels, so the first tagged clause is the id one.
    const CaptureFilter f = ChooseFilter(binds, subsampling, vlan, vlan > 0 ? 100 : 0);
    // The port range is the last scope ChooseFilter falls back to, so only the narrower scopes are
    // held to kMaxFilterTests here.
    if (f.scope != FilterScope::kPortRange) EXPECT_LE(f.tests, kMaxFilterTests);
    Compiled c(f.text);
    EXPECT_TRUE(c.ok()) << c.err();
  });
}

// On a live socket, where libpcap also tests the VLAN tags that the kernel
// takes off the frame, every filter at the bounds is installed in the
// kernel, narrowed where its program would be too long; the largest is the
// figure the README gives. A filter the kernel refuses (libpcap then
// filters every frame in user space, saying so only on standard error) is
// seen on the handle, which the sniffer logs at WARN. In a network
// namespace of its own, so only where the test may make one.
TEST(Filter, LiveFiltersAtTheBoundsAreHeldByTheKernel) {
  // Set only once the namespace exists and loopback is up; read after join, which orders it after
  // the thread's write.
  bool made = false;
  // unshare(CLONE_NEWNET) moves only the calling thread, so it runs in a thread of its own and the
  // test's main thread keeps its namespace.
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0 || !testsupport::BringLoopbackUp()) return;
    made = true;
    auto [created, err] = pcap::Create("lo");
    ASSERT_FALSE(err) << err.String();
    pcap::PcapPtr h = created;  // named, not a binding: clang 14 cannot capture bindings
    // The handle is configured and activated before any Setfilter.
    ASSERT_FALSE(h->SetBufferSize(1 << 20));
    ASSERT_FALSE(h->SetTimeout(25));
    ASSERT_FALSE(h->Activate());

    uint32_t largest = 0;
    std::string largestName;
    int narrowed = 0;
    ForEachBoundSetting([&](const std::string& name, const std::vector<TCPAddr>& binds, uint8_t subsampling,
                            int64_t vlan) {
      SCOPED_TRACE(name);
      // Passing kMaxKernelInstructions makes a too-long program come back refused rather than be
      // installed in user space, which is what lets InstallFilter try the next narrower scope.
      const InstalledFilter f = InstallFilter(binds, subsampling, vlan, vlan > 0 ? 100 : 0, [&](const std::string& x) {
        return h->Setfilter(x, pcap::kMaxKernelInstructions);
      });
      ASSERT_FALSE(f.err) << f.err.String();
      EXPECT_LE(f.instructions, pcap::kMaxKernelInstructions);
      // After each install the kernel holds the filter; a user-space fallback at any setting fails
      // here.
      EXPECT_FALSE(h->FilterInUserSpace);
      narrowed += f.narrowedBySize ? 1 : 0;
      if (f.instructions > largest) {
        largest = f.instructions;
        largestName = name + ", " + ScopeName(f.filter.scope);
      }
    });
    // At least one setting must need narrowing by size, else the narrowing path goes untested.
    EXPECT_GT(narrowed, 0) << "no setting at the bounds needed narrowing: the test no longer tests it";
    // Recorded in the test's XML output as well as printed, so the largest installed program can
    // be read off a run.
    RecordProperty("largest_instructions", static_cast<int>(largest));
    std::printf("largest live filter at the bounds: %u instructions (%s); %d settings narrowed by size\n", largest,
                largestName.c_str(), narrowed);

    // Longer than the kernel takes: refused before installing when asked,
    // else installed by libpcap in user space.
    std::string tooLong = "len = 1";
    // 2200 alternatives on the frame length make a program the test expects above the kernel
    // limit.
    for (int i = 2; i <= 2200; ++i) tooLong += " or len = " + std::to_string(i);
    // With the limit given, the call reports the program's length and ErrFilterTooLong and leaves
    // the previous filter installed.
    auto [refused, rerr] = h->Setfilter(tooLong, pcap::kMaxKernelInstructions);
    EXPECT_GT(refused, pcap::kMaxKernelInstructions);
    EXPECT_TRUE(rerr.Is(pcap::ErrFilterTooLong())) << rerr.String();
    EXPECT_FALSE(h->FilterInUserSpace) << "the earlier filter stays";
    // Without the limit the same text is accepted, and the handle records that libpcap filters in
    // user space.
    auto [count, terr] = h->Setfilter(tooLong);
    ASSERT_FALSE(terr) << terr.String();
    EXPECT_GT(count, pcap::kMaxKernelInstructions);
    EXPECT_TRUE(h->FilterInUserSpace);
    // A short filter goes back into the kernel and clears the flag, so the flag follows the latest
    // filter.
    ASSERT_FALSE(h->Setfilter("tcp port 9042").err());
    EXPECT_FALSE(h->FilterInUserSpace);
    h->Close();
  });
  t.join();
  // Skipped, not failed, where the namespace or loopback could not be set up.
  if (!made) GTEST_SKIP() << "needs CAP_SYS_ADMIN and CAP_NET_RAW to capture in a network namespace of its own";
}

}  // namespace
}  // namespace qx::sniffer
