// Exponentially weighted moving averages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace qx::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double v) = 0;
  virtual void Set(double v) = 0;
  virtual double Value() const = 0;
};

// Fixed smoothing factor 2/31, no warm-up: the first sample is taken as is.
class SimpleEWMA : public MovingAverage {
 public:
  void Add(double v) override;
  void Set(double v) override { value_ = v; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Smoothing factor 2/(age+1). Reads 0 until it has seen ten samples, then
// starts from their mean.
class VariableEWMA : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double v) override;
  void Set(double v) override;
  double Value() const override;
  double decay() const { return decay_; }

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// No age, or an age of exactly 30: a SimpleEWMA; otherwise a VariableEWMA
// with decay 2/(age+1). The age must be above 0 so that the decay stays
// within (0, 1]; a smaller age is taken as 1.
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace qx::ewma
