#pragma once

// "os.net." from the drivers' MAC statistics, "dev.<driver>.<unit>.mac_stats.<counter>",
// per interface and summed over all interfaces.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/state.h"
#include "polytick/ticker.h"
#include "stats/collector.h"
#include "sys/interface_lister.h"
#include "sys/sysctl_access.h"
#include "sys/sysctl_source.h"

namespace hux::stats {

inline constexpr std::size_t kNetCounters = 46;
// The counters read, in order.
extern const std::array<std::string_view, kNetCounters> kNetCounterNames;

// An interface name as the driver's sysctl path: its leading ASCII letters, ".", the
// rest ("em0" -> "em.0", "vlan100" -> "vlan.100", "0x" -> ".0x").
std::string interfacePath(std::string_view name);
// The paths of the host's interfaces, in list order; empty when they cannot be listed.
std::vector<std::string> sysctlInterfaces(sys::InterfaceLister& lister);

// Reads a counter as an unsigned 64-bit number in host order, restoring a dropped
// trailing zero byte (missing bytes read as zero); 0 when it cannot be read.
std::uint64_t getNetMetricValue(sys::SysctlReader& r, const std::string& variable);

class NetCollector {
 public:
  // Lists the interfaces once.
  NetCollector(sys::SysctlSource& src, sys::InterfaceLister& lister, std::uint64_t hostId,
               bool perInterface);
  telemetry::Sample generateNetSample(runtime::WallTime t);
  void Tick(runtime::WallTime t, SampleChannel& out, checkin::State& state);

 private:
  sys::SysctlReader reader_;
  telemetry::SampleRecycler recycler_;
  std::uint64_t hostId_;
  bool perInterface_;
  std::vector<std::string> paths_;
  // Per counter: the variables and per-interface metric names of every interface, and
  // the total's metric name; built once.
  struct Counter {
    std::vector<std::string> Variables;
    std::vector<std::string> Metrics;
    std::string Total;
  };
  std::vector<Counter> counters_;
};

// The network task: one sample per tick until the tick queue is closed.
void GetNetStatus(sys::SysctlSource& src, sys::InterfaceLister& lister, SampleChannel& out,
                  std::uint64_t hostId, bool perInterface, polytick::TickChannel& ticks,
                  checkin::State& state);

}  // namespace hux::stats
