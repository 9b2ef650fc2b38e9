#include "afd/detectors/pile_up_detector.h"

#include "afd/models/interval.h"

namespace hux::afd::pileup {

std::optional<Fault> Detector::Update(double /*x*/, double concurrency) {
  if (!(concurrency >= kConcurrencyThreshold)) {
    timeOverThreshold_ = 0;
    return std::nullopt;
  }
  ++timeOverThreshold_;
  if (timeOverThreshold_ < kObservationsOverThreshold) {
    return std::nullopt;
  }
  Fault f;
  f.Detector = "pile-up";
  f.Duration = 0;
  f.Severity = concurrency / 10;
  f.Diagnostics = "pile-up {c: " + models::FormatFixed(concurrency, 6) + "}";
  return f;
}

std::unique_ptr<Detector> New() { return std::make_unique<Detector>(); }

}  // namespace hux::afd::pileup
