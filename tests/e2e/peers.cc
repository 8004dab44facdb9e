/*
 * Runs the agent's local peers and reads back what the agent sent them. The free functions turn
 * aggregator observations into per-family sums, API request bodies into catalogue records, CSV
 * text into rows, and gob streams into query samples. CompanionRecorder owns a unix socket and a
 * background thread. That thread accepts connections and appends each connection's bytes to its
 * own stream under a mutex, waking waiters on every change. Peers builds the API server, the
 * aggregator listener and the recorder inside one temporary directory, and stops the recorder
 * first.
 */
#include "tests/e2e/peers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/gob/decoder.h"

namespace qx::e2e {

namespace {

// Accepts exactly 16 lowercase hex digits, most significant first, so "000000000000002a" gives 42.
// Uppercase or any other character fails and leaves *out untouched.
bool ParseHex16(std::string_view s, uint64_t* out) {
  if (s.size() != 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

std::map<std::pair<char, uint64_t>, Family> Families(const std::vector<telemetry::Observation>& points) {
  static constexpr std::string_view kPrefix = "host.queries.";
  std::map<std::pair<char, uint64_t>, Family> out;
  for (const auto& p : points) {
    std::string_view n = p.Name;
    // host.queries.<kind>.<16 hex digits>.<figure>
    if (n.substr(0, kPrefix.size()) != kPrefix) continue;
    n.remove_prefix(kPrefix.size());
    // After the prefix the name must be "<kind>.<16 hex>.<figure>": the kind at 0, dots at 1 and
    // 18, and the figure from 19. The size check of 19 keeps n[18] in range.
    if (n.size() < 2 + 16 + 1 || n[1] != '.' || n[18] != '.') continue;
    const char kind = n[0];
    uint64_t id = 0;
    // Only the kinds q, p, e and c are counted.
    if (std::string_view("qpec").find(kind) == std::string_view::npos || !ParseHex16(n.substr(2, 16), &id)) continue;
    const std::string_view figure = n.substr(19);
    // operator[] creates the family on its first point. A point with an unrecognised or empty
    // figure still creates the entry but adds to no figure.
    Family& f = out[{kind, id}];
    f.kind = kind;
    f.id = id;
    if (figure == "tput") {
      f.count += p.Value;
    } else if (figure == "time_us") {
      f.timeUs += p.Value;
    } else if (figure == "errors.tput") {
      f.errors += p.Value;
    } else if (figure == "affected_rows.tput") {
      f.rows += p.Value;
    }
  }
  return out;
}

// FullMatch needs the pattern to cover the whole name, so "host\\.queries\\..*" skips names that
// merely contain it.
double Sum(const std::vector<telemetry::Observation>& points, const std::string& pattern) {
  const RE2 re(pattern);
  double s = 0;
  for (const auto& p : points) {
    if (RE2::FullMatch(p.Name, re)) s += p.Value;
  }
  return s;
}

double Largest(const std::vector<telemetry::Observation>& points, const std::string& name) {
  // -1 is returned when no point has this name.
  double v = -1;
  for (const auto& p : points) {
    if (p.Name == name && p.Value > v) v = p.Value;
  }
  return v;
}

std::vector<CatalogueRecord> Catalogue(const std::vector<testsupport::HttpRequest>& requests) {
  std::vector<CatalogueRecord> out;
  for (const std::string& body : Bodies(requests, "PUT", kQueriesPath)) {
    // Parsing with exceptions off turns bad JSON into a discarded value, which is not an array. It
    // is kept as an id 0 record that carries the raw body.
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_array()) {
      out.push_back({0, "(a body that is not a JSON list: " + body + ")"});
      continue;
    }
    for (const auto& q : j) {
      CatalogueRecord r;
      // The id travels as a decimal text.
      const std::string id = q.value("id", std::string());
      // A missing or non-numeric id parses as 0.
      r.id = std::strtoull(id.c_str(), nullptr, 10);
      r.digest = q.value("digest", std::string());
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<std::string> Bodies(const std::vector<testsupport::HttpRequest>& requests, std::string_view method,
                                std::string_view path) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    // Method and path must match exactly. The body is stored gunzipped.
    if (r.method == method && r.Path() == path) out.push_back(r.GunzippedBody());
  }
  return out;
}

CsvRows ParseCsv(std::string_view s) {
  CsvRows rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < s.size() && s[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        // A lone quote ends quoting; any following characters still join the same field.
        quoted = false;
      }
    } else if (c == '"' && field.empty()) {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field += c;
    }
  }
  // Empty input gives no rows. A last line without its newline is still kept as a row.
  if (!field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string FileText(const std::string& path) {
  // A missing file reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint64_t QueryIdOf(std::string_view digest) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // MD5 gives 16 bytes. Any failure returns 0.
  if (EVP_Digest(digest.data(), digest.size(), md, &len, EVP_md5(), nullptr) != 1 || len < 8) return 0;
  uint64_t id = 0;
  // Big-endian: md[0] becomes the top byte of the id.
  for (int i = 0; i < 8; ++i) id = id << 8 | md[i];
  return id;
}

std::vector<QuerySample> DecodeSamples(const std::string& stream, std::string* err) {
  std::vector<QuerySample> out;
  size_t pos = 0;
  // The reader hands the decoder bytes from pos onward and reports EOF only once all of them have
  // been consumed. It captures pos and stream by reference, so the decoder must not outlive this
  // call.
  gob::Decoder d([&](uint8_t* b, size_t n) -> rt::Result<size_t> {
    if (pos == stream.size()) return rt::ErrEOF();
    const size_t k = std::min(n, stream.size() - pos);
    std::memcpy(b, stream.data() + pos, k);
    pos += k;
    return k;
  });
  err->clear();
  for (;;) {
    QuerySample s;
    std::vector<uint8_t> text;
    // The field table is rebuilt every round because it points into this round's fresh s and text.
    const gob::Field fields[] = {
        {"Query", &s.query},     {"Database", &s.database},   {"User", &s.user},
        {"Origin", &s.origin},   {"Host", &s.host},           {"Ts", &s.ts},
        {"Latency", &s.latency}, {"Text", &text},             {"Truncated", &s.truncated},
        {"SampleError", &s.error}, {"SampleWarnings", &s.warnings},
    };
    rt::Error e = d.Decode(fields);
    if (e) {
      // A clean EOF between records leaves *err empty. Any other error is recorded, and the
      // samples decoded so far are returned.
      if (!e.Is(rt::ErrEOF())) *err = e.String();
      return out;
    }
    s.text.assign(text.begin(), text.end());
    out.push_back(std::move(s));
  }
}

// ---- CompanionRecorder -------------------------------------------------------------------------

CompanionRecorder::CompanionRecorder(const std::string& path) : path_(path) {
  // The parent directory is created and any stale socket file removed, so that bind can succeed.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  unlink(path.c_str());
  listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminator. a{} zeroes the struct, so the copy stays
  // terminated.
  if (listen_ < 0 || path.size() >= sizeof a.sun_path) throw std::runtime_error("companion socket: " + path);
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  // The pipe is the stop signal that Serve polls alongside the listener.
  if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0 ||
      pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("companion socket " + path + ": " + std::strerror(errno));
  }
  // The thread starts last, once every descriptor it polls exists.
  thread_ = std::thread([this] { Serve(); });
}

CompanionRecorder::~CompanionRecorder() {
  (void)!write(stop_[1], "x", 1);
  thread_.join();
  close(stop_[0]);
  close(stop_[1]);
  close(listen_);
  unlink(path_.c_str());
}

bool CompanionRecorder::WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                                std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // done runs under mu_ and is re-checked on every notify from Serve. It must not call Streams or
  // Accepted, because they lock the same non-recursive mutex.
  return cv_.wait_for(lk, timeout, [&] { return done(streams_); });
}

bool CompanionRecorder::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return open_ == 0; });
}

std::vector<std::string> CompanionRecorder::Streams() {
  std::lock_guard lk(mu_);
  return streams_;
}

size_t CompanionRecorder::Accepted() {
  std::lock_guard lk(mu_);
  // Counts every accepted connection, including closed ones, since streams are never removed.
  return streams_.size();
}

void CompanionRecorder::Serve() {
  std::vector<std::pair<int, size_t>> conns;  // fd, stream index
  for (;;) {
    // The poll set is rebuilt each round, so entries from 2 on follow the connections as they
    // stood when poll ran.
    std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
    for (const auto& c : conns) fds.push_back({c.first, POLLIN, 0});
    // A failed poll, for example one interrupted by a signal, is simply retried.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    // Stop wins over pending data; bytes not yet read are dropped.
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        std::lock_guard lk(mu_);
        // The index is taken before the push, so it names the new empty stream.
        conns.emplace_back(c, streams_.size());
        streams_.emplace_back();
        ++open_;
        cv_.notify_all();
      }
    }
    for (size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      auto it = std::find_if(conns.begin(), conns.end(), [&](const auto& p) { return p.first == fds[k].fd; });
      char buf[65536];
      // A read of zero (peer closed) or an error closes the connection and lowers open_, which
      // WaitClosed watches.
      const ssize_t n = read(it->first, buf, sizeof buf);
      std::lock_guard lk(mu_);
      if (n > 0) {
        streams_[it->second].append(buf, static_cast<size_t>(n));
      } else {
        close(it->first);
        conns.erase(it);
        --open_;
      }
      cv_.notify_all();
    }
  }
  for (const auto& c : conns) close(c.first);
}

// ---- Peers --------------------------------------------------------------------------------------

Peers::Peers(uint64_t hostId, const std::string& prefix) : hostId_(hostId), dir_(prefix) {
  // Plain HTTP, not TLS.
  api_ = std::make_unique<testsupport::HttpsServer>(/*tls=*/false);
  aggregator_ = testsupport::AggregatorListener::Unix(dir_.Path("aggr.sock"));
  companion_ = std::make_unique<CompanionRecorder>(CompanionPath());
}

Peers::~Peers() {
  // The recorder's thread stops first; the temporary directory goes last, as a member, after this
  // body.
  companion_.reset();
  aggregator_.reset();
  api_->Stop();
}

// For host 7 this gives "<dir>/qx-cassa-metrics_7/ipc"; the recorder creates the subdirectory.
std::string Peers::CompanionPath() const { return dir_.Path("qx-cassa-metrics_") + std::to_string(hostId_) + "/ipc"; }

// The run and lock directories are both the temporary directory.
std::vector<std::string> Peers::AgentArgs() const {
  return {"--api-token=e2e-token",
          "--host-id=" + std::to_string(hostId_),
          "--api-uri=" + api_->BaseURL() + "/api",
          "--aggr-uri=" + aggregator_->Address(),
          "--run-dir=" + dir_.path(),
          "--lock-dir=" + dir_.path(),
          "--query-log=" + QueryLogPath(),
          "--log-type=stderr"};
}

}  // namespace qx::e2e
