// The agent as an operator runs it, on live traffic: inside a network
// namespace made for the test, the built agent captures the loopback device
// while the Debian python3-cassandra driver logs in to a small scripted CQL
// server (cql_server.py) and runs a short script (cql_client.py). Every
// statement must come out as a query event with what the server answered,
// in the agent's debug log, its CSV query log and its metrics.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/aggregator_listener.h"
#include "tests/support/cql_frames.h"
#include "tests/support/https_server.h"
#include "tests/support/loopback.h"
#include "tests/support/netns_rerun.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qx::testsupport::AggregatorListener;
using qx::testsupport::BringLoopbackUp;
using qx::testsupport::HttpsServer;
using qx::testsupport::NetnsUnavailable;
using qx::testsupport::RerunInNetns;
using qx::testsupport::Shell;

constexpr const char* kInNamespace = "QX_LIVE_TEST_IN_NETNS";
constexpr const char* kTestName = "LiveCapture.RealDriverAgainstAScriptedServer";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret-Pw";
// The probe statement that shows the capture has started.
constexpr const char* kProbe = "SELECT key FROM system.local WHERE key = 'probe'";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The Debian interpreter, which has python3-cassandra, before any other on PATH.
std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// A child process started by the test: standard input from a pipe the test
// holds (closing it is how the scripted server is stopped), standard output
// and error to files or a pipe. The destructor ends a child still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
        bool pipeStdout = false) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    // The sanitizer settings of the run reach the agent too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> av, ev;
    std::vector<std::string> args = argv;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    int in[2], out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || (pipeStdout && pipe2(out, O_CLOEXEC) != 0)) return;
    const int outFd = pipeStdout ? out[1] : open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // One file for both streams is opened once, so that their writes interleave.
    const int errFd = errFile == outFile ? fcntl(outFd, F_DUPFD_CLOEXEC, 0)
                                         : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(in[0], 0);
      dup2(outFd, 1);
      dup2(errFd, 2);
      execvpe(av[0], av.data(), ev.data());
      _exit(127);
    }
    close(in[0]);
    close(outFd);
    close(errFd);
    stdin_ = in[1];
    stdout_ = out[0];
    if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Child() {
    CloseStdin();
    if (stdout_ >= 0) close(stdout_);
    if (running()) {
      kill(pid_, SIGKILL);
      Wait(10s);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0 && pidfd_ >= 0; }
  bool running() const { return started() && status_ < 0 && !signalled_; }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) {
    if (running()) kill(pid_, sig);
  }
  // One line of standard output (a pipe), waiting at most `timeout`.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = Clock::now() + timeout;
    char c;
    while (Clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (poll(&p, 1, static_cast<int>(left.count()) + 1) != 1) continue;
      if (read(stdout_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }
  // Waits at most `timeout` for the end; true once it has ended.
  bool Wait(std::chrono::milliseconds timeout) {
    if (!started()) return false;
    if (!running()) return true;
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return false;
    if (WIFEXITED(st)) {
      status_ = WEXITSTATUS(st);
    } else {
      signalled_ = true;
    }
    return true;
  }
  // The exit status, -1 when it has not exited by itself.
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1, stdin_ = -1, stdout_ = -1;
  int status_ = -1;
  bool signalled_ = false;
};

// Waits for `done` over the text of a growing file, rereading it whenever it
// changes (inotify), until `deadline`; `meanwhile` runs between the looks and
// ends the wait when it answers false.
bool WaitForFile(const std::string& path, const std::function<bool(const std::string&)>& done,
                 Clock::time_point deadline, const std::function<bool()>& meanwhile = {}) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(fd, path.c_str(), IN_MODIFY);
  bool ok = false;
  while (!(ok = done(ReadFile(path))) && Clock::now() < deadline) {
    if (meanwhile && !meanwhile()) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) == 1) {
      std::array<char, 4096> drain;
      while (read(fd, drain.data(), drain.size()) > 0) {
      }
    }
  }
  close(fd);
  return ok;
}

// One probe statement on a connection of its own, answered by the server.
void Probe(int port) {
  using namespace qx::testsupport::cql;
  const int fd = qx::testsupport::ConnectLoopback(static_cast<uint16_t>(port));
  if (fd < 0) return;
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const Bytes q = Request(Opcode::QUERY, 1, QueryBody(kProbe));
  if (send(fd, q.data(), q.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(q.size())) {
    std::array<uint8_t, 9> hdr;
    if (recv(fd, hdr.data(), hdr.size(), MSG_WAITALL) == 9) {
      std::vector<uint8_t> body((hdr[5] << 24) | (hdr[6] << 16) | (hdr[7] << 8) | hdr[8]);
      recv(fd, body.data(), body.size(), MSG_WAITALL);
    }
  }
  close(fd);
}

// One query event as the agent's debug log shows it.
struct Event {
  std::map<std::string, std::string> f;  // field name -> value, strings unquoted
  std::string operator[](const std::string& k) const {
    auto it = f.find(k);
    return it == f.end() ? "<missing " + k + ">" : it->second;
  }
  uint64_t Num(const std::string& k) const { return std::stoull((*this)[k], nullptr, 0); }
  std::string Line() const {
    std::string s;
    for (const auto& [k, v] : f) s += k + "=" + v + " ";
    return s;
  }
};

std::string Unquote(const std::string& q) {
  std::string out;
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\\' && i + 2 < q.size()) ++i;
    out += q[i];
  }
  return out;
}

std::vector<Event> EventsOf(const std::string& log) {
  std::vector<Event> out;
  std::istringstream in(log);
  std::string line, body;
  while (std::getline(in, line)) {
    if (!RE2::PartialMatch(line, "new evt: cassa\\.QueryEvent\\{(.*)\\}$", &body)) continue;
    Event e;
    re2::StringPiece rest(body);
    std::string k, v;
    while (RE2::Consume(&rest, "(\\w+):(\"(?:[^\"\\\\]|\\\\.)*\"|\\[\\]digest\\.Tag\\{[^}]*\\}|[^,]*),? ?", &k, &v)) {
      e.f[k] = !v.empty() && v[0] == '"' ? Unquote(v) : v;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// A field of the CSV query log as the agent writes it.
std::string CsvField(const std::string& v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos && (v.empty() || !std::isspace(v[0]))) return v;
  std::string out = "\"";
  for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The events the log shows being handed on: one "new evt" line each, plus
// those of pending requests ended together (a connection's close, or a
// response whose start the capture missed), which the log only counts.
size_t EventsHandedOn(const std::string& log) {
  size_t n = EventsOf(log).size();
  re2::StringPiece rest(log);
  int flushed = 0;
  while (RE2::FindAndConsume(&rest, ">>>>> DELETED [0-9]+ streams, sent ([0-9]+) events", &flushed)) n += flushed;
  return n;
}

std::string WithoutDebugLines(const std::string& log) {
  std::string out, line;
  std::istringstream in(log);
  while (std::getline(in, line)) {
    if (line.find("[DEBUG]") == std::string::npos) out += line + "\n";
  }
  return out;
}

// What the script makes the driver send, and what the server answers.
struct Statement {
  const char* action;
  const char* text;    // the text as sent; empty for EXECUTE
  const char* digest;  // the normalised text; for EXECUTE that of its PREPARE
  const char* verb;
  const char* db;
  const char* errcode;
  std::vector<uint64_t> rows;  // one entry per event
};

const std::vector<Statement>& Script() {
  static const std::vector<Statement> s = {
      // The driver's own look-ups on its control connection: the server has no
      // peers_v2 table, so the driver falls back to system.peers.
      {"query",
       "SELECT host_id, peer, peer_port, data_center, rack, native_address, native_port, release_version, "
       "schema_version FROM system.peers_v2",
       "select host_id, peer, peer_port, data_center, rack, native_address, native_port, release_version, "
       "schema_version from system.peers_v?",
       "select",
       "",
       "8704",
       {0}},
      {"query",
       "SELECT host_id, cluster_name, data_center, rack, partitioner, release_version, schema_version FROM "
       "system.local WHERE key='local'",
       "select host_id, cluster_name, data_center, rack, partitioner, release_version, schema_version from "
       "system.local where key=?",
       "select",
       "system",
       "",
       {1}},
      {"query", "SELECT * FROM system.peers", "select * from system.peers", "select", "system", "", {0}},
      // The client's script.
      {"query", "USE shop", "use shop", "use", "shop", "", {0}},
      {"query",
       "SELECT id, name FROM users WHERE id = 42",
       "select id, name from users where id=?",
       "select",
       "shop",
       "",
       {1}},
      {"query",
       "INSERT INTO users (id, name) VALUES (7, 'bob')",
       "insert into users (id, name) values (?)",
       "insert",
       "shop",
       "",
       {0}},
      {"prepare",
       "SELECT id, name FROM users WHERE name = ?",
       "select id, name from users where name=?",
       "select",
       "shop",
       "",
       {0}},
      {"execute", "", "select id, name from users where name=?", "select", "shop", "", {3, 2}},
      {"query", "SELEC name FROM users", "selec name from users", "selec", "shop", "8192", {0}},
  };
  return s;
}

// The debug log: one event per statement, with what the server answered, on
// the driver's two connections, and the logins without the password.
// *idOut gets each digest's query id (hex).
void ExpectEventsInLog(const std::string& log, const std::vector<Event>& events,
                       std::map<std::string, std::string>* idOut) {
  std::map<std::string, std::string>& idOfDigest = *idOut;
  for (const auto& s : Script()) {
    SCOPED_TRACE(std::string(s.action) + " " + s.digest);
    std::vector<const Event*> got;
    for (const auto& e : events) {
      const bool same = e["action"] == s.action &&
                        (std::string(s.action) == "execute" ? e["digest"].empty() : e["digest"] == s.digest);
      if (same) got.push_back(&e);
    }
    ASSERT_EQ(got.size(), s.rows.size()) << log;
    for (size_t i = 0; i < got.size(); ++i) {
      const Event& e = *got[i];
      EXPECT_EQ(e["text"], s.text) << e.Line();
      EXPECT_EQ(e["verb"], s.verb) << e.Line();
      EXPECT_EQ(e["db"], s.db) << e.Line();
      EXPECT_EQ(e["user"], kUser) << e.Line();
      EXPECT_EQ(e["errcode"], s.errcode) << e.Line();
      EXPECT_EQ(e.Num("rowCount"), s.rows[i]) << e.Line();
      EXPECT_TRUE(RE2::FullMatch(e["origin"], "127\\.0\\.0\\.1:[0-9]+")) << e.Line();
      // A measured answer: above the 1µs given to a request without one.
      const int64_t ns = static_cast<int64_t>(e.Num("duration"));  // nanoseconds
      EXPECT_GT(ns, 1000) << e.Line();
      if (std::string(s.action) == "query" && std::string(s.verb) == "insert") {
        EXPECT_GE(ns, 30'000'000) << "the server answers the INSERT after 30 ms\n" << e.Line();
      }
    }
    if (std::string(s.action) != "execute") idOfDigest[s.digest] = got[0]->f.at("query");
  }
  // An EXECUTE takes its identity from its PREPARE.
  for (const auto& e : events) {
    if (e["action"] == "execute") {
      EXPECT_EQ(e["query"], idOfDigest["select id, name from users where name=?"]) << e.Line();
    }
  }
  // The driver's look-ups ran on its control connection, the script on the
  // session's own connection.
  std::set<std::string> control, session;
  for (size_t i = 0; i < Script().size(); ++i) {
    for (const auto& e : events) {
      const auto& s = Script()[i];
      if (e["action"] == s.action && (e["digest"] == s.digest || e["action"] == "execute")) {
        (i < 3 ? control : session).insert(e["origin"]);
      }
    }
  }
  EXPECT_EQ(control.size(), 1u);
  EXPECT_EQ(session.size(), 1u);
  EXPECT_NE(control, session);
  // The session-set-up exchanges: the login (its user, never its password).
  size_t logins = 0;
  for (size_t at = log.find("!!!!! procAuthResponse OK user [alice]"); at != std::string::npos;
       at = log.find("!!!!! procAuthResponse OK user [alice]", at + 1)) {
    ++logins;
  }
  EXPECT_EQ(logins, 2u) << "the control connection and the session's connection log in\n" << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password leaked into the log";
  EXPECT_NE(log.find("!!!!! USE keyspace shop"), std::string::npos) << log;
}

// The CSV query log: each new digest once, with its id and text.
void ExpectCsvRows(const std::string& rows, std::map<std::string, std::string> idOfDigest) {
  for (const auto& s : Script()) {
    if (std::string(s.action) == "execute") continue;
    const uint64_t id = std::stoull(idOfDigest[s.digest], nullptr, 0);
    EXPECT_NE(rows.find("," + std::to_string(id) + "," + CsvField(s.digest) + "," + CsvField(s.text) + "\n"),
              std::string::npos)
        << s.digest << "\n"
        << rows;
  }
}

// The metrics at the aggregator, summed over every batch.
void ExpectMetrics(AggregatorListener& aggregator, const std::vector<Event>& events,
                   std::map<std::string, std::string> idOfDigest, const std::string& log, size_t wanted,
                   size_t driverEvents) {
  std::map<std::string, double> sum;
  for (const auto& p : aggregator.Points()) sum[p.Name] += p.Value;
  const auto family = [&](char kind, const std::string& digest) {
    const uint64_t id = std::stoull(idOfDigest[digest], nullptr, 0);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
    return std::string("host.queries.") + kind + "." + hex;
  };
  const std::string byName = "select id, name from users where name=?";
  EXPECT_EQ(sum[family('e', byName) + ".tput"], 2);
  EXPECT_EQ(sum[family('e', byName) + ".affected_rows.tput"], 5);
  EXPECT_EQ(sum[family('p', byName) + ".tput"], 1);
  EXPECT_EQ(sum[family('q', "selec name from users") + ".errors.8192.tput"], 1);
  EXPECT_EQ(sum[family('q', "insert into users (id, name) values (?)") + ".tput"], 1);
  EXPECT_GE(sum[family('q', "insert into users (id, name) values (?)") + ".time_us"], 30000);
  EXPECT_EQ(sum["host.totals.queries.tput"], static_cast<double>(EventsHandedOn(log)));
  EXPECT_EQ(sum["host.totals.queries.errors.8704.tput"], 1);
  EXPECT_EQ(sum["host.totals.queries.errors.8192.tput"], 1);
  EXPECT_EQ(driverEvents, wanted);
  EXPECT_EQ(sum["host.users.alice.tput"], static_cast<double>(wanted));
  size_t inShop = 1;  // the driver's own USE
  for (const auto& s : Script()) {
    if (std::string(s.db) == "shop") inShop += s.rows.size();
  }
  EXPECT_EQ(sum["host.dbs.shop.tput"], static_cast<double>(inShop));
  double banded = 0;
  for (const auto& [name, v] : sum) {
    if (RE2::FullMatch(name, "host\\.totals\\.queries\\.latency\\.band_.*\\.count")) banded += v;
  }
  // Requests ended without their answer carry the 1µs floor and no band.
  const auto measured =
      std::count_if(events.begin(), events.end(), [](const Event& e) { return e.Num("duration") > 1000; });
  EXPECT_EQ(banded, static_cast<double>(measured)) << "every measured latency lands in a band";
  EXPECT_TRUE(aggregator.Errors().empty());
}

// A directory of the test's own for the agent's lock, logs and sockets,
// removed at the end.
void LiveBody() {
  std::string err;
  ASSERT_TRUE(BringLoopbackUp(&err)) << "lo: " << err;
  qx::testsupport::TempDir tmp("qx-live");
  HttpsServer api(false);
  auto aggregator = AggregatorListener::Unix(tmp.Path("aggr.sock"));

  const std::string tools = qx::testsupport::SourceDir() + "/tests/live/";
  Child server({Python(), tools + "cql_server.py", kUser, kPassword}, "", tmp.Path("server.log"), true);
  ASSERT_TRUE(server.started());
  const std::string portText = server.ReadLine(20s);
  ASSERT_TRUE(RE2::FullMatch(portText, "[0-9]+")) << portText << ReadFile(tmp.Path("server.log"));
  const int port = std::stoi(portText);

  const std::string agentLog = tmp.Path("agent.log");
  const std::string csv = tmp.Path("queries.csv");
  Child agent({qx::testsupport::AgentBinary(), "--capture-device=lo", "--binding=127.0.0.1:" + portText,
               "--api-token=t0k", "--host-id=7", "--fetch-config=false", "--log-type=stderr", "--log-level=6",
               "--lock-dir=" + tmp.path(), "--run-dir=" + tmp.path(), "--api-uri=" + api.BaseURL() + "/api",
               "--aggr-uri=" + aggregator->Address(), "--query-log=" + csv},
              agentLog, agentLog);
  ASSERT_TRUE(agent.started());

  // The capture has started once a probe statement comes out as an event.
  const bool capturing = WaitForFile(
      agentLog, [](const std::string& log) { return log.find(kProbe) != std::string::npos; }, Clock::now() + 30s,
      [&] {
        if (agent.Wait(0ms)) return false;  // it ended: no use waiting
        Probe(port);
        return true;
      });
  if (!capturing) {
    agent.Signal(SIGTERM);
    agent.Wait(20s);
    const std::string log = ReadFile(agentLog);
    // libpcap's "permission denied" answers to activating a capture handle.
    if (RE2::PartialMatch(log, "Activate failed: \\(errnum=-(8|11)\\)|(?i:operation not permitted)")) {
      GTEST_SKIP() << "capture on lo is not permitted here:\n" << WithoutDebugLines(log);
    }
    FAIL() << "the agent never reported the probe statement\n" << log;
  }

  Child client({Python(), tools + "cql_client.py", portText, kUser, kPassword}, tmp.Path("client.out"),
               tmp.Path("client.out"));
  ASSERT_TRUE(client.Wait(120s)) << "the client did not finish\n" << ReadFile(tmp.Path("client.out"));
  const std::string transcript = ReadFile(tmp.Path("server.log"));
  ASSERT_EQ(client.status(), 0) << ReadFile(tmp.Path("client.out")) << transcript;

  // The events of the driver's requests (every one after the login), the USE
  // that the driver repeats by itself included.
  size_t wanted = 1;
  for (const auto& s : Script()) wanted += s.rows.size();
  const auto driverEvents = [](const std::vector<Event>& events) {
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [](const Event& e) { return e["user"] == kUser; }));
  };
  const bool all = WaitForFile(
      agentLog, [&](const std::string& log) { return driverEvents(EventsOf(log)) >= wanted; }, Clock::now() + 30s);
  // A signal ends the agent without the ordered shutdown, so what the agent
  // passes on once a second (metrics, the CSV log's rows) is awaited first.
  const size_t seen = EventsHandedOn(ReadFile(agentLog));
  const bool logged = WaitForFile(
      csv,
      [](const std::string& rows) {
        for (const auto& s : Script()) {
          if (rows.find(s.digest) == std::string::npos) return false;
        }
        return true;
      },
      Clock::now() + 30s);
  const auto counted = [&] {
    double n = 0;
    for (const auto& p : aggregator->Points()) {
      if (p.Name == "agents.qx_cassa_query.queries.tput") n = std::max(n, p.Value);
    }
    return n >= static_cast<double>(seen);
  };
  for (const auto deadline = Clock::now() + 30s; !counted() && Clock::now() < deadline;) {
    aggregator->WaitPoints(aggregator->Points().size() + 1, 200ms);
  }
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait(30s)) << ReadFile(agentLog);
  const std::string log = ReadFile(agentLog);
  EXPECT_EQ(agent.status(), 0) << "SIGTERM ends the agent with status 0\n" << log;
  ASSERT_TRUE(all) << "events missing\n" << log << "\nserver transcript:\n" << transcript;
  EXPECT_TRUE(logged) << "CSV query log:\n" << ReadFile(csv);
  EXPECT_TRUE(counted()) << "the metrics never counted every event";
  server.CloseStdin();

  const std::vector<Event> events = EventsOf(log);
  std::map<std::string, std::string> idOfDigest;  // digest -> query id (hex)
  ExpectEventsInLog(log, events, &idOfDigest);
  if (::testing::Test::HasFatalFailure()) return;
  ExpectCsvRows(ReadFile(csv), idOfDigest);
  SCOPED_TRACE("the agent's log without its debug lines:\n" + WithoutDebugLines(log));
  ExpectMetrics(*aggregator, events, idOfDigest, log, wanted, driverEvents(events));
}

TEST(LiveCapture, RealDriverAgainstAScriptedServer) {
  if (std::getenv(kInNamespace) != nullptr) {
    LiveBody();
    return;
  }
  if (std::string why = NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto [driver, missing] = Shell(Python() + " -c 'import cassandra.cluster'");
  if (driver != 0) GTEST_SKIP() << "the python3-cassandra driver is not importable: " << missing;
  auto [status, out] = RerunInNetns(kInNamespace, kTestName);
  if (out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    const size_t why = out.find("Skipped\n");
    GTEST_SKIP() << (why == std::string::npos ? out : out.substr(why, 4000));
  }
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
