#pragma once

// The clean-up step the signal handler runs at shutdown: stop the ticker and wait until
// every subscriber has gone, then let the event detection task drain the detection queue,
// then the sender drain the aggregator queue. Before each wait it names the wait in the
// stage, so a shutdown that times out says where it hung.

#include "aggregator/sender.h"
#include "polytick/ticker.h"
#include "runtime/channel.h"
#include "signals/signals.h"
#include "telemetry/sample.h"

namespace hux::agent {

struct Pipeline {
  polytick::Ticker& ticker;
  runtime::Channel<telemetry::Sample>& detectionQueue;
  runtime::Latch& detectionDone;  // closed by the event detection task when it has drained
  runtime::Channel<telemetry::Sample>& aggregatorQueue;
  aggregator::DoneQueue& senderDone;  // receives 1 when the sender has drained
};

// Returns true once everything has drained; blocks for as long as a stage does (the signal
// handler gives up on it at its deadline).
bool CleanUp(signals::Stage& stage, const Pipeline& p);

// The ticker as a stage: the subscribers it still waits for.
std::string TickerStage(polytick::Ticker& ticker);

}  // namespace hux::agent
