// Query events without a heap allocation each: the decoder fills an event
// from a pool in place and hands it out as a query::QueryEventPtr; when the
// last reader lets go (on whichever task), the event goes back to a pool of
// that task, with the memory of its texts kept for the next one. Tasks trade
// pooled events in batches through one shared depot, so the decoder's task
// and the consumers' tasks do not contend per event.
#pragma once

#include <string>

#include "agents/proto/cassa/cql_query_event.h"

namespace qx::cassa {

// Events kept per task before a batch goes back to the depot, and batches the
// depot keeps; beyond that, events are freed.
inline constexpr size_t kEventPoolBatch = 64;
inline constexpr size_t kEventPoolDepotBatches = 32;
// Text memory an event keeps for reuse; longer texts are freed with the event.
inline constexpr size_t kEventKeepTextBytes = 1024;

// Empties s for reuse: its memory stays when it is at most `keep` bytes, and
// goes otherwise (a rare long text does not stay held by a pooled object).
inline void ClearKeeping(std::string& s, size_t keep) {
  if (s.capacity() > keep) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

class EventPool {
 public:
  // An event with every field empty (its texts keep their memory).
  static QueryEvent* Acquire();
  // Hands the filled event out; its slow-query flag compares with slow.
  static query::QueryEventPtr Publish(QueryEvent* e, rt::Duration slow);
  // Gives back an acquired event that is not handed out after all.
  static void Discard(QueryEvent* e);
  // Fields of an acquired event, to be filled.
  static QueryEventFields& Fields(QueryEvent* e) { return e->f_; }
};

}  // namespace qx::cassa
