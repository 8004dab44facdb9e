// The peers of a demo run (`./dev demo`): starts local stand-ins for
// everything the agent talks to (the vendor API over plain HTTP on
// 127.0.0.1, qx-aggregator on a unix socket, the companion agent's socket)
// in a temporary run directory, runs the agent over a capture file with
// them, and prints what arrived where: the query families with their counts
// and latencies, the digest catalogue, the CSV query log, check-ins, events
// and query samples. Ends with status 1, naming the peer, when a peer got
// nothing.
//
//   qx-demo-peers AGENT CAPTURE BINDING
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/peers.h"
#include "tests/support/agent_process.h"

namespace {

using qx::e2e::Peers;
using qx::testsupport::AgentChild;
using qx::testsupport::HttpRequest;
using Points = std::vector<qx::telemetry::Observation>;
using nlohmann::json;

constexpr size_t kWidth = 110;  // longest line printed, texts are cut to fit

void Heading(const std::string& s) { std::printf("\n%s\n", s.c_str()); }

std::string Fmt(const char* f, auto... a) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

// One line of at most n characters (UTF-8 kept whole).
std::string Shorten(std::string s, size_t n) {
  for (char& c : s) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  // Runs of spaces (indented statements) read as one.
  s.erase(std::unique(s.begin(), s.end(), [](char a, char b) { return a == ' ' && b == ' '; }), s.end());
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  if (s.size() <= n) return s;
  size_t cut = n - 3;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "...";
}

std::string Hex(uint64_t id) { return Fmt("%016llx", static_cast<unsigned long long>(id)); }

// Right-aligned in `width` characters (µ is one character of two bytes).
std::string Latency(double us, int width) {
  return us < 1000 ? Fmt("%*.0f µs", width - 3, us) : Fmt("%*.1f ms", width - 3, us / 1000);
}

// The name of a CQL error code, as the protocol's documents call it.
std::string ErrorName(const std::string& code) {
  static const std::map<long, const char*> kNames = {
      {0x0000, "server error"},   {0x000A, "protocol error"}, {0x0100, "bad credentials"}, {0x1000, "unavailable"},
      {0x1001, "overloaded"},     {0x1002, "bootstrapping"},  {0x1003, "truncate error"},  {0x1100, "write timeout"},
      {0x1200, "read timeout"},   {0x1300, "read failure"},   {0x1400, "function failure"}, {0x1500, "write failure"},
      {0x2000, "syntax error"},   {0x2100, "unauthorized"},   {0x2200, "invalid"},          {0x2300, "config error"},
      {0x2400, "already exists"}, {0x2500, "unprepared"},
  };
  char* end = nullptr;
  const long v = std::strtol(code.c_str(), &end, 10);
  auto it = kNames.find(v);
  if (end == code.c_str() || *end != '\0' || it == kNames.end()) return "error " + code;
  return Fmt("error 0x%04lx %s", v, it->second);
}

const char* KindName(char k) {
  switch (k) {
    case 'q': return "QUERY";
    case 'p': return "PREPARE";
    case 'e': return "EXECUTE";
    default: return "close";
  }
}

int KindOrder(char k) { return std::string_view("qpec").find(k); }

// The agent's log line without the date and the pid: "[INFO] checkin OK".
std::string LogLine(const std::string& line) {
  const size_t level = line.find(" [");
  if (level == std::string::npos) return line;
  std::string s = line.substr(level + 1);
  const size_t pid = s.find("] pid[");
  if (pid != std::string::npos) {
    const size_t end = s.find("] ", pid + 6);
    if (end != std::string::npos) s = s.substr(0, pid + 1) + s.substr(end + 1);
  }
  return s;
}

// What one request to the API stand-in was, in words.
std::string ApiMeaning(const HttpRequest& q, std::vector<std::string>* detail) {
  const std::string path = q.Path();
  const json body = q.method == "GET" ? json() : json::parse(q.GunzippedBody(), nullptr, false);
  if (path.ends_with("/config") && q.method == "GET") return "fetches its remote settings (answered {}: none)";
  if (path.ends_with("/config/current")) {
    std::string token = "?";
    if (body.contains("Elems") && body["Elems"].contains("api-token")) token = body["Elems"]["api-token"].value("Value", "?");
    return Fmt("reports its effective settings: %zu options, the API token shown as %s",
               body.contains("Elems") ? body["Elems"].size() : size_t{0}, token.c_str());
  }
  if (path.ends_with("/checkin")) {
    std::map<std::string, std::vector<std::string>> byStatus;
    if (body.contains("tasks")) {
      for (const auto& t : body["tasks"]) {
        std::string name = t.value("name", "?");
        const std::string event = t.value("event", "");
        if (!event.empty()) name += " (" + Shorten(event, 60) + ")";
        byStatus[t.value("status", "?")].push_back(name);
      }
    }
    for (auto& [status, names] : byStatus) {
      std::sort(names.begin(), names.end());
      std::string line = Fmt("%-9s", status.c_str());
      for (size_t i = 0; i < names.size(); ++i) line += (i ? ", " : " ") + names[i];
      detail->push_back(line);
    }
    return Fmt("check-in: pid %lld, version %s, %zu tasks", body.value("pid", 0LL), body.value("version", "?").c_str(),
               body.contains("tasks") ? body["tasks"].size() : size_t{0});
  }
  if (path == qx::e2e::kEventsPath) {
    return Fmt("event \"%s\" (%s): %s", body.value("type", "?").c_str(), body.value("level", "?").c_str(),
               body.value("message", "?").c_str());
  }
  if (path == qx::e2e::kQueriesPath) return Fmt("uploads %zu digests to the catalogue", body.is_array() ? body.size() : 0);
  return "";
}

int Run(const std::string& agentPath, const std::string& capture, const std::string& binding) {
  Peers peers(1, "qx-demo");
  std::vector<std::string> args = peers.AgentArgs();
  args.push_back("--dump-file=" + capture);
  args.push_back("--binding=" + binding);

  Heading("Peers, on this host only (in " + peers.dir() + ")");
  std::printf("  %-16s %s (plain HTTP, which the agent allows for a loopback host)\n", "vendor API",
              (peers.api().BaseURL() + "/api").c_str());
  std::printf("  %-16s %s (per-second metrics)\n", "qx-aggregator", peers.aggregator().Address().c_str());
  std::printf("  %-16s %s (query samples)\n", "companion agent", peers.CompanionPath().c_str());
  std::printf("  %-16s %s\n", "CSV query log", peers.QueryLogPath().c_str());

  Heading("The agent");
  std::printf("  qx-cassa-query --dump-file=%s --binding=%s\n", capture.c_str(), binding.c_str());
  std::printf("                 (and options naming the peers above)\n");
  const auto start = std::chrono::steady_clock::now();
  AgentChild agent(agentPath, args, {"TZ=UTC"});
  const qx::testsupport::AgentResult r = agent.Wait();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("  ended with status %d after %.1f s; its log:\n", r.status, secs);
  for (size_t at = 0; at < r.err.size();) {
    size_t nl = r.err.find('\n', at);
    if (nl == std::string::npos) nl = r.err.size();
    std::printf("    %s\n", Shorten(LogLine(r.err.substr(at, nl - at)), kWidth - 4).c_str());
    at = nl + 1;
  }

  // The agent has ended: what it sent is all there, but the aggregator's
  // socket may still hold the last batch.
  Points points = peers.aggregator().Points();
  for (size_t before = 0; before != points.size();) {
    before = points.size();
    peers.aggregator().WaitPoints(before + 1, std::chrono::milliseconds(200));
    points = peers.aggregator().Points();
  }
  peers.companion().WaitClosed(std::chrono::seconds(2));
  const std::vector<HttpRequest> reqs = peers.api().Requests();
  const std::vector<qx::e2e::CatalogueRecord> catalogue = qx::e2e::Catalogue(reqs);
  std::map<uint64_t, std::string> digestOf;
  for (const auto& c : catalogue) digestOf[c.id] = c.digest;

  // ---- metrics
  auto families = qx::e2e::Families(points);
  std::vector<qx::e2e::Family> rows;
  for (const auto& [key, f] : families) rows.push_back(f);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.kind != b.kind) return KindOrder(a.kind) < KindOrder(b.kind);
    if (a.count != b.count) return a.count > b.count;
    return a.id < b.id;
  });
  const double total = qx::e2e::Sum(points, "host\\.totals\\.queries\\.tput");
  const double errors = qx::e2e::Sum(points, "host\\.totals\\.queries\\.errors\\.tput");
  Heading(Fmt("Query families: the metrics at qx-aggregator (%.0f requests, %.0f errors, %zu families)", total, errors,
              rows.size()));
  std::printf("  A family is one normalised statement (its digest) and one request kind; its id is\n"
              "  the first 8 bytes of the digest's MD5. Counts and latencies are summed over the run.\n\n");
  std::printf("  %-8s %-16s %5s %6s %11s %5s  %s\n", "request", "family id", "count", "errors", "avg latency", "rows",
              "digest");
  for (const auto& f : rows) {
    auto d = digestOf.find(f.id);
    const std::string digest = d == digestOf.end() ? "(not in the catalogue)" : d->second;
    std::printf("  %-8s %-16s %5.0f %6.0f %s %5.0f  %s\n", KindName(f.kind), Hex(f.id).c_str(), f.count, f.errors,
                Latency(f.AvgLatencyUs(), 11).c_str(), f.rows, Shorten(digest, kWidth - 62).c_str());
  }

  // ---- the API
  Heading(Fmt("The vendor API: %zu requests", reqs.size()));
  for (const auto& q : reqs) {
    std::vector<std::string> detail;
    const std::string meaning = ApiMeaning(q, &detail);
    std::string path = q.Path();
    const std::string hostPart = "/api/v2/hosts/1/agents/qx-cassa-query";
    if (path.rfind(hostPart, 0) == 0) path = "..." + path.substr(hostPart.size());
    std::printf("  %-4s %-26s %s\n", q.method.c_str(), path.c_str(), Shorten(meaning, kWidth - 34).c_str());
    for (const auto& d : detail) {
      // Wrapped at commas, continuation lines under the first name.
      std::string line = d;
      while (line.size() > kWidth - 34) {
        size_t cut = line.rfind(", ", kWidth - 34);
        if (cut == std::string::npos || cut < 12) break;
        std::printf("  %-31s %s,\n", "", line.substr(0, cut).c_str());
        line = std::string(10, ' ') + line.substr(cut + 2);
      }
      std::printf("  %-31s %s\n", "", line.c_str());
    }
  }

  Heading(Fmt("Digest catalogue: %zu digests sent to the API", catalogue.size()));
  std::printf("  %-16s  %-20s  %s\n", "family id", "(sent as decimal)", "digest");
  for (const auto& c : catalogue) {
    std::printf("  %-16s  %20llu  %s\n", Hex(c.id).c_str(), static_cast<unsigned long long>(c.id),
                Shorten(c.digest, kWidth - 44).c_str());
  }

  // ---- the CSV log: time, id, digest, the text first seen
  const qx::e2e::CsvRows csv = qx::e2e::ParseCsv(qx::e2e::FileText(peers.QueryLogPath()));
  Heading(Fmt("CSV query log: %zu rows, one per new family, with the first text seen", csv.size()));
  std::printf("  %-26s  %-16s  %s\n", "capture time", "family id", "text as the client sent it");
  for (const auto& row : csv) {
    if (row.size() != 4) {
      std::printf("  (a row of %zu fields)\n", row.size());
      continue;
    }
    const std::string when = row[0].substr(0, std::min<size_t>(26, row[0].find(" +")));
    std::printf("  %-26s  %-16s  %s\n", when.c_str(), Hex(std::strtoull(row[1].c_str(), nullptr, 10)).c_str(),
                Shorten(row[3], kWidth - 48).c_str());
  }

  // ---- the companion
  const std::vector<std::string> streams = peers.companion().Streams();
  std::vector<qx::e2e::QuerySample> samples;
  std::string decodeError;
  for (const auto& s : streams) {
    std::string err;
    for (auto& q : qx::e2e::DecodeSamples(s, &err)) samples.push_back(std::move(q));
    if (!err.empty()) decodeError = err;
  }
  std::set<uint64_t> sampled;
  for (const auto& q : samples) sampled.insert(q.query);
  Heading(Fmt("Query samples at the companion agent: %zu samples of %zu families", samples.size(), sampled.size()));
  std::printf("  Whole statements with their keyspace, client and latency, a few per family.\n\n");
  std::printf("  %-16s  %-8s  %-21s %10s  %s\n", "family id", "keyspace", "client", "latency", "text");
  for (const auto& q : samples) {
    std::string text = q.text.empty() ? "(no text: an EXECUTE carries only the statement id)" : q.text;
    if (!q.error.empty()) text = "[" + ErrorName(q.error) + "] " + text;
    std::printf("  %-16s  %-8s  %-21s %s  %s\n", Hex(q.query).c_str(), q.database.empty() ? "-" : q.database.c_str(),
                q.origin.c_str(), Latency(q.latency * 1e6, 10).c_str(), Shorten(text, kWidth - 65).c_str());
  }
  if (!decodeError.empty()) std::printf("  (a stream did not decode: %s)\n", decodeError.c_str());

  // ---- did every peer get something?
  std::vector<std::string> missing;
  if (r.status != 0) missing.push_back(Fmt("the agent ended with status %d (its log is above)", r.status));
  if (families.empty()) missing.push_back("qx-aggregator received no query metrics");
  if (catalogue.empty()) missing.push_back("the vendor API received no digest");
  if (std::none_of(reqs.begin(), reqs.end(), [](const auto& q) { return q.Path().ends_with("/checkin"); })) {
    missing.push_back("the vendor API received no check-in");
  }
  if (csv.empty()) missing.push_back("the CSV query log is empty");
  if (samples.empty()) missing.push_back("the companion agent received no query sample");
  if (!decodeError.empty()) missing.push_back("a companion stream did not decode: " + decodeError);
  if (!missing.empty()) {
    for (const auto& m : missing) std::fprintf(stderr, "demo: %s\n", m.c_str());
    return 1;
  }
  std::printf("\nEvery peer received what the agent saw in the capture.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s AGENT CAPTURE BINDING\n", argv[0]);
    return 2;
  }
  try {
    return Run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo: %s\n", e.what());
    return 1;
  }
}
