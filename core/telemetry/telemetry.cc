/*
 * Fills and flattens telemetry samples and cleans parts of metric names. Put keys each point by
 * its own name, and GetObservations copies the sample's host and timestamp into one Observation
 * per point. ScrubMetricNameComponent and IsScrubbedMetricNameComponent apply the same byte rules:
 * one builds the cleaned text, the other only tests whether the text already is that.
 */
#include "core/telemetry/telemetry.h"

namespace qx::telemetry {

void Sample::Put(std::string name, double value, uint8_t type) {
  // The map key is copied from name before name is moved into the Specimen, so key and Name stay
  // equal; an existing entry of that name is overwritten in place.
  Specimen& s = Points[name];
  s.Name = std::move(name);
  s.Value = value;
  s.Type = type;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [key, s] : Points) {
    out.push_back(Observation{Host, s.Name, s.Value, s.Type, Timestamp, 0});
  }
  return out;
}

bool IsScrubbedMetricNameComponent(std::string_view s) {
  char prev = '_';  // a leading '_' goes
  for (char c : s) {
    // An underscore passes only after a kept byte that is not itself '_', matching the scrubber,
    // which never emits two in a row or one at the start. Upper case fails here because scrubbing
    // would lower it.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?' || (c == '_' && prev != '_');
    if (!kept) return false;
    prev = c;
  }
  return true;
}

std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace qx::telemetry
