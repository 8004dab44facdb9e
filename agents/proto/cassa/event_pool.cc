#include "agents/proto/cassa/event_pool.h"

#include <cstddef>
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
  Slot* next = nullptr;
};

// Chains of slots traded between tasks; never destroyed, so that a task that
// ends during the process's exit can still give its slots back.
struct Depot {
  std::mutex mu;
  std::vector<Slot*> chains;  // each a chain of kEventPoolBatch slots
};
Depot& depot() {
  static auto* d = new Depot();
  return *d;
}

void freeChain(Slot* s) {
  while (s != nullptr) {
    Slot* next = s->next;
    delete s;
    s = next;
  }
}

// The slots a task holds.
struct Cache {
  Slot* head = nullptr;
  size_t n = 0;

  Slot* take() {
    if (head == nullptr) {
      Depot& d = depot();
      std::lock_guard<std::mutex> lk(d.mu);
      if (!d.chains.empty()) {
        head = d.chains.back();
        d.chains.pop_back();
        n = kEventPoolBatch;
      }
    }
    if (head == nullptr) return new Slot();
    Slot* s = head;
    head = s->next;
    --n;
    s->next = nullptr;
    return s;
  }

  void give(Slot* s) {
    s->next = head;
    head = s;
    if (++n < 2 * kEventPoolBatch) return;
    // Too many here: a chain goes to the depot, or is freed when it is full.
    Slot* chain = head;
    Slot* last = head;
    for (size_t i = 1; i < kEventPoolBatch; ++i) last = last->next;
    head = last->next;
    last->next = nullptr;
    n -= kEventPoolBatch;
    Depot& d = depot();
    {
      std::lock_guard<std::mutex> lk(d.mu);
      if (d.chains.size() < kEventPoolDepotBatches) {
        d.chains.push_back(chain);
        return;
      }
    }
    freeChain(chain);
  }

  ~Cache() {
    // The task ends: whole chains go to the depot, the rest is freed.
    while (n >= kEventPoolBatch) {
      Slot* chain = head;
      Slot* last = head;
      for (size_t i = 1; i < kEventPoolBatch; ++i) last = last->next;
      head = last->next;
      last->next = nullptr;
      n -= kEventPoolBatch;
      Depot& d = depot();
      std::unique_lock<std::mutex> lk(d.mu);
      if (d.chains.size() < kEventPoolDepotBatches) {
        d.chains.push_back(chain);
      } else {
        lk.unlock();
        freeChain(chain);
      }
    }
    freeChain(head);
  }
};

Cache& cache() {
  thread_local Cache c;
  return c;
}

void trim(std::string& s) {
  if (s.capacity() > kEventKeepTextBytes) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// Empties an event for reuse, keeping the memory of short texts.
void reset(QueryEventFields& f) {
  f.query = 0;
  trim(f.origin);
  trim(f.user);
  trim(f.db);
  trim(f.action);
  trim(f.verb);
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
  e->slow_ = slow;
  return query::QueryEventPtr(static_cast<const QueryEvent*>(e), Keep{},
                              SlotAllocator<char>(static_cast<Slot*>(e->slot_)));
}

void EventPool::Discard(QueryEvent* e) {
  reset(e->f_);
  cache().give(static_cast<Slot*>(e->slot_));
}

}  // namespace qx::cassa
