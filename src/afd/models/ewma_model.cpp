#include "afd/models/ewma_model.h"

#include <cmath>

namespace hux::afd::models {

EwmaModel::EwmaModel(double alpha, double beta, double errorDecay, double multiplier)
    : alpha_(alpha), beta_(beta), errorDecay_(errorDecay), multiplier_(multiplier) {}

// The error averages are widened to whole root-mean-square units before scaling, and the
// bounds rounded outward, so small jitter around a flat series does not make it "leave" its
// interval.
Interval EwmaModel::PredictionInterval() const {
  const double forecast = levelValue_ + trendValue_;
  const double lower = std::floor(forecast - (std::ceil(std::sqrt(errorValueBelow_)) * multiplier_));
  const double upper = std::ceil(forecast + (std::ceil(std::sqrt(errorValueAbove_)) * multiplier_));
  return Interval(lower, upper);
}

void EwmaModel::Update(double x) {
  // An infinite reading would leave the level infinite for good (with no trend, the level
  // never becomes NaN again, so the model could never start over); treat it as a missing
  // one, which restarts the model.
  if (std::isinf(x)) {
    x = kNaN;
  }
  if (std::isnan(levelValue_)) {
    levelValue_ = x;
    return;
  }

  // The forecast made before x arrived.
  const double forecast = levelValue_ + trendValue_;
  const Interval interval = PredictionInterval();
  const double hit = interval.Contains(x) ? 1.0 : 0.0;
  coverageProportion_ = (alpha_ * hit) + ((1 - alpha_) * coverageProportion_);

  if (std::isnan(trendValue_)) {
    // Second observation: the first difference seeds both error bands and the trend.
    const double diff = levelValue_ - x;
    errorValueBelow_ = diff * diff;
    errorValueAbove_ = errorValueBelow_;
    const double level = (alpha_ * x) + ((1 - alpha_) * levelValue_);
    levelValue_ = level;
    trendValue_ = beta_ * (x - level);
    return;
  }

  const double diff = forecast - x;
  const double err = diff * diff;
  if (x > forecast) {
    errorValueAbove_ = ((1 - errorDecay_) * errorValueAbove_) + (errorDecay_ * err);
  } else {
    errorValueBelow_ = ((1 - errorDecay_) * errorValueBelow_) + (errorDecay_ * err);
  }
  const double level = (alpha_ * x) + ((1 - alpha_) * forecast);
  trendValue_ = (beta_ * (level - levelValue_)) + ((1 - beta_) * trendValue_);
  levelValue_ = level;
}

std::string EwmaModel::String() const {
  std::string s;
  s.reserve(96);
  s += "(a=" + FormatFixed(alpha_, 4);
  s += ", b=" + FormatFixed(beta_, 4);
  s += ", m=" + FormatFixed(multiplier_, 4);
  s += "){l=" + FormatFixed(levelValue_, 4);
  s += " t=" + FormatFixed(trendValue_, 4);
  s += " e=(" + FormatFixed(errorValueBelow_, 4);
  s += ", " + FormatFixed(errorValueAbove_, 4);
  s += ") c=" + FormatFixed(coverageProportion_, 4);
  s += "}";
  return s;
}

}  // namespace hux::afd::models
