#include "afd/events/swap_detector.h"

#include <chrono>
#include <string>
#include <utility>

#include "log/log.h"
#include "telemetry/uuid.h"
#include "text/format.h"

namespace hux::afd::events {

std::unique_ptr<ewma::MovingAverage> ewmaMaker(std::span<const double> ages) {
  return ewma::NewMovingAverage(ages);
}

highSwapRateDetector::highSwapRateDetector(runtime::Clock& clock,
                                           runtime::Channel<api::Event>& eventChan,
                                           UuidSource uuid)
    : clock_(clock),
      inEwma_(models::NewMovingStats(ewmaMaker)),
      outEwma_(models::NewMovingStats(ewmaMaker)),
      eventChan_(eventChan),
      uuid_(std::move(uuid)) {
  if (!uuid_) {
    uuid_ = [] { return telemetry::uuid::Rand(); };
  }
}

void highSwapRateDetector::detect(const telemetry::Sample& sample) {
  const char* name = nullptr;
  double value = -1;
  if (auto it = sample.Points.find("os.mem.pages_swapped_in"); it != sample.Points.end()) {
    inEwma_->Add(in_.Next(it->second.Value, sample.Timestamp));
    name = "os.mem.pages_swapped_in";
    value = inEwma_->Value();
  }
  if (auto it = sample.Points.find("os.mem.pages_swapped_out"); it != sample.Points.end()) {
    outEwma_->Add(out_.Next(it->second.Value, sample.Timestamp));
    if (outEwma_->Value() > value) {
      name = "os.mem.pages_swapped_out";
      value = outEwma_->Value();
    }
  }
  const double d = value;
  if (0 < d && d < kSwapRearmLevel) {
    active_ = false;
  }
  if (!(d > kSwapFireLevel) || active_) {
    return;
  }
  active_ = true;
  api::Event e;
  e.Start = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
  e.UUID = uuid_();
  e.Host = sample.Host;
  e.Type = "High Swap Activity";
  e.Metric = name != nullptr ? name : "";
  e.Level = "crit";
  e.Message = text::Sprintf("%.0f pages/second", d);
  const std::uint32_t start = e.Start;
  const std::string uuid = e.UUID;
  eventChan_.Send(std::move(e));
  log::Debugln(start, "event", uuid, "sent to channel");
}

std::unique_ptr<highSwapRateDetector> NewHighSwapRateDetector(
    runtime::Clock& clock, runtime::Channel<api::Event>& eventChan, UuidSource uuid) {
  return std::make_unique<highSwapRateDetector>(clock, eventChan, std::move(uuid));
}

}  // namespace hux::afd::events
