// The process-wide prepared-statement registry: prepared id (its exact bytes)
// to the query id, verb and keyspace of the statement that was prepared.
// PREPARE results on any connection register; EXECUTEs on any connection look
// up. Insertions take the lock exclusively, lookups shared.
//
// The registry is capped: a stream of distinct prepared ids (hostile or just
// a very long run) cannot grow it without bound. When an insertion finds it
// full, the least recently used eighth of the entries is evicted at once, so
// the cost of finding them is spread over many insertions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/counters/counters.h"

namespace qx::cassa {

struct prepStmt {
  uint64_t queryID = 0;
  std::string verb;
  std::string db;
};

#define QX_PREPARED_STMT_COUNTERS(X)                                  \
  X(evictions, "entries evicted to make room in the full registry") \
  X(lookup_misses, "lookups of a prepared id that is not registered")
QX_COUNTER_SET(PreparedStmtCounters, QX_PREPARED_STMT_COUNTERS);

class PreparedStmtRegistry {
 public:
  static constexpr size_t kDefaultCap = 100000;

  explicit PreparedStmtRegistry(size_t cap = kDefaultCap);

  // Stores (or replaces) the entry of id.
  void Put(std::string_view id, prepStmt stmt);
  // The entry of id, marking it as used.
  std::optional<prepStmt> Get(std::string_view id) const;

  size_t Size() const;
  size_t Cap() const { return cap_; }
  const PreparedStmtCounters& Counters() const { return counters_; }
  // Empties the registry.
  void Clear();

 private:
  struct Entry {
    prepStmt stmt;
    mutable std::atomic<uint64_t> lastUse{0};
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void evictLocked();

  const size_t cap_;
  mutable PreparedStmtCounters counters_;
  mutable std::shared_mutex mu_;  // preparedStmtsMux
  mutable std::atomic<uint64_t> clock_{0};
  std::unordered_map<std::string, std::unique_ptr<Entry>, Hash, std::equal_to<>> m_;
};

// The registry shared by every connection of the process (preparedStmts).
PreparedStmtRegistry& preparedStmts();

}  // namespace qx::cassa
