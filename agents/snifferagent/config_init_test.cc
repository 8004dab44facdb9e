/*
 * Tests ConfigInit and its parsers through an Agent fixture that owns its own Config, options,
 * settings, environment and hooks. The hooks default to empty, so ConfigInit skips the API,
 * network and namespace steps. RecordAll replaces each hook with one that logs its call, which
 * lets a test check the start-up order. LogCapture swaps the process-wide log output to inspect
 * WARN and INFO lines. Fatal paths end the process, so they run as threadsafe death tests that
 * match the last stderr line. Digest options still write process-wide digest globals, which
 * persist from case to case.
 */
#include "agents/snifferagent/config_init.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/digest/digest.h"
#include "log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qx::snifferagent {
namespace {

// Collects log lines; restores a standard-error writer when done.
class CapturedLog : public log::Output {
 public:
  // Guarded because log lines may arrive from other threads while a test runs.
  void WriteLine(const std::string& line) override {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class StderrLog : public log::Output {
 public:
  // Writes straight to descriptor 2; a short or failed write is ignored.
  void WriteLine(const std::string& line) override { (void)!write(2, line.data(), line.size()); }
};

struct LogCapture {
  // Ownership passes to the log on construction, and this raw pointer is kept for reading lines.
  // Do not use it after the destructor has installed another output.
  CapturedLog* log = new CapturedLog();
  LogCapture() { log::SetOutput(std::unique_ptr<log::Output>(log)); }
  // Restores a stderr writer, so later tests and death-test output still reach standard error.
  ~LogCapture() { log::SetOutput(std::make_unique<StderrLog>()); }
  // Reads the lines without taking mu; call it only when no other thread is logging.
  std::string All() {
    std::string s;
    for (const auto& l : log->lines) s += l;
    return s;
  }
};

// A configuration filled as program entry fills it, with no default files.
struct Agent {
  config::Config cfg;
  AgentOptions opts;
  StartupSettings settings;
  PendingStartupSteps pending;
  std::vector<std::string> env;
  std::vector<std::string> calls;  // hooks in the order they ran

  Agent() {
    // The name shows up in hook records such as "fetch 5 qx-cassa-query". The prefix QX is what
    // EnvName builds environment variables from.
    cfg.Name = "qx-cassa-query";
    cfg.Version = config::Version{"1.0.0"};
    cfg.Synopsis = "test";
    cfg.EnvPrefix = "QX";
    cfg.Init();
    // slow-query-time is registered here, as program entry would do, because ConfigInit expects it
    // already present.
    RegisterSlowQueryTime(cfg, opts);
  }
  void Run(std::vector<std::string> args) {
    // env is always passed, so a test never reads the process environment; an empty vector means
    // no environment values.
    ConfigInitContext ctx{&cfg, &opts, &settings, &pending, &env};
    ConfigInit("stamp", "licence", args, ctx);
  }
  // Every hook records its call; answers as given.
  void RecordAll() {
    pending.make_api_client = [this](const std::string& uri, const std::string& token) -> rt::Error {
      calls.push_back("client " + uri + " " + token);
      return {};
    };
    pending.net_setup = [this](const std::string& proxy, bool) -> rt::Error {
      calls.push_back("net " + proxy);
      return {};
    };
    pending.get_config = [this](uint64_t host, const std::string& name) {
      calls.push_back("fetch " + std::to_string(host) + " " + name);
      return FetchedConfig{};
    };
    pending.set_dry_run = [this](bool dry) { calls.push_back(dry ? "dry" : "live"); };
    pending.sniffable_device_ips = [this](const std::string& pattern, bool) {
      calls.push_back("devices " + pattern);
      return std::vector<std::string>{"10.1.1.1"};
    };
    pending.setup_net_namespace = [this](const std::optional<ps::Bindings>& b) {
      calls.push_back("netns " + ps::String(b));
      return true;
    };
    pending.make_sample_filters = [this](const AgentOptions&, const StartupSettings&) -> rt::Error {
      calls.push_back("filters");
      return {};
    };
  }
};

// dump-file skips the root check in CheckRequiredOptions, and log-type=stderr keeps SetLogOutput
// from opening a file or syslog.
const std::vector<std::string> kRequired = {"--dump-file=/tmp/x.pcap", "--api-token=t0k", "--host-id=5",
                                            "--binding=127.0.0.1:9042", "--log-type=stderr"};

std::vector<std::string> With(std::vector<std::string> extra) {
  std::vector<std::string> args = kRequired;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(OptionTable, ListsFortySixOfSeventySix) {
  Agent a;
  RegisterOptions(a.cfg, a.opts);
  EXPECT_EQ(a.cfg.CountListed(false), 46u);
  EXPECT_EQ(a.cfg.CountListed(true), 76u);
  int registered_hidden = 0;
  for (const auto& name : kHiddenOptions) registered_hidden += a.cfg.Has(name) ? 1 : 0;
  EXPECT_EQ(registered_hidden, 29);  // two hidden names belong to no option
  config::CurrentOptions cur = a.cfg.CurrentConfig();
  EXPECT_EQ(cur["aggr-uri"].Value, "/var/run/tarnwick/qx-aggregator/ipc.gob,127.0.0.1:8034");
  EXPECT_EQ(cur["tag-delimiters"].Value, "= ");
  EXPECT_EQ(cur["robust-timeout"].Value, "5s");
  EXPECT_EQ(cur["slow-query-time"].Value, "100ms");
  EXPECT_EQ(cur["sample-interval"].Value, "360");
}

TEST(ConfigInitSteps, HooksRunInStartUpOrder) {
  Agent a;
  a.RecordAll();
  a.Run(With({"--binding-add-interfaces=eth.*:9042", "--proxy-uri=http://p:3128", "--num-procs=2"}));
  // Expected order: client, proxy, fetch, dry-run switch, interface lookup, namespace with the
  // resolved binding, then filters. "live" means dry-run was off.
  const std::vector<std::string> want = {
      "client https://api.tarnwick.com/api t0k",
      "net http://p:3128",
      "fetch 5 qx-cassa-query",
      "live",
      "devices eth.*",
      "netns 10.1.1.1:9042,127.0.0.1:9042",
      "filters",
  };
  EXPECT_EQ(a.calls, want);
  EXPECT_EQ(a.settings.raw_binding, "127.0.0.1:9042,10.1.1.1:9042");
  EXPECT_EQ(a.opts.binding, "10.1.1.1:9042,127.0.0.1:9042");  // resolved and sorted
}

// num-procs sets how many threads run tasks side by side; 0 or less leaves
// one per processor (more than 256 ends start-up: see HostileValues).
TEST(ConfigInitSteps, NumProcs) {
  // Computed the same way as NumProcs, so the 0 and negative cases compare against one worker per
  // processor.
  const size_t processors = std::max<size_t>(1, std::thread::hardware_concurrency());
  struct Case {
    const char* arg;
    size_t want;
  } cases[] = {
      {nullptr, 1},
      {"--num-procs=3", 3},
      {"--num-procs=0", processors},
      {"--num-procs=-2", processors},
      {"--num-procs=256", 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg != nullptr ? c.arg : "default");
    // Captures WARN and above, to show that no case logs anything about num-procs.
    testsupport::LogCapture logs(log::WARN);
    Agent a;
    a.Run(c.arg != nullptr ? With({c.arg}) : kRequired);
    EXPECT_EQ(a.settings.num_procs, c.want);
    EXPECT_EQ(logs.Count("num-procs"), 0);
  }
}

// Hostile values from each source. A value out of its range, or one that
// does not parse, ends start-up from the command line, the environment or
// a file, naming the option, the value and the range; from the API it is
// ignored with one WARN naming the same, and the option keeps its value.
// An environment value that does not parse is ignored too (with the
// variable named), never taken as the zero of its kind.
enum class Source { kCommandLine, kEnvironment, kFile, kApi };

struct HostileCase {
  const char* option;
  std::string value;
  const char* why;
  bool parses = true;  // false: the value does not parse as the option's kind
};

// For example, Endpoints(65) gives 65 ports, 9001 to 9065, on one address: one more than the limit
// of 64.
std::string Endpoints(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? "," : "") + std::string("10.0.0.1:") + std::to_string(9000 + i);
  return s;
}

// POSIX extended regular expression matching the text itself.
std::string Literal(const std::string& text) {
  // Escapes every extended-regex metacharacter, so EXPECT_EXIT matches the message literally,
  // brackets and dots included.
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// For example, "max-conn" becomes "QX_MAX_CONN": dashes turn into underscores and letters are
// upper-cased.
std::string EnvName(const std::string& option) {
  std::string name = "QX_";
  for (char c : option) name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

TEST(ConfigInitSteps, HostileValuesFromEverySource) {
  // Threadsafe death tests re-run the test binary for each EXPECT_EXIT, so the many cases below
  // are slow but isolated.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const HostileCase cases[] = {
      {"max-conn", "999999999", "must lie in 1 to 1000000"},
      {"max-query-slots", "999999999", "must lie in 1 to 1000000"},
      {"digest-queue-size", "999999999", "must lie in 1 to 10000"},
      {"capture-buflen", "99999999999999", "must lie in 65536 to 1073741824"},
      {"slow-query-time", "-5s", "must lie in 0s to 1h0m0s"},
      {"robust-timeout", "-1s", "must lie in 100ms to 1h0m0s"},
      {"robust-rate", "0", "must lie in 0.001 to 1000"},
      {"vlan-id", "5000", "must lie in 0 to 4095"},
      {"num-procs", "100000", "must be at most 256"},
      {"binding", Endpoints(65), "names 65 endpoints; at most 64 are allowed"},
      {"log-level", "debug", "parse error", false},
      {"slow-query-time", "99999999999h", "parse error", false},
  };
  // A clean run gives each option's value with no hostile input, for the "stays" text and the
  // kept-value check.
  Agent baseline;
  baseline.Run(kRequired);
  const config::CurrentOptions defaults = baseline.cfg.CurrentConfig();
  testsupport::TempDir dir("qx-hostile");

  for (const HostileCase& c : cases) {
    for (Source source : {Source::kCommandLine, Source::kEnvironment, Source::kFile, Source::kApi}) {
      const std::string option = c.option;
      SCOPED_TRACE(option + "=" + c.value.substr(0, 40) + " source " + std::to_string(static_cast<int>(source)));
      // The required options, without this one where a weaker source sets it.
      std::vector<std::string> args;
      for (const auto& a : kRequired) {
        // For a local source, this option's required flag is dropped, since the command line would
        // otherwise override the environment or the file. For the API source all flags stay.
        if (source == Source::kApi || a.rfind("--" + option + "=", 0) != 0) args.push_back(a);
      }
      std::vector<std::string> env;
      std::map<std::string, std::string> fetched;
      switch (source) {
        case Source::kCommandLine: args.push_back("--" + option + "=" + c.value); break;
        case Source::kEnvironment: env.push_back(EnvName(option) + "=" + c.value); break;
        case Source::kFile: {
          const std::string path = dir.Path(option + ".json");
          // Writes a one-entry JSON object with the value as a string, whatever the option's kind.
          std::ofstream(path) << "{\"" << option << "\": \"" << c.value << "\"}";
          args.push_back("--config-file=" + path);
          break;
        }
        case Source::kApi: fetched[option] = c.value; break;
      }
      auto run = [&](Agent& a) {
        a.env = env;
        // Only get_config is set; every other hook stays empty and is skipped.
        a.pending.get_config = [&](uint64_t, const std::string&) { return FetchedConfig{fetched}; };
        a.Run(args);
      };

      // The API always warns. The environment warns only for a value that does not parse, and an
      // environment range error ends start-up like the command line and the file do.
      const bool warns = source == Source::kApi || (source == Source::kEnvironment && !c.parses);
      if (warns) {
        LogCapture cap;
        Agent a;
        run(a);
        // The ignored value must leave the option exactly as in the baseline run.
        EXPECT_EQ(a.cfg.CurrentConfig().at(option).Value, defaults.at(option).Value);
        const std::string line =
            source == Source::kApi
                ? "ignoring the API's value " + gofmt::QuoteShort(c.value) + " for " + option + ": " + c.why + "\n"
                : "ignoring " + EnvName(option) + "=" + gofmt::QuoteShort(c.value) + ": " + c.why + "; " + option +
                      " stays " + gofmt::Quote(defaults.at(option).Value) + "\n";
        size_t n = 0;
        // Exactly one "ignoring" line per case: no duplicate WARN from a later step.
        for (const auto& l : cap.log->lines) n += l.find("ignoring") != std::string::npos ? 1 : 0;
        EXPECT_EQ(n, 1u) << cap.All();
        EXPECT_NE(cap.All().find("[WARN] pid["), std::string::npos) << cap.All();
        EXPECT_NE(cap.All().find(line), std::string::npos) << line << "\n" << cap.All();
        continue;
      }
      std::string message;
      // Three message shapes. Parse errors read "for flag -opt" and get a "config file ...: "
      // prefix from a file, the binding bound has its own text, and range errors read "invalid
      // value v for --opt".
      if (!c.parses) {
        message = (source == Source::kFile ? "config file [^:]*: " : "") +
                  Literal("invalid value \"" + c.value + "\" for flag -" + option + ": " + c.why);
      } else if (option == "binding") {
        message = Literal("invalid value for --binding: " + std::string(c.why));
      } else {
        message = Literal("invalid value " + c.value + " for --" + option + ": " + c.why);
      }
      // The exit status must be 1, and the $ anchor requires the FATAL line to be the last thing
      // written to stderr.
      EXPECT_EXIT(
          {
            Agent a;
            run(a);
          },
          ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] " + message + "\n$");
    }
  }
}

// Host names and binding-add-interfaces can add endpoints; the bound holds
// for what they resolve to.
TEST(ConfigInitSteps, ResolvedBindingsAreBoundedToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Devices whose addresses are n.
  auto devices = [](int n) {
    return [n](const std::string&, bool) {
      std::vector<std::string> out;
      for (int i = 1; i <= n; ++i) out.push_back("10.1.1." + std::to_string(i));
      return out;
    };
  };
  EXPECT_EXIT(
      {
        Agent a;
        a.RecordAll();
        a.pending.sniffable_device_ips = devices(64);
        a.Run(With({"--binding-add-interfaces=eth.*:9042"}));
      },
      ::testing::ExitedWithCode(1),
      "\\[FATAL\\] pid\\[[0-9]+\\] invalid value for --binding: names 65 endpoints once resolved; at most 64 are "
      "allowed\n$");
  Agent a;
  a.RecordAll();
  a.pending.sniffable_device_ips = devices(63);
  a.Run(With({"--binding-add-interfaces=eth.*:9042"}));
  // 63 added plus 1 local is exactly 64 endpoints, which is 63 commas, and it is accepted.
  EXPECT_EQ(std::count(a.opts.binding.begin(), a.opts.binding.end(), ','), 63);
}

TEST(ConfigInitSteps, FetchedConfigurationFillsOnlyUnsetOptions) {
  Agent a;
  a.RecordAll();
  a.pending.get_config = [](uint64_t, const std::string&) {
    // max-conn and api-token are set locally, so the API values lose. binding, max-query-slots,
    // robust-timeout and vlan-level are unset and taken. capture-buflen and digest-queue-size are
    // refused, and no-such-option is dropped silently.
    return FetchedConfig{{{"max-conn", "77"}, {"api-token", "from-api"}, {"binding", "10.0.0.1:9042"},
                          {"max-query-slots", "123"}, {"capture-buflen", "bad"}, {"digest-queue-size", "0"},
                          {"robust-timeout", "2s"}, {"vlan-level", "2"}, {"no-such-option", "x"}}};
  };
  // No --binding here, so the binding can only come from the API.
  std::vector<std::string> args = {"--dump-file=x", "--api-token=t0k", "--host-id=5", "--log-type=stderr",
                                   "--max-conn=5"};
  LogCapture cap;
  a.Run(args);
  EXPECT_EQ(a.opts.max_conn, 5);
  EXPECT_EQ(a.opts.api_token, "t0k");
  // The client is built with the local token before the fetch, so the fetched api-token never
  // reaches it.
  EXPECT_EQ(a.calls.front(), "client https://api.tarnwick.com/api t0k");
  EXPECT_EQ(a.settings.raw_binding, "10.0.0.1:9042");
  EXPECT_EQ(a.opts.max_query_slots, 123);
  EXPECT_EQ(a.opts.robust_timeout, std::chrono::seconds(2));
  // robustly_options is built after ConnectToApi, so the fetched timeout of 2 s reaches it.
  EXPECT_EQ(a.settings.robustly_options.Timeout, std::chrono::seconds(2));
  EXPECT_EQ(a.opts.vlan_level, 2);
  // Values a local source could not set are left out with a WARN: the
  // options keep their values.
  EXPECT_EQ(a.opts.capture_buflen, 8388608);
  EXPECT_FALSE(a.cfg.IsSet("capture-buflen"));
  EXPECT_EQ(a.opts.digest_queue_size, 500);
  EXPECT_NE(cap.All().find("ignoring the API's value \"bad\" for capture-buflen: parse error\n"), std::string::npos)
      << cap.All();
  EXPECT_NE(cap.All().find("ignoring the API's value \"0\" for digest-queue-size: must lie in 1 to 10000\n"),
            std::string::npos);
  EXPECT_EQ(cap.All().find("no-such-option"), std::string::npos);

  Agent off;
  off.RecordAll();
  // With fetch-config off, get_config is never called.
  off.Run(With({"--fetch-config=false"}));
  EXPECT_EQ(std::count_if(off.calls.begin(), off.calls.end(), [](const std::string& c) { return c.rfind("fetch", 0) == 0; }), 0);
}

// What the API sends for a path or a destination is never taken, nor a
// value that a later start-up step would end start-up on, nor one with a
// NUL: each is ignored with one WARN naming the option, and the rest of the
// configuration still applies.
TEST(ConfigInitSteps, FetchedPathsAndUnusableValuesAreIgnored) {
  Agent a;
  a.RecordAll();
  // The real filter hook compiles the patterns that remain, so a bad one that slipped past the
  // fetched-config checks would end start-up here.
  a.pending.make_sample_filters = PendingSteps.make_sample_filters;  // the real patterns
  // The length argument of 3 keeps the trailing NUL in the value; a plain literal would stop at
  // it.
  const std::map<std::string, std::string> fetched = {
      {"query-log", "/root/.ssh/authorized_keys"},
      {"log-dir", "/etc/cron.d"},
      {"log-type", "syslog"},
      {"lock-dir", "/tmp/x"},
      {"run-dir", "/tmp/x"},
      {"pid-dir", "/tmp/x"},
      {"dump-file", "/etc/shadow"},
      {"config-file", "/tmp/x.conf"},
      {"aggr-uri", "203.0.113.9:8034"},
      {"api-uri", "https://collector.example/api"},
      {"proxy-uri", "socks5://203.0.113.9:1080"},
      {"mysql-metrics-uri", "203.0.113.9:1"},
      {"capture-mode", "fast"},
      {"query-whitelist-pattern", "("},
      {"query-blacklist-pattern", "("},
      {"query-audit-pattern", "("},
      {"query-comment-pattern", "("},
      {"sample-interval", std::string("42\0", 3)},
      {"help", std::string("true\0", 5)},
      {"max-conn", "77"},
      {"query-obfuscation", "1"},
  };
  a.pending.get_config = [&](uint64_t, const std::string&) { return FetchedConfig{fetched}; };
  LogCapture cap;
  a.Run({"--dump-file=x", "--api-token=t0k", "--host-id=5", "--log-type=stderr", "--binding=127.0.0.1:9042"});

  // A default-constructed AgentOptions supplies the expected defaults for the path options.
  const AgentOptions defaults;
  EXPECT_EQ(a.opts.query_log, "");
  EXPECT_EQ(a.opts.log_dir, defaults.log_dir);
  EXPECT_EQ(a.opts.lock_dir, defaults.lock_dir);
  EXPECT_EQ(a.opts.run_dir, defaults.run_dir);
  EXPECT_EQ(a.opts.dump_file, "x");
  EXPECT_EQ(a.opts.aggr_uri.items, defaults.aggr_uri.items);
  EXPECT_EQ(a.opts.proxy_uri, "");
  EXPECT_EQ(a.opts.capture_mode, "sync");
  EXPECT_EQ(a.settings.capture_mode, CaptureMode::kSync);
  EXPECT_EQ(a.opts.query_whitelist_pattern, "");
  EXPECT_FALSE(a.settings.sample_only_comments);
  EXPECT_EQ(a.opts.sample_interval, 360);
  EXPECT_FALSE(a.cfg.IsSet("help"));
  // The rest applies.
  EXPECT_EQ(a.opts.max_conn, 77);
  EXPECT_EQ(a.opts.query_obfuscation, 1);

  const std::string log = cap.All();
  for (const auto& [name, value] : fetched) {
    size_t n = 0;
    for (const auto& line : cap.log->lines) {
      if (line.find("] ignoring the API's value ") != std::string::npos && line.find(" for " + name + ": ") != std::string::npos) ++n;
    }
    EXPECT_EQ(n, name == "max-conn" || name == "query-obfuscation" ? 0u : 1u) << name << "\n" << log;
  }
  // Paths and destinations are refused without their value; the others show it.
  for (const char* want : {"ignoring the API's value for query-log: only a local setting may name a path or a "
                           "destination\n",
                           "ignoring the API's value \"fast\" for capture-mode: Unknown capture mode\n",
                           "ignoring the API's value \"(\" for query-audit-pattern: Invalid audit pattern: missing ): "
                           "(\n",
                           "ignoring the API's value \"(\" for query-comment-pattern: Invalid query-comment-pattern "
                           "regexp \"(\" : missing ): (\n",
                           "ignoring the API's value \"42\\x00\" for sample-interval: value contains a NUL byte\n"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << log;
  }
  // The value itself is never shown (it may be a secret).
  EXPECT_EQ(log.find("authorized_keys"), std::string::npos) << log;
}

struct DerivedCase {
  std::vector<std::string> extra;
  std::function<void(const AgentOptions&, const StartupSettings&)> check;
};

TEST(ConfigInitSteps, DerivedSettings) {
  const DerivedCase cases[] = {
      {{"--capture-mode=ASYNC"}, [](auto& o, auto& s) {
         // The option keeps the lower-cased text, not the "ASYNC" that was given.
         EXPECT_EQ(o.capture_mode, "async");
         EXPECT_EQ(s.capture_mode, CaptureMode::kAsync);
       }},
      {{"--capture-mode=Auto"}, [](auto&, auto& s) { EXPECT_EQ(s.capture_mode, CaptureMode::kAuto); }},
      {{}, [](auto& o, auto& s) {
         EXPECT_EQ(s.capture_mode, CaptureMode::kSync);
         EXPECT_EQ(s.subsampling_scaling_factor, 1u);
         EXPECT_FALSE(s.support_ipv6);
         EXPECT_EQ(s.max_digest_len, 2048);
         EXPECT_EQ(s.stream_length_limit, 400);
         EXPECT_FALSE(s.sample_only_comments);
         EXPECT_EQ(o.digest_pfx_collapse.items, DigestPrefixes);
       }},
      {{"--capture-subsampling=3"}, [](auto&, auto& s) { EXPECT_EQ(s.subsampling_scaling_factor, 8u); }},
      {{"--capture-subsampling=3", "--subsample-scaling=false"},
       [](auto&, auto& s) { EXPECT_EQ(s.subsampling_scaling_factor, 1u); }},
      // At 8 the capture filter keeps one connection in 256; so do the counters.
      {{"--capture-subsampling=8"}, [](auto& o, auto& s) {
         EXPECT_EQ(o.capture_subsampling, 8u);
         EXPECT_EQ(s.subsampling_scaling_factor, 256u);
       }},
      {{"--max-digest-length=-1"}, [](auto&, auto& s) { EXPECT_EQ(s.max_digest_len, 2147483583); }},
      {{"--max-digest-length=268435456"}, [](auto&, auto& s) { EXPECT_EQ(s.max_digest_len, 268435456); }},
      {{"--max-digest-length=0"}, [](auto&, auto& s) { EXPECT_EQ(s.max_digest_len, 0); }},
      {{"--binding=[::1]:9042"}, [](auto&, auto& s) { EXPECT_TRUE(s.support_ipv6); }},  // auto follows the bindings
      {{"--binding=[::1]:9042", "--support-ipv6=false"}, [](auto&, auto& s) { EXPECT_FALSE(s.support_ipv6); }},
      {{"--support-ipv6=true"}, [](auto&, auto& s) { EXPECT_TRUE(s.support_ipv6); }},
      {{"--query-comment-pattern=*"}, [](auto&, auto& s) {
         EXPECT_TRUE(s.sample_only_comments);
         // "*" turns comment-only sampling on but compiles no pattern, so comment_pattern stays
         // null.
         EXPECT_EQ(s.comment_pattern, nullptr);
       }},
      {{"--query-comment-pattern=app=(\\w+)"}, [](auto&, auto& s) {
         ASSERT_NE(s.comment_pattern, nullptr);
         EXPECT_TRUE(RE2::PartialMatch("x app=web y", *s.comment_pattern));
       }},
      {{"--debug-queries=12 00000000000000ff"},
       [](auto&, auto& s) { EXPECT_EQ(s.debug_queries, (std::set<uint64_t>{12, 255})); }},
      {{"--tag-delimiters=:", "--digest-stopwords=limit", "--tag-blacklist=app,env"}, [](auto&, auto&) {
         EXPECT_EQ(digest::TagDelimiters, ": ");
         EXPECT_EQ(digest::digestingStopwords.count("limit"), 1u);
         EXPECT_EQ(digest::blacklistedTags.size(), 2u);
       }},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& e : c.extra) joined += e + " ";
    SCOPED_TRACE(joined);
    // Each case gets a fresh Agent, but the digest globals checked in the last case carry over
    // into later tests.
    Agent a;
    a.Run(With(c.extra));
    c.check(a.opts, a.settings);
  }
}

struct ExitCase {
  const char* name;
  std::vector<std::string> extra;
  std::function<void(PendingStartupSteps&)> hooks;
  int status;
  const char* stderr_regex;
};

// Exits that need a hook's answer; the others are covered by running the
// program itself.
TEST(ConfigInitSteps, ExitsOnHookFailures) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only failures that need a hook's answer are listed here. Each case sets its own hooks and
  // checks the exit status and the FATAL text.
  const ExitCase cases[] = {
      {"proxy credentials are masked", {"--proxy-uri=socks5://bob:hunter2@x y"},
       [](PendingStartupSteps& p) {
         p.net_setup = [](const std::string& uri, bool) -> rt::Error {
           return rt::Error::New("parse \"" + uri + "\": invalid character \" \" in host name");
         };
       },
       4, "\\[FATAL\\] pid\\[[0-9]+\\] bad proxy: parse \"socks5://\\*\\*\\*\\*\\*\\*\\*\\*@x y\": invalid character"},
      {"api-uri refused", {"--api-uri=http://api.example/api"},
       [](PendingStartupSteps& p) {
         p.make_api_client = [](const std::string& uri, const std::string&) -> rt::Error {
           return rt::Error::New("api-uri \"" + uri + "\" is not https");
         };
       },
       1, "\\[FATAL\\] pid\\[[0-9]+\\] api-uri \"http://api.example/api\" is not https\n$"},
      {"fetch fails", {},
       [](PendingStartupSteps& p) {
         // A failed fetch ends start-up with status 7.
         p.get_config = [](uint64_t, const std::string&) { return FetchedConfig{rt::Error::New("401 Unauthorized")}; };
       },
       7, "\\[FATAL\\] pid\\[[0-9]+\\] failed to get config from the API: 401 Unauthorized\n$"},
      {"binding does not parse", {"--binding=127.0.0.1:9042,1.2.3:x"}, [](PendingStartupSteps&) {},
       1, "\\[FATAL\\] pid\\[[0-9]+\\] invalid binding 127.0.0.1:9042,1.2.3:x\n$"},
      {"namespace", {},
       [](PendingStartupSteps& p) {
         p.setup_net_namespace = [](const std::optional<ps::Bindings>&) { return false; };
       },
       1, "\\[FATAL\\] pid\\[[0-9]+\\] invalid binding namespace 127.0.0.1:9042\n$"},
      {"filter pattern", {},
       [](PendingStartupSteps& p) {
         p.make_sample_filters = [](const AgentOptions&, const StartupSettings&) -> rt::Error {
           return rt::Error::New("error parsing regexp: missing closing )");
         };
       },
       1, "\\[FATAL\\] pid\\[[0-9]+\\] error parsing regexp: missing closing \\)\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          Agent a;
          c.hooks(a.pending);
          a.Run(With(c.extra));
        },
        ::testing::ExitedWithCode(c.status), c.stderr_regex);
  }
}

struct IfaceCase {
  const char* text;
  std::vector<std::string> want;
  const char* level;
  const char* message;  // the log text after the process id
};

TEST(ParseIfaceBinding, ItemsPortsAndDevices) {
  auto devices = [](const std::string& pattern, bool allow_ipv6) {
    std::vector<std::string> out;
    if (pattern == "eth.*" || pattern == "eth0") out = {"10.0.0.1", "10.0.0.2"};
    if (allow_ipv6 && pattern == "eth.*") out.push_back("fe80::1");
    if (pattern == "eth0") out.push_back("10.0.0.1");
    return out;
  };
  const IfaceCase cases[] = {
      {"eth.*:9042,lo:0,nocolon", {"10.0.0.1:9042", "10.0.0.2:9042", "[fe80::1]:9042"}, "WARN",
       "parseIfaceBinding: invalid interface/port in \"eth.*:9042,lo:0,nocolon\"; "
       "result=[10.0.0.1:9042 10.0.0.2:9042 [fe80::1]:9042]\n"},
      {" eth0 : 09042 ,eth.*:9042",
       {"10.0.0.1:09042", "10.0.0.2:09042", "10.0.0.1:9042", "10.0.0.2:9042", "[fe80::1]:9042"}, "INFO",
       "parseIfaceBinding: \" eth0 : 09042 ,eth.*:9042\" -> "
       "[10.0.0.1:09042 10.0.0.2:09042 10.0.0.1:9042 10.0.0.2:9042 [fe80::1]:9042]\n"},
      {"eth0:65535", {}, "WARN", "parseIfaceBinding: invalid interface/port in \"eth0:65535\"; result=[]\n"},
      {"eth0:65534", {"10.0.0.1:65534", "10.0.0.2:65534"}, "INFO", "-> [10.0.0.1:65534 10.0.0.2:65534]\n"},
      {":9042,eth0:,eth0: ,eth0:x,eth0:-1", {}, "WARN", "result=[]\n"},
      {"nomatch:9042", {}, "INFO", "parseIfaceBinding: \"nomatch:9042\" -> []\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture cap;
    EXPECT_EQ(parseIfaceBinding(c.text, true, devices), c.want);
    // Every call logs exactly one line, the WARN or the INFO summary.
    ASSERT_EQ(cap.log->lines.size(), 1u);
    const std::string& line = cap.log->lines[0];
    EXPECT_NE(line.find(std::string("[") + c.level + "] pid["), std::string::npos) << line;
    EXPECT_NE(line.find(c.message), std::string::npos) << line;
  }
  LogCapture cap;
  // With IPv6 off, eth.* yields only the two IPv4 addresses.
  EXPECT_EQ(parseIfaceBinding("eth.*:9042", false, devices), (std::vector<std::string>{"10.0.0.1:9042", "10.0.0.2:9042"}));
}

TEST(ParseDebugQueries, DecimalOrSixteenHexDigits) {
  LogCapture cap;
  // "0x1F" fails as decimal and as hex, since 'x' is no hex digit, so its WARN shows the hex parse
  // error.
  EXPECT_EQ(ParseDebugQueries("12 0x1F 00000000000000ff"), (std::set<uint64_t>{12, 255}));
  EXPECT_NE(cap.All().find("debugQueries(12 0x1F 00000000000000ff) parsing error for [0x1F]: "
                           "strconv.ParseUint: parsing \"0x1F\": invalid syntax\n"),
            std::string::npos)
      << cap.All();
  // 16 decimal digits read as decimal; 0 and short hex parse but are refused
  // with no parse error to show; commas do not separate.
  EXPECT_EQ(ParseDebugQueries("  0000000000000012   0 ff 123,456 "), (std::set<uint64_t>{12}));
  EXPECT_NE(cap.All().find("parsing error for [0]: <nil>\n"), std::string::npos);
  EXPECT_NE(cap.All().find("parsing error for [ff]: <nil>\n"), std::string::npos);
  EXPECT_NE(cap.All().find("parsing error for [123,456]: strconv.ParseUint: parsing \"123,456\": invalid syntax\n"),
            std::string::npos);
  // An empty text gives an empty set.
  EXPECT_EQ(ParseDebugQueries(""), (std::set<uint64_t>{}));
}

}  // namespace
}  // namespace qx::snifferagent
