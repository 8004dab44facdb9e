/*
 * Hands out the one process-wide DecoderCounters, created on first call.
 */
#include "agents/proto/cassa/counters.h"

namespace qx::cassa {

DecoderCounters& Counters() {
  // Never deleted, so the counters stay usable while the process exits.
  static auto* c = new DecoderCounters();
  return *c;
}

}  // namespace qx::cassa
