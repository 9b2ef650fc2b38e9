#include "afd/detectors/stall_detector.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "afd/models/ewma_model.h"

namespace hux::afd::stall {

std::vector<std::unique_ptr<models::Model>> BuildModelGrid(const Config& config) {
  std::vector<std::unique_ptr<models::Model>> grid;
  for (double alpha = config.LevelFactorMin; alpha < config.LevelFactorMax;
       alpha *= config.LevelFactorInc) {
    for (double mult = config.MultFactorMin; mult < config.MultFactorMax;
         mult *= config.MultFactorInc) {
      grid.push_back(std::make_unique<models::EwmaModel>(alpha, config.TrendFactor,
                                                         config.ErrorDecay, mult));
    }
  }
  return grid;
}

Detector::Detector(const Config& config)
    : tputOptimizer_(config.MinCoverage, BuildModelGrid(config)),
      concOptimizer_(config.MinCoverage, BuildModelGrid(config)),
      config_(config) {}

std::optional<Fault> Detector::Update(double x, double y) {
  // The verdict uses only forecasts made before this observation; the models learn from it
  // afterwards, whatever the verdict.
  std::optional<Fault> fault = evaluate(x, y);
  concOptimizer_.Update(y);
  tputOptimizer_.Update(x);
  return fault;
}

std::optional<Fault> Detector::evaluate(double x, double y) const {
  const runtime::Result<Selected> m = selected();
  if (!m.Ok()) {
    return std::nullopt;
  }
  const models::Selection t = m->throughput;
  const models::Selection c = m->concurrency;
  const models::Interval tInterval = t.model->PredictionInterval();
  if (!(tInterval.Lower() > x)) {
    return std::nullopt;
  }
  const models::Interval cInterval = c.model->PredictionInterval();
  if (!(y > cInterval.Upper())) {
    return std::nullopt;
  }
  // Only a disk that usually has real work queued can stall. Written so that a NaN mean
  // also means no fault.
  if (!(c.model->Mean() >= 4 * config_.MultFactorMin)) {
    return std::nullopt;
  }
  // min(raw, cap) keeps a NaN as NaN (no fault); only +Inf and huge values are capped.
  const double severity =
      std::min((std::abs(x - t.model->Mean()) / std::sqrt(t.model->SquareError())) +
                   (std::abs(y - c.model->Mean()) / std::sqrt(c.model->SquareError())),
               kMaxSeverity);
  if (!(severity >= config_.MinSeverityThreshold)) {
    return std::nullopt;
  }

  Fault f;
  f.Detector = "stall";
  f.Duration = 0;
  f.Severity = severity;
  f.Diagnostics = "{t: " + models::FormatFixed(x, 6) + " " + tInterval.String() +
                  ", c: " + models::FormatFixed(y, 6) + " " + cInterval.String() +
                  "} ms{t: [" + t.model->String() + "], c: [" + c.model->String() + "]";
  return f;
}

// Throughput first, then concurrency: the first error is the one reported.
runtime::Result<Detector::Selected> Detector::selected() const {
  const models::Selection t = tputOptimizer_.Select();
  if (!t.Ok()) {
    return *t.err;
  }
  const models::Selection c = concOptimizer_.Select();
  if (!c.Ok()) {
    return *c.err;
  }
  return Selected{t, c};
}

runtime::Result<Detector::Intervals> Detector::PredictionIntervals() const {
  const runtime::Result<Selected> m = selected();
  if (!m.Ok()) {
    return m.Err();
  }
  return Intervals{m->concurrency.model->PredictionInterval(),
                   m->throughput.model->PredictionInterval()};
}

runtime::Result<Detector::MeanValues> Detector::Means() const {
  const runtime::Result<Selected> m = selected();
  if (!m.Ok()) {
    return m.Err();
  }
  return MeanValues{m->concurrency.model->Mean(), m->throughput.model->Mean()};
}

std::unique_ptr<Detector> New(const Config& config) { return std::make_unique<Detector>(config); }

}  // namespace hux::afd::stall
