#include "agents/snifferagent/option_checks.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/bpf_filter.h"

namespace qx::snifferagent {
namespace {

std::string Endpoints(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? "," : "") + std::string("10.0.0.1:") + std::to_string(9000 + i);
  return s;
}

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
      {"max-conn", "0", "must lie in 1 to 1000000"},
      {"max-conn", "1000000", ""},
      {"max-conn", "1000001", "must lie in 1 to 1000000"},
      {"max-conn", "0x10", ""},
      {"max-conn", "many", "parse error"},
      {"max-conn", "99999999999999999999", "value out of range"},
      {"max-sample-length", "0", ""},
      {"max-sample-length", "-1", "must lie in 0 to 268435456"},
      {"max-important-sample-length", "-5", "must lie in 0 to 268435456"},
      {"max-digest-length", "-1", ""},
      {"max-digest-length", "-2", "must lie in -1 to 268435456"},
      {"max-digest-length", "3000000000", "must lie in -1 to 268435456"},
      {"max-sample-slots", "45805", ""},
      {"max-sample-slots", "45806", "must lie in 1 to 45805"},
      {"max-sample-slots", "0", "must lie in 1 to 45805"},
      {"digest-queue-size", "0", "must lie in 1 to 10000"},
      {"digest-queue-size", "10000", ""},
      {"max-query-slots", "-3", "must lie in 1 to 1000000"},
      {"robust-timeout", "250ms", ""},
      {"robust-timeout", "0s", "must lie in 100ms to 1h0m0s"},
      {"robust-timeout", "1h0m1s", "must lie in 100ms to 1h0m0s"},
      {"robust-rate", "0.001", ""},
      {"robust-rate", "-1", "must lie in 0.001 to 1000"},
      {"robust-rate", "1e999", "value out of range"},
      {"slow-query-time", "0", ""},
      {"slow-query-time", "-5s", "must lie in 0s to 1h0m0s"},
      {"slow-query-time", "99999999999h", "parse error"},
      {"capture-buflen", "65536", ""},
      {"capture-buflen", "99999999999999", "must lie in 65536 to 1073741824"},
      {"capture-snaplen", "255", "must lie in 256 to 262144"},
      {"capture-timeout", "-1", "must lie in 0 to 60000"},
      {"vlan-id", "4095", ""},
      {"vlan-id", "4096", "must lie in 0 to 4095"},
      {"log-level", "7", ""},
      {"log-level", "8", "must lie in 0 to 7"},
      {"log-level", "debug", "parse error"},
      {"log-max-size", "-1", "must lie in 0 to 100000"},
      {"log-max-backups", "1001", "must lie in 0 to 1000"},
      {"stream-length-limit", "0", "must lie in 1 to 10000"},
      {"sample-interval", "86401", "must lie in 0 to 86400"},
      {"sample-min-family-time", "-0.5", "must lie in 0 to 86400"},
      {"max-avg-digest-rate", "1e7", "must lie in 0 to 1e+06"},
      {"num-procs", "-5", ""},  // every processor
      {"num-procs", "257", "must be at most 256"},
      {"binding", Endpoints(64), ""},
      {"binding", Endpoints(65), "names 65 endpoints; at most 64 are allowed"},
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
      {"capture-subsampling", "8", ""},
      {"capture-subsampling", "20", "must lie in 0 to 8"},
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
  EXPECT_EQ(CheckFetchedOption("max-conn", "0").String(), "must lie in 1 to 1000000");
}

// The API cannot switch the log's rotation off nor make the log hold more
// than 11 files of 100 MB; a local value keeps the whole range.
TEST(CheckFetchedOption, TheApiCannotUnboundTheLog) {
  struct Case {
    const char* name;
    const char* value;
    const char* fetched;  // the API's refusal; empty: taken
  };
  const Case cases[] = {
      {"log-max-size", "0", "must lie in 1 to 100 when it comes from the API"},
      {"log-max-size", "1", ""},
      {"log-max-size", "100", ""},
      {"log-max-size", "101", "must lie in 1 to 100 when it comes from the API"},
      {"log-max-size", "100000", "must lie in 1 to 100 when it comes from the API"},
      {"log-max-size", "100001", "must lie in 0 to 100000"},
      {"log-max-size", "x", "parse error"},
      {"log-max-backups", "0", "must lie in 1 to 10 when it comes from the API"},
      {"log-max-backups", "10", ""},
      {"log-max-backups", "11", "must lie in 1 to 10 when it comes from the API"},
      {"log-max-backups", "1001", "must lie in 0 to 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EXPECT_EQ(CheckFetchedOption(c.name, c.value).String(), c.fetched);
    // Refused from the API only: a local setting takes it.
    if (std::string(c.fetched).find("from the API") != std::string::npos) EXPECT_FALSE(CheckOptionText(c.name, c.value));
  }
}

// The defaults pass every check; a local value out of bounds ends start-up
// with the option, the value and the range named.
TEST(CheckLimits, DefaultsPassAndRefusalsNameTheOption) {
  AgentOptions defaults;
  for (const OptionRange& r : OptionRanges()) EXPECT_TRUE(InRange(r, defaults)) << r.name;
  for (const char* name : {"binding", "debug-queries"}) EXPECT_FALSE(CheckOption(name, defaults)) << name;
  CheckLimits(defaults);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    void (*set)(AgentOptions&);
    const char* message;
  } cases[] = {
      {[](AgentOptions& o) { o.vlan_level = 9; }, "invalid value 9 for --vlan-level: must lie in 0 to 8"},
      {[](AgentOptions& o) { o.robust_timeout = std::chrono::milliseconds(-1); },
       "invalid value -1ms for --robust-timeout: must lie in 100ms to 1h0m0s"},
      {[](AgentOptions& o) { o.robust_rate = std::nan(""); },
       "invalid value NaN for --robust-rate: must lie in 0.001 to 1000"},
      {[](AgentOptions& o) { o.capture_subsampling = 30; },
       "invalid value 30 for --capture-subsampling: must lie in 0 to 8"},
      {[](AgentOptions& o) { o.debug_queries = Ids(200); },
       "invalid value for --debug-queries: must hold at most 128 ids"},
      {[](AgentOptions& o) { o.binding = Endpoints(100); },
       "invalid value for --binding: names 100 endpoints; at most 64 are allowed"},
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
}

// Every bounded option's help text ends with its range.
TEST(OptionRanges, TheHelpSaysEachRange) {
  config::Config cfg;
  cfg.Name = "qx-cassa-query";
  cfg.Init();
  AgentOptions o;
  RegisterSlowQueryTime(cfg, o);
  RegisterOptions(cfg, o);
  std::ostringstream help;
  cfg.Usage(true, help);
  for (const OptionRange& r : OptionRanges()) {
    // The option's entry: its line, and the next one when the left part is long.
    std::string entry = help.str().substr(help.str().find("  -" + std::string(r.name) + "="));
    entry = entry.substr(0, std::min(entry.find("\n  -"), entry.find("\n\n")));
    EXPECT_EQ(entry.substr(entry.size() - RangeText(r).size() - 3), " (" + RangeText(r) + ")") << entry;
  }
  EXPECT_NE(help.str().find("Track at most this many connections (1 to 1000000)\n"), std::string::npos);
  EXPECT_NE(help.str().find("flag query as Slow (0s to 1h0m0s)\n"), std::string::npos);
  EXPECT_NE(help.str().find("Maximum permitted panics per second (0.001 to 1000)\n"), std::string::npos);
  EXPECT_NE(help.str().find("set the number of processors that decode connections side by side (capture-mode async or auto) (at most 256)\n"),
            std::string::npos);
}

// At the most endpoints and VLAN levels allowed, each endpoint on a host
// and a port of its own and subsampled, the capture filter still compiles
// to a program the kernel takes (at most 4096 instructions).
TEST(CheckLimits, FilterAtTheBindingAndVlanBoundsCompiles) {
  std::vector<sniffer::TCPAddr> binds;
  for (size_t i = 1; i <= kMaxBindings; ++i) {
    const std::string t = i % 8 == 0 ? "[2001:db8::" + std::to_string(i) + "]:" + std::to_string(9000 + i)
                                     : "10.0.1." + std::to_string(i) + ":" + std::to_string(9000 + i);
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
