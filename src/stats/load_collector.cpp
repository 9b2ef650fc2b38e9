#include "stats/load_collector.h"

#include <array>
#include <cstring>
#include <string>

#include "sys/layouts/loadavg.h"

namespace hux::stats {

runtime::Result<double> parseLoadavgFreebsd(sys::layouts::Bytes value) {
  namespace layouts = sys::layouts;
  std::array<std::byte, layouts::kLoadavgSize> full{};
  if (value.size() != layouts::kLoadavgSize && value.size() + 1 != layouts::kLoadavgSize) {
    return runtime::Error("short record: " + std::to_string(value.size()) + " bytes, want " +
                          std::to_string(layouts::kLoadavgSize));
  }
  std::memcpy(full.data(), value.data(), value.size());
  const auto l = layouts::DecodeLoadavg(layouts::Bytes(full.data(), full.size()));
  if (!l || l->Fscale <= 0) {
    return runtime::Error("bad record: fscale " + std::to_string(l ? l->Fscale : 0));
  }
  return static_cast<double>(l->Ldavg[0]) / static_cast<double>(l->Fscale);
}

LoadCollector::LoadCollector(sys::SysctlSource& src, std::uint64_t hostId,
                             sys::ExpLoggerState::LogFn log)
    : reader_(src, 64),
      hostId_(hostId),
      sysctlLog_(sys::NewExpLogger("vm.loadavg/sysctl:", std::move(log))) {}

void LoadCollector::Tick(runtime::WallTime t, SampleChannel& out, checkin::State& state) {
  auto value = reader_.Read("vm.loadavg");
  runtime::Result<double> load = value.Ok() ? parseLoadavgFreebsd(*value)
                                            : runtime::Result<double>(value.Err());
  if (!sysctlLog_.VerifyNoError(t, load)) {
    state.Error("");
    return;
  }
  telemetry::Sample s = recycler_.NewSample(hostId_, ts::FromTime(t));
  s.Add("os.cpu.loadavg", *load, 'g');
  QueueOrFail(std::move(s), out, state);
}

void GetLoadavg(sys::SysctlSource& src, SampleChannel& out, std::uint64_t hostId,
                polytick::TickChannel& ticks, checkin::State& state) {
  LoadCollector c(src, hostId);
  RunCollector(c, ticks, out, state);
}

}  // namespace hux::stats
