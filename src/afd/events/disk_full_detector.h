#pragma once

#include <string>
#include <unordered_map>

#include "afd/events/event_options.h"
#include "api/records.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "telemetry/sample.h"

namespace hux::afd::events {

// Raises "Disk Device Full" (below the critical threshold of percent free) and "Disk Device
// Almost Full" (below the warning threshold) events from os.disk.<dev>.percent_free. A device
// gets one event when it crosses a threshold and one more each time the duplicate delay has
// passed while it stays below; once back above the warning threshold, its episode is forgotten
// when the last report is older than the delay.
class diskFullDetector {
 public:
  diskFullDetector(runtime::Clock& clock, runtime::Channel<api::Event>& eventQueue,
                   const EventOptions& options, UuidSource uuid = nullptr);

  void detect(const telemetry::Sample& sample);

 private:
  using TimeMap = std::unordered_map<std::string, runtime::WallTime>;
  struct Band {
    TimeMap starts;
    TimeMap reports;
  };
  void report(Band& band, bool critical, const std::string& device, const std::string& metric,
              double value, runtime::WallTime now, std::uint32_t ts,
              std::uint64_t host);
  void expunge(Band& band, const char* kind, const std::string& device, runtime::WallTime now,
               std::uint32_t ts);
  bool admit(const std::string& device) const;

  runtime::Clock& clock_;
  runtime::Channel<api::Event>& eventQueue_;
  Band warning_;
  Band critical_;
  double warningThreshold_;
  double criticalThreshold_;
  std::chrono::seconds delay_;
  std::uint64_t host_;
  UuidSource uuid_;
};

}  // namespace hux::afd::events
