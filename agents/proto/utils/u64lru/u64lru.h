// A set of unsigned 64-bit values that forgets the least recently used one
// when it is full. Values are kept in a fixed-capacity list in order of use,
// with a map from value to its node; every operation is one map operation and
// constant-time relinking. Not synchronised: one owner task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "agents/proto/utils/u64dllist/u64dllist.h"

namespace qx::u64lru {

using ElemType = uint64_t;

enum class PushStatus : uint8_t {
  kAdded = 0,
  kRefreshed = 1,          // already known; now the most recent
  kAddedAfterEvict = 2,    // added after the least recent value was evicted
};

class Lru;

// A set of at most `capacity` values; a capacity outside 1..2^32-2 faults
// with "invalid list capacity".
std::unique_ptr<Lru> New(int64_t capacity);

class Lru {
 public:
  // Adds the value as the most recent one, or refreshes it when known.
  // Answers the evicted value (0 when none was evicted) and what happened.
  std::pair<ElemType, PushStatus> Push(ElemType elem);
  // Makes a known value the most recent; false (and no change) when unknown.
  bool Refresh(ElemType elem);
  // Forgets a known value; false when unknown.
  bool Evict(ElemType elem);
  // The values from least to most recently used, in decimal, one space apart.
  std::string String() const;

  size_t Len() const { return known_.size(); }

 private:
  friend std::unique_ptr<Lru> New(int64_t capacity);
  explicit Lru(u64dllist::List list) : list_(std::move(list)) {}

  u64dllist::List list_;
  std::unordered_map<ElemType, u64dllist::IdxType> known_;
};

}  // namespace qx::u64lru
