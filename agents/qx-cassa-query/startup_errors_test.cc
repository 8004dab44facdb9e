// Start-up errors as an operator meets them with the default log type (a
// file): the status, the one line on standard error and the log file.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/case_name.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qx::testsupport::AgentChild;
using qx::testsupport::AgentResult;
using qx::testsupport::RunAgent;
using qx::testsupport::TempDir;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, which is how
// a log that was never created shows up below.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The permissions of a directory the agent makes with `mode`.
unsigned Made(unsigned mode) {
  // The umask can only be read by setting it, so it is set to 0 and then restored; with a umask of
  // 022 or 027, 0750 stays 0750, while 077 gives 0700.
  const mode_t mask = umask(0);
  umask(mask);
  return mode & ~mask;
}

// Splits on newlines with no empty last element for a trailing newline, so one logged line gives
// one entry and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The log file name is the program name, an underscore and the host id, so kLogName must follow
// kHost.
constexpr const char* kHost = "42";
constexpr const char* kLogName = "qx-cassa-query_42.log";

// What a case's run finds in place: a text file, a directory, a link.
enum class Plant { kNothing, kTextCapture, kLogDirIsALink, kLogFileIsADirectory };

// One start-up failure: the extra arguments, what the run finds in place first, and the fatal line
// expected from it.
struct StartupCase {
  const char* name;
  std::vector<std::string> args;  // besides the token, host id, log and lock directories
  Plant plant;
  bool root;           // a live capture, which needs root
  bool log_file;       // the line is also the last line of the log file
  const char* line;    // regex over the one line on standard error, after the date and time
};

// "{dir}" in an argument stands for the case's directory.
std::string Expand(std::string arg, const std::string& dir) {
  // Replaces every "{dir}" (5 characters) with the case's directory, e.g.
  // "--dump-file={dir}/missing.pcap" with directory /tmp/q becomes
  // "--dump-file=/tmp/q/missing.pcap".
  for (size_t at; (at = arg.find("{dir}")) != std::string::npos;) arg.replace(at, 5, dir);
  return arg;
}

// Appended to every case but "no usable aggr-uri", which passes --fetch-config=false itself and
// leaves out --dry-run.
const std::vector<std::string> kOffline = {"--fetch-config=false", "--dry-run"};

std::vector<std::string> With(std::vector<std::string> args) {
  args.insert(args.end(), kOffline.begin(), kOffline.end());
  return args;
}

// The first group expects the fatal line both on standard error and as the last line of the log
// file; the second group fails before or while the log is opened, so the log must stay empty.
std::vector<StartupCase> Cases() {
  const std::string capture = "--dump-file=" + qx::testsupport::Testdata("packetbeat-v4-insert.pcap");
  const std::string bind = "--binding=127.0.0.1:9042";
  return {
      // After the log output is set up: the log file and standard error.
      {"missing binding", With({capture}), Plant::kNothing, false, true, "\\[FATAL\\] pid\\[[0-9]+\\] binding flag required\\.$"},
      {"invalid binding", With({capture, "--binding=127.0.0.1:9042,1.2.3:x"}), Plant::kNothing, false, true,
       "\\[FATAL\\] pid\\[[0-9]+\\] invalid binding 127\\.0\\.0\\.1:9042,1\\.2\\.3:x$"},
      {"unknown capture mode", With({capture, bind, "--capture-mode=fast"}), Plant::kNothing, false, true,
       "\\[FATAL\\] pid\\[[0-9]+\\] Unknown capture mode$"},
      {"negative max-conn", With({capture, bind, "--max-conn=-5"}), Plant::kNothing, false, true,
       "\\[FATAL\\] pid\\[[0-9]+\\] invalid value -5 for --max-conn: "},
      {"capture file missing", With({"--dump-file={dir}/missing.pcap", bind}), Plant::kNothing, false, true,
       "\\[FATAL\\] pid\\[[0-9]+\\] error creating sniffer: OpenOffline\\([^)]*/missing\\.pcap\\) failed: .*No such file"},
      {"capture file not a capture", With({"--dump-file={dir}/capture.txt", bind}), Plant::kTextCapture, false, true,
       "\\[FATAL\\] pid\\[[0-9]+\\] error creating sniffer: OpenOffline\\([^)]*/capture\\.txt\\) failed: "},
      {"capture file a directory", With({"--dump-file={dir}", bind}), Plant::kNothing, false, true,
       "\\[FATAL\\] pid\\[[0-9]+\\] error creating sniffer: OpenOffline\\(.*\\) failed: "},
      {"capture device does not exist", With({bind, "--capture-device=nosuchdev0"}), Plant::kNothing, true, true,
       "\\[FATAL\\] pid\\[[0-9]+\\] capture device nosuchdev0 does not exist \\(devices here: any, .*lo"},
      {"lock directory cannot be made", With({capture, bind, "--lock-dir={dir}/capture.txt/lock"}), Plant::kTextCapture,
       false, true, "\\[FATAL\\] pid\\[[0-9]+\\] error creating locking directory \\(.*/capture\\.txt/lock\\): mkdir "
                    ".*/capture\\.txt: not a directory$"},
      {"no usable aggr-uri",
       {capture, bind, "--fetch-config=false", "--api-uri=http://127.0.0.1:1/api", "--aggr-uri={dir}/no.sock"},
       Plant::kNothing, false, true, "\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs$"},
      // Before it (or about it): standard error only.
      {"api-uri in plain HTTP to another host", With({capture, bind, "--api-uri=http://api.example/api"}),
       Plant::kNothing, false, false, "\\[FATAL\\] pid\\[[0-9]+\\] api-uri \"http://api\\.example/api\" is not https"},
      {"log directory below a file", With({capture, bind, "--log-dir={dir}/capture.txt/logs"}), Plant::kTextCapture,
       false, false,
       "\\[FATAL\\] pid\\[[0-9]+\\] error creating log directory \\(.*/capture\\.txt/logs\\): mkdir "
       ".*/capture\\.txt: not a directory$"},
      {"log directory a link", With({capture, bind, "--log-dir={dir}/linked"}), Plant::kLogDirIsALink, false, false,
       "\\[FATAL\\] pid\\[[0-9]+\\] error creating log directory \\(.*/linked\\): mkdir .*/linked: is a symbolic "
       "link$"},
      {"log file cannot be opened", With({capture, bind}), Plant::kLogFileIsADirectory, false, false,
       "\\[FATAL\\] pid\\[[0-9]+\\] open .*/logs/qx-cassa-query_42\\.log: is a directory$"},
  };
}

// Lets the test framework print a failing parameter by its name rather than by its bytes.
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class StartupErrors : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StartupErrors, OneLineOnStandardErrorAndTheSameInTheLog) {
  const StartupCase& c = GetParam();
  // Live-capture cases are skipped, not failed, when the test runs without root.
  if (c.root && geteuid() != 0) GTEST_SKIP() << "a live capture needs root";
  const TempDir dir("qx-startup");
  // The log directory does not exist yet: the agent makes it.
  const std::string logs = dir.Path("logs");
  switch (c.plant) {
    case Plant::kNothing: break;
    // The temporary stream is flushed and closed at the end of the statement, so the file exists
    // with its text before the agent starts.
    case Plant::kTextCapture: std::ofstream(dir.Path("capture.txt")) << "not a capture\n"; break;
    case Plant::kLogDirIsALink:
      fs::create_directory(dir.Path("target"));
      fs::create_directory_symlink(dir.Path("target"), dir.Path("linked"));
      break;
    // A directory under the log file's name makes the agent's open of the log fail with "is a
    // directory".
    case Plant::kLogFileIsADirectory: fs::create_directories(logs + "/" + kLogName); break;
  }
  // The fixed arguments come first and the case's arguments, with "{dir}" expanded, after them.
  std::vector<std::string> args = {"--api-token=t0k", std::string("--host-id=") + kHost, "--log-dir=" + logs,
                                   "--lock-dir=" + dir.Path("lock")};
  for (const auto& a : c.args) args.push_back(Expand(a, dir.path()));

  const AgentResult r = RunAgent(args, {});
  // Every start-up error in the table ends the process with status 1 and prints nothing on
  // standard output.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> errLines = Lines(r.err);
  // Exactly one line is allowed, so no warning or second message may reach standard error before
  // the fatal one.
  ASSERT_EQ(errLines.size(), 1u) << "one line on standard error, not:\n" << r.err;
  // The line must start with a date and a time in the log's format, then the case's pattern.
  EXPECT_TRUE(RE2::PartialMatch(errLines[0], "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " +
                                                 std::string(c.line)))
      << errLines[0];

  // A missing log file reads as empty, so this is also how the log-less cases are checked.
  const std::vector<std::string> logLines = Lines(ReadFile(logs + "/" + kLogName));
  if (c.log_file) {
    ASSERT_FALSE(logLines.empty()) << "no log file in " << logs;
    EXPECT_EQ(logLines.back(), errLines[0]) << "the same line in the log";
    // Checked only when the log was written, since only then is the directory sure to have been
    // made by the agent.
    struct stat st {};
    ASSERT_EQ(stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, Made(0750)) << "the log directory made for the agent";
  } else {
    // front() runs only when the expectation fails, which needs at least one line, so it never
    // reads an empty vector.
    EXPECT_TRUE(logLines.empty()) << "the log was never opened, yet holds:\n" << logLines.front();
  }
  // The link case also must not have made or written anything inside the link's target.
  if (c.plant == Plant::kLogDirIsALink) {
    EXPECT_TRUE(fs::is_empty(dir.Path("target"))) << "written through the link";
  }
}

// Each case becomes its own test, named from its name through CaseName.
INSTANTIATE_TEST_SUITE_P(ProgramEntry, StartupErrors, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<StartupCase>& info) {
                           return qx::testsupport::CaseName(info.param.name);
                         });

// A run that goes well writes nothing on standard error, with its log in a
// directory it made; a CSV query log that is a link is refused (saying so)
// and the run goes on without it.
TEST(ProgramEntry, QueryLogThatIsALinkIsRefusedAndTheRunGoesOn) {
  const TempDir dir("qx-startup");
  // Two missing parents, so the mode check below covers parents as well as the log directory.
  const std::string logs = dir.Path("a/b/logs");
  const std::string link = dir.Path("queries.csv");
  const std::string victim = dir.Path("victim.csv");
  // The link points at a file that does not exist, so any creation through the link would show up
  // as victim.csv.
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const AgentResult r =
      RunAgent({"--api-token=t0k", "--host-id=42", "--binding=127.0.0.1:9042",
                "--dump-file=" + qx::testsupport::Testdata("packetbeat-v4-insert.pcap"), "--fetch-config=false",
                "--dry-run", "--log-dir=" + logs, "--lock-dir=" + dir.Path("lock"), "--query-log=" + link},
               {});
  EXPECT_EQ(r.status, 0) << r.err;
  // A warning goes only to the log file, so standard error stays empty on a run that succeeds.
  EXPECT_EQ(r.err, "");
  const std::string log = ReadFile(logs + "/" + kLogName);
  EXPECT_NE(log.find("[WARN] pid["), std::string::npos) << log;
  EXPECT_NE(log.find("couldn't open " + link + " to log queries: open " + link + ": is a symbolic link\n"),
            std::string::npos)
      << log;
  // That phrase is the system's text for an open refused on a link; the expected message must come
  // from the agent's own link check instead.
  EXPECT_EQ(log.find("too many levels"), std::string::npos) << log;
  EXPECT_NE(log.find("exiting main"), std::string::npos) << log;
  // The refused query log must not have been created through the link.
  EXPECT_FALSE(fs::exists(victim)) << "created through the link";
  struct stat st {};
  // The topmost made parent, "a", must carry the same mode as the log directory.
  ASSERT_EQ(stat(dir.Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, Made(0750)) << "parents made as the directory";
}

// A binding address that the capture device does not hold: one WARN naming
// both in the log (not on standard error, which only FATAL lines reach), and
// the capture runs.
TEST(ProgramEntry, BindingNotOnTheCaptureDeviceIsWarned) {
  if (geteuid() != 0) GTEST_SKIP() << "a live capture needs root";
  const TempDir dir("qx-startup");
  const std::string logs = dir.Path("logs");
  AgentChild agent(qx::testsupport::AgentBinary(),
                   {"--api-token=t0k", "--host-id=42", "--binding=10.255.255.1:9042", "--capture-device=lo",
                    "--fetch-config=false", "--dry-run", "--log-dir=" + logs, "--lock-dir=" + dir.Path("lock")},
                   {});
  // The warning names both the binding and the device, which holds only loopback addresses.
  const std::string warning = "binding 10.255.255.1:9042: capture device lo does not hold 10.255.255.1";
  std::string log;
  // Polls for up to 600 × 100 ms, 60 seconds, until the sniffer for the only device exists, or the
  // agent has ended.
  for (int i = 0; i < 600 && !agent.Ended(); ++i) {
    log = ReadFile(logs + "/" + kLogName);
    if (log.find("creating qx-cassa-query sniffer agent for device 1 of 1") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The agent must still be running here; if it ended early, its status and the log explain why.
  ASSERT_FALSE(agent.Ended()) << "status " << agent.Wait().status << "\n" << log;
  // SIGTERM is the normal way to end a live capture, and the run must still end with status 0 and
  // nothing on standard error.
  ASSERT_TRUE(agent.Signal(SIGTERM));
  const AgentResult r = agent.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  log = ReadFile(logs + "/" + kLogName);
  size_t warnings = 0;
  // The warning is counted across lines, so it must be logged once, not once per check or device.
  for (const auto& line : Lines(log)) warnings += line.find(warning) != std::string::npos ? 1 : 0;
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_NE(log.find("[WARN] pid["), std::string::npos);
  EXPECT_NE(log.find("Capture devices (1) can be: [lo(IsLoopback 10.255.255.1:9042)]"), std::string::npos) << log;
}

}  // namespace
