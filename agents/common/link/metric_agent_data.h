// The record the companion agent sends back over the link: one server
// variable.
#pragma once

#include <cstdint>
#include <string>

#include "core/gob/decoder.h"
#include "core/runtime/error.h"

namespace qx::common {

// What a record is; 0 means nothing to forward.
using MetricAgentDataType = uint8_t;

struct MetricAgentData {
  MetricAgentDataType Type = 0;
  std::string Name;   // the server variable's name
  std::string Value;  // its value
};

// Reads the next record from the companion's stream into *out (which
// should start empty: fields the record leaves out are not touched). The
// record may be of any struct type that carries Type (unsigned), Name and
// Value (strings); its other fields are skipped.
rt::Error DecodeMetricAgentData(gob::Decoder& d, MetricAgentData* out);

}  // namespace qx::common
