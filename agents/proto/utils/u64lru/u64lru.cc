#include "agents/proto/utils/u64lru/u64lru.h"

#include "core/runtime/fault.h"

namespace qx::u64lru {

std::unique_ptr<Lru> New(int64_t capacity) {
  if (capacity < 1 || capacity >= int64_t{u64dllist::kNone}) throw rt::Fault("invalid list capacity");
  // The list and the map grow as values come, whatever the capacity.
  return std::unique_ptr<Lru>(new Lru(u64dllist::List::New(static_cast<u64dllist::IdxType>(capacity))));
}

std::pair<ElemType, PushStatus> Lru::Push(ElemType elem) {
  auto it = known_.find(elem);
  if (it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, PushStatus::kRefreshed};
  }
  const u64dllist::ForceBackResult r = list_.ForceBack(elem);
  PushStatus status = PushStatus::kAdded;
  ElemType evicted = 0;
  if (r.evictedIdx != u64dllist::kNone) {
    known_.erase(r.evictedElem);
    evicted = r.evictedElem;
    status = PushStatus::kAddedAfterEvict;
  }
  known_[elem] = r.newIdx;
  return {evicted, status};
}

bool Lru::Refresh(ElemType elem) {
  auto it = known_.find(elem);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

bool Lru::Evict(ElemType elem) {
  auto it = known_.find(elem);
  if (it == known_.end()) return false;
  list_.Remove(it->second);
  known_.erase(it);
  return true;
}

std::string Lru::String() const {
  // The list shows only its front; a copy is emptied front first to walk it.
  u64dllist::List walk = list_;
  std::string out;
  while (walk.FirstIdx() != u64dllist::kNone) {
    if (!out.empty()) out += ' ';
    out += std::to_string(walk.Remove(walk.FirstIdx()));
  }
  return out;
}

}  // namespace qx::u64lru
