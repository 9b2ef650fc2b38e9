#pragma once

#include <cstdint>
#include <string>

namespace hux::afd {

// What a detector reports when an observation misbehaves.
struct Fault {
  std::string Detector;        // kind of detector: "stall" or "pile-up"
  std::int64_t Duration = 0;   // 0 from a detector; the fault detector sets 1
  double Severity = 0;         // how far outside normal the observation is
  std::string Diagnostics;     // the detector's state at the fault, for people
};

}  // namespace hux::afd
