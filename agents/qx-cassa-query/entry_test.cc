// Runs the built program and checks its exit status and what it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/agent_with_peers.h"
#include "tests/support/agent_process.h"
#include "tests/support/case_name.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace {

using qx::testsupport::RunAgent;
using qx::testsupport::User;

bool IsRoot() { return geteuid() == 0; }

// Runs that get as far as the run loop take their single-instance lock in a
// directory of this test process's own.
std::string LockDirArg() {
  static const qx::testsupport::TempDir dir("qx-entry");
  static const std::string arg = "--lock-dir=" + dir.path();
  return arg;
}

// Nothing leaves the host: no configuration fetch, and dry-run mutes the rest.
const std::vector<std::string> kValid = {"--dump-file=/nonexistent.pcap", "--api-token=t0k", "--host-id=5",
                                         "--binding=127.0.0.1:9042", "--log-type=stderr", "--fetch-config=false",
                                         "--dry-run", LockDirArg()};

std::vector<std::string> Valid(std::vector<std::string> extra) {
  std::vector<std::string> v = kValid;
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

// n distinct query ids separated by spaces.
std::string DebugIds(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? " " : "") + std::to_string(i);
  return s;
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  User user;
  int status;
  const char* last_err;  // regex over the last line of standard error
};

constexpr const char* kHeader = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

std::vector<ExitCase> ExitCases() {
  return {
      {"no options as root", {}, {}, User::kRoot, 3, "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required\\.$"},
      {"no options as nobody", {}, {}, User::kNobody, 9, "\\[FATAL\\] pid\\[[0-9]+\\] need to run as root / elevated admin$"},
      {"capture file needs no root", {"--dump-file=/x.pcap"}, {}, User::kNobody, 3, "api-token flag required\\.$"},
      {"fatal keeps the pid below INFO", {"--log-level=3"}, {}, User::kRoot, 3, "\\[FATAL\\] pid\\[[0-9]+\\] api-token"},
      // Level 0 silences the log, never the line that ends the process.
      {"fatal reaches standard error at DISABLED", {"--log-level=0"}, {}, User::kRoot, 3,
       "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required\\.$"},
      {"an invalid binding at level 0", Valid({"--log-level=0", "--binding=not-a-binding"}),
       {}, User::kAny, 1, "\\[FATAL\\] invalid binding not-a-binding$"},
      {"fatal reaches standard error at a level below 0", {"--dump-file=x"}, {"QX_LOG_LEVEL=-1"}, User::kAny, 3,
       "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required\\.$"},
      {"no host id", {"--dump-file=x", "--api-token=t"}, {}, User::kAny, 1, "\\[FATAL\\] pid\\[[0-9]+\\] host-id flag required\\.$"},
      {"log type is case-sensitive", {"--dump-file=x", "--api-token=t", "--host-id=5", "--fetch-config=false", "--log-type=File"}, {}, User::kAny, 1,
       "\\[FATAL\\] pid\\[[0-9]+\\] illegal value for --log-type:File$"},
      {"no binding", {"--dump-file=x", "--api-token=t", "--host-id=5", "--fetch-config=false", "--log-type=stderr"}, {}, User::kAny, 1,
       "\\[FATAL\\] pid\\[[0-9]+\\] binding flag required\\.$"},
      {"unknown option", {"--nope"}, {}, User::kAny, 1, "\\[FATAL\\] pid\\[[0-9]+\\] flag provided but not defined: -nope$"},
      {"bad number", {"--max-conn=abc"}, {}, User::kAny, 1, "invalid value \"abc\" for flag -max-conn: parse error$"},
      {"bad number in the environment is ignored", {"--dump-file=x"}, {"QX_MAX_CONN=abc"}, User::kAny, 3, "api-token"},
      {"bad log level in the environment is ignored", {"--dump-file=x"}, {"QX_LOG_LEVEL=debug"}, User::kAny, 3,
       "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required\\.$"},
      {"environment sets options", {"--dump-file=x"}, {"QX_API_TOKEN=t", "QX_Host_Id=5", "QX_LOG_TYPE=stderr", "QX_FETCH_CONFIG=false"}, User::kAny, 1,
       "binding flag required\\.$"},
      {"choice", {"--support-ipv6=maybe"}, {}, User::kAny, 1, "invalid value \"maybe\" for flag -support-ipv6: value not allowed$"},
      {"negative subsampling", {"--capture-subsampling=-1"}, {}, User::kAny, 1, "flag -capture-subsampling: parse error$"},
      {"binding does not parse", Valid({"--binding=127.0.0.1:9042,1.2.3:x"}), {}, User::kAny, 1,
       "\\[FATAL\\] pid\\[[0-9]+\\] invalid binding 127.0.0.1:9042,1.2.3:x$"},
      {"binding in a legacy numeric form", Valid({"--binding=0x7f.1:9042"}), {}, User::kAny, 1,
       "\\[FATAL\\] pid\\[[0-9]+\\] invalid binding 0x7f.1:9042$"},
      {"capture mode", Valid({"--capture-mode=fast"}), {}, User::kAny, 1, "\\[FATAL\\] pid\\[[0-9]+\\] Unknown capture mode$"},
      {"max-conn 0", Valid({"--max-conn=0"}), {}, User::kAny, 1, "invalid value 0 for --max-conn: must lie in 1 to 1000000$"},
      {"sketch size", Valid({"--max-sample-slots=45806"}), {}, User::kAny, 1, "--max-sample-slots: must lie in 1 to 45805$"},
      {"digest queue", Valid({"--digest-queue-size=0"}), {}, User::kAny, 1, "--digest-queue-size: must lie in 1 to 10000$"},
      {"query slots", Valid({"--max-query-slots=-3"}), {}, User::kAny, 1, "--max-query-slots: must lie in 1 to 1000000$"},
      {"robust timeout", Valid({"--robust-timeout=0s"}), {}, User::kAny, 1,
       "invalid value 0s for --robust-timeout: must lie in 100ms to 1h0m0s$"},
      {"sample length", Valid({"--max-important-sample-length=-1"}), {}, User::kAny, 1, "must lie in 0 to 268435456$"},
      {"capture buffer", Valid({"--capture-buflen=99999999999999"}), {}, User::kAny, 1,
       "\\[FATAL\\] pid\\[[0-9]+\\] invalid value 99999999999999 for --capture-buflen: must lie in 65536 to 1073741824$"},
      {"negative duration", Valid({"--slow-query-time=-5s"}), {}, User::kAny, 1,
       "invalid value -5s for --slow-query-time: must lie in 0s to 1h0m0s$"},
      {"out of range in the environment", Valid({}), {"QX_MAX_CONN=999999999"}, User::kAny, 1,
       "invalid value 999999999 for --max-conn: must lie in 1 to 1000000$"},
      {"vlan levels", Valid({"--vlan-level=9"}), {}, User::kAny, 1,
       "\\[FATAL\\] pid\\[[0-9]+\\] invalid value 9 for --vlan-level: must lie in 0 to 8$"},
      {"debug-queries length", Valid({"--debug-queries=" + std::string(4097, '1')}), {}, User::kAny, 1,
       "\\[FATAL\\] pid\\[[0-9]+\\] invalid value for --debug-queries: must be at most 4096 bytes long$"},
      {"debug-queries ids", Valid({"--debug-queries=" + DebugIds(129)}), {}, User::kAny, 1,
       "invalid value for --debug-queries: must hold at most 128 ids$"},
      {"unknown proxy scheme", Valid({"--proxy-uri=ftp://x"}), {}, User::kAny, 4,
       "\\[FATAL\\] pid\\[[0-9]+\\] bad proxy: unknown scheme ftp$"},
      {"proxy credentials masked", Valid({"--proxy-uri=http://bob:hunter2@p:x"}), {}, User::kAny, 4,
       "bad proxy: parse \"http://\\*{8}@p:x\": invalid port \":x\" after host$"},
      {"api-uri in clear", Valid({"--api-uri=http://bob:hunter2@api.example/api"}), {}, User::kAny, 1,
       "\\[FATAL\\] pid\\[[0-9]+\\] api-uri \"http://\\*{8}@api.example/api\" is not https: the API token is never "
       "sent in clear$"},
      {"comment pattern", Valid({"--query-comment-pattern=("}), {}, User::kAny, 1,
       "Invalid query-comment-pattern regexp \"\\(\" : missing \\)"},
      {"subsampling above eight", Valid({"--capture-subsampling=9"}), {}, User::kAny, 1,
       "\\[FATAL\\] pid\\[[0-9]+\\] invalid value 9 for --capture-subsampling: must lie in 0 to 8$"},
      {"valid start-up reaches the capture", Valid({"--capture-subsampling=8"}), {}, User::kAny, 1,
       "\\[FATAL\\] pid\\[[0-9]+\\] error creating sniffer: OpenOffline\\(/nonexistent.pcap\\) failed: "},
  };
}

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

// One test per case, so that the runs of the program go side by side.
class ExitStatuses : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatuses, StatusAndLastLine) {
  const ExitCase& c = GetParam();
  if (!IsRoot() && c.user != User::kAny) GTEST_SKIP() << "needs root";
  qx::testsupport::AgentResult r = RunAgent(c.args, c.env, c.user);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), c.last_err)) << r.err;
  if (std::string(c.last_err) != "^$") {
    EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), kHeader)) << r.err;
  }
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(ProgramEntry, ExitStatuses, ::testing::ValuesIn(ExitCases()),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                           return qx::testsupport::CaseName(info.param.name);
                         });

// An environment value that does not parse is reported once, with the
// variable, the value and why, and the option keeps its default.
TEST(ProgramEntry, EnvironmentValuesThatDoNotParseAreWarned) {
  qx::testsupport::AgentResult r =
      RunAgent(Valid({}), {"QX_SLOW_QUERY_TIME=99999999999h", "QX_LOG_LEVEL=debug", "QX_VLAN_LEVEL=\x1b[2J"});
  for (const char* want : {"ignoring QX_LOG_LEVEL=\"debug\": parse error; log-level stays \"4\"\n",
                           "ignoring QX_SLOW_QUERY_TIME=\"99999999999h\": parse error; slow-query-time stays \"100ms\"\n",
                           "ignoring QX_VLAN_LEVEL=\"\\x1b[2J\": parse error; vlan-level stays \"0\"\n"}) {
    EXPECT_NE(r.err.find(std::string("[WARN] pid[")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(want), std::string::npos) << want << r.err;
  }
  size_t warned = 0;
  for (size_t at = r.err.find("ignoring QX_"); at != std::string::npos; at = r.err.find("ignoring QX_", at + 1)) ++warned;
  EXPECT_EQ(warned, 3u) << r.err;
}

size_t CountLinesStarting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

struct PrintCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  const char* out_regex;  // over the whole standard output
  size_t option_lines;    // help: lines of the option list and the table
};

TEST(ProgramEntry, PrintingOptions) {
  const char* help = "^qx-cassa-query is Tarnwick's Cassandra query capture agent\\.\n"
                     "See --license for the terms governing your usage of this program\\.\n\n  -aggr-bin-proto=\"true\" ";
  const PrintCase cases[] = {
      {"version", {"--version"}, {}, "^qx-cassa-query version 1\\.0\\.0\n$", 0},
      {"version from the environment", {}, {"QX_VERSION=true"}, "^qx-cassa-query version 1\\.0\\.0\n$", 0},
      {"help", {"--help"}, {}, help, 46},
      {"h", {"-h"}, {}, help, 46},
      {"help from the environment", {}, {"QX_HELP=1"}, help, 46},
      {"help-secret before licence", {"--license", "--help-secret"}, {}, help, 76},
      {"licence before build stamp", {"--build-version", "--license"}, {},
       "^qx-cassa-query includes the following open-source components", 0},
      {"build stamp", {"--build-version"}, {}, "^built [0-9T:Z-]+ with .+ [0-9a-f]{40}\n$", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qx::testsupport::AgentResult r = RunAgent(c.args, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(RE2::PartialMatch(r.out, c.out_regex)) << r.out.substr(0, 400);
    if (c.option_lines > 0) {
      // Each listed option once in the list and once in the table.
      EXPECT_EQ(CountLinesStarting(r.out, "  -"), 2 * c.option_lines);
      EXPECT_NE(r.out.find("\n  Flag                         Current value\n" + std::string(44, '-') + "\n"),
                std::string::npos);
    }
  }
}

// The component names --license gives, in order: each follows a rule line.
std::vector<std::string> LicensedComponents(const std::string& text) {
  std::vector<std::string> out;
  re2::StringPiece in(text);
  std::string name;
  while (RE2::FindAndConsume(&in, "\n={78}\n([^\n=(][^\n]*)\n(?:\\(Debian package|={78})", &name)) out.push_back(name);
  return out;
}

// The open-source components the built program contains: the component of
// every shared library it needs, and the header-only libraries compiled in.
std::set<std::string> ContainedComponents(const std::string& binary, std::string* unknown) {
  static const std::pair<const char*, const char*> kSonames[] = {
      {"libpcap.so", "libpcap"},        {"liblz4.so", "LZ4"},          {"libsnappy.so", "Snappy"},
      {"libcrypto.so", "OpenSSL"},      {"libssl.so", "OpenSSL"},      {"libre2.so", "RE2"},
      {"libz.so", "zlib"},              {"libcurl.so", "libcurl"},     {"libfmt.so", "fmt"},
      {"libprofiler.so", "gperftools"}, {"libtcmalloc", "gperftools"},
      // The platform's C and C++ runtime.
      {"libc.so", ""}, {"libm.so", ""}, {"libstdc++.so", ""}, {"libgcc_s.so", ""}, {"ld-linux", ""},
      {"libpthread.so", ""}, {"libdl.so", ""}, {"librt.so", ""},
      // The toolchain's sanitizer runtimes, in the sanitizer builds.
      {"libasan.so", ""}, {"libubsan.so", ""}, {"libtsan.so", ""}, {"liblsan.so", ""},
  };
  std::set<std::string> out;
  FILE* p = popen(("readelf -d --wide " + binary).c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return out;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << "readelf (binutils) is needed";
  re2::StringPiece in(text);
  std::string soname;
  while (RE2::FindAndConsume(&in, "\\(NEEDED\\)\\s+Shared library: \\[([^\\]]+)\\]", &soname)) {
    bool known = false;
    for (const auto& [prefix, component] : kSonames) {
      if (soname.rfind(prefix, 0) != 0) continue;
      known = true;
      if (*component != '\0') out.insert(component);
    }
    if (!known) *unknown += soname + " ";
  }
  std::ifstream f(binary, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.find("8nlohmann") != std::string::npos) out.insert("nlohmann-json");  // mangled names
  if (bytes.find("N3fmt") != std::string::npos) out.insert("fmt");
  return out;
}

TEST(ProgramEntry, LicenceNamesExactlyTheComponentsThenTheMakersNotice) {
  qx::testsupport::AgentResult r = RunAgent({"--license"}, {});
  ASSERT_EQ(r.status, 0);
  const std::vector<std::string> named = LicensedComponents(r.out);
  std::string unknown;
  const std::set<std::string> contained = ContainedComponents(qx::testsupport::AgentBinary(), &unknown);
  EXPECT_EQ(unknown, "") << "shared libraries without a licence entry in this test's table";
  EXPECT_EQ(std::set<std::string>(named.begin(), named.end()), contained)
      << "QX_LICENSE_COMPONENTS (agents/qx-cassa-query/CMakeLists.txt) must name exactly what the program contains";
  EXPECT_EQ(named.size(), contained.size()) << "a component named twice";
  EXPECT_TRUE(contained.count("libpcap") && contained.count("nlohmann-json")) << "the binary was not read";

  EXPECT_EQ(r.out.find("(notice not found at build time)"), std::string::npos);
  const size_t notice = r.out.find("Copyright (c) Tarnwick. All rights reserved.");
  ASSERT_NE(notice, std::string::npos);
  EXPECT_GT(notice, r.out.find("\n" + named.back() + "\n"));  // the maker's notice comes last
  EXPECT_GT(r.out.size(), 20000u);
  EXPECT_EQ(r.out.substr(r.out.size() - 3), ".\n\n");  // the text and a line break
}

TEST(ProgramEntry, SecretsNeverPrintedInClear) {
  qx::testsupport::AgentResult r = RunAgent({"--api-token=sekrit-token", "--proxy-uri=http://bob:hunter2@proxy:3128",
                                             "--api-uri=https://ann:letmein@api.example/api", "--help"},
                                            {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("sekrit-token"), std::string::npos);
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(r.out.find("letmein"), std::string::npos);
  EXPECT_NE(r.out.find("  -api-uri                     \"https://********@api.example/api\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  -api-token                   \"********\"\n"), std::string::npos);
  EXPECT_NE(r.out.find("  -proxy-uri                   \"http://********@proxy:3128\"\n"), std::string::npos);

  // URIs the URL parser splits elsewhere than their writer meant.
  for (const char* uri : {"//bob:hunter2@proxy:3128", "http://bob:hun/ter2@proxy", "http://bob:hun#ter2@proxy"}) {
    SCOPED_TRACE(uri);
    r = RunAgent({"--proxy-uri=" + std::string(uri), "--help"}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("hun"), std::string::npos);
    EXPECT_NE(r.out.find("********@proxy"), std::string::npos);
  }
  // The same and others in the "bad proxy:" line, whose parse error quotes pieces.
  for (const char* uri : {"http://bob:hun/ter2@proxy", "http://bob:hun#ter2@proxy", "http://bob:hunter2",
                          "socks5://bob:hun ter2@proxy"}) {
    SCOPED_TRACE(uri);
    r = RunAgent(Valid({"--proxy-uri=" + std::string(uri)}), {});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.LastErrLine().find("bad proxy: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hun"), std::string::npos) << r.err;
  }
}

class ProgramEntryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/entry_test_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name) << content;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

TEST_F(ProgramEntryFiles, ConfigurationFileAndLogFile) {
  // A file sets what the command line leaves; its large integers are plain
  // JSON numbers; the log goes to <log-dir>/<program>_<host id>.log.
  std::string conf = File("agent.conf", "{\"api-token\": \"t\", \"host-id\": 77, \"binding\": \"127.0.0.1:9042\", "
                                        "\"capture-buflen\": 16777216, \"log-dir\": \"" + dir_ + "\"}");
  qx::testsupport::AgentResult r =
      RunAgent({"--config-file=" + conf, "--dump-file=" + qx::testsupport::Testdata("packetbeat-v4-insert.pcap"),
                "--log-type=file", "--lock-dir=" + dir_, "--fetch-config=false", "--dry-run"},
               {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::ifstream log(dir_ + "/qx-cassa-query_77.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("] pid["), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("qx-cassa-query version 1.0.0 exiting main\n"), std::string::npos) << text.str();

  std::string bad = File("bad.conf", "{\"max-conn\": \"many\"}");
  r = RunAgent({"--config-file=" + bad, "--max-conn=5"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.LastErrLine().find("invalid value \"many\" for flag -max-conn: parse error"), std::string::npos) << r.err;
  r = RunAgent({}, {"QX_CONFIG_FILE=" + dir_ + "/missing.conf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.LastErrLine().find("no such file or directory"), std::string::npos) << r.err;
}

// A FIFO at a configuration path is refused at once (status 1) instead of
// holding start-up until a writer comes.
TEST_F(ProgramEntryFiles, FifoConfigurationFileIsRefused) {
  const std::string fifo = dir_ + "/agent.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"command line", {"--config-file=" + fifo}},
      {"environment", {}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> env;
    if (args.empty()) env.push_back("QX_CONFIG_FILE=" + fifo);
    qx::testsupport::AgentChild agent(qx::testsupport::AgentBinary(), args, env);
    ASSERT_TRUE(agent.WaitEnded(std::chrono::seconds(60))) << "start-up hangs on the FIFO";
    qx::testsupport::AgentResult r = agent.Wait();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(),
                                  "\\[FATAL\\] pid\\[[0-9]+\\] open " + RE2::QuoteMeta(fifo) + ": not a regular file$"))
        << r.err;
  }
}

TEST_F(ProgramEntryFiles, PlantedLockAndLogFiles) {
  const std::string capture = "--dump-file=" + qx::testsupport::Testdata("packetbeat-v4-insert.pcap");
  const std::vector<std::string> base = {capture, "--api-token=t", "--host-id=78", "--binding=127.0.0.1:9042",
                                         "--fetch-config=false", "--dry-run"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> v = base;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };

  // A FIFO at the lock path fails the lock at once instead of hanging
  // start-up; it and a dangling link are named for what they are, in the
  // log too, not taken for another instance.
  const std::string locks = dir_ + "/locks";
  std::filesystem::create_directories(locks);
  const std::string lockPath = locks + "/qx-cassa-query_78";
  ASSERT_EQ(mkfifo(lockPath.c_str(), 0666), 0);
  qx::testsupport::AgentResult r = RunAgent(with({"--log-type=stderr", "--lock-dir=" + locks}), {});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), "\\[FATAL\\] pid\\[[0-9]+\\] cannot take the single-instance lock: open " +
                                                     RE2::QuoteMeta(lockPath) + ": not a regular file$"))
      << r.err;
  ASSERT_EQ(unlink(lockPath.c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), lockPath.c_str()), 0);
  const std::string lockLogs = dir_ + "/locklogs";
  r = RunAgent(with({"--log-type=file", "--log-dir=" + lockLogs, "--lock-dir=" + locks}), {});
  EXPECT_EQ(r.status, 5) << r.err;
  const std::string linkLine = "cannot take the single-instance lock: open " + lockPath + ": is a symbolic link";
  EXPECT_NE(r.err.find(linkLine), std::string::npos) << r.err;
  std::ifstream logFile(lockLogs + "/qx-cassa-query_78.log");
  const std::string logged((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("[FATAL] pid["), std::string::npos) << logged;
  EXPECT_NE(logged.find(linkLine), std::string::npos) << logged;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere"));

  // A link at the log path is not followed: its target is neither created
  // nor appended to.
  const std::string logs = dir_ + "/logs";
  std::filesystem::create_directories(logs);
  const std::string victim = dir_ + "/victim";
  ASSERT_EQ(symlink(victim.c_str(), (logs + "/qx-cassa-query_78.log").c_str()), 0);
  r = RunAgent(with({"--log-type=file", "--log-dir=" + logs, "--lock-dir=" + dir_}), {});
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(": is a symbolic link"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(victim));
}

}  // namespace

// ---- ends of the process that nothing may hold up --------------------------------------

namespace {

using qx::testsupport::AgentChild;
using qx::testsupport::AgentStdio;
using qx::testsupport::StalledPipe;

// A far bound: the process ends long before it, or the case has failed.
constexpr std::chrono::seconds kEndBound{60};

// Waits until a thread of the agent is stuck writing to its standard error.
bool AwaitBlockedInWrite(AgentChild& agent) {
  for (int i = 0; i < 30000 && !agent.Ended(); ++i) {
    if (qx::testsupport::BlockedInWrite(agent.pid(), 2)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

struct SignalCase {
  int sig;
  const char* name;
};
const SignalCase kSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// Standard error is a pipe nobody reads when the agent starts: its first log
// line blocks, before the signal task runs. A termination signal still ends
// it at once, as the platform's default action does.
TEST(ProcessEnd, SignalWhileTheLogBlocksBeforeTheSignalTask) {
  for (const auto& c : kSignals) {
    SCOPED_TRACE(c.name);
    StalledPipe err;
    ASSERT_TRUE(err.Fill());
    AgentChild agent(qx::testsupport::AgentBinary(),
                     Valid({"--dump-file=" + qx::testsupport::Testdata("packetbeat-v4-insert.pcap")}), {}, User::kAny,
                     AgentStdio{.err = err.writeEnd()});
    if (!qx::testsupport::CanSeeSyscalls(agent.pid())) GTEST_SKIP() << "/proc/<pid>/task/*/syscall is not readable";
    ASSERT_TRUE(AwaitBlockedInWrite(agent)) << "status " << agent.Wait().status;
    ASSERT_TRUE(agent.Signal(c.sig));
    ASSERT_TRUE(agent.WaitEnded(kEndBound)) << "the signal did not end the agent";
    EXPECT_EQ(agent.Wait().status, 128 + c.sig);
  }
}

// The configuration fetch hangs: a signal ends the agent at once, not when
// the fetch gives up (which would then end it with status 7).
class ProcessEndWithApi : public qx::testsupport::AgentWithPeers {};

TEST_F(ProcessEndWithApi, SignalWhileTheConfigurationFetchHangs) {
  api_.SetHandler([](const qx::testsupport::HttpRequest&) {
    qx::testsupport::HttpReply reply;
    reply.never_answer = true;
    return reply;
  });
  auto agent = Start(Args(qx::testsupport::Testdata("packetbeat-v4-insert.pcap"), "127.0.0.1:9042"));
  ASSERT_TRUE(api_.WaitForRequests(1, std::chrono::seconds(30))) << agent->Wait().err;
  ASSERT_EQ(api_.Requests()[0].target, "/api/v2/hosts/7/agents/qx-cassa-query/config");
  ASSERT_TRUE(agent->Signal(SIGTERM));
  ASSERT_TRUE(agent->WaitEnded(kEndBound)) << "the signal did not end the agent";
  qx::testsupport::AgentResult r = agent->Wait();
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(r.err.find("failed to get config"), std::string::npos) << r.err;
}

// The signal task runs, then standard error stops being read: the signal
// still ends the agent with status 0 (the exit's guard passes the line that
// cannot be written).
TEST(ProcessEnd, SignalWhileTheLogBlocksAfterTheSignalTaskStarted) {
  qx::testsupport::TempDir dir("qx-entry-end");
  qx::testsupport::PipedCapture capture(dir.path() + "/capture.pcap");  // never written: the capture waits
  StalledPipe err;
  AgentChild agent(qx::testsupport::AgentBinary(), Valid({"--dump-file=" + capture.path()}), {}, User::kAny,
                   AgentStdio{.err = err.writeEnd()});
  // Logged after the signal task has taken the signals.
  ASSERT_TRUE(err.ReadUntil("creating qx-cassa-query sniffer agent for file", agent)) << err.Read();
  ASSERT_TRUE(err.Fill());
  ASSERT_TRUE(agent.Signal(SIGTERM));
  ASSERT_TRUE(agent.WaitEnded(kEndBound)) << "the signal did not end the agent";
  EXPECT_EQ(agent.Wait().status, 0);
}

// Exits that write a last line first, with standard error a pipe nobody
// reads: each still ends with its status.
struct BlockedExitCase {
  const char* name;
  std::vector<std::string> args;
  int status;
};

void PrintTo(const BlockedExitCase& c, std::ostream* os) { *os << c.name; }

class BlockedExit : public ::testing::TestWithParam<BlockedExitCase> {};

TEST_P(BlockedExit, EndsWithItsStatus) {
  const BlockedExitCase& c = GetParam();
  StalledPipe err;
  ASSERT_TRUE(err.Fill());
  AgentChild agent(qx::testsupport::AgentBinary(), c.args, {}, User::kAny, AgentStdio{.err = err.writeEnd()});
  ASSERT_TRUE(agent.WaitEnded(kEndBound)) << "the exit hung on its line";
  EXPECT_EQ(agent.Wait().status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    ProcessEnd, BlockedExit,
    ::testing::Values(BlockedExitCase{"HostIdRequired", {"--dump-file=x", "--api-token=t"}, 1},
                      BlockedExitCase{"BindingRequired",
                                      {"--dump-file=x", "--api-token=t", "--host-id=5", "--fetch-config=false",
                                       "--log-type=stderr"},
                                      1},
                      BlockedExitCase{"ApiTokenRequired", {"--dump-file=x"}, 3},
                      // Only the fatal line is written at this level.
                      BlockedExitCase{"SnifferCannotBeCreated", Valid({"--log-level=1"}), 1}),
    [](const ::testing::TestParamInfo<BlockedExitCase>& info) { return std::string(info.param.name); });

}  // namespace

// ---- the supervisor's descriptors 3 and 4 ----------------------------------------------

namespace {

std::string FileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Under __QX_SUPERVISOR=streams:1 the agent copies the lines of descriptors
// 3 and 4 into its log, when the supervisor passed them. The check sees them
// as the process received them: with both closed nothing is copied (not even
// a descriptor the agent's own libraries opened meanwhile) and each is
// reported once.
TEST(SupervisorStreams, CopiedWhenPassedReportedWhenNot) {
  for (bool passed : {false, true}) {
    SCOPED_TRACE(passed ? "passed" : "closed");
    qx::testsupport::TempDir dir("qx-entry-streams");
    // What the supervisor's pipes hold: a line each, then their end.
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    AgentStdio stdio;
    if (passed) {
      ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
      ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
      ASSERT_EQ(write(out[1], "said on stdout\n", 15), 15);
      ASSERT_EQ(write(err[1], "said on stderr\n", 15), 15);
      close(out[1]);
      close(err[1]);
      stdio.extra = {{3, out[0]}, {4, err[0]}};
    }
    qx::testsupport::PipedCapture capture(dir.path() + "/capture.pcap");
    AgentChild agent(qx::testsupport::AgentBinary(),
                     {"--dump-file=" + capture.path(), "--api-token=t0k", "--host-id=5", "--binding=127.0.0.1:9042",
                      "--log-type=file", "--log-dir=" + dir.path(), "--fetch-config=false", "--dry-run",
                      "--lock-dir=" + dir.path()},
                     {"__QX_SUPERVISOR=streams:1"}, User::kAny, stdio);
    for (int fd : {out[0], err[0]}) {
      if (fd >= 0) close(fd);
    }
    const std::string log = dir.path() + "/qx-cassa-query_5.log";
    // The copies are made by tasks of their own: wait for them while the
    // capture keeps the agent running, then end it.
    ASSERT_TRUE(capture.Open(agent)) << agent.Wait().err;
    ASSERT_TRUE(capture.Write(FileText(qx::testsupport::Testdata("packetbeat-v4-insert.pcap"))));
    if (passed) {
      for (int i = 0; i < 30000 && FileText(log).find("said on stderr") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    capture.Close();
    qx::testsupport::AgentResult r = agent.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = FileText(log);
    EXPECT_NE(text.find("exiting main"), std::string::npos) << text;
    EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
    for (const auto& [fd, prefix] : {std::pair<int, std::string>{3, "(stdout)"}, {4, "(stderr)"}}) {
      const std::string copied = "[WARN] pid[" + std::to_string(agent.pid()) + "] " + prefix + "  said on " +
                                 prefix.substr(1, 6) + "\n";
      const std::string reported = "__QX_SUPERVISOR=streams:1 but descriptor " + std::to_string(fd) +
                                   " was not open at start; " + prefix + " is not copied\n";
      if (passed) {
        EXPECT_NE(text.find(copied), std::string::npos) << text;
        EXPECT_EQ(text.find(reported), std::string::npos) << text;
      } else {
        EXPECT_EQ(text.find(prefix + "  "), std::string::npos) << "nothing is copied\n" << text;
        EXPECT_NE(text.find(reported), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
