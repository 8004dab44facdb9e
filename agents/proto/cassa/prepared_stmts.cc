#include "agents/proto/cassa/prepared_stmts.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qx::cassa {

PreparedStmtRegistry::PreparedStmtRegistry(size_t cap) : cap_(std::max<size_t>(cap, 1)) {}

void PreparedStmtRegistry::Put(std::string_view id, prepStmt stmt) {
  std::unique_lock lk(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) {
    if (m_.size() >= cap_) evictLocked();
    it = m_.emplace(std::string(id), std::make_unique<Entry>()).first;
  }
  it->second->stmt = std::move(stmt);
  it->second->lastUse.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::optional<prepStmt> PreparedStmtRegistry::Get(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) {
    counters_.lookup_misses.Add();
    return std::nullopt;
  }
  it->second->lastUse.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return it->second->stmt;
}

size_t PreparedStmtRegistry::Size() const {
  std::shared_lock lk(mu_);
  return m_.size();
}

void PreparedStmtRegistry::Clear() {
  std::unique_lock lk(mu_);
  m_.clear();
}

// Removes the least recently used eighth of the entries (at least one).
void PreparedStmtRegistry::evictLocked() {
  size_t n = std::max<size_t>(m_.size() / 8, 1);
  std::vector<uint64_t> stamps;
  stamps.reserve(m_.size());
  for (const auto& [id, e] : m_) stamps.push_back(e->lastUse.load(std::memory_order_relaxed));
  std::nth_element(stamps.begin(), stamps.begin() + static_cast<std::ptrdiff_t>(n - 1), stamps.end());
  const uint64_t limit = stamps[n - 1];
  for (auto it = m_.begin(); it != m_.end() && n > 0;) {
    if (it->second->lastUse.load(std::memory_order_relaxed) <= limit) {
      it = m_.erase(it);
      counters_.evictions.Add();
      --n;
    } else {
      ++it;
    }
  }
}

PreparedStmtRegistry& preparedStmts() {
  static PreparedStmtRegistry r;
  return r;
}

}  // namespace qx::cassa
