#pragma once

// Replays a captured host (sys/fixture/capture.h) through every collector the agent runs on
// FreeBSD (CPU, load, memory, disks, network, processes) and through the variables report's
// walk of the sysctl tree, one tick per snapshot, as the agent would have seen that host.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "variables/variables.h"
#include "sys/fixture/capture.h"
#include "telemetry/sample.h"

namespace hux::sysreplay {

struct Tick {
  std::string collector;          // "GetCpusStatus", ...
  std::string state;              // what it reported on its check-in state: "OK", "ERROR"
  std::optional<telemetry::Sample> sample;  // absent when the tick produced none
};

struct Replay {
  std::vector<std::vector<Tick>> snapshots;  // per snapshot, one tick per collector
  variables::VariableSet variables;          // the report's set, from the first snapshot
};

// Runs `capture` from its first snapshot to its last, the n-th tick at `start` + n seconds.
// The capture is consumed (its sysctl moves through the snapshots, its process table is read).
Replay ReplayCapture(sys::fixture::Capture& capture, std::uint64_t hostId, std::uint32_t start);

// The replay as text: per snapshot and collector its state and its points sorted by name
// ("name value type"), then the variables ("name = value").
void Print(const Replay& r, std::ostream& out);

}  // namespace hux::sysreplay
