#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "afd/models/model.h"
#include "runtime/result.h"

namespace hux::afd::models {

// The two ways selection fails. Select hands out these very objects, so callers may compare
// the addresses.
const runtime::Error& ErrWarmingUp();        // "optimizer: warming up"
const runtime::Error& ErrAllUnsuitable();    // "optimizer: all models unsuitable"

// The outcome of Optimizer::Select: a model, or one of the two errors above. Nothing is
// copied, so selecting never allocates.
struct Selection {
  Model* model = nullptr;
  const runtime::Error* err = nullptr;
  bool Ok() const { return err == nullptr; }
};

// A grid of models fed side by side; Select picks the best-fitting one among those whose
// coverage is strictly above the threshold.
class Optimizer {
 public:
  // Updates needed before Select can succeed: selection needs more than this many.
  static constexpr std::int64_t kWarmupObservations = 30;

  Optimizer(double coverageThreshold, std::vector<std::unique_ptr<Model>> models);

  // Feeds x to every model in list order.
  void Update(double x);
  // ErrWarmingUp until the 31st Update; then the qualifying model with the smallest square
  // error, the earlier one in the list on ties (or NaN); ErrAllUnsuitable when none qualifies.
  Selection Select() const;

  std::int64_t Observed() const { return observed_; }
  const std::vector<std::unique_ptr<Model>>& Models() const { return models_; }

 private:
  double coverageThreshold_;
  std::vector<std::unique_ptr<Model>> models_;
  std::int64_t observed_ = 0;
};

}  // namespace hux::afd::models
