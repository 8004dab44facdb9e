// The process-wide prepared-statement registry: prepared id (its exact bytes)
// to the query id, verb and keyspace of the statement that was prepared.
// PREPARE results on any connection register; EXECUTEs on any connection look
// up. Insertions take the lock exclusively, lookups shared.
//
// The registry is capped in entries and in bytes (ids, verbs and keyspaces
// of up to 64 KiB each come from the traffic): a stream of distinct prepared
// ids (hostile or just a very long run) cannot grow it without bound. When an
// insertion finds it full, the least recently used eighth of the entries is
// evicted at once, so the cost of finding them is spread over many
// insertions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/counters/counters.h"
#include "core/runtime/clock.h"

namespace qx::cassa {

class CassaConnectionState;

struct prepStmt {
  uint64_t queryID = 0;
  std::string verb;
  std::string db;
};

#define QX_PREPARED_STMT_COUNTERS(X)                                                                  \
  X(evictions, "entries evicted to make room in the full registry")                                 \
  X(lookup_misses, "lookups of a prepared id that is not registered")                               \
  X(executes_waited, "EXECUTEs reported once their statement was registered after they asked")      \
  X(execute_waits_dropped, "EXECUTEs that waited for their statement in vain (too long, or too many)")
QX_COUNTER_SET(PreparedStmtCounters, QX_PREPARED_STMT_COUNTERS);

// How long, in capture time, an EXECUTE may wait for its statement, and how
// many may wait at once in the process.
inline constexpr std::chrono::seconds kExecuteWaitFor{1};
inline constexpr size_t kMaxWaitingExecutes = 4096;

class PreparedStmtRegistry {
 public:
  static constexpr size_t kDefaultCap = 100000;
  static constexpr size_t kDefaultByteCap = 16 << 20;
  // Bytes charged per entry besides its id, verb and keyspace.
  static constexpr size_t kEntryOverhead = 96;

  explicit PreparedStmtRegistry(size_t cap = kDefaultCap, size_t byteCap = kDefaultByteCap);

  // Reports an EXECUTE that waited for its statement, on the task of the
  // connection that registers it (given: its events go through that task's
  // stage).
  using Report = std::function<void(const prepStmt&, CassaConnectionState& registering)>;

  // Stores (or replaces) the entry of id and answers the reports of the
  // EXECUTEs waiting for it, to be called by the caller (outside the lock).
  // now: the capture time that every task still working has reached (the
  // zero time: unknown); waits that started more than kExecuteWaitFor
  // before it are dropped.
  std::vector<Report> Put(std::string_view id, prepStmt stmt, rt::WallTime now = {});
  // The entry of id, marking it as used.
  std::optional<prepStmt> Get(std::string_view id) const;
  // Calls f(const prepStmt&) with the entry of id under the lock, marking it
  // as used, without copying it; false when id is not registered.
  template <class F>
  bool Visit(std::string_view id, F&& f) const {
    std::shared_lock lk(mu_);
    auto it = m_.find(id);
    if (it == m_.end()) {
      counters_.lookup_misses.Add();
      return false;
    }
    it->second->lastUse.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    f(static_cast<const prepStmt&>(it->second->stmt));
    return true;
  }
  // As Get; when id is not registered, report waits (from the capture time
  // since, for at most kExecuteWaitFor of capture time as every task still
  // working has reached it (now), among at most kMaxWaitingExecutes, the
  // oldest dropped first, with a DEBUG line) and is handed back by the Put
  // that registers it. For handlers on several tasks (the asynchronous
  // capture modes, and a live capture in lanes), where an EXECUTE on one
  // connection may be handled before the PREPARE answered earlier on
  // another.
  std::optional<prepStmt> GetOrWait(std::string_view id, rt::WallTime since, rt::WallTime now, Report report);
  // EXECUTEs waiting now.
  size_t Waiting() const;

  // Changes with every insertion, replacement and eviction: a copy of an
  // entry taken at one generation is still the entry while the generation
  // is the same.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // Tells this registry from every other of the process, also from one
  // made later at the same address.
  uint64_t Instance() const { return instance_; }

  size_t Size() const;
  size_t Cap() const { return cap_; }
  // Bytes the entries hold, as charged against the byte cap.
  size_t Bytes() const;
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
  void expireWaitsLocked(rt::WallTime now);

  struct Waiter {
    std::string id;
    rt::WallTime since;
    Report report;
  };

  static size_t charge(std::string_view id, const prepStmt& s) {
    return id.size() + s.verb.size() + s.db.size() + kEntryOverhead;
  }

  const size_t cap_;
  const size_t byteCap_;
  const uint64_t instance_;
  size_t bytes_ = 0;
  mutable PreparedStmtCounters counters_;
  mutable std::shared_mutex mu_;  // preparedStmtsMux
  mutable std::atomic<uint64_t> clock_{0};
  std::atomic<uint64_t> generation_{0};
  std::unordered_map<std::string, std::unique_ptr<Entry>, Hash, std::equal_to<>> m_;
  std::deque<Waiter> waiting_;  // in the order they started waiting
};

// The registry shared by every connection of the process (preparedStmts).
PreparedStmtRegistry& preparedStmts();

}  // namespace qx::cassa
