// The process tracker task: one ProcessTracker pass per tick.

#include "ps/process_tracker.h"
#include "sys/explogger.h"
#include "telemetry/ts.h"

namespace hux::ps {

void GetProcessStatus(runtime::Channel<telemetry::Sample>& aggrQueue, std::uint64_t hostId,
                      const std::vector<std::string>& siblingNames, int maxProcesses,
                      int /*countFileDescriptors*/, bool /*enableCtxtRanking*/,
                      polytick::TickChannel& ticks, checkin::State& state,
                      bool disableSystemMetrics, sys::ProcessTable& table,
                      runtime::Clock& /*clock*/) {
  // The back-off runs on the ticks' time, so a run of failures is logged at the same
  // seconds whatever the scheduling delay of this task.
  sys::ExpLoggerState errLog = sys::NewExpLogger("getProcStats:");
  ProcessTracker tracker(table, TrackerOptions{hostId, siblingNames, maxProcesses,
                                               disableSystemMetrics});
  while (std::optional<polytick::Tick> tick = ticks.Recv()) {
    runtime::Result<telemetry::Sample> sample = tracker.Tick(ts::FromTime(*tick));
    if (!sample.Ok()) {
      errLog.Error(*tick, sample.Err());
      state.Error("");
      continue;
    }
    errLog.Reset();
    if (!aggrQueue.Send(std::move(sample).Value())) {
      return;  // nobody reads the samples any more: shutdown
    }
    state.Ok();
  }
}

}  // namespace hux::ps
