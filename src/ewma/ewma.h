#pragma once

// Plain exponentially weighted moving averages: a fixed-decay one (age 30) and one with a
// configurable decay that averages its first ten samples before smoothing. The robust task
// runner and the swap-rate detector smooth their rates with these.
//
// Pure arithmetic on doubles; not safe for concurrent use (each instance has one owner).

#include <cstdint>
#include <memory>
#include <span>

namespace hux::ewma {

// The operation set every moving average offers.
class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  // Adds one sample.
  virtual void Add(double sample) = 0;
  // The current smoothed value.
  virtual double Value() const = 0;
  // Overrides the current value (and ends any warm-up).
  virtual void Set(double value) = 0;
};

// The age whose decay SimpleEWMA hard-codes.
inline constexpr double kAverageAge = 30;
// 2 / (kAverageAge + 1) and its complement, written out so the arithmetic never depends on how
// the compiler folds the division.
inline constexpr double kSimpleDecay = 0.06451612903225806;
inline constexpr double kSimpleKeep = 0.935483870967742;
// Samples a VariableEWMA averages before it starts smoothing.
inline constexpr std::uint8_t kWarmupSamples = 10;

// Moving average of age 30. A value of exactly 0 counts as "empty": the next sample replaces it
// unsmoothed, which is also how the very first sample is taken.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double sample) override;
  double Value() const override { return value_; }
  void Set(double value) override { value_ = value; }

 private:
  double value_ = 0;
};

// Moving average with decay 2 / (age + 1). Reads 0 until it has seen more than ten samples;
// the eleventh sample starts from the mean of the first ten.
class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}

  void Add(double sample) override;
  double Value() const override { return count_ <= kWarmupSamples ? 0 : value_; }
  void Set(double value) override;

  double Decay() const { return decay_; }

 private:
  double decay_;
  double value_ = 0;
  std::uint8_t count_ = 0;
};

// No age, or a first age of exactly 30: a SimpleEWMA; otherwise a VariableEWMA with decay
// 2 / (age + 1). Only the first age counts.
std::unique_ptr<MovingAverage> NewMovingAverage(std::span<const double> ages);
std::unique_ptr<MovingAverage> NewMovingAverage();
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace hux::ewma
