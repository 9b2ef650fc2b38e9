#pragma once

// "os.mem." from the VM page counters "vm.stats.vm.*", in bytes, and the share of memory
// in use.

#include <array>
#include <cstdint>
#include <string>

#include "checkin/state.h"
#include "polytick/ticker.h"
#include "stats/collector.h"
#include "sys/sysctl_access.h"
#include "sys/sysctl_source.h"

namespace hux::stats {

// Reads a variable as a 32-bit unsigned number in host order: a shorter value (it lost
// trailing zero bytes) reads its missing bytes as zero, a longer one (a 64-bit counter)
// is cut to its low 32 bits, as the kernel does for a 4-byte request. 0 on failure.
std::uint32_t ReadU32(sys::SysctlReader& r, const std::string& name);

class MemCollector {
 public:
  // Reads the page size ("hw.pagesize") once.
  MemCollector(sys::SysctlSource& src, std::uint64_t hostId);
  // The sample of tick `t`; failed reads give 0.
  telemetry::Sample generateMemSample(runtime::WallTime t);
  void Tick(runtime::WallTime t, SampleChannel& out, checkin::State& state);

 private:
  struct Var {
    std::string Variable;
    std::string Metric;
    std::uint8_t Type;
  };
  sys::SysctlReader reader_;
  telemetry::SampleRecycler recycler_;
  std::uint64_t hostId_;
  std::uint64_t pageSize_;
  std::array<Var, 8> vars_;
};

// The memory task: one sample per tick until the tick queue is closed. It never reports
// an error: failed reads show as zeros.
void GetMemStatus(sys::SysctlSource& src, SampleChannel& out, std::uint64_t hostId,
                  polytick::TickChannel& ticks, checkin::State& state);

}  // namespace hux::stats
