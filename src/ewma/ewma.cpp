#include "ewma/ewma.h"

namespace hux::ewma {

// Arithmetic lives here, not in the header, so -ffp-contract=off on this library governs it
// wherever the averages are used.

void SimpleEWMA::Add(double sample) {
  if (value_ == 0) {
    value_ = sample;
  } else {
    value_ = (kSimpleDecay * sample) + (kSimpleKeep * value_);
  }
}

void VariableEWMA::Add(double sample) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += sample;
    return;
  }
  if (count_ == kWarmupSamples) {
    count_ = kWarmupSamples + 1;
    value_ = value_ / static_cast<double>(kWarmupSamples);
  }
  value_ = ((1 - decay_) * value_) + (decay_ * sample);
}

void VariableEWMA::Set(double value) {
  value_ = value;
  if (count_ <= kWarmupSamples) {
    count_ = kWarmupSamples + 1;
  }
}

std::unique_ptr<MovingAverage> NewMovingAverage(std::span<const double> ages) {
  if (ages.empty() || ages.front() == kAverageAge) {
    return std::make_unique<SimpleEWMA>();
  }
  return std::make_unique<VariableEWMA>(2 / (ages.front() + 1));
}

std::unique_ptr<MovingAverage> NewMovingAverage() { return NewMovingAverage(std::span<const double>{}); }

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  return NewMovingAverage(std::span<const double>(&age, 1));
}

}  // namespace hux::ewma
