#pragma once

// "os.cpu" from "kern.cp_times": CPU time per state summed over every CPU, and the busy
// share since the previous sample.

#include <cstdint>
#include <optional>

#include "checkin/state.h"
#include "polytick/ticker.h"
#include "stats/collector.h"
#include "sys/explogger.h"
#include "sys/layouts/bytes.h"
#include "sys/sysctl_access.h"
#include "sys/sysctl_source.h"
#include "telemetry/sample.h"

namespace hux::stats {

// One tick's CPU sample from a "kern.cp_times" value in its by-name form (a dropped
// trailing zero byte is restored). `prevBusyUs` and `prevIdleUs` are the previous
// sample's "os.cpu.total_us" and "os.cpu.idle_us" (0 before the first); `usPerTick` the
// length of a statclock tick (10000 for stathz 100).
telemetry::Sample parseCpuStatusFreebsd(sys::layouts::Bytes value, std::uint64_t hostId,
                                        ts::Ts t, double prevBusyUs, double prevIdleUs,
                                        double usPerTick = 10000,
                                        telemetry::SampleRecycler* recycler = nullptr);

// Microseconds per "kern.cp_times" tick: 1e6 / stathz of "kern.clockrate", or 10000 (the
// classic 100 Hz) when it cannot be read.
double CpuMicrosPerTick(sys::SysctlSource& src);

// The state of the CPU task between ticks.
class CpuCollector {
 public:
  explicit CpuCollector(sys::SysctlSource& src, std::uint64_t hostId,
                        sys::ExpLoggerState::LogFn log = nullptr);
  // Reads, builds and queues one sample; reports the tick's outcome on `state`.
  void Tick(runtime::WallTime t, SampleChannel& out, checkin::State& state);

 private:
  sys::SysctlReader reader_;
  telemetry::SampleRecycler recycler_;
  std::uint64_t hostId_;
  double usPerTick_;
  double prevBusy_ = 0;
  double prevIdle_ = 0;
  sys::ExpLoggerState sysctlLog_;
  sys::ExpLoggerState parseLog_;
};

// The CPU task: one sample per tick until the tick queue is closed.
void GetCpusStatus(sys::SysctlSource& src, SampleChannel& out, std::uint64_t hostId,
                   polytick::TickChannel& ticks, checkin::State& state);

}  // namespace hux::stats
