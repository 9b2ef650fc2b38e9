#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "afd/events/event_options.h"
#include "afd/faults/fault_detector.h"
#include "api/records.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "telemetry/deriver.h"
#include "telemetry/sample.h"

namespace hux::afd::events {

// Per disk, derives the average number of requests in flight from the busy and weighted busy
// time counters, adds it to the sample as os.disk.<dev>.avg_ios_in_progress, and feeds the
// disk's stall detector with the throughput rate and that queue depth. A stall that begins
// goes at once to the fault tracker queue; one that has ended goes to the event queue as a
// "Disk Device Stall" event and is counted in os.disk.<dev>.pellmoss_faults.
//
// Owned by the event-detection task. Each sample may block it for at most 1 s per device
// (two forwarding budgets).
class diskStallDetector {
 public:
  diskStallDetector(runtime::Clock& clock, runtime::Channel<api::Event>& trackerQueue,
                    runtime::Channel<api::Event>& eventQueue, const EventOptions& options,
                    UuidSource uuid = nullptr);

  void detect(telemetry::Sample& sample);

  // The device's fault detector, or null when the device has not been seen.
  FaultDetector* FaultDetectorFor(const std::string& device) const;
  std::size_t DeviceCount() const { return devices_.size(); }

 private:
  struct Device {
    explicit Device(runtime::Clock& clock, UuidSource uuid) : faults(clock, std::move(uuid)) {}
    FaultDetector faults;
    telemetry::Deriver throughput;
    telemetry::Deriver busyTime;
    telemetry::Deriver weightedTime;
  };
  Device* device(const std::string& name);

  runtime::Clock& clock_;
  runtime::Channel<api::Event>& trackerQueue_;
  runtime::Channel<api::Event>& eventQueue_;
  EventOptions options_;
  UuidSource uuid_;
  std::unordered_map<std::string, std::unique_ptr<Device>> devices_;
  bool warnedFull_ = false;
};

}  // namespace hux::afd::events
