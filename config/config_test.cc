#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/redact.h"
#include "tests/support/paths.h"

namespace qx::config {
namespace {

struct ExitCalled {
  int status;
};

// A small option set with one option of each kind the agent uses.
struct Opts {
  int64_t max_conn = 8000;
  int64_t capture_buflen = 8388608;
  int64_t log_level = 4;
  uint64_t host_id = 0;
  double rate = 1;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  bool dry_run = false;
  bool fetch = true;
  std::string binding;
  std::string api_token;
  std::string proxy_uri;
  std::string under;
  StringSlice aggr_uri{"/run/ipc.gob", "127.0.0.1:8034"};
  StringChoose ipv6 = NewStringChoose("auto", {"false", "true"});
};

// Init, then every option of Opts.
void Register(Config& c, Opts& o) {
  c.Init();
  c.Add(&o.max_conn, "max-conn", "Track at most this many connections");
  c.Add(&o.capture_buflen, "capture-buflen", "Buffer size");
  c.Add(&o.log_level, "log-level", "Logging level");
  c.Add(&o.host_id, "host-id", "Host");
  c.Add(&o.rate, "robust-rate", "Rate");
  c.Add(&o.timeout, "robust-timeout", "Timeout");
  c.Add(&o.dry_run, "dry-run", "Dry");
  c.Add(&o.fetch, "fetch-config", "Fetch");
  c.Add(&o.binding, "binding", "Bindings");
  c.Add(&o.api_token, "api-token", "Token");
  c.Add(&o.proxy_uri, "proxy-uri", "Proxy");
  c.Add(&o.under, "with_underscore", "Unreachable from the environment");
  c.Add(&o.aggr_uri, "aggr-uri", "Aggregator");
  c.Add(&o.ipv6, "support-ipv6", "IPv6");
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/config_test_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    c_.Name = "qx-test";
    c_.Version = Version{"1.2.3"};
    c_.Synopsis = "a test program.\nSecond line.";
    c_.ConfigFile = Path("missing-default.conf");
    c_.EnvPrefix = "QX";
    c_.SetOutputForTest(&out_);
    c_.SetExitForTest([](int status) { throw ExitCalled{status}; });
    Register(c_, o_);
    c_.MarkSensitive("api-token", Secret::kWhole);
    c_.MarkSensitive("proxy-uri", Secret::kUserinfo);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  std::string File(const std::string& name, const std::string& content) {
    std::ofstream(Path(name)) << content;
    return Path(name);
  }
  rt::Error Parse(std::vector<std::string> args, std::vector<std::string> env = {}) { return c_.Parse(args, env); }

  std::string dir_;
  std::ostringstream out_;
  Config c_;
  Opts o_;
};

// Each layer sets max-conn to its own value or leaves it alone; the
// strongest layer that sets it wins, whatever the weaker ones say.
TEST_F(ConfigTest, PrecedenceMatrix) {
  const int64_t value_of[] = {1, 2, 3, 4, 5};  // command line, env, first file, later file, API
  const char* layer[] = {"cmdline", "environ", "file1", "file2", "api"};
  for (int mask = 0; mask < 32; ++mask) {
    Config c;
    c.Name = "qx-test";
    c.EnvPrefix = "QX";
    int64_t max_conn = 8000;
    int64_t log_level = 4;
    c.Init();
    c.Add(&max_conn, "max-conn", "");
    c.Add(&log_level, "log-level", "");
    std::vector<std::string> args, env;
    auto json = [&](int i) {
      return (mask & (1 << i)) ? "{\"max-conn\": " + std::to_string(value_of[i]) + ", \"log-level\": 6}" : "{}";
    };
    std::string f1 = File("one.json", json(2)), f2 = File("two.json", json(3));
    args.push_back("--config-file=" + f1 + "," + f2);
    if (mask & 1) args.push_back("-max-conn=1");
    if (mask & 2) env.push_back("QX_MAX_CONN=2");
    ASSERT_FALSE(c.Parse(args, env));
    if (mask & 16) c.SetMultiple({{"max-conn", "5"}, {"log-level", "7"}});
    int64_t want = 8000;
    std::string who = "default";
    for (int i = 4; i >= 0; --i) {
      if (mask & (1 << i)) want = value_of[i], who = layer[i];
    }
    EXPECT_EQ(max_conn, want) << "layers mask " << mask << ", expected " << who;
    // A weaker layer still reaches options that no stronger one set.
    EXPECT_EQ(log_level, (mask & 12) ? 6 : (mask & 16) ? 7 : 4) << "mask " << mask;
  }
}

struct GrammarCase {
  std::vector<std::string> args;
  const char* error;  // nullptr: parses
  int64_t max_conn;
  bool dry_run;
};

TEST_F(ConfigTest, CommandLineGrammar) {
  const GrammarCase cases[] = {
      {{"-max-conn=5"}, nullptr, 5, false},
      {{"--max-conn", "5"}, nullptr, 5, false},
      {{"-max-conn", "-5"}, nullptr, -5, false},  // a value may begin with a dash
      {{"-max-conn=1", "-max-conn=2"}, nullptr, 2, false},
      {{"-dry-run"}, nullptr, 8000, true},
      {{"-dry-run=false"}, nullptr, 8000, false},
      {{"-dry-run", "false", "-max-conn=5"}, nullptr, 8000, true},  // a bool takes no next argument
      {{"-max-conn=5", "pos", "-max-conn=6"}, nullptr, 5, false},  // positional ends the options
      {{"-", "-max-conn=6"}, nullptr, 8000, false},
      {{"--", "-max-conn=6"}, nullptr, 8000, false},
      {{"-max-conn="}, "invalid value \"\" for flag -max-conn: parse error", 8000, false},
      {{"---max-conn=5"}, "bad flag syntax: ---max-conn=5", 8000, false},
      {{"-=5"}, "bad flag syntax: -=5", 8000, false},
      {{"--=5"}, "bad flag syntax: --=5", 8000, false},
      {{"-nope"}, "flag provided but not defined: -nope", 8000, false},
      {{"-max-conn"}, "flag needs an argument: -max-conn", 8000, false},
      {{"-max-conn=abc"}, "invalid value \"abc\" for flag -max-conn: parse error", 8000, false},
      {{"-dry-run=maybe"}, "invalid boolean value \"maybe\" for -dry-run: parse error", 8000, false},
      {{"-support-ipv6=maybe"}, "invalid value \"maybe\" for flag -support-ipv6: value not allowed", 8000, false},
  };
  for (const auto& tc : cases) {
    std::string joined;
    for (const auto& a : tc.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Opts fresh;
    o_.max_conn = fresh.max_conn;
    o_.dry_run = fresh.dry_run;
    Config c;
    c.Name = "qx-test";
    c.EnvPrefix = "QX";
    c.Init();
    c.Add(&o_.max_conn, "max-conn", "");
    c.Add(&o_.dry_run, "dry-run", "");
    c.Add(&o_.ipv6, "support-ipv6", "");
    rt::Error err = c.Parse(tc.args, {});
    if (tc.error == nullptr) {
      EXPECT_FALSE(err);
    } else {
      EXPECT_EQ(err.String(), tc.error);
    }
    EXPECT_EQ(o_.max_conn, tc.max_conn);
    EXPECT_EQ(o_.dry_run, tc.dry_run);
  }
}

TEST_F(ConfigTest, EnvironmentNamesAndBadValues) {
  ASSERT_FALSE(Parse({}, {"QX_Log_Level=6", "qx_binding=lower-case prefix", "QX_API_TOKEN=", "QX_WITH_UNDERSCORE=x",
                       "QX_MAX_CONN=abc", "QX_NOPE=1", "QXBINDING=x", "QX_HOST_ID"}));
  EXPECT_EQ(o_.log_level, 6);
  EXPECT_EQ(o_.binding, "");
  EXPECT_TRUE(c_.IsSet("api-token"));  // an empty value is a valid string
  EXPECT_EQ(o_.under, "");             // "_" in a name cannot be reached
  EXPECT_EQ(o_.max_conn, 8000);        // the default stays, unset
  EXPECT_FALSE(c_.IsSet("max-conn"));
  ASSERT_EQ(c_.IgnoredEnvironment().size(), 1u);
  EXPECT_EQ(c_.IgnoredEnvironment()[0].variable, "QX_MAX_CONN");
  EXPECT_EQ(c_.IgnoredEnvironment()[0].value, "abc");
  // So a file may still set it.
  Config c;
  int64_t max_conn = 8000;
  c.EnvPrefix = "QX";
  c.Init();
  c.Add(&max_conn, "max-conn", "");
  ASSERT_FALSE(c.Parse({"-config-file", File("f.json", R"({"max-conn": 12})")}, {"QX_MAX_CONN=abc"}));
  EXPECT_EQ(max_conn, 12);
}

// An environment value that does not parse is ignored, whatever its kind:
// the option keeps its default, or a file's value, never the zero of its
// kind (QX_LOG_LEVEL=debug would otherwise turn every log line off, and an
// overflowing QX_ROBUST_TIMEOUT would be 0 s). Each is reported once, with
// the variable as it was written and why.
TEST_F(ConfigTest, EnvironmentValuesThatDoNotParseKeepTheOptionsValue) {
  struct Case {
    const char* entry;
    std::string (*current)(const Opts&);
    const char* want;   // the option's value afterwards
    const char* error;  // the reported error; none: taken
  };
  const Case cases[] = {
      {"QX_LOG_LEVEL=debug", [](const Opts& o) { return std::to_string(o.log_level); }, "4", "parse error"},
      {"QX_Log_Level=6", [](const Opts& o) { return std::to_string(o.log_level); }, "6", nullptr},
      {"QX_MAX_CONN=99999999999999999999", [](const Opts& o) { return std::to_string(o.max_conn); }, "8000",
       "value out of range"},
      {"QX_HOST_ID=-1", [](const Opts& o) { return std::to_string(o.host_id); }, "0", "parse error"},
      {"QX_ROBUST_RATE=1e999", [](const Opts& o) { return std::to_string(o.rate); }, "1.000000", "value out of range"},
      {"QX_ROBUST_TIMEOUT=99999999999h",
       [](const Opts& o) { return std::to_string(o.timeout.count()); }, "5000000000", "parse error"},
      {"QX_FETCH_CONFIG=yes", [](const Opts& o) { return std::string(o.fetch ? "true" : "false"); }, "true",
       "parse error"},
      {"QX_AGGR_URI=,", [](const Opts& o) { return o.aggr_uri.String(); }, "/run/ipc.gob,127.0.0.1:8034",
       "empty list"},
      {"QX_SUPPORT_IPV6=maybe", [](const Opts& o) { return o.ipv6.String(); }, "auto", "value not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Config cfg;
    Opts o;
    cfg.EnvPrefix = "QX";
    Register(cfg, o);
    ASSERT_FALSE(cfg.Parse({}, {c.entry, "QX_NO_SUCH_OPTION=x"}));
    EXPECT_EQ(c.current(o), c.want);
    if (c.error == nullptr) {
      EXPECT_TRUE(cfg.IgnoredEnvironment().empty());
      continue;
    }
    ASSERT_EQ(cfg.IgnoredEnvironment().size(), 1u);  // unknown names are no refusal
    const IgnoredValue& i = cfg.IgnoredEnvironment()[0];
    const std::string entry = c.entry;
    EXPECT_EQ(i.variable, entry.substr(0, entry.find('=')));
    EXPECT_EQ(i.value, entry.substr(entry.find('=') + 1));
    EXPECT_EQ(i.err.String(), c.error);
  }

  // A bad value for an option the command line sets is not even tried.
  ASSERT_FALSE(Parse({"-log-level=2"}, {"QX_LOG_LEVEL=debug"}));
  EXPECT_EQ(o_.log_level, 2);
  EXPECT_TRUE(c_.IgnoredEnvironment().empty());
}

TEST_F(ConfigTest, EnvironmentPrefixWithEqualsIsRefused) {
  c_.EnvPrefix = "Q=X";
  EXPECT_EQ(Parse({}).String(), "invalid character in environment prefix: '='");
}

struct FileCase {
  const char* name;
  std::string content;
  const char* error_contains;  // nullptr: reads fine
};

TEST_F(ConfigTest, ConfigurationFiles) {
  const FileCase cases[] = {
      {"empty object", "{}", nullptr},
      {"null", "null", nullptr},
      {"unknown key", R"({"no-such-option": 1, "max-conn": 3})", nullptr},
      {"whitespace only", "  \n", "unexpected end of input"},
      {"array", "[1, 2]", "not a JSON object"},
      {"string", "\"x\"", "not a JSON object"},
      {"bad value", R"({"max-conn": "abc"})", "invalid value \"abc\" for flag -max-conn: parse error"},
      {"single comma list", R"({"aggr-uri": ","})", "empty list"},
      {"choice", R"({"support-ipv6": "maybe"})", "value not allowed"},
      {"bad bool", R"({"dry-run": 3})", "parse error"},
      {"trailing garbage", "{} x", "syntax error"},
      {"too deep", std::string(200, '['), "nested deeper"},
  };
  for (const auto& fc : cases) {
    SCOPED_TRACE(fc.name);
    Config c;
    int64_t max_conn = 0;
    bool dry = false;
    StringSlice aggr;
    StringChoose v6 = NewStringChoose("auto", {"true"});
    c.Init();
    c.Add(&max_conn, "max-conn", "");
    c.Add(&dry, "dry-run", "");
    c.Add(&aggr, "aggr-uri", "");
    c.Add(&v6, "support-ipv6", "");
    std::string path = File("case.json", fc.content);
    rt::Error err = c.Parse({"-config-file=" + path}, {});
    if (fc.error_contains == nullptr) {
      EXPECT_FALSE(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.String().find(fc.error_contains), std::string::npos) << err.String();
      EXPECT_NE(err.String().find(path), std::string::npos) << "the error names the file: " << err.String();
    }
  }
}

TEST_F(ConfigTest, FileValueTexts) {
  // Integral numbers keep their integer form, so large integers can be set
  // from a file; lists are one JSON string.
  ASSERT_FALSE(Parse({"-config-file=" + File("f.json", R"({"capture-buflen": 8388608, "max-conn": 1e6,
      "robust-rate": 0.5, "aggr-uri": "a, b", "binding": ["x", 1, true, null], "api-token": {"b": 2, "a": "y"}})")}));
  EXPECT_EQ(o_.capture_buflen, 8388608);
  EXPECT_EQ(o_.max_conn, 1000000);
  EXPECT_EQ(o_.rate, 0.5);
  EXPECT_EQ(o_.aggr_uri.items, (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(o_.binding, "[x 1 true <nil>]");
  EXPECT_EQ(o_.api_token, "map[a:y b:2]");
  EXPECT_EQ(JsonValueText("1.5e6"), "1500000");
  EXPECT_EQ(JsonValueText("1.25e6"), "1250000");
  EXPECT_EQ(JsonValueText("1e300"), "1e+300");
  EXPECT_EQ(JsonValueText("0.00001"), "1e-05");
  EXPECT_EQ(JsonValueText("18446744073709551615"), "18446744073709551615");
}

// Values the agent would otherwise misread: a NUL cuts a path short where it
// becomes a C string, and integers beyond 64 bits would be rounded.
TEST_F(ConfigTest, NulBytesAndOversizedIntegersAreRefused) {
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // after "config file <path>: "
  };
  const Case cases[] = {
      {"NUL in a path", R"({"binding": "/x/LDN\u0000/junk"})",
       R"(invalid value "/x/LDN\x00/junk" for flag -binding: value contains a NUL byte)"},
      {"NUL in a list element", R"({"aggr-uri": ["a", "b\u0000"]})",
       R"(invalid value "[a b\x00]" for flag -aggr-uri: value contains a NUL byte)"},
      {"2^64", R"({"host-id": 18446744073709551616})",
       "invalid value 18446744073709551616 for flag -host-id: integer does not fit in 64 bits"},
      {"below -2^63, which would round to -2^63", R"({"max-conn": -9223372036854775809})",
       "invalid value -9223372036854775809 for flag -max-conn: integer does not fit in 64 bits"},
      {"inside a list", R"({"binding": [1, 123456789012345678901234567890]})",
       "invalid value 123456789012345678901234567890 for flag -binding: integer does not fit in 64 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File("f.json", c.content);
    rt::Error err = Parse({"-config-file=" + path});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.String(), "config file " + path + ": " + c.error);
  }
  // The limits themselves, fractions and exponents, and unknown keys read as before.
  Opts fresh;
  o_ = fresh;
  ASSERT_FALSE(Parse({"-config-file=" + File("ok.json", R"({"host-id": 18446744073709551615,
      "max-conn": -9223372036854775808, "robust-rate": 123456789012345678901234567890.5,
      "capture-buflen": 1e6, "no-such": 123456789012345678901234567890, "binding": "a\u0001b"})")}));
  EXPECT_EQ(o_.host_id, 18446744073709551615ull);
  EXPECT_EQ(o_.max_conn, INT64_MIN);
  EXPECT_EQ(o_.capture_buflen, 1000000);
  EXPECT_EQ(o_.binding, "a\001b");

  // The other layers: the command line fails, the environment and the API
  // map leave the option unset.
  using std::string_literals::operator""s;
  Config c;
  std::string v;
  c.Init();
  c.Add(&v, "log-dir", "");
  rt::Error err = c.Parse({"-log-dir=/x/LDN\0/junk"s}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), R"(invalid value "/x/LDN\x00/junk" for flag -log-dir: value contains a NUL byte)");
  Config e;
  e.EnvPrefix = "QX";
  e.Init();
  e.Add(&v, "log-dir", "");
  v.clear();
  ASSERT_FALSE(e.Parse({}, {"QX_LOG_DIR=/x/LDN\0/junk"s}));
  e.SetMultiple({{"log-dir", "/y\0z"s}});
  EXPECT_FALSE(e.IsSet("log-dir"));
  EXPECT_EQ(v, "");
}

TEST_F(ConfigTest, FileOrderAndMissingFiles) {
  std::string first = File("first.json", R"({"max-conn": 1, "log-level": 2})");
  std::string second = File("second.json", R"({"max-conn": 9, "host-id": 7, "dry-run": true})");
  // A missing file of the default list is skipped; the earlier file wins.
  c_.ConfigFile = Path("missing.json") + "," + first + "," + second;
  ASSERT_FALSE(Parse({"-dry-run=false"}));
  EXPECT_EQ(o_.max_conn, 1);
  EXPECT_EQ(o_.log_level, 2);
  EXPECT_EQ(o_.host_id, 7u);
  EXPECT_FALSE(o_.dry_run);  // the command line wins over both

  // The same missing file named on the command line or in the environment is an error.
  std::string missing = Path("missing.json");
  Config on_cmdline, in_env;
  on_cmdline.Init();
  EXPECT_EQ(on_cmdline.Parse({"-config-file", missing}, {}).String(),
            "open " + missing + ": no such file or directory");
  in_env.EnvPrefix = "QX";
  in_env.Init();
  EXPECT_EQ(in_env.Parse({}, {"QX_CONFIG_FILE=" + missing}).String(),
            "open " + missing + ": no such file or directory");
}

// Only a regular file is read: a FIFO (which would hold start-up in open()
// until a writer came), a directory or a device at a configuration path is
// refused, from the default list too; a link to a regular file is read.
TEST_F(ConfigTest, OnlyRegularFilesAreRead) {
  const std::string fifo = Path("fifo.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = Path("dir.conf");
  std::filesystem::create_directories(dir);
  const std::string link = Path("link.conf");
  std::filesystem::create_symlink(File("target.json", R"({"max-conn": 3})"), link);
  const std::pair<const char*, std::string> refused[] = {{"FIFO", fifo}, {"directory", dir}, {"device", "/dev/null"}};
  for (const auto& [kind, path] : refused) {
    SCOPED_TRACE(kind);
    for (bool named : {false, true}) {
      Config c;
      int64_t maxConn = 0;
      c.ConfigFile = path;
      c.Init();
      c.Add(&maxConn, "max-conn", "");
      rt::Error err = named ? c.Parse({"-config-file=" + path}, {}) : c.Parse({}, {});
      EXPECT_EQ(err.String(), "open " + path + ": not a regular file") << (named ? "named" : "default list");
    }
  }
  c_.ConfigFile = link;
  ASSERT_FALSE(Parse({}));
  EXPECT_EQ(o_.max_conn, 3);
}

TEST_F(ConfigTest, EveryFileValueMustParseEvenWhenAStrongerLayerSetsIt) {
  std::string bad = File("bad.json", R"({"max-conn": "abc"})");
  rt::Error err = Parse({"-max-conn=5", "-config-file=" + bad});
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("parse error"), std::string::npos);
}

TEST_F(ConfigTest, EnvironmentFilesAreTriedBeforeTheCommandLinesOnes) {
  // When both name config-file, the values of the environment's files stay
  // wherever the command line's files do not set the option.
  std::string from_cmdline = File("cmd.json", R"({"max-conn": 1})");
  std::string from_env = File("env.json", R"({"max-conn": 2, "host-id": 42})");
  ASSERT_FALSE(Parse({"-config-file=" + from_cmdline}, {"QX_CONFIG_FILE=" + from_env}));
  EXPECT_EQ(o_.max_conn, 1);
  EXPECT_EQ(o_.host_id, 42u);
  EXPECT_FALSE(c_.IsSet("host-id"));  // so the API map may still replace it
  std::string broken = File("broken.json", "{");
  EXPECT_TRUE(Parse({"-config-file=" + from_cmdline}, {"QX_CONFIG_FILE=" + broken}));
}

struct PrintCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  const char* file;      // content of the file named by config-file, or nullptr
  const char* printed;   // start of standard output; nullptr: no exit
  const char* error;     // error contained, when no exit
};

TEST_F(ConfigTest, VersionAndHelpFromEveryLayer) {
  const PrintCase cases[] = {
      {"version flag", {"-version"}, {}, nullptr, "qx-test version 1.2.3\n", nullptr},
      {"version in env", {}, {"QX_VERSION=true"}, nullptr, "qx-test version 1.2.3\n", nullptr},
      {"version in file", {}, {}, R"({"version": true})", "qx-test version 1.2.3\n", nullptr},
      {"cmdline sets version false", {"-version=false"}, {"QX_VERSION=1"}, nullptr, nullptr, nullptr},
      {"version with a broken file", {"-version"}, {}, R"({"max-conn": "x"})", nullptr, "parse error"},
      {"h", {"-h"}, {}, nullptr, "qx-test is a test program.\nSecond line.\n\n", nullptr},
      {"help in env", {}, {"QX_HELP=1"}, nullptr, "qx-test is a test program.", nullptr},
      {"help in file", {}, {}, R"({"help": true})", "qx-test is a test program.", nullptr},
      {"help with a broken file", {"-help"}, {}, "[]", nullptr, "not a JSON object"},
  };
  for (const auto& pc : cases) {
    SCOPED_TRACE(pc.name);
    Config c;
    std::ostringstream out;
    int64_t max_conn = 0;
    c.Name = "qx-test";
    c.Version = Version{"1.2.3"};
    c.Synopsis = "a test program.\nSecond line.";
    c.EnvPrefix = "QX";
    c.ConfigFile = pc.file ? File("p.json", pc.file) : Path("absent.json");
    c.SetOutputForTest(&out);
    c.SetExitForTest([](int status) { throw ExitCalled{status}; });
    c.Init();
    c.Add(&max_conn, "max-conn", "");
    try {
      rt::Error err = c.Parse(pc.args, pc.env);
      EXPECT_EQ(pc.printed, nullptr) << "expected an exit";
      if (pc.error != nullptr) {
        ASSERT_TRUE(err);
        EXPECT_NE(err.String().find(pc.error), std::string::npos) << err.String();
      } else {
        EXPECT_FALSE(err);
      }
      EXPECT_EQ(out.str(), "");
    } catch (const ExitCalled& e) {
      ASSERT_NE(pc.printed, nullptr) << "unexpected exit";
      EXPECT_EQ(e.status, 0);
      EXPECT_EQ(out.str().rfind(pc.printed, 0), 0u) << out.str();
    }
  }
}

TEST_F(ConfigTest, ApiMapReachesOnlyUnsetOptions) {
  ASSERT_FALSE(Parse({"-max-conn=5"}));
  c_.SetMultiple({{"max-conn", "6"}, {"host-id", "abc"}, {"binding", "1.2.3.4:9042"}, {"no-such", "x"}, {"log-level", "2"}});
  EXPECT_EQ(o_.max_conn, 5);
  EXPECT_EQ(o_.binding, "1.2.3.4:9042");
  EXPECT_EQ(o_.log_level, 2);
  EXPECT_FALSE(c_.IsSet("host-id"));
}

TEST_F(ConfigTest, CurrentConfigMasksSecrets) {
  ASSERT_FALSE(Parse({"-api-token=s3cret", "-proxy-uri=socks5://bob:hunter2@proxy:1080", "-max-conn=9"}));
  CurrentOptions cur = c_.CurrentConfig();
  EXPECT_EQ(cur.size(), 18u);  // every option, hidden h and the library's own included
  EXPECT_EQ(cur["api-token"].Value, "********");
  EXPECT_TRUE(cur["api-token"].Sensitive);
  EXPECT_EQ(cur["proxy-uri"].Value, "socks5://********@proxy:1080");
  EXPECT_TRUE(cur["proxy-uri"].Sensitive);
  EXPECT_EQ(cur["max-conn"].Value, "9");
  EXPECT_FALSE(cur["max-conn"].Sensitive);
  EXPECT_EQ(cur["h"].Value, "false");
  EXPECT_EQ(cur["robust-timeout"].Value, "5s");
  std::ostringstream help;
  c_.Usage(true, help);
  EXPECT_EQ(help.str().find("s3cret"), std::string::npos);
  EXPECT_EQ(help.str().find("hunter2"), std::string::npos);
}

TEST(Redact, UserinfoAndMessages) {
  // An "@" after the path's "/" may end a password that holds a "/".
  EXPECT_EQ(RedactUserinfo("http://u:p@proxy:3128/x@y"), "http://********@y");
  EXPECT_EQ(RedactUserinfo("u:p@host:1080"), "********@host:1080");
  EXPECT_EQ(RedactUserinfo("http://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(RedactUserinfo(""), "");
  EXPECT_EQ(RedactUriIn("parse \"ftp://a:b@h\": unknown scheme", "ftp://a:b@h"), "parse \"ftp://********@h\": unknown scheme");
  EXPECT_EQ(RedactUriIn("dial a:b@h failed", "socks5://a:b@h"), "dial ********@h failed");
  EXPECT_EQ(RedactUriIn("a b", "http://h"), "a b");
}

// Proxy URIs the URL parser splits elsewhere than the user meant: every
// userinfo the text might hold is masked, and an authority that is not a
// plain host and port is masked whole.
TEST(Redact, EveryPossibleUserinfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"//user:pw@proxy:3128", "//********@proxy:3128"},
      {"http://user:pa/ss@proxy", "http://********@proxy"},
      {"http://user:pa#ss@proxy", "http://********@proxy"},
      {"http://user:pa?ss@proxy/p", "http://********@proxy/p"},
      {"http://us@er:p@ss@proxy:1", "http://********@proxy:1"},
      {"socks5://user:pw@", "socks5://********@"},
      {"http:/user:pw@proxy", "********@proxy"},
      {"HTTP+x-1.a://u:p@h", "HTTP+x-1.a://********@h"},
      {"http://user:pw", "http://********"},
      {"http://user:pw/x", "http://********/x"},
      {"http://h o:80", "http://********"},
      {"http://[::1", "http://********"},
      {"user:pw", "********"},
      // Nothing to mask.
      {"http://proxy.corp:3128/", "http://proxy.corp:3128/"},
      {"http://[fe80::1%25eth0]:3128", "http://[fe80::1%25eth0]:3128"},
      {"socks5://10.0.0.1:1080", "socks5://10.0.0.1:1080"},
      {"http://@proxy", "http://@proxy"},
      {"proxy:3128", "proxy:3128"},
      {"", ""},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(RedactUserinfo(uri), want) << uri;

  // The "bad proxy:" line: the URL parser's own complaint may quote a piece
  // of the password.
  EXPECT_EQ(RedactUriIn(R"(parse "http://user:pa": invalid port ":pa" after host)", "http://user:pa#ss@proxy"),
            R"(parse "http://********": invalid port "********" after host)");
  EXPECT_EQ(RedactUriIn(R"(parse "http://u:s%zz@h": invalid URL escape "%zz")", "http://u:s%zz@h"),
            R"(parse "http://********@h": invalid URL escape "********")");
  EXPECT_EQ(RedactUriIn("dial tcp: lookup user:pa/ss@proxy: no such host", "http://user:pa/ss@proxy"),
            "dial tcp: lookup ********@proxy: no such host");
  EXPECT_EQ(RedactUriIn(R"(unknown scheme "ftp")", "ftp://u:longpassword@h"), R"(unknown scheme "ftp")");

  // A host name's offending character stays visible, unless it occurs only
  // in the user information. (The messages as the URL parser writes them.)
  struct HostChar {
    const char* uri;
    const char* message;
    const char* want;
  };
  const HostChar host_char[] = {
      {"http://proxy host:3128", R"(parse "http://********": invalid character " " in host name)",
       R"(parse "http://********": invalid character " " in host name)"},
      {"http://u:pa ss@x y", R"(parse "http://********@x y": invalid character " " in host name)",
       R"(parse "http://********@x y": invalid character " " in host name)"},
      {"http://us er/x@proxy", R"(parse "http://********@proxy": invalid character " " in host name)",
       R"(parse "http://********@proxy": invalid character "********" in host name)"},
      {"http://u:p@ss@a b", R"(parse "http://********@a b": invalid character " " in host name)",
       R"(parse "http://********@a b": invalid character " " in host name)"},
  };
  for (const HostChar& c : host_char) EXPECT_EQ(RedactUriIn(c.message, c.uri), c.want) << c.uri;
}

TEST(Registration, DuplicateNameIsAFault) {
  Config c;
  c.Name = "qx-test";
  c.Init();
  bool b = false;
  EXPECT_THROW(c.Add(&b, "version", ""), std::exception);
  c.Init();  // a second Init registers nothing again
  EXPECT_EQ(c.CountListed(true), 4u);
  EXPECT_EQ(c.CountListed(false), 3u);
}

// The help layout: sorted names, quoted defaults, the help text in column
// 31 (on the next line for a long left part), then the current values.
TEST(Usage, MatchesGolden) {
  Config c;
  c.Name = "qx-test";
  c.Synopsis = "a test program.\nSecond line.";
  c.ConfigFile = "/etc/x.conf";
  c.Init();
  int64_t level = 4;
  std::string token, delims = "\"= \\";
  std::chrono::nanoseconds t = std::chrono::milliseconds(100);
  bool hidden = false;
  c.Add(&level, "log-level", "Logging level");
  c.Add(&token, "api-token", "The token");
  c.Add(&delims, "tag-delimiters", "Quotes and backslashes are escaped");
  c.Add(&t, "slow-query-time", "A duration");
  std::string a, b;
  c.Add(&a, "twenty-four-characters-x", "Left part of exactly 30 characters");
  c.Add(&b, "twenty-five-characters-xy", "Left part of 31 characters: next line");
  c.Add(&hidden, "help-secret", "Hidden");
  c.Hide({"help-secret", "not-an-option"});
  c.MarkSensitive("api-token", Secret::kWhole);
  token = "secret";
  level = 6;
  std::ostringstream out;
  c.Usage(false, out);
  std::ifstream golden(testsupport::SourceDir() + "/config/testdata/usage.golden");
  std::stringstream want;
  want << golden.rdbuf();
  EXPECT_EQ(out.str(), want.str());
}

}  // namespace
}  // namespace qx::config
