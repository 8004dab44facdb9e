// A filter event with settable fields, and a manual time, for the filter
// tests (header only, never linked into the agent).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agents/queryagent/filter/sample_filter.h"

namespace qx::filter::testutil {

struct TestEvent : Event {
  std::string action = "query", db, error, origin, text = "SELECT * FROM t", user;
  rt::Duration duration = std::chrono::milliseconds(5);
  bool cursor = false;
  uint64_t id = 0x1122334455667788ULL;
  std::vector<digest::Tag> tags;
  rt::WallTime timestamp{};
  uint32_t warnings = 0;

  const std::string& Action() const override { return action; }
  const std::string& Database() const override { return db; }
  rt::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  bool IsCursorOp() const override { return cursor; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  const std::vector<digest::Tag>& Tags() const override { return tags; }
  const std::string& Text() const override { return text; }
  bool TextIsEmpty() const override { return text.empty(); }
  rt::WallTime Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  uint32_t Warnings() const override { return warnings; }
};

// The instant `s` seconds (and `ns` nanoseconds) after the epoch.
inline rt::WallTime At(int64_t s, int64_t ns = 0) {
  return rt::WallTime(
      std::chrono::duration_cast<rt::WallTime::duration>(std::chrono::seconds(s) + std::chrono::nanoseconds(ns)));
}

}  // namespace qx::filter::testutil
