// Counts the rate of comment tags (name=value pairs) not seen for a while:
// each pair's last time lives in a last-seen sketch, and a pair that is new,
// or was last seen at least timeThreshold seconds ago, adds one to a rate
// detector. Not synchronised: one owner task.
#pragma once

#include <memory>
#include <string_view>

#include "agents/queryagent/ratedetector/ratedetector.h"
#include "core/runtime/error.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "core/ts/ts.h"

namespace qx::tagrate {

class Detector {
 public:
  Detector(lastseen32::Sketch sketch, ts::Ts timeThreshold, double rateThreshold)
      : sketch_(std::move(sketch)), rateDetector_(ratedetector::New(rateThreshold)), timeThreshold_(timeThreshold) {}

  // Records the pair at second now; a pair not seen since now - timeThreshold
  // (32-bit arithmetic) counts as new.
  void AddTag(std::string_view name, std::string_view value, ts::Ts now);

  const ratedetector::Detector& RateDetector() const { return rateDetector_; }

 private:
  lastseen32::Sketch sketch_;
  ratedetector::Detector rateDetector_;
  ts::Ts timeThreshold_;
};

// A detector over a sketch for `size` pairs; refused with the sketch's error
// ("NewSketch unsupported size") when the size cannot be served.
rt::Result<std::unique_ptr<Detector>> NewDetector(int64_t size, ts::Ts timeThreshold, double rateThreshold);

}  // namespace qx::tagrate
