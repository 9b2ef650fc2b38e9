#pragma once

#include <functional>
#include <memory>
#include <span>

#include "ewma/ewma.h"

namespace hux::afd::models {

// Moving mean and variance of a series, from two moving averages: one of the values and one
// of their squares.
class MovingStatser {
 public:
  virtual ~MovingStatser() = default;
  virtual void Add(double x) = 0;
  // Variance over mean; 0 when the mean is exactly 0.
  virtual double Dispersion() const = 0;
  // Mean plus k standard deviations.
  virtual double MaxLikely(double k) const = 0;
  // Mean minus k standard deviations.
  virtual double MinLikely(double k) const = 0;
  virtual double Stddev() const = 0;
  // The mean.
  virtual double Value() const = 0;
  // Mean of squares minus the squared mean: not clamped, it can come out slightly negative.
  virtual double Variance() const = 0;
  // Distance of x from the mean in standard deviations; 0 when the deviation is exactly 0.
  virtual double Zscore(double x) const = 0;
};

// Makes a moving average from an optional list of ages (ewma::NewMovingAverage fits).
using AverageMaker = std::function<std::unique_ptr<ewma::MovingAverage>(std::span<const double>)>;

class MovingStats final : public MovingStatser {
 public:
  MovingStats(std::unique_ptr<ewma::MovingAverage> avg,
              std::unique_ptr<ewma::MovingAverage> square);

  void Add(double x) override;
  double Dispersion() const override;
  double MaxLikely(double k) const override;
  double MinLikely(double k) const override;
  double Stddev() const override;
  double Value() const override;
  double Variance() const override;
  double Zscore(double x) const override;

 private:
  std::unique_ptr<ewma::MovingAverage> avg_;
  std::unique_ptr<ewma::MovingAverage> square_;
};

// Calls the maker twice, with no age: first for the mean, then for the squares.
std::unique_ptr<MovingStatser> NewMovingStats(const AverageMaker& maker);

}  // namespace hux::afd::models
