// The peers of a demo run (`./dev demo`): starts local stand-ins for
// everything the agent talks to (the vendor API over plain HTTP on
// 127.0.0.1, qx-aggregator on a unix socket, the companion agent's socket)
// in a temporary run directory, runs the agent over a capture file with
// them, and prints what arrived where: the query families with their counts
// and latencies, the digest catalogue, the CSV query log, check-ins, events
// and query samples.
//
//   qx-demo-peers AGENT CAPTURE BINDING
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/peers.h"
#include "tests/support/agent_process.h"

namespace {

using qx::e2e::Peers;
using qx::testsupport::AgentChild;
using qx::testsupport::HttpRequest;
using Points = std::vector<qx::telemetry::Observation>;
using nlohmann::json;

void Heading(const std::string& s) { std::printf("\n== %s\n", s.c_str()); }

std::string Fmt(const char* f, auto... a) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

std::string Shorten(std::string s, size_t n) {
  for (char& c : s) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  if (s.size() > n) s = s.substr(0, n - 3) + "...";
  return s;
}

const char* KindName(char k) {
  switch (k) {
    case 'q': return "QUERY";
    case 'p': return "PREPARE";
    case 'e': return "EXECUTE";
    default: return "close";
  }
}

int Run(const std::string& agentPath, const std::string& capture, const std::string& binding) {
  Peers peers(1, "qx-demo");
  std::vector<std::string> args = peers.AgentArgs();
  args.push_back("--dump-file=" + capture);
  args.push_back("--binding=" + binding);

  Heading("Peers on this host, in " + peers.dir());
  std::printf("  vendor API stand-in   %s/api (plain HTTP: the agent allows it for a loopback host)\n",
              peers.api().BaseURL().c_str());
  std::printf("  qx-aggregator         %s (binary metric format)\n", peers.aggregator().Address().c_str());
  std::printf("  qx-cassa-metrics      %s (query samples, gob records)\n", peers.CompanionPath().c_str());
  std::printf("  CSV query log         %s\n", peers.QueryLogPath().c_str());

  Heading("qx-cassa-query");
  std::printf("  %s", agentPath.c_str());
  for (const auto& a : args) std::printf(" \\\n      %s", a.c_str());
  std::printf("\n");
  AgentChild agent(agentPath, args, {"TZ=UTC"});
  qx::testsupport::AgentResult r = agent.Wait();
  std::printf("  exit status %d; its log:\n", r.status);
  for (size_t at = 0; at < r.err.size();) {
    size_t nl = r.err.find('\n', at);
    if (nl == std::string::npos) nl = r.err.size();
    std::printf("    %s\n", Shorten(r.err.substr(at, nl - at), 180).c_str());
    at = nl + 1;
  }

  const std::vector<HttpRequest> reqs = peers.api().Requests();
  const Points points = peers.aggregator().Points();
  const std::vector<qx::e2e::CatalogueRecord> catalogue = qx::e2e::Catalogue(reqs);
  std::map<uint64_t, std::string> digestOf;
  for (const auto& c : catalogue) digestOf[c.id] = c.digest;

  Heading(Fmt("The vendor API stand-in received %zu requests", reqs.size()));
  for (const auto& q : reqs) {
    const json body = json::parse(q.method == "GET" ? std::string("null") : q.GunzippedBody(), nullptr, false);
    std::string what;
    if (q.Path().ends_with("/config") && q.method == "GET") {
      what = "configuration fetch (answered {}: nothing to change)";
    } else if (q.Path().ends_with("/config/current")) {
      what = Fmt("effective configuration: %zu options, api-token shown as %s", body["Elems"].size(),
                 body["Elems"]["api-token"]["Value"].dump().c_str());
    } else if (q.Path().ends_with("/checkin")) {
      std::map<std::string, int> statuses;
      for (const auto& t : body["tasks"]) statuses[t.value("status", "?")]++;
      std::string s;
      for (const auto& [k, n] : statuses) s += Fmt(" %s %d", k.c_str(), n);
      what = Fmt("check-in: pid %lld, version %s, %zu tasks (%s )", body.value("pid", 0LL),
                 body.value("version", "?").c_str(), body["tasks"].size(), s.c_str());
    } else if (q.Path() == qx::e2e::kEventsPath) {
      what = Fmt("event \"%s\" (%s): %s", body.value("type", "?").c_str(), body.value("level", "?").c_str(),
                 body.value("message", "?").c_str());
    } else if (q.Path() == qx::e2e::kQueriesPath) {
      what = Fmt("digest catalogue: %zu new families", body.size());
    }
    std::printf("  %-4s %-58s %s\n", q.method.c_str(), q.target.c_str(), what.c_str());
  }

  Heading("Query families: metrics at the aggregator stand-in, digests from the catalogue");
  std::printf("  %-8s %-16s %6s %12s %6s %5s  %s\n", "request", "query id", "count", "avg latency", "errors", "rows",
              "digest");
  for (const auto& [key, f] : qx::e2e::Families(points)) {
    auto d = digestOf.find(f.id);
    std::printf("  %-8s %016llx %6.0f %9.0f µs %6.0f %5.0f  %s\n", KindName(f.kind),
                static_cast<unsigned long long>(f.id), f.count, f.AvgLatencyUs(), f.errors, f.rows,
                d == digestOf.end() ? "(not in the catalogue)" : Shorten(d->second, 90).c_str());
  }
  std::printf("  all queries: %.0f, errors %.0f, %zu metric points in all\n",
              qx::e2e::Sum(points, "host\\.totals\\.queries\\.tput"),
              qx::e2e::Sum(points, "host\\.totals\\.queries\\.errors\\.tput"), points.size());

  Heading("Digest catalogue (PUT /api/v2/queries)");
  for (const auto& c : catalogue) std::printf("  %20llu  %s\n", static_cast<unsigned long long>(c.id), c.digest.c_str());

  Heading("CSV query log");
  for (const auto& row : qx::e2e::ParseCsv(qx::e2e::FileText(peers.QueryLogPath()))) {
    std::string line;
    for (const auto& f : row) line += (line.empty() ? "" : " | ") + f;
    std::printf("  %s\n", Shorten(line, 200).c_str());
  }

  const std::vector<std::string> streams = peers.companion().Streams();
  Heading(Fmt("Query samples at the companion socket (%zu connections)", streams.size()));
  for (const auto& s : streams) {
    std::string err;
    for (const auto& q : qx::e2e::DecodeSamples(s, &err)) {
      std::printf("  %016llx %-7s %-16s %8.0f µs  %s\n", static_cast<unsigned long long>(q.query), q.database.c_str(),
                  q.origin.c_str(), q.latency * 1e6, Shorten(q.text, 100).c_str());
    }
    if (!err.empty()) std::printf("  (stream did not decode: %s)\n", err.c_str());
  }
  return r.status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s AGENT CAPTURE BINDING\n", argv[0]);
    return 2;
  }
  return Run(argv[1], argv[2], argv[3]);
}
