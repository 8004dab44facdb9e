// Everything the agent talks to, on this host only, for the end-to-end tests
// and `./dev demo`: the vendor API stand-in (plain HTTP on 127.0.0.1, which
// the agent accepts for a loopback host, so the shipped program runs
// unchanged), the aggregator stand-in on a unix socket, and the companion
// agent's socket, all under one temporary run directory that goes with the
// peers. And readers for what arrived: the per-family query metrics, the
// digest catalogue, the CSV query log and the query samples.
//
//   qx::e2e::Peers peers(7);
//   std::vector<std::string> args = peers.AgentArgs();
//   args.push_back("--dump-file=" + capture);
//   ... run the agent ...
//   auto families = qx::e2e::Families(peers.aggregator().Points());
//   auto catalogue = qx::e2e::Catalogue(peers.api().Requests());
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/telemetry/telemetry.h"
#include "tests/support/aggregator_listener.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace qx::e2e {

inline constexpr const char* kQueriesPath = "/api/v2/queries";
inline constexpr const char* kEventsPath = "/api/v2/events";

// ---- what arrived at the aggregator ------------------------------------------------------

// One query family's figures, summed over every batch: host.queries.<kind>.<id>.
struct Family {
  char kind = '?';  // q QUERY, p PREPARE, e EXECUTE, c close
  uint64_t id = 0;
  double count = 0;   // .tput
  double timeUs = 0;  // .time_us: latency summed, µs
  double errors = 0;  // .errors.tput
  double rows = 0;    // .affected_rows.tput
  double AvgLatencyUs() const { return count > 0 ? timeUs / count : 0; }
};

// Every family with at least one point, by kind and id.
std::map<std::pair<char, uint64_t>, Family> Families(const std::vector<telemetry::Observation>& points);

// The sum of the values of every point whose name matches the RE2 pattern.
double Sum(const std::vector<telemetry::Observation>& points, const std::string& pattern);
// The largest value of a point of that name (running totals), or -1.
double Largest(const std::vector<telemetry::Observation>& points, const std::string& name);

// ---- what arrived at the API ---------------------------------------------------------------

// The digest catalogue: every record of every PUT /api/v2/queries, in order.
struct CatalogueRecord {
  uint64_t id = 0;
  std::string digest;
};
std::vector<CatalogueRecord> Catalogue(const std::vector<testsupport::HttpRequest>& requests);

// The JSON bodies (gunzipped) of the requests with this method and path.
std::vector<std::string> Bodies(const std::vector<testsupport::HttpRequest>& requests, std::string_view method,
                                std::string_view path);

// ---- the CSV query log ----------------------------------------------------------------------

// Rows of a CSV text as Go's encoding/csv writes them (quoted fields with
// doubled quotes and line breaks inside). A last row without its line break
// is kept, so that a reader notices it.
using CsvRows = std::vector<std::vector<std::string>>;
CsvRows ParseCsv(std::string_view text);

std::string FileText(const std::string& path);

// The query id of a digest: the first 8 bytes of its MD5, big-endian.
uint64_t QueryIdOf(std::string_view digest);

// ---- the companion agent ---------------------------------------------------------------------

// One query sample as the companion agent reads it (the fields this side
// needs; the others are skipped).
struct QuerySample {
  uint64_t query = 0;
  std::string database, user, origin;
  uint64_t host = 0;
  uint64_t ts = 0;
  double latency = 0;  // seconds
  std::string text;
  bool truncated = false;
  std::string error;
  uint64_t warnings = 0;
};

// Every sample of one connection's gob stream, read with this repository's
// gob decoder; *err names what did not decode (the samples before it are kept).
std::vector<QuerySample> DecodeSamples(const std::string& stream, std::string* err);

// The companion agent's socket: accepts every connection and keeps what each
// one carried (the companion reads one gob stream per connection).
class CompanionRecorder {
 public:
  explicit CompanionRecorder(const std::string& path);
  ~CompanionRecorder();
  CompanionRecorder(const CompanionRecorder&) = delete;
  CompanionRecorder& operator=(const CompanionRecorder&) = delete;

  // Waits (at most `timeout`) until `done` holds for the streams so far.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits (at most `timeout`) until every accepted connection has been closed.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> Streams();
  size_t Accepted();

 private:
  void Serve();

  std::string path_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> streams_;
  int open_ = 0;
  std::thread thread_;
};

// ---- all of them --------------------------------------------------------------------------------

class Peers {
 public:
  // A fresh run directory under /tmp named after `prefix`; the peers of
  // host `hostId` listen in it.
  explicit Peers(uint64_t hostId, const std::string& prefix = "qx-e2e");
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  uint64_t hostId() const { return hostId_; }
  const std::string& dir() const { return dir_.path(); }
  testsupport::HttpsServer& api() { return *api_; }
  testsupport::AggregatorListener& aggregator() { return *aggregator_; }
  CompanionRecorder& companion() { return *companion_; }
  std::string QueryLogPath() const { return dir_.Path("queries.csv"); }
  std::string CompanionPath() const;

  // The options that point the agent at these peers: token, host id,
  // API, aggregator, run and lock directories, CSV log, log to stderr.
  std::vector<std::string> AgentArgs() const;

 private:
  uint64_t hostId_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::HttpsServer> api_;
  std::unique_ptr<testsupport::AggregatorListener> aggregator_;
  std::unique_ptr<CompanionRecorder> companion_;
};

}  // namespace qx::e2e
