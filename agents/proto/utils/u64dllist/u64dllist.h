// Unsigned 64-bit values in least-recently-used order, with a capacity fixed at
// creation. Nodes live in one array and are addressed by index handles, so a
// caller can keep a node's handle in its own record and move or remove the
// node in constant time. The array grows (doubling, never past the
// capacity) as values are pushed, so a large capacity costs only what is
// used; once the list has held as many values as it will, it no longer
// allocates.
// Not synchronised: each user guards its list with its own lock.
#pragma once

#include <cstdint>
#include <vector>

namespace qx::u64dllist {

using ElemType = uint64_t;
using IdxType = uint32_t;
inline constexpr IdxType kNone = 0xFFFFFFFF;

struct ForceBackResult {
  IdxType newIdx;
  IdxType evictedIdx;  // kNone when nothing was evicted
  ElemType evictedElem;
};

class List {
 public:
  // Capacity 0 faults with "invalid list capacity".
  static List New(IdxType capacity);

  // Empties the list; every node becomes free.
  void Init();
  // Links the value at the back and answers its node. The list must not be full.
  IdxType PushBack(ElemType v);
  // PushBack that first evicts the front when the list is full.
  ForceBackResult ForceBack(ElemType v);
  // Makes the node the most recently used. The node must be in use.
  void MoveToBack(IdxType idx);
  // Value of a node in use; faults with "Get with invalid idx" otherwise.
  ElemType Get(IdxType idx) const;
  // Unlinks a node in use and answers its value; faults with "Remove and item
  // not present" otherwise. Freed nodes are reused last-freed-first.
  ElemType Remove(IdxType idx);

  // The least recently used node, kNone when empty.
  IdxType FirstIdx() const { return firstIdx_; }
  IdxType Length() const { return length_; }
  IdxType Capacity() const { return capacity_; }

 private:
  struct Node {
    ElemType val = 0;
    IdxType prev = kNone;
    IdxType next = kNone;  // kNone marks an unused node
  };
  explicit List(IdxType capacity);
  Node& node(IdxType idx);
  const Node& node(IdxType idx) const;

  // The nodes ever used; a new node is appended while none is free.
  std::vector<Node> node_;
  // Freed nodes, the last freed at the back.
  std::vector<IdxType> freelist_;
  IdxType firstIdx_ = kNone;
  IdxType length_ = 0;
  IdxType capacity_ = 0;
};

}  // namespace qx::u64dllist
