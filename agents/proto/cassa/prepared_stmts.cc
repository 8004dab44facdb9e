/*
 * Keeps the process-wide map from prepared id to statement, capped in entries and bytes, plus a
 * queue of EXECUTEs waiting for an id not yet registered. Put stores an entry under the exclusive
 * lock, evicting least recently used entries first, then hands back the reports of the waits for
 * that id. Get, Visit and GetOrWait read under the shared lock and stamp the entry's lastUse from
 * the shared clock_, which evictLocked ranks by. Every change to the set of entries bumps
 * generation_, so a caller holding a copy can tell whether it is still current.
 */
#include "agents/proto/cassa/prepared_stmts.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/gofmt/gofmt.h"
#include "log/log.h"

namespace qx::cassa {

namespace {
// Counts registries ever made; instance_ takes the next count, so the first registry is 1 and none
// is 0.
std::atomic<uint64_t> registriesMade{0};
}  // namespace

PreparedStmtRegistry::PreparedStmtRegistry(size_t cap, size_t byteCap)
    : cap_(std::max<size_t>(cap, 1)), byteCap_(byteCap), instance_(registriesMade.fetch_add(1) + 1) {}

std::vector<PreparedStmtRegistry::Report> PreparedStmtRegistry::Put(std::string_view id, prepStmt stmt,
                                                                    rt::WallTime now) {
  std::vector<Report> released;
  std::unique_lock lk(mu_);
  // Charge example: id "abc", verb "SELECT", keyspace "ks" cost 3 + 6 + 2 + 96 = 107 bytes.
  const size_t add = charge(id, stmt);
  auto it = m_.find(id);
  if (it != m_.end()) {
    // A replacement gives back the old entry's charge before the new one is counted.
    bytes_ -= charge(id, it->second->stmt);
  } else {
    // Only a new id needs a free slot, and one call frees an eighth of the entries: 12500 at the
    // default cap.
    if (m_.size() >= cap_) evictLocked();
  }
  // Room in bytes, evicting the least recently used (never the entry being
  // replaced, which is the most recent once stored).
  if (it != m_.end()) it->second->lastUse.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1);
  while (bytes_ + add > byteCap_ && m_.size() > (it != m_.end() ? 1u : 0u)) evictLocked();
  // Looked up again because the entry may be new, and is created empty here. If everything else
  // was evicted, an entry larger than the byte cap is still stored.
  it = m_.find(id);
  if (it == m_.end()) it = m_.emplace(std::string(id), std::make_unique<Entry>()).first;
  it->second->stmt = std::move(stmt);
  bytes_ += add;
  generation_.fetch_add(1, std::memory_order_release);
  it->second->lastUse.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!waiting_.empty()) {
    // Waits that are already too old are dropped, not released, before matching.
    expireWaitsLocked(now);
    for (auto w = waiting_.begin(); w != waiting_.end();) {
      if (w->id == id) {
        // Reports are only collected here; the caller runs them after the lock is released.
        released.push_back(std::move(w->report));
        w = waiting_.erase(w);
        counters_.executes_waited.Add();
      } else {
        ++w;
      }
    }
  }
  return released;
}

std::optional<prepStmt> PreparedStmtRegistry::GetOrWait(std::string_view id, rt::WallTime since, rt::WallTime now,
                                                        Report report) {
  // A miss here is counted in lookup_misses even if the exclusive check below then finds the
  // entry.
  if (auto s = Get(id)) return s;
  std::unique_lock lk(mu_);
  // Registered between the two locks?
  if (auto it = m_.find(id); it != m_.end()) return it->second->stmt;
  expireWaitsLocked(now);
  // When the queue is full, its oldest wait is dropped and logged, so the queue never holds more
  // than kMaxWaitingExecutes.
  if (waiting_.size() >= kMaxWaitingExecutes) {
    log::Debugf("more than %d EXECUTEs wait for their statement; the oldest (prepared id %x) is dropped",
                kMaxWaitingExecutes, waiting_.front().id);
    counters_.execute_waits_dropped.Add();
    waiting_.pop_front();
  }
  waiting_.push_back(Waiter{std::string(id), since, std::move(report)});
  return std::nullopt;
}

// Drops the waits that started more than kExecuteWaitFor of capture time
// before now. They are kept in the order they started, which is close to
// the order of their start times; the scan stops at the first that stays.
void PreparedStmtRegistry::expireWaitsLocked(rt::WallTime now) {
  // A zero or minimum now means the capture time is unknown, so nothing expires. Example: a wait
  // from 10.0 s with now at 11.5 s has waited 1.5 s and is dropped.
  if (now == rt::WallTime{} || now == rt::WallTime::min()) return;
  while (!waiting_.empty() && now - waiting_.front().since > kExecuteWaitFor) {
    log::Debugf("EXECUTE of prepared id %x: its statement was not registered within %v; no event",
                waiting_.front().id, gofmt::Arg::Dur(std::chrono::nanoseconds(kExecuteWaitFor).count()));
    counters_.execute_waits_dropped.Add();
    waiting_.pop_front();
  }
}

size_t PreparedStmtRegistry::Waiting() const {
  std::shared_lock lk(mu_);
  return waiting_.size();
}

std::optional<prepStmt> PreparedStmtRegistry::Get(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) {
    counters_.lookup_misses.Add();
    return std::nullopt;
  }
  // lastUse is atomic, so readers holding only the shared lock can stamp it at the same time.
  it->second->lastUse.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return it->second->stmt;
}

size_t PreparedStmtRegistry::Size() const {
  std::shared_lock lk(mu_);
  return m_.size();
}

size_t PreparedStmtRegistry::Bytes() const {
  std::shared_lock lk(mu_);
  return bytes_;
}

void PreparedStmtRegistry::Clear() {
  std::unique_lock lk(mu_);
  // Waiting EXECUTEs are discarded without their reports being called.
  m_.clear();
  bytes_ = 0;
  waiting_.clear();
  generation_.fetch_add(1, std::memory_order_release);
}

// Removes the least recently used eighth of the entries (at least one).
void PreparedStmtRegistry::evictLocked() {
  // Example: 20 entries give n = 2; 5 entries give 0, raised to 1.
  size_t n = std::max<size_t>(m_.size() / 8, 1);
  std::vector<uint64_t> stamps;
  stamps.reserve(m_.size());
  for (const auto& [id, e] : m_) stamps.push_back(e->lastUse.load(std::memory_order_relaxed));
  // After the partial sort, the n-th smallest stamp sits at index n - 1 and becomes the cutoff.
  std::nth_element(stamps.begin(), stamps.begin() + static_cast<std::ptrdiff_t>(n - 1), stamps.end());
  const uint64_t limit = stamps[n - 1];
  for (auto it = m_.begin(); it != m_.end() && n > 0;) {
    // Entries tied at the cutoff are taken in map order until n are gone, so the result never
    // exceeds n.
    if (it->second->lastUse.load(std::memory_order_relaxed) <= limit) {
      bytes_ -= charge(it->first, it->second->stmt);
      it = m_.erase(it);
      generation_.fetch_add(1, std::memory_order_release);
      counters_.evictions.Add();
      --n;
    } else {
      ++it;
    }
  }
}

PreparedStmtRegistry& preparedStmts() {
  // Built on first use with the default caps; C++ makes that first construction safe under
  // concurrent callers.
  static PreparedStmtRegistry r;
  return r;
}

}  // namespace qx::cassa
