#pragma once

// What every collector task shares: the queue it feeds, the tick it stamps, the loop.

#include <cstdint>

#include "checkin/state.h"
#include "polytick/ticker.h"
#include "runtime/channel.h"
#include "telemetry/sample.h"
#include "telemetry/ts.h"

namespace hux::stats {

using SampleChannel = runtime::Channel<telemetry::Sample>;

// Runs `tick(t)` for every tick until the tick queue is closed.
template <class TickFn>
void RunTicks(polytick::TickChannel& ticks, TickFn&& tick) {
  while (auto t = ticks.Recv()) {
    tick(*t);
  }
}

// A collector task: `collector.Tick(t, out, state)` for every tick until the tick queue is
// closed.
template <class Collector>
void RunCollector(Collector& collector, polytick::TickChannel& ticks, SampleChannel& out,
                  checkin::State& state) {
  RunTicks(ticks, [&](runtime::WallTime t) { collector.Tick(t, out, state); });
}

// Puts a non-empty sample on the queue and reports Ok, or reports Error for an empty one.
// Returns whether the sample was queued.
inline bool QueueOrFail(telemetry::Sample&& sample, SampleChannel& out, checkin::State& state) {
  if (sample.GetNumMetrics() == 0) {
    state.Error("");
    return false;
  }
  out.Send(std::move(sample));
  state.Ok();
  return true;
}

}  // namespace hux::stats
