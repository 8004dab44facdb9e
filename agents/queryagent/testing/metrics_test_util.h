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

// The numbers and flags are the event's own (query::QueryEvent holds them);
// the texts are the fake's, which the event reads by address.
struct FakeEvent : query::QueryEvent {
  std::string action = "query", app, connId, db, digest, error, origin, text, user, verb;
  std::vector<digest::Tag> tags;
  using query::QueryEvent::badIndex, query::QueryEvent::blacklisted, query::QueryEvent::cursor,
      query::QueryEvent::duration, query::QueryEvent::id, query::QueryEvent::noIndex, query::QueryEvent::rows,
      query::QueryEvent::slow, query::QueryEvent::timestamp, query::QueryEvent::truncated,
      query::QueryEvent::warnings;

  FakeEvent() {
    id = 0x1122334455667788ULL;
    duration = std::chrono::microseconds(100);
    point();
  }
  FakeEvent(const FakeEvent& o) : FakeEvent() { *this = o; }
  FakeEvent& operator=(const FakeEvent& o) {
    query::QueryEvent::operator=(o);
    action = o.action, app = o.app, connId = o.connId, db = o.db, digest = o.digest, error = o.error;
    origin = o.origin, text = o.text, user = o.user, verb = o.verb, tags = o.tags;
    point();
    return *this;
  }

 private:
  void point() {
    action_ = &action, app_ = &app, connId_ = &connId, db_ = &db, digest_ = &digest, error_ = &error;
    origin_ = &origin, text_ = &text, user_ = &user, verb_ = &verb, tags_ = &tags;
  }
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
