// Metric points as they travel from their producers (query metrics,
// self-telemetry, API traffic) through the `stats` queue to the aggregator
// sender: a Sample is one host's points for one second.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ts/ts.h"

namespace qx::telemetry {

// Type letters of a point.
inline constexpr uint8_t kCounter = 'c';     // increase since the producer's previous point of that name
inline constexpr uint8_t kCumulative = 'd';  // running total since start, or an absolute reading
inline constexpr uint8_t kGauge = 'g';       // a level at the time of the Sample
inline constexpr uint8_t kDuration = 't';    // nanoseconds; known to the text format, sent by nobody here

// One point.
struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
};

// One flattened point, as the encoders read it.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  ts::Ts Timestamp = 0;
  double Rate = 0;  // always 0 here
};

// One batch. Every producer keeps the key of an entry equal to its
// Specimen's Name; a second point under a name replaces the first. The
// encoders read names from the Specimens, never from the keys. Owned by the
// queue once sent.
struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp = 0;
  std::unordered_map<std::string, Specimen> Points;

  // Stores a point under its own name, replacing one of the same name.
  void Put(std::string name, double value, uint8_t type);

  // One Observation per point, in the map's (unspecified) order.
  std::vector<Observation> GetObservations() const;
};

// One component of a dotted metric name, made from free text byte by byte:
// a-z, 0-9 and '?' are kept, A-Z lower-cased, and every run of other bytes
// becomes one '_' except at the start, where it is dropped.
std::string ScrubMetricNameComponent(std::string_view s);
// Whether ScrubMetricNameComponent(s) is s itself, without making it.
bool IsScrubbedMetricNameComponent(std::string_view s);

}  // namespace qx::telemetry
