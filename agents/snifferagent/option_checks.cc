#include "agents/snifferagent/option_checks.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "agents/queryagent/sample_filters.h"
#include "core/gofmt/gofmt.h"
#include "core/strs/strs.h"
#include "log/log.h"

namespace qx::snifferagent {

namespace {

// One bounded option: its value as a refusal shows it (empty: not shown)
// and why the value is refused (empty when it is fine).
struct Bound {
  const char* name;
  std::string (*shown)(const AgentOptions&);
  std::string (*why)(const AgentOptions&);
};

std::string AtLeastOne(int64_t v) { return v < 1 ? "must be at least 1" : ""; }
std::string NotNegative(int64_t v) { return v < 0 ? "must not be negative" : ""; }
std::string InRange(int64_t v, int64_t lo, int64_t hi) {
  return v < lo || v > hi ? gofmt::Sprintf("must lie in %d to %d", lo, hi) : "";
}

// The pieces ParseDebugQueries reads: cut at single spaces, blanks trimmed,
// empty ones skipped.
size_t DebugQueryPieces(const std::string& text) {
  size_t n = 0;
  for (std::string_view piece : strs::Split(text, " ")) {
    if (piece.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos) ++n;
  }
  return n;
}

const Bound kBounds[] = {
    {"max-conn", [](const AgentOptions& o) { return std::to_string(o.max_conn); },
     [](const AgentOptions& o) { return AtLeastOne(o.max_conn); }},
    {"max-sample-length", [](const AgentOptions& o) { return std::to_string(o.max_sample_length); },
     [](const AgentOptions& o) { return NotNegative(o.max_sample_length); }},
    {"max-important-sample-length", [](const AgentOptions& o) { return std::to_string(o.max_important_sample_length); },
     [](const AgentOptions& o) { return NotNegative(o.max_important_sample_length); }},
    {"max-sample-slots", [](const AgentOptions& o) { return std::to_string(o.max_sample_slots); },
     [](const AgentOptions& o) { return InRange(o.max_sample_slots, 1, kMaxSampleSlotsLimit); }},
    {"digest-queue-size", [](const AgentOptions& o) { return std::to_string(o.digest_queue_size); },
     [](const AgentOptions& o) { return AtLeastOne(o.digest_queue_size); }},
    {"max-query-slots", [](const AgentOptions& o) { return std::to_string(o.max_query_slots); },
     [](const AgentOptions& o) { return AtLeastOne(o.max_query_slots); }},
    // The robust task runner measures failure rates over this period; without
    // one it would give up at the first burst.
    {"robust-timeout",
     [](const AgentOptions& o) { return gofmt::Sprintf("%v", gofmt::Duration{o.robust_timeout.count()}); },
     [](const AgentOptions& o) {
       return o.robust_timeout <= std::chrono::nanoseconds::zero() ? std::string("must be above 0") : std::string();
     }},
    // Each level adds the whole filter again, so a large value builds a
    // filter nobody can compile (and a line of megabytes in the log).
    {"vlan-level", [](const AgentOptions& o) { return std::to_string(o.vlan_level); },
     [](const AgentOptions& o) { return InRange(o.vlan_level, 0, kMaxVlanLevel); }},
    // Reserved in memory as one buffer when the query log opens.
    {"query-log-buffer-size", [](const AgentOptions& o) { return std::to_string(o.query_log_buffer_size); },
     [](const AgentOptions& o) {
       return o.query_log_buffer_size > kMaxQueryLogBufferSize
                  ? gofmt::Sprintf("must be at most %d", kMaxQueryLogBufferSize)
                  : std::string();
     }},
    // Every bad piece is logged with the whole text: the output grows with
    // the square of its length. The text itself is not repeated here.
    {"debug-queries", [](const AgentOptions&) { return std::string(); },
     [](const AgentOptions& o) {
       if (o.debug_queries.size() > kMaxDebugQueriesLength) {
         return gofmt::Sprintf("must be at most %d bytes long", kMaxDebugQueriesLength);
       }
       if (DebugQueryPieces(o.debug_queries) > kMaxDebugQueries) {
         return gofmt::Sprintf("must hold at most %d ids", kMaxDebugQueries);
       }
       return std::string();
     }},
};

// Paths, sockets and destinations: a fetched value for one of these would
// let the API choose what the agent, as root, writes, reads or sends where.
const char* const kLocalOnly[] = {
    "config-file", "dump-file", "log-dir",  "log-type",  "lock-dir",          "pid-dir",
    "query-log",   "run-dir",   "api-uri",  "proxy-uri", "aggr-uri",          "mysql-metrics-uri",
};

// Every layer refuses a value with a NUL byte: the text would be cut short
// there wherever it becomes a path or a C string.
rt::Error NulByte(const std::string& text) {
  if (text.find('\0') == std::string::npos) return {};
  return rt::Error::New("value contains a NUL byte");
}

// The checks that later start-up steps make, whose failure ends start-up
// with the step's own message when the value is a local one.
rt::Error CheckStartupStep(const std::string& name, const AgentOptions& o) {
  if (name == "capture-mode") {
    return ParseCaptureMode(o.capture_mode) ? rt::Error() : rt::Error::New("Unknown capture mode");
  }
  if (name == "query-audit-pattern") {
    return queryagent::MakeSampleFilters({.auditPattern = o.query_audit_pattern}).err();
  }
  if (name == "query-whitelist-pattern") {
    return queryagent::MakeSampleFilters({.whitelistPattern = o.query_whitelist_pattern}).err();
  }
  if (name == "query-blacklist-pattern") {
    return queryagent::MakeSampleFilters({.blacklistPattern = o.query_blacklist_pattern}).err();
  }
  if (name == "query-comment-pattern") return CompileCommentPattern(o.query_comment_pattern).err();
  return {};
}

const Bound* FindBound(const std::string& name) {
  for (const Bound& b : kBounds) {
    if (name == b.name) return &b;
  }
  return nullptr;
}

}  // namespace

rt::Error CheckOption(const std::string& name, const AgentOptions& o) {
  const Bound* b = FindBound(name);
  if (b == nullptr) return {};
  std::string why = b->why(o);
  if (why.empty()) return {};
  return rt::Error::New(why);
}

void CheckLimits(AgentOptions& o) {
  for (const Bound& b : kBounds) {
    std::string why = b.why(o);
    if (why.empty()) continue;
    std::string shown = b.shown(o);
    if (shown.empty()) {
      log::Fatalf("invalid value for --%s: %s", b.name, why);
    } else {
      log::Fatalf("invalid value %s for --%s: %s", shown, b.name, why);
    }
  }
  // The capture filter tests at most 8 low port bits; the counters must be
  // scaled by what it actually keeps.
  if (o.capture_subsampling > kMaxCaptureSubsampling) {
    log::Warnf("capture-subsampling %d is above %d; using %d", o.capture_subsampling, kMaxCaptureSubsampling,
               kMaxCaptureSubsampling);
    o.capture_subsampling = kMaxCaptureSubsampling;
  }
}

rt::Error CheckOptionText(const std::string& name, const std::string& text) {
  AgentOptions scratch;
  bool known = false;
  rt::Error parsed = SetOptionText(scratch, name, text, &known);
  if (!known) return {};
  if (rt::Error err = NulByte(text)) return err;
  if (parsed) return parsed;
  if (rt::Error err = CheckOption(name, scratch)) return err;
  return CheckStartupStep(name, scratch);
}

bool IsLocalOnlyOption(const std::string& name) {
  return std::find(std::begin(kLocalOnly), std::end(kLocalOnly), name) != std::end(kLocalOnly);
}

rt::Error CheckFetchedOption(const std::string& name, const std::string& text) {
  if (IsLocalOnlyOption(name)) return rt::Error::New("only a local setting may name a path or a destination");
  // Also for the configuration's own options (version, help), which the
  // agent's table leaves out.
  if (rt::Error err = NulByte(text)) return err;
  return CheckOptionText(name, text);
}

std::optional<CaptureMode> ParseCaptureMode(const std::string& text) {
  std::string mode = text;
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  if (mode == "sync") return CaptureMode::kSync;
  if (mode == "async") return CaptureMode::kAsync;
  if (mode == "auto") return CaptureMode::kAuto;
  return std::nullopt;
}

rt::Result<std::shared_ptr<const re2::RE2>> CompileCommentPattern(const std::string& pattern) {
  if (pattern.empty() || pattern == "*") return std::shared_ptr<const re2::RE2>();
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) {
    return rt::Error::New(gofmt::Sprintf("Invalid query-comment-pattern regexp %q : %v", pattern, re->error()));
  }
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

}  // namespace qx::snifferagent
