#include "stats/cpu_collector.h"

#include <array>
#include <cstring>

#include "sys/layouts/clockinfo.h"
#include "sys/layouts/cp_times.h"

namespace hux::stats {

telemetry::Sample parseCpuStatusFreebsd(sys::layouts::Bytes value, std::uint64_t hostId,
                                        ts::Ts t, double prevBusyUs, double prevIdleUs,
                                        double usPerTick, telemetry::SampleRecycler* recycler) {
  namespace layouts = sys::layouts;
  layouts::CpTime sum;
  // Whole 8-byte counters only: a value that lost its trailing zero byte gets it back.
  if (value.size() % 8 != 0) {
    const std::size_t full = value.size() / layouts::kCpTimeSize * layouts::kCpTimeSize;
    sum = layouts::SumCpTimes(value.first(full));
    if (value.size() + 1 == full + layouts::kCpTimeSize) {
      std::array<std::byte, layouts::kCpTimeSize> last{};
      std::memcpy(last.data(), value.data() + full, value.size() - full);
      const layouts::CpTime c = layouts::CpTimeAt(layouts::Bytes(last.data(), last.size()), 0);
      sum.User += c.User;
      sum.Nice += c.Nice;
      sum.Sys += c.Sys;
      sum.Intr += c.Intr;
      sum.Idle += c.Idle;
    }
  } else {
    sum = layouts::SumCpTimes(value);
  }
  const double user = static_cast<double>(sum.User) * usPerTick;
  const double nice = static_cast<double>(sum.Nice) * usPerTick;
  const double sys = static_cast<double>(sum.Sys) * usPerTick;
  const double intr = static_cast<double>(sum.Intr) * usPerTick;
  const double idle = static_cast<double>(sum.Idle) * usPerTick;
  // Busy time from the summed ticks, so that the total is exact in whole ticks.
  const double busy = static_cast<double>(sum.User + sum.Nice + sum.Sys + sum.Intr) * usPerTick;

  telemetry::Sample s = recycler ? recycler->NewSample(hostId, t) : telemetry::NewSample(hostId, t);
  s.Add("os.cpu.user_us", user, 'd');
  s.Add("os.cpu.nice_us", nice, 'd');
  s.Add("os.cpu.sys_us", sys, 'd');
  s.Add("os.cpu.intr_us", intr, 'd');
  s.Add("os.cpu.idle_us", idle, 'd');
  s.Add("os.cpu.total_us", busy, 'd');
  // A counter that went back (a processor taken offline leaves the sum, or the counters
  // restarted) has no difference to give: count from the counters' origin, as the first
  // reading does, rather than send a negative or infinite share.
  if (busy < prevBusyUs || idle < prevIdleUs) {
    prevBusyUs = 0;
    prevIdleUs = 0;
  }
  // 0/0 when nothing advanced: NaN, sent as such.
  s.Add("os.cpu.util_pml", (busy - prevBusyUs) / ((busy + idle) - (prevBusyUs + prevIdleUs)) * 1000,
        'g');
  return s;
}

double CpuMicrosPerTick(sys::SysctlSource& src) {
  sys::SysctlReader r(src, 64);
  auto v = r.Read("kern.clockrate");
  if (v.Ok()) {
    if (auto c = sys::layouts::DecodeClockinfo(*v); c && c->Stathz > 0) {
      return 1e6 / c->Stathz;
    }
  }
  return 10000;
}

CpuCollector::CpuCollector(sys::SysctlSource& src, std::uint64_t hostId,
                           sys::ExpLoggerState::LogFn log)
    : reader_(src, 64 * sys::layouts::kCpTimeSize),
      hostId_(hostId),
      usPerTick_(CpuMicrosPerTick(src)),
      sysctlLog_(sys::NewExpLogger("kern.cp_times/sysctl:", log)),
      parseLog_(sys::NewExpLogger("kern.cp_times/parse:", log)) {}

void CpuCollector::Tick(runtime::WallTime t, SampleChannel& out, checkin::State& state) {
  auto value = reader_.Read("kern.cp_times");
  if (!sysctlLog_.VerifyNoError(t, value)) {
    state.Error("");
    return;
  }
  telemetry::Sample s =
      parseCpuStatusFreebsd(*value, hostId_, ts::FromTime(t), prevBusy_, prevIdle_,
                                                usPerTick_, &recycler_);
  parseLog_.VerifyNoError(t, runtime::Status());  // the parse cannot fail
  const double busy = s.Get("os.cpu.total_us").Value;
  const double idle = s.Get("os.cpu.idle_us").Value;
  if (QueueOrFail(std::move(s), out, state)) {
    prevBusy_ = busy;
    prevIdle_ = idle;
  }
}

void GetCpusStatus(sys::SysctlSource& src, SampleChannel& out, std::uint64_t hostId,
                   polytick::TickChannel& ticks, checkin::State& state) {
  CpuCollector c(src, hostId);
  RunCollector(c, ticks, out, state);
}

}  // namespace hux::stats
