#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace hux::afd::events {

// The options the event detectors read once at start (names as on the command line).
struct EventOptions {
  std::uint64_t hostId = 0;                  // host-id
  double diskFullThresholdWarn = 10;         // disk-full-threshold-warn, percent free
  double diskFullThresholdCrit = 5;          // disk-full-threshold-crit, percent free
  std::chrono::seconds duplicateEventDelay = std::chrono::hours(1);  // duplicate-event-delay
  bool disableDiskFaultDetection = false;    // disable-disk-fault-detection
};

// Fresh random event identifiers; empty means 16 random bytes in hex.
using UuidSource = std::function<std::string()>;

// Most devices each detector keeps state for. Device names come from metric names, which a
// misbehaving collector could make up without end; beyond this many, new devices are ignored.
inline constexpr std::size_t kMaxTrackedDevices = 512;

}  // namespace hux::afd::events
