#include "afd/models/optimizer.h"

#include <utility>

namespace hux::afd::models {

const runtime::Error& ErrWarmingUp() {
  static const runtime::Error* const err = new runtime::Error("optimizer: warming up");
  return *err;
}

const runtime::Error& ErrAllUnsuitable() {
  static const runtime::Error* const err = new runtime::Error("optimizer: all models unsuitable");
  return *err;
}

Optimizer::Optimizer(double coverageThreshold, std::vector<std::unique_ptr<Model>> models)
    : coverageThreshold_(coverageThreshold), models_(std::move(models)) {}

void Optimizer::Update(double x) {
  for (auto& m : models_) {
    m->Update(x);
  }
  ++observed_;
}

Selection Optimizer::Select() const {
  if (observed_ <= kWarmupObservations) {
    return Selection{nullptr, &ErrWarmingUp()};
  }
  // One pass over the grid gives the same choice as collecting the qualifying models first:
  // the first qualifying model stands until a later one has a strictly smaller error.
  Model* best = nullptr;
  for (const auto& m : models_) {
    if (!(m->Coverage() > coverageThreshold_)) {
      continue;
    }
    if (best == nullptr || best->SquareError() > m->SquareError()) {
      best = m.get();
    }
  }
  if (best == nullptr) {
    return Selection{nullptr, &ErrAllUnsuitable()};
  }
  return Selection{best, nullptr};
}

}  // namespace hux::afd::models
