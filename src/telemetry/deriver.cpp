#include "telemetry/deriver.h"

namespace hux::telemetry::timeseries {

double Deriver::Derivative(double v, ts::Ts t) const {
  if (private_.PrevTs != 0 && private_.PrevTs < t && private_.PrevVal <= v) {
    return (v - private_.PrevVal) / static_cast<double>(t - private_.PrevTs);
  }
  return 0;
}

void Deriver::Add(double v, ts::Ts t) {
  private_.PrevVal = v;
  private_.PrevTs = t;
}

}  // namespace hux::telemetry::timeseries
