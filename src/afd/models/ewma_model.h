#pragma once

#include <limits>
#include <string>

#include "afd/models/model.h"

namespace hux::afd::models {

// Holt's linear exponential smoothing with lopsided error bands: the level and trend are
// smoothed as usual, and the squared forecast errors of observations at or below and above
// the forecast are smoothed separately, so the prediction interval can be wider on one side.
// The model also tracks (with the level's factor) how often its interval held the next
// observation, which is what the optimizer ranks models by.
//
// States: empty (level NaN), primed (level set, trend and errors NaN), running. A NaN
// observation while running makes level, trend and the lower error NaN, so the model starts
// over while its coverage carries on.
class EwmaModel final : public Model {
 public:
  EwmaModel(double alpha, double beta, double errorDecay, double multiplier);

  double Coverage() const override { return coverageProportion_; }
  // The level alone, without the trend.
  double Mean() const override { return levelValue_; }
  Interval PredictionInterval() const override;
  double SquareError() const override { return errorValueBelow_ + errorValueAbove_; }
  void Update(double x) override;
  // (a=..., b=..., m=...){l=... t=... e=(..., ...) c=...}, four decimals each.
  std::string String() const override;

  double Alpha() const { return alpha_; }
  double Beta() const { return beta_; }
  double Multiplier() const { return multiplier_; }
  double Trend() const { return trendValue_; }
  double ErrorBelow() const { return errorValueBelow_; }
  double ErrorAbove() const { return errorValueAbove_; }

 private:
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  double alpha_;
  double beta_;
  double errorDecay_;
  double levelValue_ = kNaN;
  double trendValue_ = kNaN;
  double errorValueBelow_ = kNaN;
  double errorValueAbove_ = kNaN;
  double coverageProportion_ = 0;
  double multiplier_;
};

}  // namespace hux::afd::models
