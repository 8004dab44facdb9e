// Named event counters of a component, declared once as a list:
//
//   #define QX_DECODER_COUNTERS(X) X(corrupt_frames, "frames given up") X(unmatched_responses, "...")
//   QX_COUNTER_SET(DecoderCounters, QX_DECODER_COUNTERS);
//
// (one X(...) entry per line, each line but the last ending in a backslash).
//
// makes a struct with one counter per entry (counters.corrupt_frames
// .Add()) and a Snapshot() of every name and value in the list's order.
// Counters only grow; a reader compares two readings.
//
// Who reads them: the agent reads single counters with Load() where it
// reports them (the capture's request and response bytes reach the self-
// telemetry through sniffer::GetGlobalStats, a capture handle's frame counts
// its packet statistics). Whole sets are read with Snapshot() by the loss
// ledger (agents/queryagent/selftel/losses.h), which reports the capture's
// and the decoder's loss counts once a second by name; tests and benchmarks
// read sets (Snapshot(), Since()) to see what a component did with their
// input.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qx::counters {

// Tasks on several processors count into cells of their own (a task picks
// its cell once), so that counting never moves one cache line between
// processors; Load() adds the cells up.
class Counter {
 public:
  void Add(uint64_t n = 1) { cells_[Cell()].v.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Load() const {
    uint64_t sum = 0;
    for (const auto& c : cells_) sum += c.v.load(std::memory_order_relaxed);
    return sum;
  }

  static constexpr size_t kCells = 8;

 private:
  // The calling task's cell: tasks take turns, the ninth sharing the first's.
  static size_t Cell() {
    constexpr size_t kUnset = ~size_t{0};
    thread_local size_t mine = kUnset;
    if (mine == kUnset) mine = next_.fetch_add(1, std::memory_order_relaxed) % kCells;
    return mine;
  }
  inline static std::atomic<size_t> next_{0};

  struct alignas(64) Slot {
    std::atomic<uint64_t> v{0};
  };
  std::array<Slot, kCells> cells_;
};

struct Value {
  std::string_view name;
  uint64_t value = 0;
  bool operator==(const Value&) const = default;
};

// Every counter of a set, in declaration order.
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::vector<Value> values) : values_(std::move(values)) {}
  const std::vector<Value>& Values() const { return values_; }
  // The value of the named counter; 0 for a name the set does not have.
  uint64_t Get(std::string_view name) const;
  // Every counter's value minus its value in `before` (same set).
  Snapshot Since(const Snapshot& before) const;

 private:
  std::vector<Value> values_;
};

}  // namespace qx::counters

#define QX_COUNTER_FIELD_(name, help) ::qx::counters::Counter name;
#define QX_COUNTER_VALUE_(name, help) ::qx::counters::Value{#name, name.Load()},
#define QX_COUNTER_NAME_(name, help) std::string_view(#name),

// Declares struct `Type` with the counters of LIST (an X-macro of
// X(name, help) entries).
#define QX_COUNTER_SET(Type, LIST)                                                                  \
  struct Type {                                                                                     \
    LIST(QX_COUNTER_FIELD_)                                                                         \
    ::qx::counters::Snapshot Snapshot() const {                                                     \
      return ::qx::counters::Snapshot(std::vector<::qx::counters::Value>{LIST(QX_COUNTER_VALUE_)}); \
    }                                                                                               \
    static std::vector<std::string_view> Names() { return {LIST(QX_COUNTER_NAME_)}; }               \
  }
