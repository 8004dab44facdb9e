/*
 * Holds the process's one DecoderCounters, made on first call and never freed.
 */
#include "agents/proto/cassa/cql_counters.h"

namespace qx::cassa {

DecoderCounters& Counters() {
  static auto* c = new DecoderCounters();
  return *c;
}

}  // namespace qx::cassa
