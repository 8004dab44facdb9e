/*
 * Tests process discovery against a fake process tree that FakeProc builds under its own root,
 * with log output captured by LogCapture so warnings can be checked as text. The first tests feed
 * address fields and socket table files straight to the parsing functions. DiscoveryTest then
 * builds two servers with the same sockets and descriptors, one in a namespace of its own and one
 * in the host's, and checks bindings, matching, container identity, the kernel release gate and
 * the outcomes of SetupNetNamespaceIn. SetupOutcomes also reads JoinedPid, which is process-wide
 * state, so its last step depends on whether a real join happened earlier in the same binary.
 */
#include "agents/sys/ps/procfs.h"

#include <gtest/gtest.h>

#include "agents/sys/ps/server_netns.h"
#include "agents/sys/ps/testing/procfs_test_util.h"
#include "core/runtime/fault.h"

namespace qx::ps {
namespace {

using testing::FakeProc;
using testing::LogCapture;
using testing::Logged;
using testing::TcpRow;

// The cases cover host byte order, lower-case hex, IPv6 loopback and all-zero addresses, an
// IPv4-mapped IPv6 address that comes out as plain IPv4, and a port padded to eight digits.
// Refusals cover a missing part, a wrong word length, a non-hex digit, a port above 16 bits and an
// extra colon.
TEST(ProcFsTest, AddressFields) {
  struct Case {
    std::string in, want;  // want empty: refused
  };
  const std::vector<Case> cases = {
      {"0500000A:2352", "10.0.0.5:9042"},
      {"0100007F:0CEA", "127.0.0.1:3306"},
      {"00000000:0000", "0.0.0.0:0"},
      {"0500000a:2352", "10.0.0.5:9042"},
      {"00000000000000000000000001000000:2352", "[::1]:9042"},
      {"00000000000000000000000000000000:2352", "[::]:9042"},
      {"0000000000000000FFFF00000500000A:2352", "10.0.0.5:9042"},
      {"000080FE00000000FF00A0B2C3D4E5F6:2352", "[fe80::b2a0:ff:f6e5:d4c3]:9042"},
      {"0500000A:00002352", "10.0.0.5:9042"},
      {"0500000A:FFFF", "10.0.0.5:65535"},
      {"0500000A", ""},
      {"0500000A:", ""},
      {":2352", ""},
      {"0500000:2352", ""},
      {"0500000A0:2352", ""},
      {"0500000G:2352", ""},
      {"0500000A:10000", ""},
      {"0500000A:23G2", ""},
      {"0500000A:2352:1", ""},
      {"", ""},
  };
  // value_or("") turns a refusal into the empty text, so an expected refusal compares equal.
  for (const auto& c : cases) EXPECT_EQ(parseAddrFromProc(c.in).value_or(""), c.want) << c.in;
}

TEST(ProcFsTest, SocketTableLines) {
  auto lines = LogCapture::Install();
  FakeProc fp;
  // This line has only three fields, fewer than the ten a row needs, so it is warned about and
  // skipped.
  const std::string bad = "   2: 0500000A:2352 00000000:0000\n";
  // Besides the two whole rows, the table holds "0", "0 0", the short line and "0 1"; the
  // assertions below expect warnings only for the last two.
  fp.Write("t/tcp", std::string(testing::kTcpHeader) + TcpRow(0, "0500000A:2352", "0A", "5001") + "\n" + "0\n" +
                        "0 0\n" + bad + "0 1\n" + TcpRow(1, "0100007F:2352", "01", "5002") +
                        "  9: 0100007F:2352 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 77");
  const std::string file = fp.root() + "/t/tcp";
  auto rows = ReadSocketTable(file);
  ASSERT_EQ(rows.size(), 2u);
  // Fields are split at runs of blanks, so the indentation disappears and the slot keeps its colon
  // as "0:".
  EXPECT_EQ(rows[0], (SocketRow{"0:", "0500000A:2352", "00000000:0000", "0A", "00000000:00000000", "00:00000000",
                                "00000000", "0", "0", "5001"}));
  EXPECT_EQ(rows[1][9], "5002");
  // The unterminated last line is not a whole line and is not read.

  const auto got = testing::Snapshot(lines);
  std::vector<std::string> warnings;
  for (const auto& l : got) {
    if (l.find("Error parsing") != std::string::npos) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 2u) << "lines 5 and 6 only; blank and zero lines are silent";
  EXPECT_NE(warnings[0].find("[WARN]"), std::string::npos);
  // The warning quotes the raw line with its newline escaped, the split fields and the header, and
  // it ends in "<nil>".
  EXPECT_NE(warnings[0].find("Error parsing " + file +
                             " line 5 [\"   2: 0500000A:2352 00000000:0000\\n\"]->[2: 0500000A:2352 00000000:0000] "
                             "with header [\"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                             "retrnsmt   uid  timeout inode\\n\"]: <nil>"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find(" line 6 [\"0 1\\n\"]->[0 1] "), std::string::npos) << warnings[1];

  // Field 3 is the state, so this keeps only the first row, the listening one.
  const SocketSelector listening = {{3, "0A"}};
  EXPECT_EQ(SelectSockets(rows, listening).size(), 1u);
  EXPECT_EQ(ReadSocketTable(file, &listening).size(), 1u);
  // Every listed field must match; the listening row's inode is 5001, not 5002, so nothing is
  // left.
  EXPECT_EQ(SelectSockets(rows, {{3, "0A"}, {9, "5002"}}).size(), 0u);
  // An index beyond the row's fields matches nothing instead of failing.
  EXPECT_EQ(SelectSockets(rows, {{42, "x"}}).size(), 0u);

  EXPECT_TRUE(ReadSocketTable(fp.root() + "/missing").empty());
  EXPECT_TRUE(Logged(lines, "Warning: unable to open " + fp.root() + "/missing : open " + fp.root() +
                                "/missing: no such file or directory"));
}

// The first row's line gets a 300000-character tail. Only that first row comes back, with its
// inode "1", and nothing is read after it.
TEST(ProcFsTest, OverlongLineEndsTheTable) {
  LogCapture::Install();
  FakeProc fp;
  fp.Write("t/tcp", std::string(testing::kTcpHeader) + TcpRow(0, "0500000A:2352", "0A", "1") +
                        std::string(300000, 'x') + "\n" + TcpRow(1, "0500000A:2352", "0A", "2"));
  auto rows = ReadSocketTable(fp.root() + "/t/tcp");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][9], "1");
}

// A container (pid 100) that listens on 0.0.0.0:9042 and [::]:9042 behind
// descriptors, with an established connection and a listener it does not
// hold; pid 200 looks the same but runs in the host's namespace.
class DiscoveryTest : public ::testing::Test {
 protected:
  // def_ comes from the fake tree, so the assertion also checks that the fake kernel release and
  // process 1 enable namespace support.
  void SetUp() override {
    lines_ = LogCapture::Install();
    // HOSTNAME is upper case here, yet bindings expect "0123456789ab", so the id is lower-cased
    // when it is read.
    AddServer(100, "c1", {"PATH=/bin", "HOSTNAME=0123456789AB", "HOME=/"});
    AddServer(200, "host", {"HOSTNAME=0123456789ab"});
    def_ = fs().DefaultNetNsInode();
    ASSERT_NE(def_, 0u);
  }
  ProcFs fs() const { return ProcFs(fp_.root()); }

  // Ports 0x2352 and 0x1B58 are 9042 and 7000. Inode 5001 is a listener with a descriptor and 5002
  // is established. Inode 5003 listens, but no descriptor holds it. 5004 is the IPv6 listener.
  // Descriptor 6 names an inode with no row, and descriptor 7 has an unterminated socket link.
  void AddServer(int pid, const std::string& ns, const std::vector<std::string>& env) {
    fp_.Process(pid, ns);
    fp_.Environ(pid, env);
    // The devices line names neither docker nor lxc, so the identity comes from HOSTNAME.
    fp_.Cgroup(pid, "5:devices:/\n0::/\n");
    fp_.Tcp(pid, {TcpRow(0, "00000000:2352", "0A", "5001"), TcpRow(1, "0500000A:2352", "01", "5002"),
                  TcpRow(2, "00000000:1B58", "0A", "5003")});
    fp_.Tcp6(pid, {TcpRow(0, "00000000000000000000000000000000:2352", "0A", "5004")});
    fp_.Fd(pid, 0, "/dev/null");
    fp_.Fd(pid, 3, "socket:[5001]");
    fp_.Fd(pid, 4, "socket:[5002]");
    fp_.Fd(pid, 5, "socket:[5004]");
    fp_.Fd(pid, 6, "socket:[9999]");
    fp_.Fd(pid, 7, "socket:[50");
  }

  FakeProc fp_;
  ns_inode def_ = 0;
  std::shared_ptr<LogCapture::Lines> lines_;
};

TEST_F(DiscoveryTest, ProcessBindings) {
  EXPECT_NE(fs().NetNsInode(100), def_);
  EXPECT_EQ(fs().NetNsInode(200), def_);
  EXPECT_EQ(fs().NetNsInode(999), 0u);

  // Only descriptors 3 and 5 hold listening rows, and their endpoints are listed in descriptor
  // order.
  EXPECT_EQ(String(fs().ProcessBindings(100, def_)), "HN=0123456789ab@(0.0.0.0:9042,[::]:9042)");
  EXPECT_TRUE(Logged(lines_, "GLS pid 100 has 1 sockets matching inode 5001"));
  EXPECT_TRUE(Logged(lines_, "GLS pid 100 socket binding for inode 5004: '[::]:9042'"));
  // Host namespace, unknown process, no namespace support.
  EXPECT_FALSE(fs().ProcessBindings(200, def_));
  EXPECT_FALSE(fs().ProcessBindings(999, def_));
  // A default inode of 0 means namespace support is off, so no bindings are reported.
  EXPECT_FALSE(fs().ProcessBindings(100, 0));
}

TEST_F(DiscoveryTest, Matching) {
  struct Case {
    std::string binding;
    std::vector<ns_pid> want;
  };
  // Wanted endpoints match when they are a subset of the process's endpoints, in any order. Pid
  // 200 never matches because it runs in the host's namespace.
  const std::vector<Case> cases = {
      {"HN=0123456789ab@(0.0.0.0:9042)", {100}},
      {"HN=0123456789ab@([::]:9042,0.0.0.0:9042)", {100}},
      {"HN=0123456789ab@(127.0.0.1:9042)", {}},  // endpoints compare as texts
      {"HN=0123456789ab@(0.0.0.0:7000)", {}},    // listener without a descriptor
      {"HN=0123456789ab@(10.0.0.5:9042)", {}},   // established, not listening
      {"HN=0123456789AB@(0.0.0.0:9042)", {}},    // names compare exactly
      {"HN=aaaaaaaaaaaa@(0.0.0.0:9042)", {}},
  };
  for (const auto& c : cases) {
    auto b = ParseBindings(c.binding, true);
    ASSERT_TRUE(b) << c.binding;
    EXPECT_EQ(fs().MatchingProcesses(*b, def_), c.want) << c.binding;
  }
}

TEST_F(DiscoveryTest, ListenersInAnyDescriptorOrderMatch) {
  // Descriptor 10 sorts before 3: [::]:9042 is found before 0.0.0.0:9042.
  fp_.Fd(100, 10, "socket:[5004]");
  // Removing descriptor 5 leaves descriptor 10 as the only holder of inode 5004, so the discovered
  // order really changes.
  fp_.Remove("100/fd/5");
  auto b = ParseBindings("HN=0123456789ab@(0.0.0.0:9042,[::]:9042)", true);
  EXPECT_EQ(fs().MatchingProcesses(*b, def_), std::vector<ns_pid>{100});
}

TEST_F(DiscoveryTest, ContainerIdentity) {
  const std::string docker_id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::vector<std::string> env;
    std::string cgroup, want, problem;
  };
  // A trimmed HOSTNAME is used as is. A 64-digit docker control group overrides a HOSTNAME such as
  // "cassandra-1" and yields its first 12 digits. The hierarchy number must be a positive number.
  // For lxc paths the test expects no name and checks only the error text.
  const std::vector<Case> cases = {
      {{"HOSTNAME= deadbeef0001 "}, "", "HN=deadbeef0001", ""},
      {{"HOSTNAME=cassandra-1"}, "4:devices:/docker/" + docker_id + "\n", "HN=0123456789ab", ""},
      {{"HOSTNAME=cassandra-1"}, "3:cpu:/\n4:devices:/docker/" + docker_id.substr(0, 63) + "\n", "",
       "is not 64 hexadecimal digits"},
      {{"HOSTNAME=cassandra-1"}, "x:devices:/docker/" + docker_id + "\n", "", "no hierarchy number"},
      {{"HOSTNAME=cassandra-1"}, "0:devices:/docker/" + docker_id + "\n", "", "no hierarchy number"},
      {{}, "5:devices:/lxc/web1/system.slice/cassandra.service\n", "", "LX=web1"},
      {{}, "5:devices:/lxc/localhost/system.slice/cassandra.service\n", "", "\"localhost\" refused"},
      {{}, "5:devices:/lxc/a@b/system.slice/x\n", "", "refused"},
      {{}, "5:devices:/lxc/web1/user.slice/x\n", "", "not a system slice"},
      {{"HOSTNAME=short"}, "0::/\n", "", "no docker or lxc cgroup found"},
      {{"X=1"}, "0::/\n", "", "no HOSTNAME in environ"},
  };
  for (const auto& c : cases) {
    // Each case rewrites pid 100's environ and cgroup files in place.
    fp_.Environ(100, c.env);
    fp_.Cgroup(100, c.cgroup);
    auto [name, err] = fs().getContainerName(100, def_);
    EXPECT_EQ(name, c.want) << c.cgroup;
    if (!c.problem.empty()) {
      EXPECT_NE(err.String().find(c.problem), std::string::npos) << err.String();
    }
  }
  fp_.Remove("100/environ");
  fp_.Remove("100/cgroup");
  // With both files gone, the error joins both open failures with "; ".
  auto missing = fs().getContainerName(100, def_);
  EXPECT_FALSE(missing);
  EXPECT_NE(missing.err().String().find("open " + fp_.root() + "/100/environ: no such file or directory; open "),
            std::string::npos)
      << missing.err().String();
  auto noNs = fs().getContainerName(100, 0);
  EXPECT_FALSE(noNs);
  // The namespace check comes before any file is read, so the error is only "no NS support".
  EXPECT_EQ(noNs.err().String(), "no NS support");
}

TEST_F(DiscoveryTest, KernelReleaseGate) {
  struct Case {
    std::string release;
    bool supported;
  };
  // Releases from 3.0.0 up are accepted, whatever suffix follows. Older releases and unparsable
  // text turn support off, and so does a missing file below.
  for (const Case& c : {Case{"3.0.0\n", true}, Case{"4.4.0-21-generic\n", true}, Case{"2.6.32-754.el6\n", false},
                        Case{"garbage\n", false}}) {
    fp_.Write("sys/kernel/osrelease", c.release);
    EXPECT_EQ(fs().DefaultNetNsInode() != 0, c.supported) << c.release;
  }
  fp_.Remove("sys/kernel/osrelease");
  EXPECT_EQ(fs().DefaultNetNsInode(), 0u);
}

TEST_F(DiscoveryTest, UnreadableDescriptorsAreANonMatch) {
  // Without a descriptor directory no socket can be tied to the process, and the open error is
  // logged.
  fp_.Remove("100/fd");
  EXPECT_FALSE(fs().ProcessBindings(100, def_));
  EXPECT_TRUE(Logged(lines_, "Error opening  " + fp_.root() + "/100/fd/ : open " + fp_.root() +
                                 "/100/fd/: no such file or directory"));
}

TEST_F(DiscoveryTest, SetupOutcomes) {
  // No container name: nothing to join.
  EXPECT_TRUE(detail::SetupNetNamespaceIn(fs(), def_, ParseBindings("0.0.0.0:9042", true)));
  EXPECT_TRUE(detail::SetupNetNamespaceIn(fs(), def_, std::nullopt));

  EXPECT_FALSE(detail::SetupNetNamespaceIn(fs(), def_, ParseBindings("HN=0123456789ab@(127.0.0.1:9042)", true)));
  EXPECT_TRUE(Logged(lines_, "[WARN]"));
  EXPECT_TRUE(Logged(lines_, "SetupNetNamespace cannot match bindings HN=0123456789ab@(127.0.0.1:9042)"));

  // Old kernel: nothing ever matches.
  EXPECT_FALSE(detail::SetupNetNamespaceIn(fs(), 0, ParseBindings("HN=0123456789ab@(0.0.0.0:9042)", true)));

  // Two containers with the same identity and endpoints.
  AddServer(101, "c2", {"HOSTNAME=0123456789ab"});
  // Pid 101 copies pid 100's identity and sockets. Two matches are refused, and the log lists both
  // pids.
  EXPECT_FALSE(detail::SetupNetNamespaceIn(fs(), def_, ParseBindings("HN=0123456789ab@(0.0.0.0:9042)", true)));
  EXPECT_TRUE(Logged(lines_, "Bindings HN=0123456789ab@(0.0.0.0:9042) match 2>1 PIDs: [100 101]"));

  // With pid 101 gone, exactly one process matches again.
  fp_.Remove("101");
  const auto one = ParseBindings("HN=0123456789ab@(0.0.0.0:9042)", true);
  if (JoinedPid() != 0) {
    // A real namespace was joined earlier in this process: a second one is
    // a programming fault.
    EXPECT_THROW(detail::SetupNetNamespaceIn(fs(), def_, one), rt::Fault);
    return;
  }
  // One match whose namespace file is no namespace: the join fails.
  EXPECT_FALSE(detail::SetupNetNamespaceIn(fs(), def_, one));
  EXPECT_TRUE(Logged(lines_, "Cannot join net namespace of PID 100"));
  EXPECT_EQ(JoinedPid(), 0u);
}

}  // namespace
}  // namespace qx::ps
