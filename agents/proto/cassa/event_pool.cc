#include "agents/proto/cassa/event_pool.h"

#include <cstddef>
#include <utility>
#include <mutex>
#include <new>
#include <vector>

namespace qx::cassa {
namespace {

// One pooled event with room for the control block of the shared pointer
// that hands it out, so that handing out allocates nothing either.
struct Slot {
  static constexpr size_t kControlBytes = 64;
  alignas(std::max_align_t) unsigned char control[kControlBytes];
  QueryEvent event{QueryEventFields{}, rt::Duration{}};
};
// Consumers prefetch an event and the line in front of it (PrefetchEvent).
// The event follows the control block's room at once: that room is one line.
static_assert(Slot::kControlBytes == 64 && alignof(QueryEvent) <= Slot::kControlBytes,
              "the shared count must lie in the cache line just before the event");
static_assert(sizeof(QueryEvent) <= query::kEventReadBytes, "consumers prefetch only kEventReadBytes of an event");

// A batch of slots traded as a whole (a magazine): arrays of pointers, so
// that taking or giving a slot does not touch the slot's own memory, which
// another task's cache most likely holds.
struct Batch {
  Slot* items[kEventPoolBatch];
  size_t n = 0;
  bool full() const { return n == kEventPoolBatch; }
};

// Full batches traded between tasks, and empty ones for reuse; never
// destroyed, so that a task that ends during the process's exit can still
// give its slots back.
struct Depot {
  std::mutex mu;
  std::vector<Batch*> full;
  std::vector<Batch*> empty;
};
Depot& depot() {
  static auto* d = new Depot();
  return *d;
}

Batch* emptyBatch() {
  Depot& d = depot();
  {
    std::lock_guard<std::mutex> lk(d.mu);
    if (!d.empty.empty()) {
      Batch* b = d.empty.back();
      d.empty.pop_back();
      return b;
    }
  }
  return new Batch();
}

// Hands a full batch to the depot; one the depot has no room for is freed.
void retire(Batch* b) {
  Depot& d = depot();
  {
    std::lock_guard<std::mutex> lk(d.mu);
    if (b->n == 0) {
      d.empty.push_back(b);
      return;
    }
    if (d.full.size() < kEventPoolDepotBatches) {
      d.full.push_back(b);
      return;
    }
  }
  for (size_t i = 0; i < b->n; ++i) delete b->items[i];
  b->n = 0;
  std::lock_guard<std::mutex> lk(d.mu);
  d.empty.push_back(b);
}

// The slots a task holds: one batch it takes from, one it gives to.
struct Cache {
  Batch* taking = nullptr;
  Batch* giving = nullptr;

  Slot* take() {
    if (taking == nullptr || taking->n == 0) {
      if (giving != nullptr && giving->n > 0) {
        std::swap(taking, giving);  // what this task gave back itself
      } else {
        Depot& d = depot();
        Batch* got = nullptr;
        {
          std::lock_guard<std::mutex> lk(d.mu);
          if (!d.full.empty()) {
            got = d.full.back();
            d.full.pop_back();
          }
        }
        if (got == nullptr) return new Slot();
        if (taking != nullptr) retire(taking);  // empty: back for reuse
        taking = got;
      }
    }
    Slot* s = taking->items[--taking->n];
    // The next ones will be written soon, and another task's cache most
    // likely holds them: ask for their memory early.
    if (taking->n >= 2) {
      const auto* next = reinterpret_cast<const char*>(taking->items[taking->n - 2]);
#pragma GCC unroll 16
      for (size_t line = 0; line < sizeof(Slot); line += 64) __builtin_prefetch(next + line, 1);
    }
    return s;
  }

  void give(Slot* s) {
    if (giving == nullptr) giving = emptyBatch();
    giving->items[giving->n++] = s;
    if (!giving->full()) return;
    retire(giving);
    giving = emptyBatch();
  }

  ~Cache() {
    for (Batch* b : {taking, giving}) {
      if (b == nullptr) continue;
      if (b->full()) {
        retire(b);
      } else {
        for (size_t i = 0; i < b->n; ++i) delete b->items[i];
        b->n = 0;
        retire(b);
      }
    }
  }
};

Cache& cache() {
  thread_local Cache c;
  return c;
}

void trim(std::string& s) { ClearKeeping(s, kEventKeepTextBytes); }

// Empties an event for reuse, keeping the memory of short texts.
void reset(QueryEventFields& f) {
  f.query = 0;
  f.conn.reset();
  trim(f.db);
  f.action = EventAction::kNone;
  trim(f.verb);
  f.stmt.reset();
  trim(f.text);
  trim(f.digest);
  trim(f.errcode);
  f.timestamp = rt::WallTime{};
  f.duration = rt::Duration{};
  f.tags.clear();
  if (f.tags.capacity() > 16) std::vector<digest::Tag>().swap(f.tags);
  f.rowCount = 0;
  f.warnings = 0;
  f.blacklist = false;
  f.truncated = false;
}

// The shared pointer's control block lives in the slot; when the block goes
// (after the last reader let go), the slot goes back to the pool of the task
// that dropped it.
template <class T>
struct SlotAllocator {
  using value_type = T;
  Slot* slot;
  explicit SlotAllocator(Slot* s) : slot(s) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& o) : slot(o.slot) {}
  T* allocate(size_t n) {
    static_assert(sizeof(T) <= Slot::kControlBytes && alignof(T) <= alignof(std::max_align_t),
                  "the shared pointer's control block does not fit its room in the slot");
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(slot->control);
  }
  void deallocate(T*, size_t) {
    reset(EventPool::Fields(&slot->event));
    cache().give(slot);
  }
  template <class U>
  bool operator==(const SlotAllocator<U>& o) const {
    return slot == o.slot;
  }
};

// The event itself is not destroyed when its readers are done: it stays in
// its slot for reuse.
struct Keep {
  void operator()(const QueryEvent*) const noexcept {}
};

}  // namespace

QueryEvent* EventPool::Acquire() {
  Slot* s = cache().take();
  s->event.slot_ = s;
  return &s->event;
}

query::QueryEventPtr EventPool::Publish(QueryEvent* e, rt::Duration slow) {
  e->Seal(slow);
  return query::QueryEventPtr(static_cast<const QueryEvent*>(e), Keep{},
                              SlotAllocator<char>(static_cast<Slot*>(e->slot_)));
}

void EventPool::Discard(QueryEvent* e) {
  reset(e->f_);
  cache().give(static_cast<Slot*>(e->slot_));
}

}  // namespace qx::cassa
