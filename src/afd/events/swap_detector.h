#pragma once

#include <memory>
#include <span>

#include "afd/events/event_options.h"
#include "afd/models/moving_stats.h"
#include "api/records.h"
#include "ewma/ewma.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "telemetry/deriver.h"
#include "telemetry/sample.h"

namespace hux::afd::events {

// Smoothed rate that fires the swap event, and the one it must fall below (but stay above 0)
// before the detector can fire again. In units of the counters per second: on FreeBSD the
// memory collector reports the swap counters in bytes, so these are bytes per second there.
inline constexpr double kSwapFireLevel = 100;
inline constexpr double kSwapRearmLevel = 10;

// Like ewma::NewMovingAverage: no age or age 30 gives a SimpleEWMA, any other age a
// VariableEWMA with decay 2 / (age + 1).
std::unique_ptr<ewma::MovingAverage> ewmaMaker(std::span<const double> ages);

// Raises one "High Swap Activity" event per excursion of the smoothed swap-in or swap-out
// rate above 100 per second.
class highSwapRateDetector {
 public:
  highSwapRateDetector(runtime::Clock& clock, runtime::Channel<api::Event>& eventChan,
                       UuidSource uuid = nullptr);

  void detect(const telemetry::Sample& sample);
  bool Active() const { return active_; }

 private:
  runtime::Clock& clock_;
  telemetry::Deriver in_;
  telemetry::Deriver out_;
  std::unique_ptr<models::MovingStatser> inEwma_;
  std::unique_ptr<models::MovingStatser> outEwma_;
  bool active_ = false;
  runtime::Channel<api::Event>& eventChan_;
  UuidSource uuid_;
};

std::unique_ptr<highSwapRateDetector> NewHighSwapRateDetector(
    runtime::Clock& clock, runtime::Channel<api::Event>& eventChan, UuidSource uuid = nullptr);

}  // namespace hux::afd::events
