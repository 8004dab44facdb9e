/*
 * Binds the record's fields by name to out's members, then lets the decoder fill them.
 */
#include "agents/common/link/metric_agent_data.h"

namespace qx::common {

rt::Error DecodeMetricAgentData(gob::Decoder& d, MetricAgentData* out) {
  const gob::Field fields[] = {{"Type", &out->Type}, {"Name", &out->Name}, {"Value", &out->Value}};
  return d.Decode(fields);
}

}  // namespace qx::common
