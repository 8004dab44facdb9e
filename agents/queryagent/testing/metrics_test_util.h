// Query events with settable fields for the analytics tests and benchmarks
// (header only, never linked into the agent).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "core/telemetry/telemetry.h"

namespace qx::queryagent::testutil {

struct FakeEvent : query::QueryEvent {
  std::string action = "query", app, connId, db, digest, error, origin, text, user, verb;
  uint64_t rows = 0, id = 0x1122334455667788ULL;
  rt::Duration duration = std::chrono::microseconds(100);
  std::vector<digest::Tag> tags;
  rt::WallTime timestamp{};
  uint32_t warnings = 0;
  bool badIndex = false, noIndex = false, slow = false, truncated = false, blacklisted = false, cursor = false;

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return rows; }
  const std::string& ApplicationName() const override { return app; }
  bool BadIndexFlag() const override { return badIndex; }
  const std::string& ConnectionId() const override { return connId; }
  const std::string& Database() const override { return db; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  rt::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor; }
  bool NoIndexFlag() const override { return noIndex; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  bool SlowQueryFlag() const override { return slow; }
  const std::vector<digest::Tag>& Tags() const override { return tags; }
  const std::string& Text() const override { return text; }
  bool TextIsEmpty() const override { return text.empty(); }
  rt::WallTime Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

inline query::QueryEventPtr Share(FakeEvent e) { return std::make_shared<const FakeEvent>(std::move(e)); }

// A point as a test compares it.
struct Point {
  double value;
  char type;
  friend bool operator==(const Point&, const Point&) = default;
};
inline std::ostream& operator<<(std::ostream& o, const Point& p) { return o << p.value << " " << p.type; }
using Points = std::map<std::string, Point>;

inline Points PointsOf(const telemetry::Sample& s) {
  Points out;
  for (const auto& [key, sp] : s.Points) out[sp.Name] = Point{sp.Value, static_cast<char>(sp.Type)};
  return out;
}

// The points whose names start with prefix.
inline Points WithPrefix(const Points& p, const std::string& prefix) {
  Points out;
  for (auto it = p.lower_bound(prefix); it != p.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    out.insert(*it);
  }
  return out;
}

inline std::optional<double> ValueOf(const Points& p, const std::string& name) {
  auto it = p.find(name);
  if (it == p.end()) return std::nullopt;
  return it->second.value;
}

}  // namespace qx::queryagent::testutil
