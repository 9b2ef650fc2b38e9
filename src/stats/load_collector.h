#pragma once

// "os.cpu.loadavg" from "vm.loadavg": the 1-minute load average.

#include <cstdint>

#include "checkin/state.h"
#include "polytick/ticker.h"
#include "runtime/result.h"
#include "stats/collector.h"
#include "sys/explogger.h"
#include "sys/layouts/bytes.h"
#include "sys/sysctl_access.h"
#include "sys/sysctl_source.h"

namespace hux::stats {

// The 1-minute load from a "vm.loadavg" value in its by-name form (24 bytes, or 23 when
// the top byte of fscale, always zero, was dropped). Any other length, or a scale that
// is not positive, is a malformed record: an error.
runtime::Result<double> parseLoadavgFreebsd(sys::layouts::Bytes value);

class LoadCollector {
 public:
  explicit LoadCollector(sys::SysctlSource& src, std::uint64_t hostId,
                         sys::ExpLoggerState::LogFn log = nullptr);
  void Tick(runtime::WallTime t, SampleChannel& out, checkin::State& state);

 private:
  sys::SysctlReader reader_;
  telemetry::SampleRecycler recycler_;
  std::uint64_t hostId_;
  sys::ExpLoggerState sysctlLog_;
};

// The load task: one sample per tick until the tick queue is closed.
void GetLoadavg(sys::SysctlSource& src, SampleChannel& out, std::uint64_t hostId,
                polytick::TickChannel& ticks, checkin::State& state);

}  // namespace hux::stats
