#pragma once

// Per-second rate of a growing total (operations since boot, swapped pages, ...).

#include "telemetry/sample.h"

namespace hux::telemetry::timeseries {

struct DeriverPrivate {
  double PrevVal = 0;
  ts::Ts PrevTs = 0;  // 0: no reading yet
};

// For each new reading take Derivative, then Add it. The rate is 0 for the first reading,
// for a time that did not advance, and for a total that went backwards (a counter reset);
// the reading is stored in every case. Not thread-safe: one owner.
class Deriver {
 public:
  // (v - previous) / (t - previous time) when there is a previous reading older than t
  // and not above v; else 0.
  double Derivative(double v, ts::Ts t) const;
  void Add(double v, ts::Ts t);
  // Derivative then Add.
  double Next(double v, ts::Ts t) {
    double rate = Derivative(v, t);
    Add(v, t);
    return rate;
  }
  const DeriverPrivate& Private() const { return private_; }

 private:
  DeriverPrivate private_;
};

}  // namespace hux::telemetry::timeseries

namespace hux::telemetry {
using timeseries::Deriver;
}  // namespace hux::telemetry
