#include "agents/snifferagent/option_checks.h"

#include <chrono>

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
  if (rt::Error err = SetOptionText(scratch, name, text, &known)) return err;
  if (!known) return {};
  return CheckOption(name, scratch);
}

}  // namespace qx::snifferagent
