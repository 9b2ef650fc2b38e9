#pragma once

#include <string>

#include "afd/models/interval.h"

namespace hux::afd::models {

// A forecasting model as the optimizer sees it: fed one observation at a time, it predicts an
// interval for the next one and keeps score of how well it has been doing.
class Model {
 public:
  virtual ~Model() = default;
  // Smoothed share of observations that fell inside the interval predicted before them.
  virtual double Coverage() const = 0;
  // The smoothed level.
  virtual double Mean() const = 0;
  // The interval the next observation is expected in.
  virtual Interval PredictionInterval() const = 0;
  // Smoothed squared forecast error; smaller is a better fit.
  virtual double SquareError() const = 0;
  virtual void Update(double x) = 0;
  virtual std::string String() const = 0;
};

}  // namespace hux::afd::models
