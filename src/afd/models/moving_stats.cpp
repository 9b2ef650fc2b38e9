#include "afd/models/moving_stats.h"

#include <cmath>
#include <utility>

namespace hux::afd::models {

MovingStats::MovingStats(std::unique_ptr<ewma::MovingAverage> avg,
                         std::unique_ptr<ewma::MovingAverage> square)
    : avg_(std::move(avg)), square_(std::move(square)) {}

void MovingStats::Add(double x) {
  avg_->Add(x);
  square_->Add(x * x);
}

double MovingStats::Value() const { return avg_->Value(); }

double MovingStats::Variance() const { return square_->Value() - (avg_->Value() * avg_->Value()); }

double MovingStats::Stddev() const { return std::sqrt(Variance()); }

double MovingStats::Zscore(double x) const {
  const double s = std::sqrt(Variance());
  if (s == 0) {
    return 0;
  }
  return (x - avg_->Value()) / s;
}

double MovingStats::Dispersion() const {
  if (avg_->Value() == 0) {
    return 0;
  }
  return Variance() / avg_->Value();
}

double MovingStats::MinLikely(double k) const { return avg_->Value() - (k * Stddev()); }

double MovingStats::MaxLikely(double k) const { return avg_->Value() + (k * Stddev()); }

std::unique_ptr<MovingStatser> NewMovingStats(const AverageMaker& maker) {
  auto avg = maker({});
  auto square = maker({});
  return std::make_unique<MovingStats>(std::move(avg), std::move(square));
}

}  // namespace hux::afd::models
