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

// The pipeline's two done signals. Each is created holding one token, which start-up takes
// back right after starting the task that owns the signal. Until then a receive gets the
// token at once, so a shutdown during start-up does not wait for a task that never started;
// afterwards a receive waits for the owner: the event detection task closes its signal when
// it has drained, the sender puts 1 on its own. When the clean-up step got a token first,
// start-up's take waits for good, so nothing more is started while the process shuts down.
struct DoneSignals {
  runtime::Channel<int> detection{1};
  aggregator::DoneQueue sender{1};
  DoneSignals() {
    (void)detection.TrySend(1);
    (void)sender.TrySend(1);
  }
};

struct Pipeline {
  polytick::Ticker& ticker;
  runtime::Channel<telemetry::Sample>& detectionQueue;
  runtime::Channel<int>& detectionDone;
  runtime::Channel<telemetry::Sample>& aggregatorQueue;
  aggregator::DoneQueue& senderDone;
};

// Returns true once everything has drained; blocks for as long as a stage does (the signal
// handler gives up on it at its deadline).
bool CleanUp(signals::Stage& stage, const Pipeline& p);

// The ticker as a stage: the subscribers it still waits for.
std::string TickerStage(polytick::Ticker& ticker);

}  // namespace hux::agent
