// Digest throughput over the query texts of the real captures and over
// synthetic long queries. Each iteration copies the query into a work buffer
// (the digest rewrites it) and digests it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/testing/capture_texts.h"
#include "tests/support/paths.h"

namespace qx::digest {
namespace {

// The printable query texts of a capture, at least 6 bytes long: header-like
// bytes inside other frames do not pass as queries.
std::vector<std::string> QueryTexts(const std::string& capture) {
  return corpus::QueryTexts(capture, [](std::string_view text) {
    if (text.size() < 6) return false;
    for (char c : text) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') return false;
    }
    return true;
  });
}

const std::vector<std::string>& CaptureQueries() {
  static const std::vector<std::string> queries = [] {
    std::vector<std::string> all;
    for (const char* name :
         {"cqltrace-v3-load.pcap", "cqltrace-v3-simple.pcap", "ndpi-v4-session.pcap",
          "packetbeat-v4-compressed.pcap", "packetbeat-v4-create-index.pcap",
          "packetbeat-v4-create-keyspace.pcap", "packetbeat-v4-create-table.pcap",
          "packetbeat-v4-insert.pcap", "packetbeat-v4-mixed-frame.pcap",
          "packetbeat-v4-select.pcap", "packetbeat-v4-select-via-index.pcap",
          "packetbeat-v4-trace-err.pcap"}) {
      for (std::string& q : QueryTexts(testsupport::Testdata(name))) all.push_back(std::move(q));
    }
    return all;
  }();
  return queries;
}

void DigestAll(benchmark::State& state, const std::vector<std::string>& queries,
               std::int64_t maxLen) {
  if (queries.empty()) {
    state.SkipWithError("no query texts");
    return;
  }
  Options options;
  options.maxDigestLen = maxLen;
  std::size_t longest = 0;
  std::int64_t bytes = 0;
  for (const std::string& q : queries) {
    longest = std::max(longest, q.size());
    bytes += static_cast<std::int64_t>(q.size());
  }
  std::string work(longest, '\0');
  for (auto _ : state) {
    for (const std::string& q : queries) {
      std::copy(q.begin(), q.end(), work.begin());
      Result r = DigestWith(options, std::span<char>(work.data(), q.size()), kCassa);
      benchmark::DoNotOptimize(r.digest.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(queries.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["queries"] = static_cast<double>(queries.size());
  state.counters["avg_len"] = static_cast<double>(bytes) / static_cast<double>(queries.size());
}

void BM_CaptureQueries(benchmark::State& state) { DigestAll(state, CaptureQueries(), 2048); }
BENCHMARK(BM_CaptureQueries);

// About 2 KiB: a select with comments, literals, UUIDs, an IN list and a
// subquery.
std::string Query2K() {
  std::string q = "/* app=billing user=svc_42 trace=0af7651916cd43dd */ SELECT id, name, created_at, "
                  "payload_v2, col_1a2b FROM ks_prod.events_2024_01 WHERE tenant = 'acme' AND id = "
                  "6ba7b810-9dad-11d1-80b4-00c04fd430c8 AND day IN (";
  for (int k = 0; q.size() < 1500; ++k) q += (k ? ", " : "") + std::to_string(20240100 + k);
  q += ") AND kind = 'click' AND score >= -1.5e3 AND (flag = true OR flag = NULL) AND "
       "parent IN (SELECT id FROM ks_prod.parents WHERE x = 1) ";
  while (q.size() < 2048) q += "AND attr_" + std::to_string(q.size()) + " = 'v' ";
  return q + "LIMIT 100 ALLOW FILTERING;";
}

// About 20 KiB: a multi-row insert (one VALUES list of many groups), long IN
// lists and many directly repeated groups.
std::string Query20K() {
  std::string q = "INSERT INTO ks.t (a, b, c) VALUES ";
  for (int k = 0; q.size() < 8000; ++k) {
    q += (k ? ", (" : "(") + std::to_string(k) + ", 'text " + std::to_string(k) + "', 0x" +
         std::to_string(1000 + k) + ")";
  }
  q += "; SELECT * FROM ks.t WHERE a IN (";
  for (int k = 0; q.size() < 14000; ++k) q += (k ? ", " : "") + std::to_string(k * 7);
  q += ") AND b IN (";
  for (int k = 0; q.size() < 17000; ++k) q += (k ? ", '" : "'") + std::to_string(k) + "'";
  q += ") AND c = f(1) ";
  for (int k = 0; q.size() < 20480; ++k) q += "f(" + std::to_string(k) + ") ";
  return q;
}

// About 20 KiB of groups that never repeat: the worst case of the
// repeated-group search.
std::string Query20KDistinctGroups() {
  std::string q = "select x";
  for (int k = 0; q.size() < 20480; ++k) {
    q += " (";
    for (int v = k; v > 0 || q.back() == '('; v /= 26) q += static_cast<char>('g' + v % 20);
    q += ")";
  }
  return q;
}

void BM_Synthetic2K(benchmark::State& state) { DigestAll(state, {Query2K()}, state.range(0)); }
BENCHMARK(BM_Synthetic2K)->Arg(2048)->Arg(kMaxDigestLenUnlimited);

void BM_Synthetic20K(benchmark::State& state) { DigestAll(state, {Query20K()}, state.range(0)); }
BENCHMARK(BM_Synthetic20K)->Arg(2048)->Arg(kMaxDigestLenUnlimited);

void BM_Synthetic20KDistinctGroups(benchmark::State& state) {
  DigestAll(state, {Query20KDistinctGroups()}, state.range(0));
}
BENCHMARK(BM_Synthetic20KDistinctGroups)->Arg(kMaxDigestLenUnlimited);

}  // namespace
}  // namespace qx::digest

BENCHMARK_MAIN();
