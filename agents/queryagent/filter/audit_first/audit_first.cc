/*
 * Derives a 64-bit key for each pair of query family and user, and flags an event for audit when
 * its pair's previous time in the sketch is at least kQuietSeconds old.
 */
#include "agents/queryagent/filter/audit_first/audit_first.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/ident/ident.h"
#include "core/runtime/fault.h"

namespace qx::filter::audit_first {

uint64_t PairKey(uint64_t queryID, const std::string& user) {
  std::vector<uint8_t> b(8 + user.size());
  // The id is written most significant byte first, so the key does not depend on the host's byte
  // order.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(queryID >> (56 - 8 * i));
  std::copy(user.begin(), user.end(), b.begin() + 8);
  return ident::IDFromBytes(b);
}

Result AuditFirst::Check(rt::WallTime now, const Event& e, Result result) {
  const uint32_t nowS = UnixSeconds(now);
  const uint32_t prev = sketch_.LookupAndUpdate(PairKey(e.QueryID(), e.User()), nowS);
  // Unsigned subtraction: last seen at 1000000 and now 1003600 gives 3600, which reaches
  // kQuietSeconds.
  if (static_cast<uint32_t>(nowS - prev) >= kQuietSeconds) return result | SAMPLE | IMPORTANT | AUDIT;
  return result;
}

std::shared_ptr<AuditFirst> New(int64_t sketchSize) {
  auto sketch = lastseen32::NewSketch(sketchSize);
  if (!sketch.ok()) throw rt::Fault(sketch.err().String());
  return std::make_shared<AuditFirst>(*sketch);
}

}  // namespace qx::filter::audit_first
