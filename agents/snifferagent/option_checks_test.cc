#include "agents/snifferagent/option_checks.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <set>
#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/bpf_filter.h"

namespace qx::snifferagent {
namespace {

std::string Ids(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? " " : "") + std::to_string(i);
  return s;
}

struct TextCase {
  const char* name;
  std::string text;
  const char* refused;  // empty: accepted
};

// What the API sends goes through the checks of a local value: it must
// parse as the option's kind and lie within the option's bounds.
TEST(CheckOptionText, TheChecksOfALocalValue) {
  const TextCase cases[] = {
      {"max-conn", "1", ""},
      {"max-conn", "0", "must be at least 1"},
      {"max-conn", "0x10", ""},
      {"max-conn", "many", "parse error"},
      {"max-conn", "99999999999999999999", "value out of range"},
      {"max-sample-length", "0", ""},
      {"max-sample-length", "-1", "must not be negative"},
      {"max-important-sample-length", "-5", "must not be negative"},
      {"max-sample-slots", "45805", ""},
      {"max-sample-slots", "45806", "must lie in 1 to 45805"},
      {"max-sample-slots", "0", "must lie in 1 to 45805"},
      {"digest-queue-size", "0", "must be at least 1"},
      {"max-query-slots", "-3", "must be at least 1"},
      {"robust-timeout", "250ms", ""},
      {"robust-timeout", "0s", "must be above 0"},
      {"robust-timeout", "5", "parse error"},
      {"vlan-level", "0", ""},
      {"vlan-level", "8", ""},
      {"vlan-level", "9", "must lie in 0 to 8"},
      {"vlan-level", "-1", "must lie in 0 to 8"},
      {"vlan-level", "100000", "must lie in 0 to 8"},
      {"debug-queries", Ids(128), ""},
      {"debug-queries", Ids(129), "must hold at most 128 ids"},
      {"debug-queries", "  12   34  ", ""},
      {"debug-queries", std::string(4096, '7'), ""},
      {"debug-queries", std::string(4097, '7'), "must be at most 4096 bytes long"},
      // Lowered to 8 at start-up, like a local value.
      {"capture-subsampling", "20", ""},
      {"capture-subsampling", "-1", "parse error"},
      {"support-ipv6", "maybe", "value not allowed"},
      {"dry-run", "yes", "parse error"},
      {"slow-query-time", "1s", ""},
      {"slow-query-time", "soon", "parse error"},
      {"tag-delimiters", ":;", ""},
      {"aggr-uri", "/run/a.sock,127.0.0.1:1", ""},
      {"binding", "anything at all", ""},  // checked later, like a local one
      {"no-such-option", "x", ""},         // ignored by the configuration
      {"query-log-buffer-size", "67108864", ""},
      {"query-log-buffer-size", "67108865", "must be at most 67108864"},
      {"query-log-buffer-size", "-1", ""},  // the default size
      // What later start-up steps refuse (and end start-up with, locally).
      {"capture-mode", "ASYNC", ""},
      {"capture-mode", "fast", "Unknown capture mode"},
      {"query-whitelist-pattern", "^SELECT", ""},
      {"query-whitelist-pattern", "(", "Invalid whitelist pattern: missing ): ("},
      {"query-blacklist-pattern", "[z-a]", "Invalid blacklist pattern: invalid character class range: z-a"},
      {"query-audit-pattern", "", ""},
      {"query-audit-pattern", "a**", "Invalid audit pattern: bad repetition operator: **"},
      {"query-comment-pattern", "*", ""},
      {"query-comment-pattern", "app=(\\w+)", ""},
      {"query-comment-pattern", "(", "Invalid query-comment-pattern regexp \"(\" : missing ): ("},
      // A NUL would cut the text short wherever it becomes a C string.
      {"binding", std::string("127.0.0.1:9042\0junk", 19), "value contains a NUL byte"},
      {"max-conn", std::string("12\0", 3), "value contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.text);
    rt::Error err = CheckOptionText(c.name, c.text);
    if (*c.refused == '\0') {
      EXPECT_FALSE(err) << err.String();
    } else {
      EXPECT_EQ(err.String(), c.refused);
    }
  }
}

// The API may set what tunes the agent, never what names a file, directory
// or socket on the host or a place data is sent to: those are refused
// whatever the value, like a NUL anywhere. Every option of the table is
// decided here.
TEST(CheckFetchedOption, PathsAndDestinationsStayLocal) {
  const std::set<std::string> local_only = {"config-file", "dump-file", "log-dir",  "log-type",  "lock-dir",
                                            "pid-dir",     "query-log", "run-dir",  "api-uri",   "proxy-uri",
                                            "aggr-uri",    "mysql-metrics-uri"};
  config::Config cfg;
  cfg.Init();
  AgentOptions o;
  RegisterSlowQueryTime(cfg, o);
  RegisterOptions(cfg, o);
  const config::CurrentOptions all = cfg.CurrentConfig();
  ASSERT_EQ(all.size(), 76u);
  for (const auto& [name, current] : all) {
    SCOPED_TRACE(name);
    EXPECT_EQ(IsLocalOnlyOption(name), local_only.count(name) > 0);
    // The default, or x where it is empty (an empty list is refused).
    const std::string value = current.Value.empty() ? "x" : current.Value;
    rt::Error err = CheckFetchedOption(name, value);
    if (local_only.count(name) > 0) {
      EXPECT_EQ(err.String(), "only a local setting may name a path or a destination");
      EXPECT_EQ(CheckFetchedOption(name, "").String(), err.String());
    } else {
      EXPECT_FALSE(err) << err.String();
      EXPECT_EQ(CheckFetchedOption(name, value + std::string(1, '\0')).String(), "value contains a NUL byte");
    }
  }
  EXPECT_FALSE(CheckFetchedOption("no-such-option", "x"));
  EXPECT_EQ(CheckFetchedOption("max-conn", "0").String(), "must be at least 1");
}

// The defaults pass every check; a local value out of bounds ends start-up
// with the option named.
TEST(CheckLimits, DefaultsPassAndRefusalsNameTheOption) {
  AgentOptions defaults;
  for (const char* name : {"max-conn", "max-sample-length", "max-important-sample-length", "max-sample-slots",
                           "digest-queue-size", "max-query-slots", "robust-timeout", "vlan-level", "debug-queries",
                           "query-log-buffer-size"}) {
    EXPECT_FALSE(CheckOption(name, defaults)) << name;
  }
  CheckLimits(defaults);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    void (*set)(AgentOptions&);
    const char* message;
  } cases[] = {
      {[](AgentOptions& o) { o.vlan_level = 9; }, "invalid value 9 for --vlan-level: must lie in 0 to 8"},
      {[](AgentOptions& o) { o.robust_timeout = std::chrono::milliseconds(-1); },
       "invalid value -1ms for --robust-timeout: must be above 0"},
      {[](AgentOptions& o) { o.debug_queries = Ids(200); },
       "invalid value for --debug-queries: must hold at most 128 ids"},
      {[](AgentOptions& o) { o.query_log_buffer_size = int64_t{1} << 40; },
       "invalid value 1099511627776 for --query-log-buffer-size: must be at most 67108864"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(
        {
          AgentOptions o;
          c.set(o);
          CheckLimits(o);
        },
        ::testing::ExitedWithCode(1), std::string("\\] ") + c.message + "\n$");
  }

  AgentOptions many;
  many.capture_subsampling = 30;
  CheckLimits(many);
  EXPECT_EQ(many.capture_subsampling, kMaxCaptureSubsampling);
}

// At the most VLAN levels allowed, the capture filter of a busy server
// (several endpoints of both families, subsampled) still compiles to a
// program the kernel takes (at most 4096 instructions).
TEST(CheckLimits, FilterAtTheVlanBoundCompiles) {
  std::vector<sniffer::TCPAddr> binds;
  for (const char* t : {"10.0.0.1:9042", "10.0.0.2:9042", "10.0.0.3:9142", "10.0.0.4:9042", "[2001:db8::5]:9042",
                        "[2001:db8::6]:9042"}) {
    auto a = sniffer::ResolveTCPAddr(t);
    ASSERT_TRUE(a.ok()) << t;
    binds.push_back(*a);
  }
  const std::string filter = sniffer::VlanFilter(sniffer::PlainFilter(binds, 3), kMaxVlanLevel, 100);
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65552);
  bpf_program prog{};
  ASSERT_EQ(pcap_compile(dead, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(dead);
  EXPECT_LE(prog.bf_len, 4096u);
  pcap_freecode(&prog);
  pcap_close(dead);
}

}  // namespace
}  // namespace qx::snifferagent
