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

// The pieces ParseDebugQueries reads: cut at single spaces, blanks trimmed,
// empty ones skipped.
size_t DebugQueryPieces(const std::string& text) {
  size_t n = 0;
  for (std::string_view piece : strs::Split(text, " ")) {
    if (piece.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos) ++n;
  }
  return n;
}

// A bound that is no range: why the value is refused (empty when it is
// fine). The value itself is not shown in the refusal: it may be long.
struct Bound {
  const char* name;
  std::string (*why)(const AgentOptions&);
};

const Bound kBounds[] = {
    // The capture filter tests every endpoint's host and port.
    {"binding",
     [](const AgentOptions& o) {
       const size_t n = BindingEndpoints(o.binding);
       return n > kMaxBindings ? gofmt::Sprintf("names %d endpoints; at most %d are allowed", n, kMaxBindings)
                               : std::string();
     }},
    // Every bad piece is logged with the whole text: the output grows with
    // the square of its length.
    {"debug-queries",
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

// Why the value of a bounded option is refused; empty when it is fine.
std::string OutOfRange(const OptionRange& r, const AgentOptions& o) {
  if (InRange(r, o)) return "";
  const std::string range = RangeText(r);
  return range.rfind("at most ", 0) == 0 ? "must be " + range : "must lie in " + range;
}

// Paths, sockets and destinations: a fetched value for one of these would
// let the API choose what the agent, as root, writes, reads or sends where.
const char* const kLocalOnly[] = {
    "config-file", "dump-file", "log-dir",  "log-type",  "lock-dir",          "pid-dir",
    "query-log",   "run-dir",   "api-uri",  "proxy-uri", "aggr-uri",          "mysql-metrics-uri",
};

// What the API may set of the log's rotation: it cannot switch rotation off
// (a log-max-size of 0) nor keep every backup (a log-max-backups of 0), and
// what it sets keeps the log on disk within (10 + 1) x 100 MB. Local
// settings keep the whole range: they are the operator's own choice.
const OptionRange kApiRanges[] = {
    {"log-max-size", &AgentOptions::log_max_size, 1, kMaxApiLogMaxSize},
    {"log-max-backups", &AgentOptions::log_max_backups, 1, kMaxApiLogMaxBackups},
};

// Why a value fetched from the API lies outside what the API may set.
rt::Error OutOfApiRange(const std::string& name, const std::string& text) {
  for (const OptionRange& r : kApiRanges) {
    if (name != r.name) continue;
    AgentOptions scratch;
    bool known = false;
    if (SetOptionText(scratch, name, text, &known) || InRange(r, scratch)) return {};
    return rt::Error::New("must lie in " + RangeText(r) + " when it comes from the API");
  }
  return {};
}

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
  std::string why;
  if (const OptionRange* r = FindOptionRange(name)) why = OutOfRange(*r, o);
  if (const Bound* b = FindBound(name)) why = b->why(o);
  if (why.empty()) return {};
  return rt::Error::New(why);
}

void CheckLimits(const AgentOptions& o) {
  for (const OptionRange& r : OptionRanges()) {
    std::string why = OutOfRange(r, o);
    if (!why.empty()) log::Fatalf("invalid value %s for --%s: %s", ValueText(r, o), r.name, why);
  }
  for (const Bound& b : kBounds) {
    std::string why = b.why(o);
    if (!why.empty()) log::Fatalf("invalid value for --%s: %s", b.name, why);
  }
}

size_t BindingEndpoints(const std::string& binding) {
  return binding.empty() ? 0 : static_cast<size_t>(std::count(binding.begin(), binding.end(), ',')) + 1;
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

bool MayShowValue(const std::string& name) {
  return !IsLocalOnlyOption(name) && !IsSensitiveOption(name);
}

bool IsLocalOnlyOption(const std::string& name) {
  return std::find(std::begin(kLocalOnly), std::end(kLocalOnly), name) != std::end(kLocalOnly);
}

rt::Error CheckFetchedOption(const std::string& name, const std::string& text) {
  if (IsLocalOnlyOption(name)) return rt::Error::New("only a local setting may name a path or a destination");
  // Also for the configuration's own options (version, help), which the
  // agent's table leaves out.
  if (rt::Error err = NulByte(text)) return err;
  if (rt::Error err = CheckOptionText(name, text)) return err;
  return OutOfApiRange(name, text);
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
