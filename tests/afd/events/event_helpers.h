#pragma once

// Helpers of the event detectors' tests: identifiers, the events a channel holds, a disk's
// counters.

#include <memory>
#include <string>
#include <vector>

#include "afd/events/event_options.h"
#include "api/records.h"
#include "runtime/channel.h"
#include "telemetry/sample.h"

namespace hux::afd::events::helpers {

// Event identifiers "u1", "u2", ... in the order asked for.
inline UuidSource counter() {
  auto n = std::make_shared<int>(0);
  return [n] { return "u" + std::to_string(++*n); };
}

// Every event the channel holds now, without waiting.
inline std::vector<api::Event> drain(runtime::Channel<api::Event>& ch) {
  std::vector<api::Event> out;
  api::Event e;
  while (ch.TryRecv(e) == runtime::RecvStatus::kReceived) {
    out.push_back(e);
  }
  return out;
}

// Cumulative disk counters, advanced one second at a time.
struct Disk {
  std::string dev = "ada0";
  double tput = 0, busy = 0, weighted = 0;
  void step(double tputRate, double queueDepth, double busyRate = 500000) {
    tput += tputRate;
    busy += busyRate;
    weighted += queueDepth * busyRate;
  }
  void addTo(telemetry::Sample& s) const {
    s.Add("os.disk." + dev + ".tput", tput, 'd');
    s.Add("os.disk." + dev + ".total_io_us", busy, 'd');
    s.Add("os.disk." + dev + ".weighted_io_us", weighted, 'd');
  }
};

}  // namespace hux::afd::events::helpers
