/*
 * Keeps the single process-wide counter set, created on first use.
 */
#include "agents/proto/tcp/sniffer/sniffer_counters.h"

namespace qx::sniffer {

SnifferCounters& Counters() {
  static auto* c = new SnifferCounters();
  return *c;
}

}  // namespace qx::sniffer
