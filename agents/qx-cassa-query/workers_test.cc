// Runs the agent end to end for what hangs off the sampling path and for the
// process's other ends: query samples to the companion agent (read back with
// Go's own gob decoder), the digest catalogue at the API stand-in against the
// CSV query log, the sample filters' start-up errors, the shutdown event on a
// signal, and the profiler's uploads.
//
// Captures that must stay open while the test looks at the running agent go
// through a named pipe: the test writes them and keeps the pipe open until
// what it waits for has arrived, then closes it, and the capture ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/agent_with_peers.h"
#include "tests/e2e/peers.h"
#include "tests/gob/go_program.h"
#include "tests/support/agent_process.h"
#include "tests/support/aggregator_listener.h"
#include "tests/support/cql_frames.h"
#include "tests/support/https_server.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_writer.h"

namespace {

using nlohmann::json;
using qx::testsupport::AgentChild;
using qx::testsupport::AgentResult;
using qx::testsupport::PipedCapture;
using qx::testsupport::HttpReply;
using qx::testsupport::HttpRequest;
using qx::testsupport::HttpsServer;
using qx::testsupport::HasRequest;
using qx::testsupport::PipedCapture;
using qx::testsupport::WaitForApi;
using qx::testsupport::Testdata;
using Rows = qx::e2e::CsvRows;
using qx::e2e::CompanionRecorder;
using qx::e2e::ParseCsv;
using qx::e2e::QueryIdOf;

using qx::testsupport::kCqltraceServers;
constexpr const char* kQueriesPath = "/api/v2/queries";
constexpr const char* kEventsPath = "/api/v2/events";
constexpr const char* kProfilePath = "/api/v2/hosts/7/agents/qx-cassa-query/profiles/cpu";

// ---- the generated capture -------------------------------------------------------------

constexpr const char* kPassword = "Sup3rS3cret";
// One client connection, 127.0.0.1:40000 to 127.0.0.1:9042: four statements,
// each answered 100 µs after it was sent; the last carries a password.
const std::vector<std::string> kStatements = {
    "SELECT name FROM shop.users WHERE id = 1",
    "INSERT INTO shop.users (id, name) VALUES (2, 'bob')",
    "UPDATE shop.users SET name = 'al' WHERE id = 3",
    std::string("CREATE ROLE alice WITH PASSWORD = '") + kPassword + "' AND LOGIN = true",
};
constexpr const char* kMaskedRole = "CREATE ROLE alice WITH PASSWORD = '*****' AND LOGIN = true";
// The capture times of the four requests (UTC): the handshake and the
// session set-up take the first 500 µs.
const std::vector<std::string> kStatementTimes = {
    "2023-11-14 22:13:20.0005 +0000 UTC",
    "2023-11-14 22:13:20.0007 +0000 UTC",
    "2023-11-14 22:13:20.0009 +0000 UTC",
    "2023-11-14 22:13:20.0011 +0000 UTC",
};

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string GeneratedCapture() {
  using namespace qx::testsupport;
  using namespace qx::testsupport::cql;
  PcapWriter w;
  TcpConversation c("127.0.0.1", 40000, "127.0.0.1", 9042);
  w.Add(c.Handshake());
  w.Add(c.Request(Request(Opcode::STARTUP, 0, StartupBody({{"CQL_VERSION", "3.0.0"}}))));
  w.Add(c.Response(Response(Opcode::READY, 0, {})));
  for (size_t i = 0; i < kStatements.size(); ++i) {
    const auto stream = static_cast<uint16_t>(i + 1);
    w.Add(c.Request(Request(Opcode::QUERY, stream, QueryBody(kStatements[i]))));
    w.Add(c.Response(Response(Opcode::RESULT, stream, i == 0 ? RowsBody(1, "shop") : VoidBody())));
  }
  return FileBytes(w.Finish());
}

// ---- small readers ---------------------------------------------------------------------

std::string Base64Decode(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const size_t v = kAlphabet.find(c);
    if (v == std::string::npos) return "";
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

json BodyJson(const HttpRequest& r) {
  json j = json::parse(r.GunzippedBody(), nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.method << " " << r.target;
  return j;
}

// The digests of every PUT to the query catalogue: id (decimal text) -> digest.
std::map<std::string, std::string> CatalogueOf(const std::vector<HttpRequest>& reqs, size_t* records = nullptr) {
  std::map<std::string, std::string> out;
  size_t n = 0;
  for (const auto& r : reqs) {
    if (r.method != "PUT" || r.target != kQueriesPath) continue;
    for (const auto& q : BodyJson(r)) {
      out[q["id"].get<std::string>()] = q["digest"].get<std::string>();
      ++n;
    }
  }
  if (records != nullptr) *records = n;
  return out;
}

// A WaitFor condition: some connection carried `needle`.
auto Carries(std::string needle) {
  return [needle = std::move(needle)](const std::vector<std::string>& streams) {
    for (const auto& s : streams) {
      if (s.find(needle) != std::string::npos) return true;
    }
    return false;
  };
}

// ---- stand-ins -------------------------------------------------------------------------

// ---- the fixture -----------------------------------------------------------------------

// The agent against the local peers, without the configuration fetch.
class Workers : public qx::testsupport::AgentWithPeers {
 protected:
  std::vector<std::string> Args(const std::string& capture, const std::string& binding,
                                std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--fetch-config=false");
    return AgentWithPeers::Args(capture, binding, extra);
  }
};

const char* const kExitingMain = "\\[INFO\\] pid\\[[0-9]+\\] qx-cassa-query version 1\\.0\\.0 exiting main$";

// ---- query samples -----------------------------------------------------------------------

// Every statement of the capture is a family of its own, first seen: each is
// sampled, and the companion agent reads them back with Go's encoding/gob,
// the password of CREATE ROLE masked.
TEST_F(Workers, SamplesReachTheCompanionAgentMaskedAndDecodeWithGo) {
  if (!qx::testsupport::GobCheck::Available()) GTEST_SKIP() << "go is not installed (./dev setup installs golang-go)";
  qx::testsupport::GobCheck go;
  std::string out;
  ASSERT_TRUE(go.Build(&out)) << out;

  CompanionRecorder companion(CompanionPath());
  PipedCapture capture(dir_ + "/capture.pcap");
  auto agent = Start(Args(capture.path(), "127.0.0.1:9042", {"--query-log=" + QueryLogPath()}));
  ASSERT_TRUE(capture.Open(*agent)) << agent->Wait().err;
  ASSERT_TRUE(capture.Write(GeneratedCapture()));
  // The last statement's sample: every sample was handed over before it.
  EXPECT_TRUE(companion.WaitFor(Carries(kMaskedRole)));
  capture.Close();
  AgentResult r = agent->Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), kExitingMain)) << r.err;
  // The link stops with the ordered shutdown.
  EXPECT_TRUE(companion.WaitClosed());

  std::vector<std::string> files;
  std::vector<std::string> streams = companion.Streams();
  ASSERT_FALSE(streams.empty());
  for (size_t i = 0; i < streams.size(); ++i) {
    EXPECT_EQ(streams[i].find(kPassword), std::string::npos) << "stream " << i;
    files.push_back(go.WriteFile("stream" + std::to_string(i), {streams[i].begin(), streams[i].end()}));
  }
  ASSERT_TRUE(go.Run(
      [&] {
        std::vector<std::string> a = {"decode-samples"};
        a.insert(a.end(), files.begin(), files.end());
        return a;
      }(),
      &out))
      << out;

  // One line per sample: Query, Host, Ts and Text as Go decoded them.
  std::vector<std::string> texts;
  std::set<std::string> ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("stream ", 0) == 0) continue;
    std::string id, host, ts, text;
    ASSERT_TRUE(RE2::PartialMatch(
        line, "^Query=([0-9]+) .* Host=([0-9]+) Ts=([0-9]+) .* Text=\"(.*)\" Truncated=false ", &id, &host, &ts, &text))
        << line;
    EXPECT_EQ(host, "7") << line;
    EXPECT_EQ(ts, "1700000000") << line;
    EXPECT_NE(id, "0") << line;
    ids.insert(id);
    texts.push_back(text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{kStatements[0], kStatements[1], kStatements[2], kMaskedRole})) << out;
  EXPECT_EQ(ids.size(), 4u) << out;

  // The same families in the CSV log, under the same ids.
  Rows rows = ParseCsv(FileBytes(QueryLogPath()));
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(ids.count(row[1]), 1u) << row[1];
  }
  EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
}

// ---- the digest catalogue and the CSV log ------------------------------------------------

struct CatalogueCase {
  const char* name;
  std::function<std::string()> capture;  // the capture's bytes
  const char* binding;
  size_t families;  // distinct query ids in the capture
};

// Every family is registered once with the API (the PUT bodies of the query
// catalogue) and written once to the CSV log, with the same id and digest;
// the id is the MD5 of the digest. The capture stays open until the
// catalogue has arrived (the digests go out on the next tick).
TEST_F(Workers, DigestsAtTheApiMatchTheCsvLog) {
  const CatalogueCase cases[] = {
      {"cqltrace-v3-simple", [] { return FileBytes(Testdata("cqltrace-v3-simple.pcap")); }, kCqltraceServers, 12},
      {"packetbeat-v4-compressed", [] { return FileBytes(Testdata("packetbeat-v4-compressed.pcap")); },
       "127.0.0.1:9042", 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir_ + "/" + c.name;
    std::filesystem::create_directories(sub);
    const std::string csv = sub + "/queries.csv";
    const size_t before = api_.RequestCount();
    auto since = [before](const std::vector<HttpRequest>& reqs) {
      return std::vector<HttpRequest>(reqs.begin() + static_cast<std::ptrdiff_t>(before), reqs.end());
    };

    PipedCapture capture(sub + "/capture.pcap");
    auto agent = Start(Args(capture.path(), c.binding, {"--query-log=" + csv}));
    ASSERT_TRUE(capture.Open(*agent)) << agent->Wait().err;
    ASSERT_TRUE(capture.Write(c.capture()));
    EXPECT_TRUE(WaitForApi(api_, [&](const std::vector<HttpRequest>& reqs) {
      size_t n = 0;
      CatalogueOf(since(reqs), &n);
      return n >= c.families;
    }));
    capture.Close();
    AgentResult r = agent->Wait();
    EXPECT_EQ(r.status, 0) << r.err;

    size_t records = 0;
    const std::map<std::string, std::string> catalogue = CatalogueOf(since(api_.Requests()), &records);
    EXPECT_EQ(records, c.families) << "a family registered twice";
    EXPECT_EQ(catalogue.size(), c.families);
    for (const auto& [id, digest] : catalogue) {
      EXPECT_EQ(id, std::to_string(QueryIdOf(digest))) << digest;
      EXPECT_FALSE(digest.empty());
    }

    const std::string text = FileBytes(csv);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::map<std::string, std::string> logged;
    for (const auto& row : ParseCsv(text)) {
      ASSERT_EQ(row.size(), 4u) << ::testing::PrintToString(row);
      EXPECT_TRUE(RE2::FullMatch(
          row[0], "20[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])? \\+0000 UTC"))
          << row[0];
      EXPECT_TRUE(logged.emplace(row[1], row[2]).second) << "logged twice: " << row[1];
    }
    EXPECT_EQ(logged, catalogue);
  }
}

// The generated capture's rows in full: capture time of the request in the
// process's zone, id, digest, and the text with the password masked.
TEST_F(Workers, CsvLogRowsCarryTheRequestTimeAndTheMaskedText) {
  AgentResult r = [&] {
    const std::string path = dir_ + "/generated.pcap";
    std::ofstream(path, std::ios::binary) << GeneratedCapture();
    return Run(Args(path, "127.0.0.1:9042", {"--query-log=" + QueryLogPath()}));
  }();
  EXPECT_EQ(r.status, 0) << r.err;
  Rows rows = ParseCsv(FileBytes(QueryLogPath()));
  ASSERT_EQ(rows.size(), kStatements.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 4u);
    EXPECT_EQ(rows[i][0], kStatementTimes[i]);
    EXPECT_EQ(rows[i][1], std::to_string(QueryIdOf(rows[i][2])));
    EXPECT_EQ(rows[i][3], i + 1 < rows.size() ? kStatements[i] : kMaskedRole);
    EXPECT_EQ(rows[i][2].find(kPassword), std::string::npos) << rows[i][2];
  }
  struct stat st {};
  ASSERT_EQ(stat(QueryLogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Dry-run: no digest is queued, so nothing reaches the API's catalogue and
// the CSV log stays empty; samples are still taken (and dropped).
TEST_F(Workers, DryRunSendsNoDigestAndLeavesTheCsvLogEmpty) {
  AgentResult r =
      Run(Args(Testdata("cqltrace-v3-simple.pcap"), kCqltraceServers, {"--dry-run", "--query-log=" + QueryLogPath()}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), kExitingMain)) << r.err;
  EXPECT_EQ(api_.RequestCount(), 0u);
  EXPECT_TRUE(std::filesystem::exists(QueryLogPath()));
  EXPECT_EQ(FileBytes(QueryLogPath()), "");
}

// ---- sample filters at start-up ------------------------------------------------------------

TEST_F(Workers, PatternThatDoesNotCompileEndsStartUp) {
  const std::pair<std::string, std::string> cases[] = {
      {"--query-whitelist-pattern=(", "Invalid whitelist pattern: missing \\): \\($"},
      {"--query-blacklist-pattern=a[", "Invalid blacklist pattern: missing \\]: \\[$"},
      {"--query-audit-pattern=*x", "Invalid audit pattern: no argument for repetition operator: \\*$"},
  };
  for (const auto& [option, line] : cases) {
    SCOPED_TRACE(option);
    AgentResult r = Run(Args(Testdata("packetbeat-v4-select.pcap"), "127.0.0.1:9042", {"--dry-run", option}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), "\\[FATAL\\] pid\\[[0-9]+\\] " + line)) << r.err;
    EXPECT_EQ(r.err.find("starting, binding to"), std::string::npos) << r.err;
  }
}

// ---- signals ------------------------------------------------------------------------------

struct SignalCase {
  int sig;
  const char* text;
};

// A signal ends the running agent at once with status 0, after the shutdown
// event has reached the API; the CSV rows written before it are in the file
// (flushed on the way out: the flusher's next tick never comes).
TEST_F(Workers, SignalSendsTheShutdownEventAndKeepsTheCsvRows) {
  const SignalCase cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGHUP, "hangup"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string sub = dir_ + "/" + c.text;
    std::filesystem::create_directories(sub);
    const std::string csv = sub + "/queries.csv";
    const size_t before = api_.RequestCount();
    CompanionRecorder companion(CompanionPath());
    PipedCapture capture(sub + "/capture.pcap");
    auto agent = Start(Args(capture.path(), "127.0.0.1:9042", {"--query-log=" + csv}));
    ASSERT_TRUE(capture.Open(*agent)) << agent->Wait().err;
    ASSERT_TRUE(capture.Write(GeneratedCapture()));
    // The last statement's sample: every row was written before it.
    ASSERT_TRUE(companion.WaitFor(Carries(kMaskedRole)));
    // The start-up requests go out beside the capture; the signal comes
    // after them, so that the exit line is the last one.
    ASSERT_TRUE(agent->WaitErr("] sent agent startup event to API\n", std::chrono::seconds(10)));
    ASSERT_TRUE(agent->Signal(c.sig));
    AgentResult r = agent->Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), std::string("\\[INFO\\] pid\\[[0-9]+\\] qx-cassa-query version "
                                                               "1\\.0\\.0 exiting on ") +
                                                       c.text + " \\[event:sent\\] $"))
        << r.err;
    EXPECT_EQ(r.err.find("exiting main"), std::string::npos) << r.err;

    std::vector<json> events;
    const std::vector<HttpRequest> reqs = api_.Requests();
    for (size_t i = before; i < reqs.size(); ++i) {
      const HttpRequest& q = reqs[i];
      if (q.method != "POST" || q.target != kEventsPath) continue;
      json e = BodyJson(q);
      if (e["type"] == "Agent Shutdown") events.push_back(e);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], std::string("qx-cassa-query 1.0.0 stopped: signal received (") + c.text + ")");
    EXPECT_EQ(events[0]["host"], 7);

    Rows rows = ParseCsv(FileBytes(csv));
    ASSERT_EQ(rows.size(), kStatements.size());
    EXPECT_EQ(rows.back()[3], kMaskedRole);
  }
}

// An API that never answers the shutdown event: the agent still ends, with
// status 0, when 5.5 s have passed.
TEST_F(Workers, ShutdownEventThatNeverGetsAnAnswerTimesOut) {
  api_.SetHandler([](const HttpRequest& q) {
    HttpReply reply;
    reply.body = "{}";
    reply.never_answer = q.GunzippedBody().find("\"Agent Shutdown\"") != std::string::npos;
    return reply;
  });
  PipedCapture capture(dir_ + "/capture.pcap");  // never written: the capture waits
  auto agent = Start(Args(capture.path(), "127.0.0.1:9042"));
  // The start-up event follows the start of the signal task.
  ASSERT_TRUE(WaitForApi(api_, [](const std::vector<HttpRequest>& reqs) {
    return HasRequest(reqs, "POST", kEventsPath, "Agent Startup");
  }));
  ASSERT_TRUE(agent->Signal(SIGTERM));
  AgentResult r = agent->Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(
      r.LastErrLine(),
      "\\[INFO\\] pid\\[[0-9]+\\] qx-cassa-query version 1\\.0\\.0 exiting on terminated \\[event:timeout\\] $"))
      << r.err;
  EXPECT_TRUE(HasRequest(api_.Requests(), "POST", kEventsPath, "Agent Shutdown"));
}

// ---- profiling ------------------------------------------------------------------------------

// A CPU profile goes to the API once a second while the capture runs; the
// shutdown stops the profiler and waits for it.
TEST_F(Workers, CpuProfileIsUploadedWhileTheAgentRuns) {
  const std::string bytes = FileBytes(Testdata("packetbeat-v4-select.pcap"));
  PipedCapture capture(dir_ + "/capture.pcap");
  auto agent = Start(Args(capture.path(), "127.0.0.1:9042", {"--profiling=cpu/1s"}));
  ASSERT_TRUE(capture.Open(*agent)) << agent->Wait().err;
  ASSERT_TRUE(capture.Write(bytes.substr(0, 24)));  // the file header: the capture opens and waits
  EXPECT_TRUE(
      WaitForApi(api_, [](const std::vector<HttpRequest>& reqs) { return HasRequest(reqs, "POST", kProfilePath); }));
  ASSERT_TRUE(capture.Write(bytes.substr(24)));
  capture.Close();
  AgentResult r = agent->Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), kExitingMain)) << r.err;
  EXPECT_NE(r.err.find("] will send cpu profile every 1s\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] sent profile OK\n"), std::string::npos) << r.err;

  for (const auto& q : api_.Requests()) {
    if (q.target != kProfilePath) continue;
    json body = BodyJson(q);
    ASSERT_TRUE(body.is_string()) << body.dump();
    const std::string profile = Base64Decode(body.get<std::string>());
    // gperftools' CPU profile header, in 64-bit words: 0, 3 (header words),
    // 0 (version), the sampling period in µs (100 samples a second), 0.
    ASSERT_GE(profile.size(), 40u);
    uint64_t words[5];
    std::memcpy(words, profile.data(), sizeof words);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 3u);
    EXPECT_EQ(words[2], 0u);
    EXPECT_EQ(words[3], 10000u);
    EXPECT_EQ(words[4], 0u);
    break;
  }
}

}  // namespace
