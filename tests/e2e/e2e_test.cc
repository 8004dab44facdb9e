// The shipped agent over every capture of the test data, with local stand-ins
// for all its peers: what reaches the aggregator, the API, the CSV log and
// the companion agent is compared with what the capture holds, read by a
// reader of the test's own (capture_truth.h), and the run must end cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/digest/cassa/custom_digest.h"
#include "core/gofmt/gofmt.h"
#include "tests/e2e/capture_truth.h"
#include "tests/e2e/peers.h"
#include "tests/gob/go_program.h"
#include "tests/road/golden_captures.h"
#include "tests/support/agent_process.h"
#include "tests/support/paths.h"

namespace qx::e2e {
namespace {

using Points = std::vector<telemetry::Observation>;
using FamilyKey = std::pair<char, uint64_t>;

constexpr uint64_t kHostId = 26;

// Every capture of the test data directory (its README and licences are not).
std::vector<std::string> Captures() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(testsupport::TestdataDir(), ec)) {
    if (e.is_regular_file() && IsCapture(e.path().string())) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The losses the agent knows of in these captures, by capture: what each
// kind adds up to over the run's "Losses in the last N s" WARN lines (one
// line, or several when the run spans more than one of those seconds, as a
// slow sanitizer build can). No other warning or error may appear.
//  - ndpi-v4-v5-handshakes: three frames of protocol version 5, which the
//    decoder does not read (a client's OPTIONS and STARTUP, the server's
//    SUPPORTED): two headers given up as unreadable, the third passed over
//    by the search for a frame start after them, which waits for a header
//    to confirm until the connection ends (two runs dropped).
//  - packetbeat-v4-compressed: each of its connections' READY has a Snappy
//    body that decodes to nothing, which the frame reader refuses as it
//    refuses every empty result of the Snappy decoder.
struct ExpectedLoss {
  const char* item;  // RE2 of one item of the line, its count the one group
  int total;
};
const std::map<std::string, std::vector<ExpectedLoss>> kExpectedLosses = {
    {"ndpi-v4-v5-handshakes.pcap",
     {{R"(([0-9]+) frames? given up as unreadable)", 2},
      {R"(([0-9]+) stored runs? the decoder could not read, dropped)", 2}}},
    {"packetbeat-v4-compressed.pcap",
     {{R"(([0-9]+) frames? given up as unreadable)", 3},
      {R"(([0-9]+) compressed bod(?:y|ies) that did not decode)", 3}}},
};

// Where the agent cannot time every request as the capture shows it, by
// capture: the largest relative difference of a family's summed latency.
// None so far.
const std::map<std::string, double> kLatencyTolerance = {};

// The digest of a statement text. The normalisation is the one piece of the
// agent the test borrows: it is a pure function of the text, pinned by its
// own tests; which texts the capture holds, how often, and with which
// errors comes from the capture alone.
std::string DigestOf(std::string text) {
  return std::string(
      digest_cassa::CustomDigest(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()), 0).digest);
}

struct Expected {
  double count = 0, errors = 0;
  double timeUs = 0;  // latencies summed: from the request's last record to its response's first
  std::set<std::string> texts;  // the capture's texts of the family
  std::string digest;
};

std::map<FamilyKey, Expected> ExpectedFamilies(const CaptureTruth& truth) {
  std::map<FamilyKey, Expected> out;
  for (const auto& r : truth.requests) {
    const std::string digest = DigestOf(r.text);
    Expected& e = out[{r.kind, QueryIdOf(digest)}];
    e.count++;
    e.errors += r.errorCode != 0;
    e.timeUs += r.answered ? std::max<int64_t>(r.responseUs - r.requestEndUs, 1) : 1;
    e.texts.insert(r.text);
    e.digest = digest;
  }
  return out;
}

// What the agent's CSV log says about a family: its digest and text as the
// log writes them (what is not printable escaped as %q escapes it).
struct CsvRow {
  int64_t timeUs = 0;
  std::string digest, text;
};

// "2006-01-02 15:04:05.999999 +0000 UTC" (the agent runs with TZ=UTC) in
// microseconds since the epoch; -1 when it does not read so.
int64_t ParseCsvTime(const std::string& s) {
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (rest == nullptr) return -1;
  int64_t us = static_cast<int64_t>(timegm(&tm)) * 1000000;
  if (*rest == '.') {
    int64_t frac = 0, scale = 1000000;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest) {
      frac = frac * 10 + (*rest - '0');
      scale /= 10;
    }
    us += frac * std::max<int64_t>(scale, 1);
  }
  return std::string(rest) == " +0000 UTC" ? us : -1;
}

// ---- Go's reading of the companion streams ---------------------------------------------------

// One sample as gobcheck.go prints it: "Name=value" fields, strings quoted
// the Go way.
using GoSample = std::map<std::string, std::string>;

// Undoes Go's %q: the bytes of the quoted text starting at s[*at] == '"'.
std::string GoUnquote(const std::string& s, size_t* at) {
  std::string out;
  size_t i = *at + 1;
  auto hex = [&](size_t n) {
    uint32_t v = 0;
    for (size_t k = 0; k < n && i < s.size(); ++k, ++i) v = v * 16 + static_cast<uint32_t>(std::stoi(s.substr(i, 1), nullptr, 16));
    return v;
  };
  auto utf8 = [&](uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  while (i < s.size() && s[i] != '"') {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    const char e = i + 1 < s.size() ? s[i + 1] : '\\';
    i += 2;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': out += static_cast<char>(hex(2)); break;
      case 'u': utf8(hex(4)); break;
      case 'U': utf8(hex(8)); break;
      default: out += e; break;  // \\ and \"
    }
  }
  *at = i + 1;
  return out;
}

std::vector<GoSample> ParseGoSamples(const std::string& text) {
  std::vector<GoSample> out;
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t nl = text.find('\n', lineStart);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(lineStart, nl - lineStart);
    lineStart = nl + 1;
    if (line.rfind("Query=", 0) != 0) continue;  // "stream N"
    GoSample s;
    for (size_t i = 0; i < line.size();) {
      const size_t eq = line.find('=', i);
      if (eq == std::string::npos) break;
      const std::string name = line.substr(i, eq - i);
      size_t j = eq + 1;
      std::string value;
      if (j < line.size() && line[j] == '"') {
        value = GoUnquote(line, &j);
      } else {
        const char close = j < line.size() && line[j] == '[' ? ']' : ' ';
        const size_t end = line.find(close, j);
        value = line.substr(j, end == std::string::npos ? std::string::npos : end - j + (close == ']'));
        j = end == std::string::npos ? line.size() : end + (close == ']');
      }
      s[name] = value;
      i = j < line.size() && line[j] == ' ' ? j + 1 : j;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The built gobcheck program (tests/gob/gobcheck.go), kept beside this
// test binary and rebuilt when its source is newer, so that the test's many
// processes build it once; empty with the reason on standard error when it
// does not build.
std::string GoDecoder() {
  namespace fs = std::filesystem;
  const std::string source = testsupport::SourceDir() + "/tests/gob/gobcheck.go";
  const std::string built = testsupport::BinaryDir() + "/tests/e2e/gobcheck";
  std::error_code ec;
  if (fs::exists(built, ec) && fs::last_write_time(built, ec) >= fs::last_write_time(source, ec)) return built;
  testsupport::GobCheck go;
  std::string out;
  if (!go.Build(&out)) {
    std::fprintf(stderr, "gobcheck does not build: %s\n", out.c_str());
    return "";
  }
  // Another test process may be doing the same: the rename replaces at once.
  const std::string tmp = built + "." + std::to_string(getpid());
  fs::copy_file(go.dir() + "/gobcheck", tmp, fs::copy_options::overwrite_existing, ec);
  if (ec || std::rename(tmp.c_str(), built.c_str()) != 0) {
    std::fprintf(stderr, "cannot keep gobcheck at %s: %s\n", built.c_str(), ec ? ec.message().c_str() : std::strerror(errno));
    return "";
  }
  return built;
}

// Runs a shell command; its exit status, with what it wrote in *out.
int Shell(const std::string& cmd, std::string* out) {
  out->clear();
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
  return pclose(p);
}

// The reader that the end-to-end checks rest on counts what the captures'
// expected figures (taken from tshark's CQL dissector) say they hold.
TEST(CaptureTruth, CountsWhatTheCapturesHold) {
  for (const auto& g : cassa::golden::kGoldenCaptures) {
    SCOPED_TRACE(g.file);
    const CaptureTruth truth = ReadCaptureTruth(testsupport::Testdata(g.file));
    ASSERT_EQ(truth.error, "");
    std::map<char, int> kinds;
    std::map<std::string, int> errors;
    for (const auto& r : truth.requests) {
      kinds[r.kind]++;
      if (r.errorCode != 0) errors[std::to_string(r.errorCode)]++;
    }
    EXPECT_EQ(kinds['q'], g.queries);
    EXPECT_EQ(kinds['p'], g.prepares);
    EXPECT_EQ(kinds['e'], g.executes);
    EXPECT_EQ(errors, g.errors);
  }
}

// ---- the run ----------------------------------------------------------------------------------

// The agent ended cleanly: status 0, its last line, no warning or error but
// those expected of this capture, the lock released and the companion
// connection closed.
void ExpectCleanShutdown(const testsupport::AgentResult& run, Peers& peers, const std::string& capture) {
  SCOPED_TRACE("shutdown");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(RE2::PartialMatch(run.LastErrLine(), R"(\[INFO\] pid\[[0-9]+\] qx-cassa-query version \S+ exiting main$)"))
      << run.err;
  // No warning or error but the losses expected of this capture, each kind
  // adding up to its total over the loss lines.
  std::vector<ExpectedLoss> expected;
  if (auto it = kExpectedLosses.find(capture); it != kExpectedLosses.end()) expected = it->second;
  std::vector<int> seen(expected.size(), 0);
  std::string line;
  for (size_t at = 0; at < run.err.size(); at += line.size() + 1) {
    line = run.err.substr(at, run.err.find('\n', at) - at);
    if (!RE2::PartialMatch(line, R"(\[(WARN|ERROR|CRIT|FATAL)\])")) continue;
    std::string items;
    bool ok = !expected.empty() &&
              RE2::PartialMatch(line, R"(\[WARN\] pid\[[0-9]+\] Losses in the last [0-9]+ s: (.*)$)", &items);
    // Every item of the line is one of the expected kinds.
    for (re2::StringPiece rest(items); ok && !rest.empty();) {
      ok = false;
      for (size_t i = 0; i < expected.size() && !ok; ++i) {
        int n = 0;
        if (RE2::Consume(&rest, std::string(expected[i].item) + "(?:, |$)", &n)) {
          seen[i] += n;
          ok = true;
        }
      }
    }
    EXPECT_TRUE(ok) << "unexpected log line: " << line;
  }
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i], expected[i].total) << expected[i].item;
  // The lock is released with the process; its empty file stays.
  const std::string lock = peers.dir() + "/qx-cassa-query_" + std::to_string(kHostId);
  const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << lock << ": " << std::strerror(errno);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is still held";
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 0);
  close(fd);
  EXPECT_TRUE(peers.companion().WaitClosed()) << "the companion connection was left open";
}

// What reached the aggregator. The agent has ended; its last batch may still
// be on its way through the socket.
Points SettledPoints(Peers& peers, size_t requests) {
  Points points = peers.aggregator().Points();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const double total = static_cast<double>(requests);
  while (Sum(points, R"(host\.queries\.[qpec]\.[0-9a-f]{16}\.tput)") < total && std::chrono::steady_clock::now() < deadline) {
    peers.aggregator().WaitPoints(points.size() + 1, std::chrono::milliseconds(500));
    points = peers.aggregator().Points();
  }
  return points;
}

// (a) The metric batches: every family's queries and errors, the last
// second's included.
void ExpectMetrics(Peers& peers, const Points& points, const std::map<FamilyKey, Expected>& expected,
                   const CaptureTruth& truth, const std::string& capture) {
  SCOPED_TRACE("metrics at the aggregator");
  EXPECT_EQ(peers.aggregator().Errors(), std::vector<std::string>{});
  // "q 04ec4bf1a9f373ca" -> "3 queries, 0 errors", so that a difference reads plainly.
  auto key = [](char kind, uint64_t id) {
    char b[32];
    std::snprintf(b, sizeof b, "%c %016llx", kind, static_cast<unsigned long long>(id));
    return std::string(b);
  };
  auto figures = [](double count, double errors) {
    return std::to_string(static_cast<int64_t>(count)) + " queries, " + std::to_string(static_cast<int64_t>(errors)) +
           " errors";
  };
  std::map<std::string, std::string> want, got;
  for (const auto& [k, e] : expected) want[key(k.first, k.second)] = figures(e.count, e.errors);
  for (const auto& [k, f] : Families(points)) got[key(k.first, k.second)] = figures(f.count, f.errors);
  EXPECT_EQ(got, want);
  // Latencies to the microsecond, but where the capture's own faults cost some responses.
  double tolerance = 0;
  if (auto it = kLatencyTolerance.find(capture); it != kLatencyTolerance.end()) tolerance = it->second;
  for (const auto& [k, f] : Families(points)) {
    auto e = expected.find(k);
    if (e == expected.end()) continue;
    EXPECT_NEAR(f.timeUs, e->second.timeUs, 0.5 + tolerance * e->second.timeUs) << key(k.first, k.second);
  }
  EXPECT_EQ(Sum(points, R"(host\.totals\.queries\.tput)"), static_cast<double>(truth.requests.size()));
  for (const auto& p : points) EXPECT_EQ(p.Host, kHostId) << p.Name;
}

// (b) The digest catalogue at the API and the CSV log: each family once,
// with the digest and a text the capture holds for it. *csv gets the CSV
// rows by query id.
void ExpectCatalogueAndCsv(Peers& peers, const std::vector<CatalogueRecord>& catalogue,
                           const std::map<FamilyKey, Expected>& expected, const CaptureTruth& truth,
                           std::map<uint64_t, CsvRow>* csvOut) {
  SCOPED_TRACE("digest catalogue and CSV log");
  std::map<uint64_t, CsvRow>& csv = *csvOut;
  std::map<uint64_t, std::string> sent;
  for (const auto& c : catalogue) {
    EXPECT_TRUE(sent.emplace(c.id, c.digest).second) << "sent twice: " << c.id << " " << c.digest;
    EXPECT_EQ(c.id, QueryIdOf(c.digest)) << c.digest;
  }
  for (const auto& row : ParseCsv(FileText(peers.QueryLogPath()))) {
    ASSERT_EQ(row.size(), 4u) << "a CSV row of " << row.size() << " fields";
    const uint64_t id = std::strtoull(row[1].c_str(), nullptr, 10);
    EXPECT_TRUE(csv.emplace(id, CsvRow{ParseCsvTime(row[0]), row[2], row[3]}).second) << "logged twice: " << row[1];
  }
  std::map<uint64_t, std::string> logged, sentAsLogged;
  for (const auto& [id, digest] : sent) sentAsLogged[id] = gofmt::EscapeUnprintable(digest);
  for (const auto& [id, r] : csv) {
    logged[id] = r.digest;
    EXPECT_GE(r.timeUs, truth.firstUs) << "time of " << id << " before the capture";
    EXPECT_LE(r.timeUs, truth.lastUs) << "time of " << id << " after the capture";
    // The logged text is one the capture holds for that family.
    bool found = false;
    for (const auto& [key, e] : expected) {
      if (key.second != id) continue;
      for (const auto& t : e.texts) found |= gofmt::EscapeUnprintable(t) == r.text;
    }
    EXPECT_TRUE(found) << id << " logged with a text the capture does not hold for it: " << r.text;
  }
  EXPECT_EQ(sentAsLogged, logged);
  std::set<uint64_t> ids, expectedIds;
  for (const auto& [id, d] : sent) ids.insert(id);
  for (const auto& [key, e] : expected) expectedIds.insert(key.second);
  // Every family of the metrics has its digest in the catalogue.
  EXPECT_EQ(ids, expectedIds);
  for (const auto& [key, e] : expected) {
    auto it = sent.find(key.second);
    if (it != sent.end()) {
      EXPECT_EQ(it->second, e.digest);
    }
  }
}

// The check-ins and the start-up event.
void ExpectCheckins(const std::vector<testsupport::HttpRequest>& requests) {
  SCOPED_TRACE("check-ins");
  int checkins = 0;
  for (const auto& r : requests) checkins += r.Path().ends_with("/checkin");
  // The first goes out at start-up; the check-in loop's first tick sends
  // another only if the run lasts until it (a capture without queries
  // ends at once).
  EXPECT_GE(checkins, 1) << "the check-in at start-up";
  EXPECT_EQ(Bodies(requests, "POST", kEventsPath).size(), 1u);
}

// The companion's streams decoded by Go's own gob decoder into *samples.
void DecodeWithGo(Peers& peers, std::vector<GoSample>* samples) {
  const std::string decoder = GoDecoder();
  ASSERT_NE(decoder, "");
  const std::vector<std::string> streams = peers.companion().Streams();
  if (streams.empty()) return;
  std::string cmd = "'" + decoder + "' decode-samples";
  for (size_t i = 0; i < streams.size(); ++i) {
    const std::string file = peers.dir() + "/stream" + std::to_string(i);
    std::ofstream(file, std::ios::binary) << streams[i];
    cmd += " '" + file + "'";
  }
  std::string out;
  ASSERT_EQ(Shell(cmd + " 2>&1", &out), 0) << out;
  *samples = ParseGoSamples(out);
}

// (c) The query samples: of families the CSV log holds, with a text the
// capture holds for them and a plausible latency and time.
void ExpectSamples(const std::vector<GoSample>& samples, const std::map<uint64_t, CsvRow>& csv,
                   const std::map<FamilyKey, Expected>& expected, const CaptureTruth& truth) {
  SCOPED_TRACE("query samples");
  EXPECT_LE(samples.size(), truth.requests.size());
  if (!truth.requests.empty()) {
    EXPECT_FALSE(samples.empty()) << "no sample of " << truth.requests.size() << " requests";
  }
  for (const GoSample& s : samples) {
    const uint64_t id = std::strtoull(s.at("Query").c_str(), nullptr, 10);
    SCOPED_TRACE("sample of " + s.at("Query"));
    EXPECT_EQ(s.at("Host"), std::to_string(kHostId));
    auto row = csv.find(id);
    ASSERT_NE(row, csv.end()) << "a sample of a family the CSV log lacks";
    const std::string& text = s.at("Text");
    if (!text.empty()) {
      EXPECT_EQ(gofmt::EscapeUnprintable(DigestOf(text)), row->second.digest) << text;
      bool found = false;
      for (const auto& [key, e] : expected) found |= key.second == id && e.texts.count(text) != 0;
      EXPECT_TRUE(found) << "a text the capture does not hold for the family: " << text;
    }
    const double latency = std::stod(s.at("Latency"));
    EXPECT_GT(latency, 0);
    EXPECT_LT(latency, 10);
    const int64_t ts = std::stoll(s.at("Ts"));
    EXPECT_GE(ts, truth.firstUs / 1000000);
    EXPECT_LE(ts, truth.lastUs / 1000000);
    EXPECT_EQ(s.at("Truncated"), "false");
  }
}

class EveryCapture : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryCapture, ReachesEveryPeerAsTheCaptureHoldsIt) {
  const std::string path = testsupport::Testdata(GetParam());
  const CaptureTruth truth = ReadCaptureTruth(path);
  ASSERT_EQ(truth.error, "") << path;
  ASSERT_EQ(truth.unknownStatements, 0) << "the capture executes statements it does not prepare";
  const std::map<FamilyKey, Expected> expected = ExpectedFamilies(truth);

  // The agent watches every server the capture's requests went to.
  std::string binding;
  for (const auto& s : truth.servers) binding += (binding.empty() ? "" : ",") + s;
  if (binding.empty()) binding = "127.0.0.1:9042";

  Peers peers(kHostId);
  std::vector<std::string> args = peers.AgentArgs();
  args.push_back("--dump-file=" + path);
  args.push_back("--binding=" + binding);
  testsupport::AgentChild agent(testsupport::AgentBinary(), args, {"TZ=UTC"});
  ASSERT_TRUE(agent.WaitEnded(std::chrono::seconds(60))) << "the agent did not end after its capture file";
  const testsupport::AgentResult run = agent.Wait();

  ExpectCleanShutdown(run, peers, GetParam());
  if (HasFatalFailure()) return;
  ExpectMetrics(peers, SettledPoints(peers, truth.requests.size()), expected, truth, GetParam());
  const std::vector<testsupport::HttpRequest> requests = peers.api().Requests();
  std::map<uint64_t, CsvRow> csv;
  ExpectCatalogueAndCsv(peers, Catalogue(requests), expected, truth, &csv);
  if (HasFatalFailure()) return;
  ExpectCheckins(requests);

  if (!testsupport::GobCheck::Available()) GTEST_SKIP() << "go is not installed (./dev setup installs golang-go)";
  std::vector<GoSample> samples;
  DecodeWithGo(peers, &samples);
  if (HasFatalFailure()) return;
  ExpectSamples(samples, csv, expected, truth);
}

INSTANTIATE_TEST_SUITE_P(Testdata, EveryCapture, ::testing::ValuesIn(Captures()),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param.substr(0, i.param.rfind('.'));
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace qx::e2e
