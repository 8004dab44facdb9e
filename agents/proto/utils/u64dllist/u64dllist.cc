/*
 * Keeps the LRU list as a circular doubly linked ring inside the node_ vector. The front is
 * firstIdx_ and the back is always the front's prev, so pushing, moving and removing touch only a
 * node and its two neighbours. A removed node is marked by next == kNone, and its index goes on
 * freelist_, which PushBack drains before it grows the vector. ForceBack is a Remove of the front
 * followed by PushBack.
 */
#include "agents/proto/utils/u64dllist/u64dllist.h"

#include <algorithm>

#include "core/runtime/fault.h"

namespace qx::u64dllist {

List List::New(IdxType capacity) {
  if (capacity == 0) throw rt::Fault("invalid list capacity");
  return List(capacity);
}

List::List(IdxType capacity) : capacity_(capacity) { Init(); }

List::Node& List::node(IdxType idx) { return rt::At(node_, idx); }
const List::Node& List::node(IdxType idx) const { return rt::At(node_, idx); }

void List::Init() {
  // vector::clear keeps the allocation, so a refilled list does not allocate again; handles
  // restart at 0.
  node_.clear();
  freelist_.clear();
  firstIdx_ = kNone;
  length_ = 0;
}

IdxType List::PushBack(ElemType v) {
  if (length_ >= capacity_) throw rt::Fault("PushBack on a full list");
  // The last freed node, else a new one: nodes are handed out 0, 1, 2, ...
  // and reused last-freed-first.
  IdxType idx;
  if (!freelist_.empty()) {
    idx = freelist_.back();
    freelist_.pop_back();
  } else {
    idx = static_cast<IdxType>(node_.size());
    // Reserves only when the vector is full, at 2n+16 capped at the capacity: 0, 16, 48, 112 and
    // so on. A list of capacity 3 reserves 3 at once.
    if (node_.size() == node_.capacity()) node_.reserve(std::min<size_t>(2 * node_.size() + 16, capacity_));
    node_.emplace_back();
  }
  Node& n = node(idx);
  n.val = v;
  ++length_;
  // A single node is its own prev and next, so the ring code below needs no case for an empty
  // neighbour.
  if (firstIdx_ == kNone) {
    n.prev = idx;
    n.next = idx;
    firstIdx_ = idx;
    return idx;
  }
  // Linking between the back and the front puts the node at the back of the ring.
  Node& front = node(firstIdx_);
  IdxType backIdx = front.prev;
  Node& back = node(backIdx);
  n.prev = backIdx;
  n.next = firstIdx_;
  back.next = idx;
  front.prev = idx;
  return idx;
}

ForceBackResult List::ForceBack(ElemType v) {
  ForceBackResult r{kNone, kNone, 0};
  // The evicted front's index goes on the free list and PushBack takes it straight back, so on a
  // full list newIdx equals evictedIdx.
  if (length_ == capacity_) {
    r.evictedIdx = firstIdx_;
    r.evictedElem = Remove(firstIdx_);
  }
  r.newIdx = PushBack(v);
  return r;
}

void List::MoveToBack(IdxType idx) {
  Node& n = node(idx);
  // next == kNone marks a freed or never-used node; an empty list has no node to move.
  if (n.next == kNone || firstIdx_ == kNone) {
    throw rt::Fault("MoveToBack with invalid idx");
  }
  Node& front = node(firstIdx_);
  if (front.prev == idx) return;  // already the back
  // Because the ring is circular, advancing firstIdx_ makes the old front the back without
  // relinking anything.
  if (idx == firstIdx_) {
    // The ring rotates by one: the old front becomes the back.
    firstIdx_ = n.next;
    return;
  }
  // Unlink, then relink between the back and the front.
  node(n.prev).next = n.next;
  node(n.next).prev = n.prev;
  IdxType backIdx = front.prev;
  n.prev = backIdx;
  n.next = firstIdx_;
  node(backIdx).next = idx;
  front.prev = idx;
}

ElemType List::Get(IdxType idx) const {
  if (idx >= node_.size() || node_[idx].next == kNone) throw rt::Fault("Get with invalid idx");
  return node_[idx].val;
}

ElemType List::Remove(IdxType idx) {
  if (length_ == 0 || idx >= node_.size() || node_[idx].next == kNone) {
    throw rt::Fault("Remove and item not present");
  }
  Node& n = node_[idx];
  --length_;
  freelist_.push_back(idx);
  if (length_ == 0) {
    firstIdx_ = kNone;
  } else {
    // The front must move on before the node is unlinked, or firstIdx_ would name a free node.
    if (idx == firstIdx_) firstIdx_ = n.next;
    node(n.prev).next = n.next;
    node(n.next).prev = n.prev;
  }
  // Clearing the links is what makes Get, Remove and MoveToBack reject this handle from now on.
  // val stays in the node until the node is reused, so it can still be returned.
  n.next = kNone;
  n.prev = kNone;
  return n.val;
}

}  // namespace qx::u64dllist
