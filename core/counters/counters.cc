/*
 * Looks up and subtracts snapshot values by name. A name that is absent from `before` subtracts
 * zero.
 */
#include "core/counters/counters.h"

namespace qx::counters {

uint64_t Snapshot::Get(std::string_view name) const {
  for (const Value& v : values_) {
    if (v.name == name) return v.value;
  }
  return 0;
}

Snapshot Snapshot::Since(const Snapshot& before) const {
  std::vector<Value> out = values_;
  for (Value& v : out) v.value -= before.Get(v.name);
  return Snapshot(std::move(out));
}

}  // namespace qx::counters
