#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "afd/detectors/detector.h"

namespace hux::afd::pileup {

// Concurrency at which requests count as piling up, and how many consecutive observations at
// or above it make a fault.
inline constexpr double kConcurrencyThreshold = 100;
inline constexpr std::int64_t kObservationsOverThreshold = 60;

// Reports a pile-up when concurrency stays at or above 100 for a minute (60 observations), and
// on every further observation while it stays there.
class Detector final : public afd::Detector {
 public:
  std::optional<Fault> Update(double x, double concurrency) override;
  std::int64_t TimeOverThreshold() const { return timeOverThreshold_; }

 private:
  std::int64_t timeOverThreshold_ = 0;
};

std::unique_ptr<Detector> New();

}  // namespace hux::afd::pileup
