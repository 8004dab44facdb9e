/*
 * Implements two moving averages behind one interface, plus a factory that chooses between them by
 * age.
 */
#include "ewma/ewma.h"

namespace qx::ewma {

namespace {
constexpr double kSimpleDecay = 2.0 / 31.0;
constexpr uint8_t kWarmupSamples = 10;
}  // namespace

void SimpleEWMA::Add(double v) {
  // A stored 0 is read as meaning no sample yet, so the next sample is taken as is.
  if (value_ == 0) {
    value_ = v;
  } else {
    value_ = v * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

void VariableEWMA::Add(double v) {
  if (count_ < kWarmupSamples) {
    value_ += v;
    ++count_;
  } else if (count_ == kWarmupSamples) {
    // The eleventh sample turns the sum of the first ten into their mean and is then blended in as
    // usual.
    count_ = kWarmupSamples + 1;
    value_ = value_ / kWarmupSamples;
    value_ = v * decay_ + value_ * (1 - decay_);
  } else {
    value_ = v * decay_ + value_ * (1 - decay_);
  }
}

void VariableEWMA::Set(double v) {
  value_ = v;
  // Set also ends the warm-up, so Value reports the set value at once.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

double VariableEWMA::Value() const { return count_ <= kWarmupSamples ? 0 : value_; }

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == 30) return std::make_unique<SimpleEWMA>();
  double a = *age < 1 ? 1 : *age;
  return std::make_unique<VariableEWMA>(2 / (a + 1));
}

}  // namespace qx::ewma
