#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "afd/detectors/detector.h"
#include "afd/models/interval.h"
#include "afd/models/model.h"
#include "afd/models/optimizer.h"
#include "runtime/result.h"

namespace hux::afd::stall {

// The model grid and thresholds of a stall detector.
struct Config {
  double ErrorDecay;            // errorDecay of every model
  double LevelFactorMin;        // first alpha of the grid
  double LevelFactorMax;        // alpha stays strictly below this
  double LevelFactorInc;        // factor between successive alphas
  double MultFactorMin;         // first multiplier of the grid
  double MultFactorMax;         // multiplier stays strictly below this
  double MultFactorInc;         // factor between successive multipliers
  double TrendFactor;           // beta of every model
  double MinCoverage;           // coverage threshold of both optimizers
  double MinSeverityThreshold;  // smallest severity that makes a fault
};

// 5 x 5 models, quick to learn (alpha 0.01 to 0.024), no trend.
inline constexpr Config DefaultConfig{0.03686635944700463, 0.01, 0.03, 1.25, 2.1, 6.0, 1.25,
                                      0.0, 0.8, 6.0};
// 8 x 5 models, slow to learn (alpha 0.0002 to 0.00095) with a slight trend: disks go through
// long quiet and busy phases that should not count as stalls.
inline constexpr Config DiskConfig{0.03686635944700463, 0.0002, 0.001, 1.25, 3.0, 8.0, 1.25,
                                   0.00089, 0.85, 6.0};

// The largest severity a fault reports. A model that has only ever seen one value has a
// square error of exactly 0, so any departure from it is infinitely many errors away; the
// service and the fault files take JSON numbers, which have no infinity, so such a stall
// reports this instead. It lies far above what any series with some spread produces (a
// stall a million error widths out), so the score still sorts such a stall first.
inline constexpr double kMaxSeverity = 1e6;

// The grid of a configuration, alpha outer and multiplier inner, both ascending: the
// optimizer's tie-break order. The loops multiply in double exactly as the factors say.
std::vector<std::unique_ptr<models::Model>> BuildModelGrid(const Config& config);

// Reports a stall when throughput drops clearly below what the best throughput model expects
// while concurrency rises clearly above what the best concurrency model expects.
class Detector final : public afd::Detector {
 public:
  explicit Detector(const Config& config = DefaultConfig);

  std::optional<Fault> Update(double x, double y) override;

  struct Intervals {
    models::Interval concurrency;
    models::Interval throughput;
  };
  struct MeanValues {
    double concurrency = 0;
    double throughput = 0;
  };
  // The selected models' intervals (concurrency, then throughput) or the selection error,
  // exactly as Update would select them now. Changes nothing.
  runtime::Result<Intervals> PredictionIntervals() const;
  runtime::Result<MeanValues> Means() const;

  const Config& GetConfig() const { return config_; }
  const models::Optimizer& ThroughputOptimizer() const { return tputOptimizer_; }
  const models::Optimizer& ConcurrencyOptimizer() const { return concOptimizer_; }

 private:
  struct Selected {
    models::Selection throughput;
    models::Selection concurrency;
  };
  // Both optimizers' selected models, or the first selection error.
  runtime::Result<Selected> selected() const;
  std::optional<Fault> evaluate(double x, double y) const;

  models::Optimizer tputOptimizer_;
  models::Optimizer concOptimizer_;
  Config config_;
};

std::unique_ptr<Detector> New(const Config& config = DefaultConfig);

}  // namespace hux::afd::stall
